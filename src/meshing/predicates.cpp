#include "meshing/predicates.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "base/error.hpp"

namespace pym {

// ---- Error-free transforms ----

TwoDoubles two_sum(double a, double b) {
  const double x = a + b;
  const double bv = x - a;
  const double av = x - bv;
  const double br = b - bv;
  const double ar = a - av;
  return {x, br + ar};
}

TwoDoubles fast_two_sum(double a, double b) {
  const double x = a + b;
  return {x, b - (x - a)};
}

TwoDoubles split(double a) {
  const double c = 134217729.0 * a;
  const double big = c - a;
  const double hi = c - big;
  return {hi, a - hi};
}

namespace {

using Span = std::span<const double>;

// a · b with b split beforehand.
TwoDoubles two_product_presplit(double a, double b, TwoDoubles bs) {
  const double x = a * b;
  const TwoDoubles as = split(a);
  const double err1 = x - as.x * bs.x;
  const double err2 = err1 - as.x * bs.y;
  const double err3 = err2 - as.y * bs.x;
  return {x, as.y * bs.y - err3};
}

double estimate(Span e) {
  double s = -0.0;
  for (double c : e) s += c;
  return s;
}

// ---- Kernels: each writes its result into room the caller has sized and returns its length ----

// Room: 2.
std::size_t difference_into(double a, double b, double* out) {
  const double x = a - b;
  const double bvirt = a - x;
  const double avirt = x + bvirt;
  const double bround = bvirt - b;
  const double around = a - avirt;
  const double tail = around + bround;
  if (tail == 0.0) {
    out[0] = x;
    return 1;
  }
  out[0] = tail;
  out[1] = x;
  return 2;
}

std::size_t scale_room(std::size_t n) { return 2 * std::max<std::size_t>(n, 1); }

std::size_t scale_into(Span e, double b, double* out) {
  if (e.empty() || b == 0.0) {
    out[0] = 0.0;
    return 1;
  }
  std::size_t k = 0;
  const TwoDoubles bs = split(b);
  const TwoDoubles q = two_product_presplit(e[0], b, bs);
  if (q.y != 0.0) out[k++] = q.y;
  double big = q.x;
  for (std::size_t i = 1; i < e.size(); ++i) {
    const TwoDoubles p = two_product_presplit(e[i], b, bs);
    const TwoDoubles s = two_sum(big, p.y);
    if (s.y != 0.0) out[k++] = s.y;
    const TwoDoubles f = fast_two_sum(p.x, s.x);
    if (f.y != 0.0) out[k++] = f.y;
    big = f.x;
  }
  if (big != 0.0 || k == 0) out[k++] = big;
  return k;
}

// Room: e.size() + f.size(); out overlaps neither operand.
std::size_t sum_into(Span e, Span f, double* out) {
  if (e.empty()) return static_cast<std::size_t>(std::copy(f.begin(), f.end(), out) - out);
  if (f.empty()) return static_cast<std::size_t>(std::copy(e.begin(), e.end(), out) - out);
  std::size_t k = 0, i = 0, j = 0;
  // The component of smaller magnitude first; at equal magnitudes the comparison decides.
  auto take = [&]() {
    const double a = e[i], g = f[j];
    if ((g > a) == (g > -a)) {
      ++i;
      return a;
    }
    ++j;
    return g;
  };
  double q = take();
  if (i < e.size() && j < f.size()) {
    const TwoDoubles s = fast_two_sum(take(), q);
    if (s.y != 0.0) out[k++] = s.y;
    q = s.x;
    while (i < e.size() && j < f.size()) {
      const TwoDoubles t = two_sum(q, take());
      if (t.y != 0.0) out[k++] = t.y;
      q = t.x;
    }
  }
  for (; i < e.size(); ++i) {
    const TwoDoubles t = two_sum(q, e[i]);
    if (t.y != 0.0) out[k++] = t.y;
    q = t.x;
  }
  for (; j < f.size(); ++j) {
    const TwoDoubles t = two_sum(q, f[j]);
    if (t.y != 0.0) out[k++] = t.y;
    q = t.x;
  }
  if (q != 0.0 || k == 0) out[k++] = q;
  return k;
}

// ---- Scratch and the composite operations over it ----

// Room taken and given back in stack order. A composite operation takes the room of its result
// first, at the bound of its length, then its intermediates above it, and gives those back when
// the result is written.
class Scratch {
 public:
  Scratch(double* base, std::size_t capacity) : base_(base), capacity_(capacity) {}

  double* take(std::size_t n) {
    PYM_ASSERT(n <= capacity_ - top_, "exact predicate: scratch room exhausted");
    double* p = base_ + top_;
    top_ += n;
    return p;
  }
  std::size_t mark() const { return top_; }
  void rewind(std::size_t mark) { top_ = mark; }

 private:
  double* base_;
  std::size_t capacity_;
  std::size_t top_ = 0;
};

// A result in scratch; the owner may negate it in place.
struct Terms {
  double* p;
  std::size_t n;
  operator Span() const { return {p, n}; }
  void negate() {
    for (std::size_t i = 0; i < n; ++i) p[i] = -p[i];
  }
};

std::size_t product_room(std::size_t n, std::size_t m) {
  return 2 * std::max<std::size_t>(n, 1) * std::max<std::size_t>(m, 1);
}

Terms difference(Scratch& s, double a, double b) {
  double* out = s.take(2);
  return {out, difference_into(a, b, out)};
}

Terms sum(Scratch& s, Span e, Span f) {
  double* out = s.take(e.size() + f.size());
  return {out, sum_into(e, f, out)};
}

// e · f when e is the lone zero z, as the general loop below would write it: each partial is
// [z·f[j]] ([+0] for a zero f[j]) and two such lists add to [u + v]. Holds while splitting f[j]
// stays finite; false leaves it to the loop.
bool zero_product(double z, Span f, double* out) {
  double acc = 0.0;
  for (std::size_t j = 0; j < f.size(); ++j) {
    if (!(std::fabs(f[j]) <= 0x1p995)) return false;
    const double p = f[j] == 0.0 ? 0.0 : z * f[j];
    acc = j == 0 ? p : acc + p;
  }
  out[0] = acc;
  return true;
}

// The partial products e · f[j] added in order of j; the accumulator alternates between the
// result's room and a second one, starting where it ends in the result's room.
Terms product(Scratch& s, Span e, Span f) {
  const std::size_t room = product_room(e.size(), f.size());
  double* out = s.take(room);
  if (f.empty()) {
    out[0] = 0.0;
    return {out, 1};
  }
  if (e.size() == 1 && e[0] == 0.0 && zero_product(e[0], f, out)) return {out, 1};
  if (f.size() == 1) return {out, scale_into(e, f[0], out)};
  const std::size_t mark = s.mark();
  double* acc = out;
  double* next = s.take(room);
  double* partial = s.take(scale_room(e.size()));
  if (f.size() % 2 == 0) std::swap(acc, next);
  std::size_t n = scale_into(e, f[0], acc);
  for (std::size_t j = 1; j < f.size(); ++j) {
    const std::size_t m = scale_into(e, f[j], partial);
    n = sum_into({acc, n}, {partial, m}, next);
    std::swap(acc, next);
  }
  s.rewind(mark);
  return {out, n};
}

// x · y, negated when `minus`.
struct Product {
  Span x;
  Span y;
  bool minus = false;
};

// ((p0 + p1) + p2) + … over two or more products, each formed with `product` and negated
// component by component where asked.
Terms sum_of_products(Scratch& s, std::initializer_list<Product> terms) {
  std::size_t room = 0;
  for (const Product& t : terms) room += product_room(t.x.size(), t.y.size());
  double* out = s.take(room);
  const std::size_t mark = s.mark();
  auto form = [&](const Product& t) {
    Terms p = product(s, t.x, t.y);
    if (t.minus) p.negate();
    return p;
  };
  const Product* t = terms.begin();
  Terms acc = form(*t);
  std::size_t n = 0;
  while (++t != terms.end()) {
    const Terms p = form(*t);
    if (t + 1 == terms.end())
      n = sum_into(acc, p, out);
    else
      acc = sum(s, acc, p);
  }
  s.rewind(mark);
  return {out, n};
}

Terms det2(Scratch& s, Span a, Span b, Span c, Span d) {
  return sum_of_products(s, {{a, b}, {c, d, true}});
}

Terms norm2(Scratch& s, Span a, Span b, Span c) { return sum_of_products(s, {{a, a}, {b, b}, {c, c}}); }

// ---- The exact determinants ----

Terms orient2d_terms(Scratch& s, const double* a, const double* b, const double* c) {
  const Terms acx = difference(s, a[0], c[0]), bcy = difference(s, b[1], c[1]);
  const Terms acy = difference(s, a[1], c[1]), bcx = difference(s, b[0], c[0]);
  return det2(s, acx, bcy, acy, bcx);
}

// The three coordinate differences p − q.
struct Differences {
  Terms x, y, z;
};
Differences differences(Scratch& s, const double* p, const double* q) {
  return {difference(s, p[0], q[0]), difference(s, p[1], q[1]), difference(s, p[2], q[2])};
}

// p.x·q.y − q.x·p.y
Terms minor(Scratch& s, const Differences& p, const Differences& q) { return det2(s, p.x, q.y, q.x, p.y); }

Terms orient3d_terms(Scratch& s, const double* a, const double* b, const double* c, const double* d) {
  const Differences ad = differences(s, a, d), bd = differences(s, b, d), cd = differences(s, c, d);
  const Terms ma = minor(s, bd, cd), mb = minor(s, cd, ad), mc = minor(s, ad, bd);
  return sum_of_products(s, {{ad.z, ma}, {bd.z, mb}, {cd.z, mc}});
}

Terms insphere_terms(Scratch& s, const double* a, const double* b, const double* c, const double* d,
                     const double* e) {
  const Differences ae = differences(s, a, e), be = differences(s, b, e), ce = differences(s, c, e),
                    de = differences(s, d, e);
  const Terms ab = minor(s, ae, be), bc = minor(s, be, ce), cd = minor(s, ce, de), da = minor(s, de, ae),
              ac = minor(s, ae, ce), bd = minor(s, be, de);
  const Terms abc = sum_of_products(s, {{ae.z, bc}, {be.z, ac, true}, {ce.z, ab}});
  const Terms bcd = sum_of_products(s, {{be.z, cd}, {ce.z, bd, true}, {de.z, bc}});
  const Terms cda = sum_of_products(s, {{ce.z, da}, {de.z, ac}, {ae.z, cd}});
  const Terms dab = sum_of_products(s, {{de.z, ab}, {ae.z, bd}, {be.z, da}});
  const Terms alift = norm2(s, ae.x, ae.y, ae.z), blift = norm2(s, be.x, be.y, be.z),
              clift = norm2(s, ce.x, ce.y, ce.z), dlift = norm2(s, de.x, de.y, de.z);
  const Terms left = sum_of_products(s, {{dlift, abc}, {clift, dab, true}});
  const Terms right = sum_of_products(s, {{blift, cda}, {alift, bcd, true}});
  return sum(s, left, right);
}

// |a − d|² (b − d) × (c − d) + |b − d|² (c − d) × (a − d) + |c − d|² (a − d) × (b − d)
Terms incircle_terms(Scratch& s, const double* a, const double* b, const double* c, const double* d) {
  const Terms adx = difference(s, a[0], d[0]), ady = difference(s, a[1], d[1]);
  const Terms bdx = difference(s, b[0], d[0]), bdy = difference(s, b[1], d[1]);
  const Terms cdx = difference(s, c[0], d[0]), cdy = difference(s, c[1], d[1]);
  const Terms bc = det2(s, bdx, cdy, cdx, bdy), ca = det2(s, cdx, ady, adx, cdy), ab = det2(s, adx, bdy, bdx, ady);
  const Terms alift = sum_of_products(s, {{adx, adx}, {ady, ady}}), blift = sum_of_products(s, {{bdx, bdx}, {bdy, bdy}}),
              clift = sum_of_products(s, {{cdx, cdx}, {cdy, cdy}});
  return sum_of_products(s, {{alift, bc}, {blift, ca}, {clift, ab}});
}

// Scratch room for the longest lists each determinant can produce: every operation at its length
// bound (differences of 2 components, products of 2·n·m, sums of n + m), as NaN coordinates give.
constexpr std::size_t kOrient2dRoom = 52;
constexpr std::size_t kOrient3dRoom = 646;
constexpr std::size_t kInsphereRoom = 74712;
constexpr std::size_t kIncircleRoom = 4748;

// True when one coordinate's differences are all exactly zero, which makes the determinant zero,
// and no difference exceeds 2^400 in magnitude, so that the expansions would not overflow and
// would give a zero too (NaN fails the test).
bool zero_column(std::initializer_list<std::initializer_list<double>> columns) {
  bool zero = false;
  for (const auto& column : columns) {
    bool all = true;
    for (double x : column) {
      if (!(std::fabs(x) <= 0x1p400)) return false;
      all = all && x == 0.0;
    }
    zero = zero || all;
  }
  return zero;
}

template <std::size_t N>
struct StackScratch {
  double room[N];
  Scratch scratch{room, N};
};

// One buffer per thread, taken on its first exact in-sphere test and kept.
Scratch insphere_scratch() {
  thread_local const std::unique_ptr<double[]> room(new double[kInsphereRoom]);
  return Scratch(room.get(), kInsphereRoom);
}

// One buffer per thread, taken on its first exact in-circle test and kept.
Scratch incircle_scratch() {
  thread_local const std::unique_ptr<double[]> room(new double[kIncircleRoom]);
  return Scratch(room.get(), kIncircleRoom);
}

// Runs an operation on heap scratch of the given room and returns an owned copy of its result.
template <class Op>
Expansion owned(std::size_t room, Op op) {
  std::unique_ptr<double[]> buffer(new double[std::max<std::size_t>(room, 1)]);
  Scratch s(buffer.get(), room);
  return Expansion(Span(op(s)));
}

}  // namespace

TwoDoubles two_product(double a, double b) { return two_product_presplit(a, b, split(b)); }

// ---- Expansion ----

double Expansion::estimate() const { return pym::estimate(components_); }

Expansion Expansion::negated() const {
  Expansion out(*this);
  for (double& c : out.components_) c = -c;
  return out;
}

Expansion Expansion::difference(double a, double b) {
  double out[2];
  return Expansion(Span(out, difference_into(a, b, out)));
}

Expansion scale_expansion(const Expansion& e, double b) {
  return owned(scale_room(e.size()), [&](Scratch& s) {
    double* out = s.take(scale_room(e.size()));
    return Terms{out, scale_into(e.components(), b, out)};
  });
}

Expansion expansion_sum(const Expansion& e, const Expansion& f) {
  return owned(e.size() + f.size(), [&](Scratch& s) { return sum(s, e.components(), f.components()); });
}

Expansion expansion_product(const Expansion& e, const Expansion& f) {
  return owned(2 * product_room(e.size(), f.size()) + scale_room(e.size()),
               [&](Scratch& s) { return product(s, e.components(), f.components()); });
}

// A sum of products needs less than four times the room of its products, and one partial.
Expansion expansion_det2(const Expansion& a, const Expansion& b, const Expansion& c, const Expansion& d) {
  const std::size_t ab = product_room(a.size(), b.size()), cd = product_room(c.size(), d.size());
  return owned(4 * (ab + cd) + scale_room(std::max(a.size(), c.size())), [&](Scratch& s) {
    return det2(s, a.components(), b.components(), c.components(), d.components());
  });
}

Expansion expansion_norm2(const Expansion& a, const Expansion& b, const Expansion& c) {
  const std::size_t aa = product_room(a.size(), a.size()), bb = product_room(b.size(), b.size()),
                    cc = product_room(c.size(), c.size());
  return owned(4 * (aa + bb + cc) + scale_room(std::max({a.size(), b.size(), c.size()})), [&](Scratch& s) {
    return norm2(s, a.components(), b.components(), c.components());
  });
}

// ---- Predicates ----

Expansion orient2d_exact(const double* a, const double* b, const double* c) {
  StackScratch<kOrient2dRoom> s;
  return Expansion(Span(orient2d_terms(s.scratch, a, b, c)));
}

double orient2d_exactly(const double* a, const double* b, const double* c) {
  StackScratch<kOrient2dRoom> s;
  return estimate(orient2d_terms(s.scratch, a, b, c));
}

Expansion orient3d_exact(const double* a, const double* b, const double* c, const double* d) {
  StackScratch<kOrient3dRoom> s;
  return Expansion(Span(orient3d_terms(s.scratch, a, b, c, d)));
}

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
  const double permanent = std::fabs(adz) * (std::fabs(bdxcdy) + std::fabs(bdycdx)) +
                           std::fabs(bdz) * (std::fabs(cdxady) + std::fabs(cdyadx)) +
                           std::fabs(cdz) * (std::fabs(adxbdy) + std::fabs(bdxady));
  const double bound = 7.771561172376103e-16 * permanent;  // (7 + 56ε)ε
  if (det > bound || -det > bound) return -det;
  if (zero_column({{adx, bdx, cdx}, {ady, bdy, cdy}, {adz, bdz, cdz}})) return 0.0;
  StackScratch<kOrient3dRoom> s;
  return -estimate(orient3d_terms(s.scratch, a, b, c, d));
}

Expansion incircle_exact(const double* a, const double* b, const double* c, const double* d) {
  Scratch s = incircle_scratch();
  return Expansion(Span(incircle_terms(s, a, b, c, d)));
}

double incircle_exactly(const double* a, const double* b, const double* c, const double* d) {
  if (zero_column({{a[0] - d[0], b[0] - d[0], c[0] - d[0]}, {a[1] - d[1], b[1] - d[1], c[1] - d[1]}})) return 0.0;
  Scratch s = incircle_scratch();
  return estimate(incircle_terms(s, a, b, c, d));
}

Expansion insphere_exact(const double* a, const double* b, const double* c, const double* d, const double* e) {
  Scratch s = insphere_scratch();
  return Expansion(Span(insphere_terms(s, a, b, c, d, e)));
}

namespace {

// The lifted determinant relative to e and its permanent, evaluated in T.
template <class T>
std::array<T, 2> lifted_determinant(const double* a, const double* b, const double* c, const double* d,
                                    const double* e) {
  const T aex = T(a[0]) - e[0], aey = T(a[1]) - e[1], aez = T(a[2]) - e[2];
  const T bex = T(b[0]) - e[0], bey = T(b[1]) - e[1], bez = T(b[2]) - e[2];
  const T cex = T(c[0]) - e[0], cey = T(c[1]) - e[1], cez = T(c[2]) - e[2];
  const T dex = T(d[0]) - e[0], dey = T(d[1]) - e[1], dez = T(d[2]) - e[2];
  const T aexbey = aex * bey, bexaey = bex * aey;
  const T bexcey = bex * cey, cexbey = cex * bey;
  const T cexdey = cex * dey, dexcey = dex * cey;
  const T dexaey = dex * aey, aexdey = aex * dey;
  const T aexcey = aex * cey, cexaey = cex * aey;
  const T bexdey = bex * dey, dexbey = dex * bey;
  const T ab = aexbey - bexaey;
  const T bc = bexcey - cexbey;
  const T cd = cexdey - dexcey;
  const T da = dexaey - aexdey;
  const T ac = aexcey - cexaey;
  const T bd = bexdey - dexbey;
  const T abc = aez * bc - bez * ac + cez * ab;
  const T bcd = bez * cd - cez * bd + dez * bc;
  const T cda = cez * da + dez * ac + aez * cd;
  const T dab = dez * ab + aez * bd + bez * da;
  const T alift = aex * aex + aey * aey + aez * aez;
  const T blift = bex * bex + bey * bey + bez * bez;
  const T clift = cex * cex + cey * cey + cez * cez;
  const T dlift = dex * dex + dey * dey + dez * dez;
  const T det = (dlift * abc - clift * dab) + (blift * cda - alift * bcd);
  using std::fabs;
  const T permanent =
      ((fabs(cexdey) + fabs(dexcey)) * fabs(bez) + (fabs(dexbey) + fabs(bexdey)) * fabs(cez) +
       (fabs(bexcey) + fabs(cexbey)) * fabs(dez)) * alift +
      ((fabs(dexaey) + fabs(aexdey)) * fabs(cez) + (fabs(aexcey) + fabs(cexaey)) * fabs(dez) +
       (fabs(cexdey) + fabs(dexcey)) * fabs(aez)) * blift +
      ((fabs(aexbey) + fabs(bexaey)) * fabs(dez) + (fabs(bexdey) + fabs(dexbey)) * fabs(aez) +
       (fabs(dexaey) + fabs(aexdey)) * fabs(bez)) * clift +
      ((fabs(bexcey) + fabs(cexbey)) * fabs(aez) + (fabs(cexaey) + fabs(aexcey)) * fabs(bez) +
       (fabs(aexbey) + fabs(bexaey)) * fabs(cez)) * dlift;
  return {det, permanent};
}

// The double filter: true with the determinant's value in `out` when its sign is sure (or a
// column of equal coordinates makes it zero).
bool insphere_filtered(const double* a, const double* b, const double* c, const double* d, const double* e,
                       double& out) {
  const auto [det, permanent] = lifted_determinant<double>(a, b, c, d, e);
  const double bound = 1.7763568394002532e-15 * permanent;  // (16 + 224ε)ε
  out = -det;
  if (det > bound || -det > bound) return true;
  out = 0.0;
  const double aex = a[0] - e[0], aey = a[1] - e[1], aez = a[2] - e[2];
  const double bex = b[0] - e[0], bey = b[1] - e[1], bez = b[2] - e[2];
  const double cex = c[0] - e[0], cey = c[1] - e[1], cez = c[2] - e[2];
  const double dex = d[0] - e[0], dey = d[1] - e[1], dez = d[2] - e[2];
  return zero_column({{aex, bex, cex, dex}, {aey, bey, cey, dey}, {aez, bez, cez, dez}});
}

// The same determinant in x87 extended precision, whose filter settles nearly cospherical points
// the double one cannot: the sign of insphere when it is sure, else 0. The extended range holds
// every product of five differences of finite doubles, so no step overflows or underflows.
int insphere_extended(const double* a, const double* b, const double* c, const double* d, const double* e) {
  if constexpr (std::numeric_limits<long double>::digits != 64) {
    return 0;
  } else {
    // A thread whose x87 unit rounds to fewer bits gets no answer here.
    volatile long double probe = 1.0L;
    probe = probe + 0x1p-63L;
    if (probe == 1.0L) return 0;
    const auto [det, permanent] = lifted_determinant<long double>(a, b, c, d, e);
    // Twice the double filter's (16 + 224u)u at the unit roundoff u = 2^-64.
    const long double bound = 0x1p-59L * permanent;
    if (det > bound) return -1;
    if (-det > bound) return 1;
    return 0;
  }
}

}  // namespace

double insphere(const double* a, const double* b, const double* c, const double* d, const double* e) {
  double det;
  if (insphere_filtered(a, b, c, d, e, det)) return det;
  Scratch s = insphere_scratch();
  return -estimate(insphere_terms(s, a, b, c, d, e));
}

namespace {

// Exact in-sphere signs kept per thread by the five points in sorted order. The lifted determinant
// of five points changes only its sign with their order, so one entry answers every order of the
// same points; meshing tests the same nearly cospherical points again and again. Only points
// whose coordinates are zero or within [2^-60, 2^60] are kept: there no expansion overflows or
// underflows, so the exact sign is the same whichever point the determinant is taken about.
class InsphereMemo {
 public:
  // Sorts the points into `key_` and returns the parity of that order (1 or -1), or 0 when the
  // points are out of range.
  int sort(const double* const (&p)[5]) {
    for (const double* q : p)
      for (int k = 0; k < 3; ++k) {
        const double x = std::fabs(q[k]);
        if (x != 0.0 && !(x >= 0x1p-60 && x <= 0x1p60)) return 0;
      }
    const double* order[5] = {p[0], p[1], p[2], p[3], p[4]};
    int parity = 1;
    const auto less = [](const double* x, const double* y) {
      return x[0] != y[0] ? x[0] < y[0] : x[1] != y[1] ? x[1] < y[1] : x[2] < y[2];
    };
    for (int i = 1; i < 5; ++i)
      for (int j = i; j > 0 && less(order[j], order[j - 1]); --j) {
        std::swap(order[j], order[j - 1]);
        parity = -parity;
      }
    for (int i = 0; i < 5; ++i)
      for (int k = 0; k < 3; ++k) key_[3 * i + k] = std::bit_cast<std::uint64_t>(order[i][k]);
    return parity;
  }
  // The sign of the sorted points' determinant (as the parity scales it), or 2 when unknown.
  int find() {
    const Slot& s = slot();
    return s.sign != 2 && s.key == key_ ? s.sign : 2;
  }
  void insert(int sign) {
    Slot& s = slot();
    s.key = key_;
    s.sign = static_cast<std::int8_t>(sign);
  }

 private:
  static constexpr std::size_t kSlots = 4096;
  struct Slot {
    std::array<std::uint64_t, 15> key{};
    std::int8_t sign = 2;
  };
  Slot& slot() {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const std::uint64_t x : key_) h = (h ^ x ^ (x >> 31)) * 0x100000001b3ull;
    if (!slots_) slots_ = std::make_unique<Slot[]>(kSlots);
    return slots_[(h ^ (h >> 29)) & (kSlots - 1)];
  }
  std::array<std::uint64_t, 15> key_{};
  std::unique_ptr<Slot[]> slots_;
};

thread_local InsphereMemo insphere_memo;

// The exact sign, taken from the memo when these points were met before.
int insphere_exact_sign(const double* a, const double* b, const double* c, const double* d, const double* e) {
  const int parity = insphere_memo.sort({a, b, c, d, e});
  if (parity != 0)
    if (const int known = insphere_memo.find(); known != 2) return known * parity;
  Scratch s = insphere_scratch();
  const double det = -estimate(insphere_terms(s, a, b, c, d, e));
  const int sign = (det > 0) - (det < 0);
  if (parity != 0) insphere_memo.insert(sign * parity);
  return sign;
}

}  // namespace

int insphere_sign(const double* a, const double* b, const double* c, const double* d, const double* e) {
  double det;
  if (insphere_filtered(a, b, c, d, e, det)) return (det > 0) - (det < 0);
  if (const int sign = insphere_extended(a, b, c, d, e)) return sign;
  return insphere_exact_sign(a, b, c, d, e);
}

}  // namespace pym
