/*
 * Decides on which side of a line, plane or sphere a point lies, with the correct sign even when
 * rounding would hide it. Each predicate first computes its determinant in plain doubles along
 * with a bound on the rounding error, and only when the result is too close to zero repeats it
 * with expansions. An expansion is a list of doubles, smallest magnitude first, whose exact sum is
 * the value; the error-free transforms supply its parts. All of this relies on IEEE double
 * arithmetic rounded to nearest and on the operations staying in the written order, so compiler
 * options that reorder floating-point math would break it.
 */
#include "ops/mesh/predicates.hpp"

#include <algorithm>
#include <cmath>

namespace pym {

// ---- Expansion storage ----

Expansion::Expansion(std::initializer_list<double> components)
    : Expansion(std::span<const double>(components.begin(), components.size())) {}

// The caller gives the components from smallest to largest magnitude; nothing here sorts them.
Expansion::Expansion(std::span<const double> components) {
  reserve(components.size());
  for (double c : components) push(c);
}

Expansion::Expansion(const Expansion& other) {
  reserve(other.size_);
  std::copy(other.begin(), other.end(), data());
  size_ = other.size_;
}

// A heap buffer changes hands, but inline components have to be copied since they live inside the
// object. The source is left empty on inline storage and can be filled again.
Expansion::Expansion(Expansion&& other) noexcept {
  if (other.heap_) {
    heap_ = std::move(other.heap_);
    capacity_ = other.capacity_;
  } else {
    std::copy(other.inline_, other.inline_ + other.size_, inline_);
  }
  size_ = other.size_;
  other.size_ = 0;
  other.capacity_ = kInline;
}

Expansion& Expansion::operator=(const Expansion& other) {
  // Copies into a temporary and then moves it in, so a failed allocation leaves the target as it
  // was.
  if (this != &other) *this = Expansion(other);
  return *this;
}

Expansion& Expansion::operator=(Expansion&& other) noexcept {
  if (this == &other) return *this;
  // The old heap buffer is dropped first; otherwise it would stay attached while the components go
  // into the inline storage.
  heap_.reset();
  capacity_ = kInline;
  if (other.heap_) {
    heap_ = std::move(other.heap_);
    capacity_ = other.capacity_;
  } else {
    std::copy(other.inline_, other.inline_ + other.size_, inline_);
  }
  size_ = other.size_;
  other.size_ = 0;
  other.capacity_ = kInline;
  return *this;
}

// Unlike the vector function of the same name, this empties the expansion. Small requests go back
// to inline storage, and a heap buffer that is already large enough is reused.
void Expansion::reserve(std::size_t capacity) {
  size_ = 0;
  if (capacity <= kInline) {
    heap_.reset();
    capacity_ = kInline;
    return;
  }
  if (!heap_ || capacity_ < capacity) {
    heap_.reset(new double[capacity]);
    capacity_ = capacity;
  }
}

double Expansion::estimate() const {
  // Negative zero is the neutral start: adding it changes no value, not even the sign of a zero.
  // Summing from small to large rounds little, and the largest component outweighs the others
  // together, so the sign of the result is that of the exact value.
  double s = -0.0;
  for (double c : *this) s += c;
  return s;
}

Expansion Expansion::negated() const {
  Expansion out;
  out.reserve(size_);
  for (double c : *this) out.push(-c);
  return out;
}

// Computes a − b without loss: x is the rounded difference and tail is what rounding dropped. For
// a = 1 and b = 2^-60, x is 1 and tail is −2^-60, giving {−2^-60, 1}. If nothing was lost, one
// component is enough.
Expansion Expansion::difference(double a, double b) {
  const double x = a - b;
  const double bvirt = a - x;
  const double avirt = x + bvirt;
  const double bround = bvirt - b;
  const double around = a - avirt;
  const double tail = around + bround;
  if (tail != 0.0) return Expansion{tail, x};
  return Expansion{x};
}

// ---- Error-free transforms ----

TwoDoubles two_sum(double a, double b) {
  const double x = a + b;
  const double bv = x - a;
  const double av = x - bv;
  const double br = b - bv;
  const double ar = a - av;
  return {x, br + ar};
}

// Does the same in fewer steps, but the error is exact only if a is at least as large as b in
// magnitude. Callers have to pass the larger operand first.
TwoDoubles fast_two_sum(double a, double b) {
  const double x = a + b;
  return {x, b - (x - a)};
}

TwoDoubles split(double a) {
  // The factor is 2^27 + 1. It cuts the 53-bit significand into two parts short enough for
  // products of parts to be exact. The multiplication must not overflow, which limits a to roughly
  // 2^996 in magnitude.
  const double c = 134217729.0 * a;
  const double big = c - a;
  const double hi = c - big;
  return {hi, a - hi};
}

namespace {

// a · b with b split beforehand.
TwoDoubles two_product_presplit(double a, double b, TwoDoubles bs) {
  const double x = a * b;
  const TwoDoubles as = split(a);
  // Takes the exact partial products off x from the largest to the smallest, so each subtraction
  // is exact and what remains is the rounding error of a · b. Another order would lose bits.
  const double err1 = x - as.x * bs.x;
  const double err2 = err1 - as.x * bs.y;
  const double err3 = err2 - as.y * bs.x;
  return {x, as.y * bs.y - err3};
}

Expansion zero() { return Expansion{0.0}; }

}  // namespace

TwoDoubles two_product(double a, double b) { return two_product_presplit(a, b, split(b)); }

// ---- Expansion arithmetic ----

Expansion scale_expansion(const Expansion& e, double b) {
  // An empty expansion counts as zero here, and the result is the single component 0, so it is not
  // empty.
  if (e.empty() || b == 0.0) return zero();
  Expansion out;
  out.reserve(2 * e.size());
  // The factor is split once and reused for every component of e.
  const TwoDoubles bs = split(b);
  TwoDoubles q = two_product_presplit(e[0], b, bs);
  if (q.y != 0.0) out.push(q.y);
  double big = q.x;
  for (std::size_t i = 1; i < e.size(); ++i) {
    const TwoDoubles p = two_product_presplit(e[i], b, bs);
    const TwoDoubles s = two_sum(big, p.y);
    if (s.y != 0.0) out.push(s.y);
    // The fast form is allowed because e is sorted by magnitude, so the new high product is not
    // smaller than the carry from the smaller components.
    const TwoDoubles f = fast_two_sum(p.x, s.x);
    if (f.y != 0.0) out.push(f.y);
    big = f.x;
  }
  // Zeros are dropped on the way, but a result that is zero throughout keeps one component.
  if (big != 0.0 || out.empty()) out.push(big);
  return out;
}

// Merges the components of both inputs by magnitude and carries a running sum through them,
// emitting each nonzero rounding error. Two empty inputs give an empty result, and one empty input
// gives a copy of the other.
Expansion expansion_sum(const Expansion& e, const Expansion& f) {
  if (e.empty() && f.empty()) return Expansion{};
  if (e.empty()) return f;
  if (f.empty()) return e;
  Expansion out;
  out.reserve(e.size() + f.size());
  std::size_t i = 0, j = 0;
  // The component of smaller magnitude first; at equal magnitudes the comparison decides.
  auto take = [&]() {
    const double a = e[i], g = f[j];
    // Compares magnitudes without fabs: both tests agree when g is the larger. For a = 1, g = −3
    // both are false and a is taken; for a = 4, g = −3 they differ and g is taken.
    if ((g > a) == (g > -a)) {
      ++i;
      return a;
    }
    ++j;
    return g;
  };
  double q = take();
  if (i < e.size() && j < f.size()) {
    // The component taken second is at least as large as q, which is why it goes first; swapping
    // the arguments would break the precondition of fast_two_sum.
    const TwoDoubles s = fast_two_sum(take(), q);
    if (s.y != 0.0) out.push(s.y);
    q = s.x;
    while (i < e.size() && j < f.size()) {
      const TwoDoubles t = two_sum(q, take());
      if (t.y != 0.0) out.push(t.y);
      q = t.x;
    }
  }
  // At most one of the two loops below has anything left to do.
  for (; i < e.size(); ++i) {
    const TwoDoubles t = two_sum(q, e[i]);
    if (t.y != 0.0) out.push(t.y);
    q = t.x;
  }
  for (; j < f.size(); ++j) {
    const TwoDoubles t = two_sum(q, f[j]);
    if (t.y != 0.0) out.push(t.y);
    q = t.x;
  }
  if (q != 0.0 || out.empty()) out.push(q);
  return out;
}

// Multiplies e by one component of f at a time and adds up the results. The length can reach twice
// the product of both lengths, so two differences of 2 components each can give 8.
Expansion expansion_product(const Expansion& e, const Expansion& f) {
  if (f.empty()) return zero();
  Expansion acc = scale_expansion(e, f[0]);
  for (std::size_t j = 1; j < f.size(); ++j) acc = expansion_sum(acc, scale_expansion(e, f[j]));
  return acc;
}

// Gives a · b − c · d, the 2×2 determinant from which the exact predicates are built.
Expansion expansion_det2(const Expansion& a, const Expansion& b, const Expansion& c, const Expansion& d) {
  return expansion_sum(expansion_product(a, b), expansion_product(c, d).negated());
}

Expansion expansion_norm2(const Expansion& a, const Expansion& b, const Expansion& c) {
  return expansion_sum(expansion_sum(expansion_product(a, a), expansion_product(b, b)), expansion_product(c, c));
}

// ---- Predicates ----

Expansion orient2d_exact(const double* a, const double* b, const double* c) {
  return expansion_det2(Expansion::difference(a[0], c[0]), Expansion::difference(b[1], c[1]),
                        Expansion::difference(a[1], c[1]), Expansion::difference(b[0], c[0]));
}

double orient2d(const double* a, const double* b, const double* c) {
  const double acx = a[0] - c[0];
  const double bcy = b[1] - c[1];
  const double acy = a[1] - c[1];
  const double bcx = b[0] - c[0];
  const double detleft = acx * bcy;
  const double detright = acy * bcx;
  const double det = detleft - detright;
  double detsum;
  // When the two products differ in sign, or one is zero, the subtraction cancels nothing and the
  // sign of det can be relied on. Only products of equal sign need the error bound.
  if (detleft > 0.0) {
    if (detright <= 0.0) return det;
    detsum = detleft + detright;
  } else if (detleft < 0.0) {
    if (detright >= 0.0) return det;
    detsum = -detleft - detright;
  } else {
    return det;
  }
  // Here ε is 2^-53. With detsum = 2 the bound is about 6.7e-16, so a det of 1e-12 is returned
  // directly, while 4e-16 goes on to the exact version.
  const double errbound = 3.3306690738754716e-16 * detsum;  // (3 + 16ε)ε
  if (det >= errbound || -det >= errbound) return det;
  return orient2d_exact(a, b, c).estimate();
}

// Expands the 3×3 determinant of a − d, b − d and c − d along the z column. This is the
// determinant before the sign change that orient3d applies.
Expansion orient3d_exact(const double* a, const double* b, const double* c, const double* d) {
  const Expansion adx = Expansion::difference(a[0], d[0]), ady = Expansion::difference(a[1], d[1]),
                  adz = Expansion::difference(a[2], d[2]);
  const Expansion bdx = Expansion::difference(b[0], d[0]), bdy = Expansion::difference(b[1], d[1]),
                  bdz = Expansion::difference(b[2], d[2]);
  const Expansion cdx = Expansion::difference(c[0], d[0]), cdy = Expansion::difference(c[1], d[1]),
                  cdz = Expansion::difference(c[2], d[2]);
  const Expansion pa = expansion_product(adz, expansion_det2(bdx, cdy, cdx, bdy));
  const Expansion pb = expansion_product(bdz, expansion_det2(cdx, ady, adx, cdy));
  const Expansion pc = expansion_product(cdz, expansion_det2(adx, bdy, bdx, ady));
  return expansion_sum(expansion_sum(pa, pb), pc);
}

// The sign is flipped on both return paths, so filter and exact result agree: with a, b, c at the
// unit points of x, y, z and d at the origin, det is 1 and the result is −1.
double orient3d(const double* a, const double* b, const double* c, const double* d) {
  const double adx = a[0] - d[0], ady = a[1] - d[1], adz = a[2] - d[2];
  const double bdx = b[0] - d[0], bdy = b[1] - d[1], bdz = b[2] - d[2];
  const double cdx = c[0] - d[0], cdy = c[1] - d[1], cdz = c[2] - d[2];
  const double bdxcdy = bdx * cdy, bdycdx = bdy * cdx;
  const double cdxady = cdx * ady, cdyadx = cdy * adx;
  const double adxbdy = adx * bdy, bdxady = bdx * ady;
  const double ta = adz * (bdxcdy - bdycdx);
  const double tb = bdz * (cdxady - cdyadx);
  const double tc = cdz * (adxbdy - bdxady);
  const double det = tc + (tb + ta);
  // The same sum with absolute values throughout, so that it stays large when the terms of det
  // cancel. The possible rounding error grows with this size, not with det.
  const double permanent = std::fabs(adz) * (std::fabs(bdxcdy) + std::fabs(bdycdx)) +
                           std::fabs(bdz) * (std::fabs(cdxady) + std::fabs(cdyadx)) +
                           std::fabs(cdz) * (std::fabs(adxbdy) + std::fabs(bdxady));
  const double bound = 7.771561172376103e-16 * permanent;  // (7 + 56ε)ε
  // The strict comparison sends a zero det with a zero bound to the exact version too.
  if (det > bound || -det > bound) return -det;
  return -orient3d_exact(a, b, c, d).estimate();
}

Expansion insphere_exact(const double* a, const double* b, const double* c, const double* d, const double* e) {
  const Expansion aex = Expansion::difference(a[0], e[0]), aey = Expansion::difference(a[1], e[1]),
                  aez = Expansion::difference(a[2], e[2]);
  const Expansion bex = Expansion::difference(b[0], e[0]), bey = Expansion::difference(b[1], e[1]),
                  bez = Expansion::difference(b[2], e[2]);
  const Expansion cex = Expansion::difference(c[0], e[0]), cey = Expansion::difference(c[1], e[1]),
                  cez = Expansion::difference(c[2], e[2]);
  const Expansion dex = Expansion::difference(d[0], e[0]), dey = Expansion::difference(d[1], e[1]),
                  dez = Expansion::difference(d[2], e[2]);
  // The 2×2 minors are shared by the four 3×3 determinants below. Note that da is taken as d
  // before a, not a before d, which is why cda and dab use only plus signs.
  const Expansion ab = expansion_det2(aex, bey, bex, aey);
  const Expansion bc = expansion_det2(bex, cey, cex, bey);
  const Expansion cd = expansion_det2(cex, dey, dex, cey);
  const Expansion da = expansion_det2(dex, aey, aex, dey);
  const Expansion ac = expansion_det2(aex, cey, cex, aey);
  const Expansion bd = expansion_det2(bex, dey, dex, bey);
  // x·p − y·q + z·r and x·p + y·q + z·r
  auto minus_plus = [](const Expansion& x, const Expansion& p, const Expansion& y, const Expansion& q,
                       const Expansion& z, const Expansion& r) {
    return expansion_sum(expansion_sum(expansion_product(x, p), expansion_product(y, q).negated()),
                         expansion_product(z, r));
  };
  auto plus_plus = [](const Expansion& x, const Expansion& p, const Expansion& y, const Expansion& q,
                      const Expansion& z, const Expansion& r) {
    return expansion_sum(expansion_sum(expansion_product(x, p), expansion_product(y, q)), expansion_product(z, r));
  };
  const Expansion abc = minus_plus(aez, bc, bez, ac, cez, ab);
  const Expansion bcd = minus_plus(bez, cd, cez, bd, dez, bc);
  const Expansion cda = plus_plus(cez, da, dez, ac, aez, cd);
  const Expansion dab = plus_plus(dez, ab, aez, bd, bez, da);
  const Expansion alift = expansion_norm2(aex, aey, aez);
  const Expansion blift = expansion_norm2(bex, bey, bez);
  const Expansion clift = expansion_norm2(cex, cey, cez);
  const Expansion dlift = expansion_norm2(dex, dey, dez);
  // The terms are grouped in the same way as det in insphere; a sign changed in one has to be
  // changed in the other.
  const Expansion left =
      expansion_sum(expansion_product(dlift, abc), expansion_product(clift, dab).negated());
  const Expansion right =
      expansion_sum(expansion_product(blift, cda), expansion_product(alift, bcd).negated());
  return expansion_sum(left, right);
}

// When e is inside the sphere through a, b, c and d, the result has the sign of orient3d(a, b, c,
// d); outside, the opposite one. For the three unit points, the origin as d and e = (0.5, 0.5,
// 0.5), det is 0.75 and the result −0.75, matching orient3d's −1. Callers have to know the
// orientation of the four points to read it.
double insphere(const double* a, const double* b, const double* c, const double* d, const double* e) {
  const double aex = a[0] - e[0], aey = a[1] - e[1], aez = a[2] - e[2];
  const double bex = b[0] - e[0], bey = b[1] - e[1], bez = b[2] - e[2];
  const double cex = c[0] - e[0], cey = c[1] - e[1], cez = c[2] - e[2];
  const double dex = d[0] - e[0], dey = d[1] - e[1], dez = d[2] - e[2];
  const double aexbey = aex * bey, bexaey = bex * aey;
  const double bexcey = bex * cey, cexbey = cex * bey;
  const double cexdey = cex * dey, dexcey = dex * cey;
  const double dexaey = dex * aey, aexdey = aex * dey;
  const double aexcey = aex * cey, cexaey = cex * aey;
  const double bexdey = bex * dey, dexbey = dex * bey;
  const double ab = aexbey - bexaey;
  const double bc = bexcey - cexbey;
  const double cd = cexdey - dexcey;
  const double da = dexaey - aexdey;
  const double ac = aexcey - cexaey;
  const double bd = bexdey - dexbey;
  const double abc = aez * bc - bez * ac + cez * ab;
  const double bcd = bez * cd - cez * bd + dez * bc;
  const double cda = cez * da + dez * ac + aez * cd;
  const double dab = dez * ab + aez * bd + bez * da;
  const double alift = aex * aex + aey * aey + aez * aez;
  const double blift = bex * bex + bey * bey + bez * bez;
  const double clift = cex * cex + cey * cey + cez * cez;
  const double dlift = dex * dex + dey * dey + dez * dez;
  const double det = (dlift * abc - clift * dab) + (blift * cda - alift * bcd);
  using std::fabs;
  // Each lift is weighted by the absolute products behind the minor it multiplies in det, so a
  // change to a term there needs its counterpart here.
  const double permanent =
      ((fabs(cexdey) + fabs(dexcey)) * fabs(bez) + (fabs(dexbey) + fabs(bexdey)) * fabs(cez) +
       (fabs(bexcey) + fabs(cexbey)) * fabs(dez)) * alift +
      ((fabs(dexaey) + fabs(aexdey)) * fabs(cez) + (fabs(aexcey) + fabs(cexaey)) * fabs(dez) +
       (fabs(cexdey) + fabs(dexcey)) * fabs(aez)) * blift +
      ((fabs(aexbey) + fabs(bexaey)) * fabs(dez) + (fabs(bexdey) + fabs(dexbey)) * fabs(aez) +
       (fabs(dexaey) + fabs(aexdey)) * fabs(bez)) * clift +
      ((fabs(bexcey) + fabs(cexbey)) * fabs(aez) + (fabs(cexaey) + fabs(aexcey)) * fabs(bez) +
       (fabs(aexbey) + fabs(bexaey)) * fabs(cez)) * dlift;
  const double bound = 1.7763568394002532e-15 * permanent;  // (16 + 224ε)ε
  // Points on or very near the sphere fail both tests and are decided exactly; the negation is
  // repeated there to keep one sign convention.
  if (det > bound || -det > bound) return -det;
  return -insphere_exact(a, b, c, d, e).estimate();
}

}  // namespace pym
