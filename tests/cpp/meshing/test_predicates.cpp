// The exact predicates on near-degenerate and degenerate inputs: the values the owned-list
// implementation gave before the exact paths moved to scratch storage, exact signs against
// integer arithmetic of any size, NaN at the longest lists, and calls from worker threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/parallel.hpp"
#include "meshing/predicates.hpp"

namespace {

using namespace pym;

// ---------------------------------------------------------------------------------------------
// Exact oracle: coordinates scaled by one power of two to integers, determinants in integers of
// any size.

class Big {
 public:
  // Zero is the empty limb list with neg_ false; sign() and less() rely on this form.
  Big() = default;
  // x · 2^−e0, an integer when e0 is at or below the lowest set bit of x.
  static Big scaled(double x, int e0) {
    Big b;
    b.neg_ = x < 0;
    double v = std::fabs(std::ldexp(x, -e0));
    // A common exponent far below x can push the scaled value past the double range. Without the
    // throw, fmod of infinity would give NaN and the loop below would never end.
    if (!std::isfinite(v)) throw std::overflow_error("coordinates too far apart for the oracle");
    while (v != 0) {
      // Splits off base 2^32 digits, lowest first. v is an integer, so the remainder, the
      // subtraction and the division are all exact: 2^32 + 5 gives the limbs {5, 1}.
      const double limb = std::fmod(v, 4294967296.0);
      b.mag_.push_back(static_cast<std::uint32_t>(limb));
      v = (v - limb) / 4294967296.0;
    }
    return b;
  }
  int sign() const { return mag_.empty() ? 0 : neg_ ? -1 : 1; }

  friend Big operator*(const Big& a, const Big& b) {
    Big r;
    if (a.mag_.empty() || b.mag_.empty()) return r;
    // A product of m and n limbs fits in m + n limbs; a top limb left at zero is trimmed at the
    // end.
    r.mag_.assign(a.mag_.size() + b.mag_.size(), 0);
    for (std::size_t i = 0; i < a.mag_.size(); ++i) {
      std::uint64_t carry = 0;
      for (std::size_t j = 0; j < b.mag_.size(); ++j) {
        // This cannot overflow 64 bits: (2^32 − 1)^2 plus two further values of at most 2^32 − 1
        // is exactly 2^64 − 1.
        const std::uint64_t t = std::uint64_t{a.mag_[i]} * b.mag_[j] + r.mag_[i + j] + carry;
        r.mag_[i + j] = static_cast<std::uint32_t>(t);
        carry = t >> 32;
      }
      // Assigned rather than added, because no earlier row has reached this limb: row i − 1
      // stopped one place lower.
      r.mag_[i + b.mag_.size()] = static_cast<std::uint32_t>(carry);
    }
    r.neg_ = a.neg_ != b.neg_;
    r.trim();
    return r;
  }
  friend Big operator+(const Big& a, const Big& b) {
    if (a.neg_ == b.neg_) return with_sign(add(a.mag_, b.mag_), a.neg_);
    // With opposite signs the smaller magnitude is taken from the larger, whose sign wins. Equal
    // magnitudes take the second branch and leave zero, which with_sign makes non-negative.
    return less(a.mag_, b.mag_) ? with_sign(subtract(b.mag_, a.mag_), b.neg_)
                                : with_sign(subtract(a.mag_, b.mag_), a.neg_);
  }
  // b is taken by value so that its sign can be flipped without touching the caller's number.
  // Flipping a zero is harmless, since the sum passes through with_sign.
  friend Big operator-(const Big& a, Big b) {
    b.neg_ = !b.neg_;
    return a + b;
  }

 private:
  using Limbs = std::vector<std::uint32_t>;

  // Trims before setting the sign, so a result of zero never stays negative.
  static Big with_sign(Limbs m, bool neg) {
    Big r;
    r.mag_ = std::move(m);
    r.trim();
    r.neg_ = neg && !r.mag_.empty();
    return r;
  }
  static bool less(const Limbs& a, const Limbs& b) {
    // Comparing lengths first is valid only for trimmed lists, where a longer list is a larger
    // number. At equal length the highest differing limb decides.
    if (a.size() != b.size()) return a.size() < b.size();
    for (std::size_t i = a.size(); i-- > 0;)
      if (a[i] != b[i]) return a[i] < b[i];
    return false;
  }
  static Limbs add(const Limbs& a, const Limbs& b) {
    // One limb more than the longer operand leaves room for the last carry; the loop stops before
    // it and r.back() receives it.
    Limbs r(std::max(a.size(), b.size()) + 1, 0);
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i + 1 < r.size(); ++i) {
      const std::uint64_t t = (i < a.size() ? a[i] : 0) + std::uint64_t{i < b.size() ? b[i] : 0} + carry;
      r[i] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    r.back() = static_cast<std::uint32_t>(carry);
    return r;
  }
  // a − b for a ≥ b.
  static Limbs subtract(const Limbs& a, const Limbs& b) {
    Limbs r(a.size(), 0);
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // Signed 64-bit arithmetic lets a limb go negative, which marks a borrow. For 2^32 − 1, that
      // is {0, 1} − {1}, the low limb becomes −1 + 2^32 with a borrow, and the high limb 1 − 0 − 1
      // = 0.
      std::int64_t t = std::int64_t{a[i]} - (i < b.size() ? b[i] : 0) - borrow;
      borrow = t < 0;
      if (t < 0) t += std::int64_t{1} << 32;
      r[i] = static_cast<std::uint32_t>(t);
    }
    // Since a ≥ b no borrow is left over, but high limbs may be zero; with_sign removes them.
    return r;
  }
  void trim() {
    while (!mag_.empty() && mag_.back() == 0) mag_.pop_back();
  }

  bool neg_ = false;
  // Base 2^32 digits, least significant first, with no zero at the top once an operation has
  // finished.
  Limbs mag_;
};

// The coordinates of the given points as integers over one power of two.
std::vector<std::vector<Big>> as_integers(std::initializer_list<const double*> points, int dim) {
  // The last bit of a double is 52 places below its leading one, but never below 2^-1074, the
  // smallest subnormal. For 1.0 and 0.5 the exponent is −53, giving the integers 2^53 and 2^52.
  // Zeros are skipped as they have no exponent; if all are zero, e0 keeps its start value and each
  // result is still zero.
  int e0 = std::numeric_limits<int>::max();
  for (const double* p : points)
    for (int k = 0; k < dim; ++k)
      if (p[k] != 0) e0 = std::min(e0, std::max(std::ilogb(p[k]) - 52, -1074));
  std::vector<std::vector<Big>> out;
  for (const double* p : points) {
    out.emplace_back();
    for (int k = 0; k < dim; ++k) out.back().push_back(Big::scaled(p[k], e0));
  }
  // One positive factor for all coordinates multiplies each of the determinants below by a
  // positive power of it, so their signs are those of the unscaled points.
  return out;
}

// Expansion along the first row. No step rounds, so a zero result means exact degeneracy.
Big det3(const Big m[3][3]) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Positive when a, b, c turn counterclockwise: (0,0), (1,0), (0,1) gives 0·(−1) − (−1)·1 = 1.
int exact_orient2d(const double* a, const double* b, const double* c) {
  const auto p = as_integers({a, b, c}, 2);
  return ((p[0][0] - p[2][0]) * (p[1][1] - p[2][1]) - (p[0][1] - p[2][1]) * (p[1][0] - p[2][0])).sign();
}

// The sign of det[b − a; c − a; d − a].
int exact_orient3d(const Point3& a, const Point3& b, const Point3& c, const Point3& d) {
  const auto p = as_integers({a.data(), b.data(), c.data(), d.data()}, 3);
  Big m[3][3];
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) m[r][k] = p[r + 1][k] - p[0][k];
  return det3(m).sign();
}

// The sign of −det[p − e, |p − e|²] over the rows p = a, b, c, d.
int exact_insphere(const Point3& a, const Point3& b, const Point3& c, const Point3& d, const Point3& e) {
  const auto p = as_integers({a.data(), b.data(), c.data(), d.data(), e.data()}, 3);
  Big rows[4][4];
  for (int r = 0; r < 4; ++r) {
    for (int k = 0; k < 3; ++k) rows[r][k] = p[r][k] - p[4][k];
    // The squared length is built from the exact differences, not from the rounded coordinates, so
    // no error enters the lifted column.
    rows[r][3] = rows[r][0] * rows[r][0] + rows[r][1] * rows[r][1] + rows[r][2] * rows[r][2];
  }
  Big det;
  for (int skip = 0; skip < 4; ++skip) {  // along the lifted column
    Big minor[3][3];
    // i counts the rows kept, closing the gap left by the skipped row.
    for (int r = 0, i = 0; r < 4; ++r)
      if (r != skip) {
        for (int k = 0; k < 3; ++k) minor[i][k] = rows[r][k];
        ++i;
      }
    const Big term = rows[skip][3] * det3(minor);
    // The cofactor signs of the last of four columns run −, +, −, + from the top row.
    det = skip % 2 == 0 ? det - term : det + term;
  }
  // With this negation, e inside the sphere gives a positive result when exact_orient3d(a, b, c,
  // d) is positive, and swapping two of those four points reverses it.
  return -det.sign();
}

// The sign of det[p − d, |p − d|²] over the rows p = a, b, c.
int exact_incircle(const double* a, const double* b, const double* c, const double* d) {
  const auto p = as_integers({a, b, c, d}, 2);
  Big m[3][3];
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 2; ++k) m[r][k] = p[r][k] - p[3][k];
    m[r][2] = m[r][0] * m[r][0] + m[r][1] * m[r][1];
  }
  return det3(m).sign();
}

// Gives 0 for NaN as well as for zero, so callers with NaN rows must test for NaN separately.
int sign(double x) { return (x > 0) - (x < 0); }

// ---------------------------------------------------------------------------------------------
// Tabulated cases

double up(double x) { return std::nextafter(x, INFINITY); }
// Steps are not symmetric at a power of two: up(1.0) is 1 + 2^-52, while down(1.0) is 1 − 2^-53.
double down(double x) { return std::nextafter(x, -INFINITY); }

// Rows for orient3d fill four points and leave the fifth at zero, unread.
struct Row {
  const char* name;
  Point3 p[5];
  double before;  // the value of the owned-list implementation
};

const double nan = std::numeric_limits<double>::quiet_NaN();
// Ring points share the very same double rz as their z, so they are exactly coplanar although x
// and y are rounded.
const double rz = std::cos(0.7), rr = std::sin(0.7);
Point3 ring(double t) { return {rr * std::cos(t), rr * std::sin(t), rz}; }
Point3 tilted(double x, double y) { return {x, y, 0.3 * x - 0.7 * y}; }
Point3 unit(double x, double y, double z) {
  // The divisions round, so the result lies near the unit sphere and usually not on it. The
  // argument must not be the zero vector.
  const double r = std::sqrt(x * x + y * y + z * z);
  return {x / r, y / r, z / r};
}
// The square of 2^450 still fits a double, the square of 2^600 does not, and a product of three
// factors near 2^-500 underflows to zero.
const double big = 0x1p450, huge = 0x1p600, tiny = 0x1p-500;

void expect_before_and_exact(const Row& r, double got, int exact) {
  SCOPED_TRACE(r.name);
  // NaN has no sign and never equals itself, so such a row ends here and its exact argument is not
  // used.
  if (std::isnan(r.before)) {
    EXPECT_TRUE(std::isnan(got));
    return;
  }
  // Full equality with the tabulated value, not just its sign: callers may see the magnitude too.
  EXPECT_EQ(got, r.before);  // ±0 compare equal: the sign bit of a zero is not part of the result
  EXPECT_EQ(sign(got), exact);
}

TEST(PredicatesExact, Orient3dNearAndOnPlanes) {
  // The values can be checked by hand. In the row an ulp above z = x + y, d rises by 2^-50, the
  // spacing at 4.2, and the turn of b − a and c − a in x and y is (−0.9)·0 − (−2.1)·(−0.6) =
  // −1.26. Their product is −0x1.428f5c28f5c29p-50.
  const Row rows[] = {
      {"plane z = x + y", {{1.1, 2.3, 3.4}, {0.2, 0.2, 0.4}, {0.5, 2.3, 2.8}, {0.5, 3.7, 4.2}}, 0.0},
      {"plane z = x + y, d an ulp above",
       {{1.1, 2.3, 3.4}, {0.2, 0.2, 0.4}, {0.5, 2.3, 2.8}, {0.5, 3.7, up(4.2)}},
       -0x1.428f5c28f5c29p-50},
      {"plane z = x + y, d an ulp below",
       {{1.1, 2.3, 3.4}, {0.2, 0.2, 0.4}, {0.5, 2.3, 2.8}, {0.5, 3.7, down(4.2)}},
       0x1.428f5c28f5c29p-50},
      {"ring of equal z", {ring(0.1), ring(1.7), ring(3.9), ring(5.2)}, 0.0},
      {"ring of equal z, d an ulp above",
       {ring(0.1), ring(1.7), ring(3.9), {ring(5.2)[0], ring(5.2)[1], up(rz)}},
       0x1.011a7301e9438p-53},
      {"face of equal x", {{0.3, 0.1, 0.7}, {0.3, 1.9, 0.2}, {0.3, 0.4, 2.2}, {0.3, 5.5, -1.25}}, 0.0},
      {"a on d", {{0.7, 0.2, 0.9}, {1.5, 0.3, 0.1}, {0.2, 2.2, 0.4}, {0.7, 0.2, 0.9}}, 0.0},
      {"a, b, c on the line x = y = z", {{0.1, 0.1, 0.1}, {0.2, 0.2, 0.2}, {0.7, 0.7, 0.7}, {0.3, -1.2, 0.5}}, 0.0},
      {"tilted plane, rounded",
       {tilted(0.1, 0.9), tilted(1.3, -0.4), tilted(-0.8, 0.35), tilted(0.45, 0.05)},
       -0x1.8c4189374bc6bp-54},
      {"tilted plane at 10^6",
       {tilted(1e6 + 0.1, 0.9), tilted(1e6 + 1.3, -0.4), tilted(1e6 - 0.8, 0.35), tilted(1e6 + 0.45, 0.05)},
       0x1.3e768p-36},
      {"equal z at 2^450",
       {{big, 0.5 * big, big}, {-big, 0.25 * big, big}, {0.75 * big, -big, big}, {0.1 * big, 0.2 * big, big}},
       0.0},
      {"equal z at 2^600: the expansions overflow",
       {{huge, 0.5 * huge, huge}, {-huge, 0.25 * huge, huge}, {0.75 * huge, -huge, huge}, {0.1 * huge, 0.2 * huge, huge}},
       nan},
      {"plane z = x + y at 2^-500",
       {{1.1 * tiny, 2.3 * tiny, 3.4 * tiny},
        {0.2 * tiny, 0.2 * tiny, 0.4 * tiny},
        {0.5 * tiny, 2.3 * tiny, 2.8 * tiny},
        {0.5 * tiny, 3.7 * tiny, 4.2 * tiny}},
       0.0},
      {"NaN", {{nan, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, nan},
  };
  for (const Row& r : rows) {
    const double got = orient3d(r.p[0], r.p[1], r.p[2], r.p[3]);
    // The oracle cannot represent NaN coordinates, so it is called only for rows with a numeric
    // result.
    expect_before_and_exact(r, got, std::isnan(r.before) ? 0 : exact_orient3d(r.p[0], r.p[1], r.p[2], r.p[3]));
    if (!std::isnan(r.before)) {
      const Expansion e = orient3d_exact(r.p[0].data(), r.p[1].data(), r.p[2].data(), r.p[3].data());
      // The expansion from orient3d_exact has the opposite sign to orient3d, hence the minus.
      EXPECT_EQ(sign(-e.estimate()), sign(got)) << r.name;
    }
  }
}

TEST(PredicatesExact, InsphereNearAndOnSpheres) {
  // For radius 3 with e an ulp in, the orientation determinant of a, b, c, d is −48 and lowering z
  // from 2 by 2^-52 cuts the squared distance by about 2^-50. The product is −48 · 2^-50 = −1.5 ·
  // 2^-45, negative although e is inside, because the four points are negatively oriented.
  const Row rows[] = {
      {"(1, 1, 0) on the unit tetrahedron's sphere", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}}, 0.0},
      {"(1, 1, 0) an ulp out", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {up(1.0), 1, 0}}, -0x1.0000000000001p-52},
      {"(1, 1, 0) an ulp in", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {down(1.0), 1, 0}}, 0x1.fffffffffffffp-54},
      {"sphere of radius 0.3 around (0.1, 0.2, 0.7)",
       {{0.2, 0.4, 0.9}, {0.3, 0.3, 0.5}, {-0.1, 0.4, 0.8}, {0.3, 0.0, 0.8}, {0.0, 0.0, 0.9}},
       -0x1.89374bc6a7efap-62},
      {"sphere of radius 3", {{1, 2, 2}, {2, 1, -2}, {-2, 2, 1}, {2, -2, 1}, {-1, -2, 2}}, 0.0},
      {"sphere of radius 3, e an ulp in", {{1, 2, 2}, {2, 1, -2}, {-2, 2, 1}, {2, -2, 1}, {-1, -2, down(2.0)}},
       -0x1.8p-45},
      {"five on z = 0.25",
       {{0.1, 0.2, 0.25}, {1.3, 0.4, 0.25}, {0.5, 1.7, 0.25}, {-0.6, 0.9, 0.25}, {0.35, 0.45, 0.25}},
       0.0},
      {"five on z = x + y",
       {{1.1, 2.3, 3.4}, {0.2, 0.2, 0.4}, {0.5, 2.3, 2.8}, {0.5, 3.7, 4.2}, {0.25, 0.5, 0.75}},
       0.0},
      {"rounded onto the unit sphere",
       {unit(0.3, 0.5, 0.8), unit(-0.9, 0.1, 0.2), unit(0.2, -0.7, 0.4), unit(0.1, 0.3, -0.95), unit(-0.4, -0.4, -0.6)},
       0x1.5eeb894060095p-52},
      {"ring of equal z", {ring(0.1), ring(1.7), ring(3.9), ring(5.2), ring(2.5)}, 0.0},
      {"equal z at 2^450",
       {{big, 0.5 * big, big},
        {-big, 0.25 * big, big},
        {0.75 * big, -big, big},
        {0.1 * big, 0.2 * big, big},
        {0.3 * big, 0.3 * big, big}},
       0.0},
      {"radius 3 at 2^-500",
       {{tiny, 2 * tiny, 2 * tiny},
        {2 * tiny, tiny, -2 * tiny},
        {-2 * tiny, 2 * tiny, tiny},
        {2 * tiny, -2 * tiny, tiny},
        {-tiny, -2 * tiny, 2 * tiny}},
       0.0},
      {"NaN", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {nan, 0, 0}}, nan},
  };
  for (const Row& r : rows) {
    const double got = insphere(r.p[0], r.p[1], r.p[2], r.p[3], r.p[4]);
    expect_before_and_exact(r, got,
                            std::isnan(r.before) ? 0 : exact_insphere(r.p[0], r.p[1], r.p[2], r.p[3], r.p[4]));
    if (!std::isnan(r.before)) {
      // An integer sign cannot express NaN, so those rows are left out.
      EXPECT_EQ(insphere_sign(r.p[0], r.p[1], r.p[2], r.p[3], r.p[4]), sign(r.before)) << r.name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Many nearly and exactly degenerate sets at several scales

struct Sets {
  // The fixed seed makes the sets repeat from run to run, and the order of draws matters: an added
  // draw changes all later sets of that test.
  std::mt19937_64 rng{53};
  std::uniform_real_distribution<double> u{-1, 1};

  // A value of 20 significant bits, so that sums of two of them are exact.
  double short_value(double s) { return s * std::ldexp(std::round(std::ldexp(u(rng), 20)), -20); }
  Point3 on_sphere(double s, const Point3& centre) {
    // Integer points of norm 9: (0, 0, 9), (1, 4, 8), (4, 4, 7) permuted, with signs.
    static const int kBase[3][3] = {{0, 0, 9}, {1, 4, 8}, {4, 4, 7}};
    const int* b = kBase[rng() % 3];
    int v[3] = {b[0], b[1], b[2]};
    std::shuffle(v, v + 3, rng);
    Point3 p;
    // centre holds small integers and s is a power of two, so nothing rounds and the points lie
    // exactly on the sphere of radius 9s. Separate calls can return the same point.
    for (int k = 0; k < 3; ++k) p[k] = s * (centre[k] + ((rng() & 1) ? v[k] : -v[k]));
    return p;
  }
};

TEST(PredicatesExact, SignsOfNearlyCoplanarSetsAreExact) {
  Sets g;
  int checked = 0;
  for (int scale = -30; scale <= 30; scale += 15) {
    const double s = std::ldexp(1.0, scale);
    for (int t = 0; t < 120; ++t) {
      Point3 p[4];
      const double alpha = g.u(g.rng), beta = g.u(g.rng), z = s * g.u(g.rng);
      for (int i = 0; i < 4; ++i) {
        const double x = g.short_value(s), y = g.short_value(s);
        // Each kind gets 40 of the 120 sets per scale. The 20-bit x and y make x + y exact in the
        // first kind, while the products in the second round.
        switch (t % 3) {
          case 0: p[i] = {x, y, x + y}; break;                      // on z = x + y exactly
          case 1: p[i] = {x, y, alpha * x + beta * y}; break;       // rounded onto a plane
          default: p[i] = {s * g.u(g.rng), s * g.u(g.rng), z}; break;  // equal z
        }
      }
      // The point itself and its two neighbours in z: the smallest steps that can change the sign.
      for (double dz : {down(p[3][2]), p[3][2], up(p[3][2])}) {
        const Point3 d{p[3][0], p[3][1], dz};
        const int want = exact_orient3d(p[0], p[1], p[2], d);
        EXPECT_EQ(sign(orient3d(p[0], p[1], p[2], d)), want) << scale << " " << t;
        // Exchanging two points negates the determinant, which catches a sign that is right for
        // one order only.
        EXPECT_EQ(sign(orient3d(p[1], p[0], p[2], d)), -want) << scale << " " << t;
        // The same points seen from above: the triangle's turn.
        const double q[3][2] = {{p[0][0], p[0][2]}, {p[1][0], p[1][2]}, {d[0], dz}};
        EXPECT_EQ(sign(orient2d(q[0], q[1], q[2])), exact_orient2d(q[0], q[1], q[2])) << scale << " " << t;
        ++checked;
      }
    }
  }
  // Five scales, 120 sets and three heights, 1800 in all, so a loop that ran short would fail
  // here.
  EXPECT_EQ(checked, 5 * 120 * 3);
}

TEST(PredicatesExact, SignsOfNearlyCosphericalSetsAreExact) {
  Sets g;
  for (int scale = -30; scale <= 30; scale += 15) {
    const double s = std::ldexp(1.0, scale);
    for (int t = 0; t < 120; ++t) {
      Point3 p[5];
      // Rounding gives integer centres from −4 to 4, which keeps s · (centre + v) exact in the
      // first kind of set.
      const Point3 centre{std::round(4 * g.u(g.rng)), std::round(4 * g.u(g.rng)), std::round(4 * g.u(g.rng))};
      const double z = s * g.u(g.rng);
      for (int i = 0; i < 5; ++i) {
        switch (t % 3) {
          case 0: p[i] = g.on_sphere(s, centre); break;  // exactly cospherical
          case 1: {                                        // rounded onto a sphere
            const Point3 v = unit(g.u(g.rng), g.u(g.rng), g.u(g.rng));
            p[i] = {s * (centre[0] + v[0]), s * (centre[1] + v[1]), s * (centre[2] + v[2])};
            break;
          }
          default: p[i] = {s * g.u(g.rng), s * g.u(g.rng), z}; break;  // all on one plane
        }
      }
      // The largest coordinate: an ulp of 0 would underflow.
      const int k = static_cast<int>(std::max_element(p[4].begin(), p[4].end(),
                                                      [](double x, double y) { return std::fabs(x) < std::fabs(y); }) -
                                     p[4].begin());
      for (double moved : {down(p[4][k]), p[4][k], up(p[4][k])}) {
        Point3 e = p[4];
        e[k] = moved;
        // Computed again for each moved point, since the sign may be zero even after a move, for
        // instance when the first four points are coplanar.
        const int want = exact_insphere(p[0], p[1], p[2], p[3], e);
        EXPECT_EQ(sign(insphere(p[0], p[1], p[2], p[3], e)), want) << scale << " " << t;
        EXPECT_EQ(sign(insphere(p[1], p[0], p[2], p[3], e)), -want) << scale << " " << t;
        // The sign alone, which extended precision settles for most of the rounded ones.
        EXPECT_EQ(insphere_sign(p[0], p[1], p[2], p[3], e), want) << scale << " " << t;
        EXPECT_EQ(insphere_sign(p[1], p[0], p[2], p[3], e), -want) << scale << " " << t;
      }
    }
  }
}

// Signs of the same five points met again in another order, as meshing meets them: every order
// of each set, exactly cospherical, an ulp off the sphere either way, with a repeated point, and
// at scales where none of the points or all of them are out of the kept range.
TEST(PredicatesExact, InsphereSignsOfEveryOrderOfTheSamePoints) {
  Sets g;
  int checked = 0;
  for (const int scale : {-80, -20, 0, 20, 70}) {
    const double s = std::ldexp(1.0, scale);
    // t picks the variant: 0 leaves the five points as drawn, 1 and 2 move one of them by an ulp,
    // and 3 repeats a point, which makes the determinant zero in every order.
    for (int t = 0; t < 4; ++t) {
      std::vector<Point3> p(5);
      for (Point3& q : p) q = g.on_sphere(s, {1, -2, 3});
      if (t == 1) p[4][0] = up(p[4][0]);
      if (t == 2) p[4][0] = down(p[4][0]);
      if (t == 3) p[3] = p[1];
      // next_permutation visits all 120 orders only when it starts from the sorted one.
      std::vector<int> order{0, 1, 2, 3, 4};
      do {
        const Point3 &a = p[order[0]], &b = p[order[1]], &c = p[order[2]], &d = p[order[3]], &e = p[order[4]];
        EXPECT_EQ(insphere_sign(a, b, c, d, e), exact_insphere(a, b, c, d, e)) << scale << " " << t;
        ++checked;
      } while (std::next_permutation(order.begin(), order.end()));
    }
  }
  EXPECT_EQ(checked, 5 * 4 * 120);
}

TEST(PredicatesExact, SignsOfNearlyCocircularSetsAreExact) {
  // Integer points of norm 5 about an integer centre (exactly co-circular), points rounded onto
  // a circle, and points of one line; the fourth moved by an ulp either way.
  static const int kOnCircle[12][2] = {{5, 0}, {4, 3}, {3, 4}, {0, 5}, {-3, 4}, {-4, 3},
                                       {-5, 0}, {-4, -3}, {-3, -4}, {0, -5}, {3, -4}, {4, -3}};
  Sets g;
  // Counts exact zeros, to show that the degenerate case was really met.
  int zero = 0;
  for (int scale = -30; scale <= 30; scale += 15) {
    const double s = std::ldexp(1.0, scale);
    for (int t = 0; t < 150; ++t) {
      const double cx = std::round(4 * g.u(g.rng)), cy = std::round(4 * g.u(g.rng));
      double p[4][2];
      const double line = g.u(g.rng);
      for (int i = 0; i < 4; ++i) {
        switch (t % 3) {
          case 0: {
            // Steps of 3 through a table of 12 give four distinct points: for t = 3 the entries 3,
            // 6, 9 and 0.
            const int* q = kOnCircle[(3 * i + t) % 12];
            p[i][0] = s * (cx + q[0]);
            p[i][1] = s * (cy + q[1]);
            break;
          }
          case 1: {
            // One point per quarter turn, shifted by at most 0.3 of a quarter, so neighbours stay
            // at least 0.4 of a quarter apart and keep their order.
            const double a = 2 * 3.141592653589793 * (i + 0.3 * g.u(g.rng)) / 4;
            p[i][0] = s * (cx + std::cos(a));
            p[i][1] = s * (cy + std::sin(a));
            break;
          }
          default: {
            // A line through the scaled centre with slope line. The y value rounds, so the four
            // points are only nearly collinear.
            const double x = g.short_value(s);
            p[i][0] = x;
            p[i][1] = s * cy + line * (x - s * cx);
          }
        }
      }
      // The larger coordinate: an ulp of 0 would underflow.
      const int k = std::fabs(p[3][0]) >= std::fabs(p[3][1]) ? 0 : 1;
      for (double moved : {down(p[3][k]), p[3][k], up(p[3][k])}) {
        double d[2] = {p[3][0], p[3][1]};
        d[k] = moved;
        const int want = exact_incircle(p[0], p[1], p[2], d);
        zero += want == 0;
        EXPECT_EQ(sign(incircle(p[0], p[1], p[2], d)), want) << scale << " " << t;
        EXPECT_EQ(sign(incircle(p[1], p[0], p[2], d)), -want) << scale << " " << t;
        // Unlike orient3d_exact, this expansion has the same sign as its rounded counterpart, so
        // no minus is needed.
        EXPECT_EQ(sign(incircle_exact(p[0], p[1], p[2], d).estimate()), want) << scale << " " << t;
      }
    }
  }
  // The unmoved points of the 50 exact sets at each of five scales give 250 zeros by themselves,
  // well above the limit.
  EXPECT_GT(zero, 100);
}

// ---------------------------------------------------------------------------------------------
// Longest lists and threads

// NaN coordinates keep every component, so each list reaches its length bound: the scratch of
// each determinant must hold them all.
TEST(PredicatesExact, NaNCoordinatesFillEveryListAndGiveNaN) {
  const double a[3] = {nan, nan, nan};
  EXPECT_TRUE(std::isnan(orient2d_exact(a, a, a).estimate()));
  // The lengths agree with 2 components per difference and up to 2mn for a product of lists of m
  // and n. Here two products of 2 · 2 · 2 = 8 make 16; for orient3d, three products of 2 · 16 · 2
  // = 64 make 192.
  EXPECT_EQ(orient2d_exact(a, a, a).size(), 16u);
  EXPECT_EQ(orient3d_exact(a, a, a, a).size(), 192u);
  EXPECT_EQ(insphere_exact(a, a, a, a, a).size(), 36864u);
  EXPECT_EQ(incircle_exact(a, a, a, a).size(), 1536u);
  EXPECT_TRUE(std::isnan(incircle(a, a, a, a)));
  EXPECT_TRUE(std::isnan(orient3d(a, a, a, a)));
  EXPECT_TRUE(std::isnan(insphere(a, a, a, a, a)));
}

// Each worker uses its own scratch: the same values as on the calling thread.
TEST(PredicatesExact, WorkerThreadsGiveTheCallingThreadsValues) {
  Sets g;
  const std::size_t n = 4096;
  std::vector<Point3> pts(5 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const Point3 centre{1, -2, 3};
    for (int j = 0; j < 5; ++j) pts[5 * i + j] = g.on_sphere(0.125, centre);
    // Odd sets are moved off the sphere by an ulp and even ones stay on it, so workers meet both
    // zero and tiny results.
    pts[5 * i + 4][0] = i % 2 ? up(pts[5 * i + 4][0]) : pts[5 * i + 4][0];
  }
  // Reads only pts, which no longer changes, so it can run on several threads at once.
  auto eval = [&](std::size_t i) {
    const Point3* p = &pts[5 * i];
    return std::pair(insphere(p[0], p[1], p[2], p[3], p[4]), orient3d(p[0], p[1], p[2], p[3]));
  };
  std::vector<std::pair<double, double>> serial(n), parallel(n);
  for (std::size_t i = 0; i < n; ++i) serial[i] = eval(i);
  par::for_ranges(n, 64, [&](std::size_t first, std::size_t last) {
    // Each index writes its own element of a vector sized beforehand, so the workers need no lock.
    for (std::size_t i = first; i < last; ++i) parallel[i] = eval(i);
  });
  // Compares the doubles for equality without a tolerance, so one differing rounding in a worker
  // fails the test.
  EXPECT_EQ(parallel, serial);
}

}  // namespace
