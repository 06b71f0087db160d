// Exact geometric predicates: floating-point expansions and the orientation and in-sphere tests.
//
// An expansion is a list of doubles whose exact sum is the value: components ordered by
// increasing magnitude, strongly non-overlapping, no zero component except the lone [0] (the
// empty list is zero too and arises only as the sum of two empty lists). Every operation is exact
// in IEEE double arithmetic with rounding to nearest; the build keeps -ffp-contract=off so that
// no product is fused into an addition.
//
// The predicates accept their double-precision value when it lies beyond a proven round-off bound
// and otherwise compute the whole determinant exactly; the sign of the result is always the sign
// of the exact determinant of the given coordinates. Pure functions, callable from any thread.
// Their exact paths allocate nothing: intermediate expansions live in scratch sized for the
// longest lists the determinants can produce (on the stack, or one buffer per thread for the
// in-sphere test). `insphere_sign` keeps the exact signs it computes, per thread, by the five
// points in sorted order, and answers the same points met again in any order from there. The
// operations on `Expansion` below return owned lists, for tests and callers that need more than
// a sign.
#pragma once
#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <vector>

namespace pym {

using Point2 = std::array<double, 2>;
using Point3 = std::array<double, 3>;

class Expansion {
 public:
  Expansion() = default;
  Expansion(std::initializer_list<double> components) : components_(components) {}
  explicit Expansion(std::span<const double> components) : components_(components.begin(), components.end()) {}

  // The exact difference a − b: [tail, a − b] when the rounding error is not zero, else [a − b].
  static Expansion difference(double a, double b);

  std::size_t size() const { return components_.size(); }
  bool empty() const { return components_.empty(); }
  const double* begin() const { return components_.data(); }
  const double* end() const { return components_.data() + components_.size(); }
  double operator[](std::size_t i) const { return components_[i]; }
  std::span<const double> components() const { return components_; }

  // The components added in order from −0.0: the sign of the value, zero only for zero.
  double estimate() const;
  // Every component negated (its sign bit flipped).
  Expansion negated() const;

 private:
  std::vector<double> components_;
};

// Error-free transforms: x + y equals the exact result.
struct TwoDoubles {
  double x;
  double y;
};
TwoDoubles two_sum(double a, double b);
TwoDoubles fast_two_sum(double a, double b);  // |a| ≥ |b|
TwoDoubles split(double a);                   // hi, lo with the splitter 2^27 + 1
TwoDoubles two_product(double a, double b);

Expansion scale_expansion(const Expansion& e, double b);
Expansion expansion_sum(const Expansion& e, const Expansion& f);
Expansion expansion_product(const Expansion& e, const Expansion& f);
Expansion expansion_det2(const Expansion& a, const Expansion& b, const Expansion& c, const Expansion& d);  // ab − cd
Expansion expansion_norm2(const Expansion& a, const Expansion& b, const Expansion& c);  // aa + bb + cc

// The exact determinants, as expansions (for tests and for callers that need more than the sign).
// (ax − cx)(by − cy) − (ay − cy)(bx − cx)
Expansion orient2d_exact(const double* a, const double* b, const double* c);
// det[a − d; b − d; c − d]; orient3d returns its negation.
Expansion orient3d_exact(const double* a, const double* b, const double* c, const double* d);
// The lifted determinant relative to e; insphere returns its negation.
Expansion insphere_exact(const double* a, const double* b, const double* c, const double* d, const double* e);
// The lifted determinant relative to d, as incircle returns it.
Expansion incircle_exact(const double* a, const double* b, const double* c, const double* d);

// The value of orient2d when the plain determinant is within its round-off bound.
double orient2d_exactly(const double* a, const double* b, const double* c);

// Positive when a, b, c turn counter-clockwise, negative when clockwise, zero when collinear.
// The plain determinant is inline; the exact one is called only when the plain one is in doubt.
inline double orient2d(const double* a, const double* b, const double* c) {
  const double detleft = (a[0] - c[0]) * (b[1] - c[1]);
  const double detright = (a[1] - c[1]) * (b[0] - c[0]);
  const double det = detleft - detright;
  double detsum;
  if (detleft > 0.0) {
    if (detright <= 0.0) return det;
    detsum = detleft + detright;
  } else if (detleft < 0.0) {
    if (detright >= 0.0) return det;
    detsum = -detleft - detright;
  } else {
    return det;
  }
  const double errbound = 3.3306690738754716e-16 * detsum;  // (3 + 16ε)ε
  if (det >= errbound || -det >= errbound) return det;
  return orient2d_exactly(a, b, c);
}
// The value of incircle when the plain determinant is within its round-off bound.
double incircle_exactly(const double* a, const double* b, const double* c, const double* d);
// Positive when d lies inside the circle through the counter-clockwise a, b, c (negative outside,
// the signs reversed when a, b, c turn clockwise); zero when the four points are co-circular.
// The plain determinant is inline; the exact one is called only when the plain one is in doubt.
inline double incircle(const double* a, const double* b, const double* c, const double* d) {
  const double adx = a[0] - d[0], ady = a[1] - d[1];
  const double bdx = b[0] - d[0], bdy = b[1] - d[1];
  const double cdx = c[0] - d[0], cdy = c[1] - d[1];
  const double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
  const double cdxady = cdx * ady, adxcdy = adx * cdy;
  const double adxbdy = adx * bdy, bdxady = bdx * ady;
  const double alift = adx * adx + ady * ady, blift = bdx * bdx + bdy * bdy, clift = cdx * cdx + cdy * cdy;
  const double det = alift * (bdxcdy - cdxbdy) + blift * (cdxady - adxcdy) + clift * (adxbdy - bdxady);
  const double permanent = ((bdxcdy < 0 ? -bdxcdy : bdxcdy) + (cdxbdy < 0 ? -cdxbdy : cdxbdy)) * alift +
                           ((cdxady < 0 ? -cdxady : cdxady) + (adxcdy < 0 ? -adxcdy : adxcdy)) * blift +
                           ((adxbdy < 0 ? -adxbdy : adxbdy) + (bdxady < 0 ? -bdxady : bdxady)) * clift;
  const double bound = 1.1102230246251577e-15 * permanent;  // (10 + 96ε)ε
  if (det > bound || -det > bound) return det;
  return incircle_exactly(a, b, c, d);
}
// det[b − a; c − a; d − a]: positive when (a, b, c, d) is positively oriented, zero when coplanar.
double orient3d(const double* a, const double* b, const double* c, const double* d);
// Positive when e lies inside the sphere through a, b, c, d and orient3d(a, b, c, d) > 0; zero
// when the five points are cospherical or coplanar; antisymmetric in a, b, c, d.
double insphere(const double* a, const double* b, const double* c, const double* d, const double* e);
// The sign of insphere (1, -1 or 0), settled in extended precision where that suffices.
int insphere_sign(const double* a, const double* b, const double* c, const double* d, const double* e);

inline double orient2d(const Point2& a, const Point2& b, const Point2& c) {
  return orient2d(a.data(), b.data(), c.data());
}
inline double incircle(const Point2& a, const Point2& b, const Point2& c, const Point2& d) {
  return incircle(a.data(), b.data(), c.data(), d.data());
}
inline double orient3d(const Point3& a, const Point3& b, const Point3& c, const Point3& d) {
  return orient3d(a.data(), b.data(), c.data(), d.data());
}
inline double insphere(const Point3& a, const Point3& b, const Point3& c, const Point3& d, const Point3& e) {
  return insphere(a.data(), b.data(), c.data(), d.data(), e.data());
}
inline int insphere_sign(const Point3& a, const Point3& b, const Point3& c, const Point3& d, const Point3& e) {
  return insphere_sign(a.data(), b.data(), c.data(), d.data(), e.data());
}

}  // namespace pym
