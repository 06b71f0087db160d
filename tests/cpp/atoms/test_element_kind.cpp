/*
 * Checks the tables and formulas behind each finite element kind: reference nodes, shape
 * functions, Gauss rules, node orders, sides, splits, containment and clamping, plus the
 * interpolation evaluators built on them. Helpers in the anonymous namespace supply independent
 * answers (sampled interior points, monomials, closed-form integrals, Jacobians), and the tests
 * compare the library with those rather than with itself. Three parameterized suites run once per
 * element type, so a type added to the enumeration is picked up through all_types(), while plain
 * tests pin exact values and error texts. Many comparisons are exact on doubles, so a change in
 * the order of multiplications can fail a test even when the mathematics is the same.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "atoms/element_kind/element_kind.hpp"
#include "atoms/element_kind/interpolation.hpp"
#include "base/error.hpp"

namespace {

using pym::ElementKind;
using pym::ElementType;
using pym::GaussRule;
using pym::Interpolation;
using pym::LocalIndex;
using Vec = std::vector<double>;

// Serves both as a fill value that exposes output entries nobody wrote and as an input that
// containment has to reject.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Casts 0 to kElementTypeCount - 1 straight to the enumeration, so the enumerators must be
// contiguous from zero. The per-type tables further down rely on the same numbering.
std::vector<ElementType> all_types() {
  std::vector<ElementType> v;
  for (int i = 0; i < pym::kElementTypeCount; ++i) v.push_back(static_cast<ElementType>(i));
  return v;
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, so the names that
// element_type_name returns have to stay within that set.
std::string type_param_name(const testing::TestParamInfo<ElementType>& info) {
  return std::string(pym::element_type_name(info.param));
}

const ElementKind& kind_of(ElementType t) { return pym::element_kind(t); }

// Turns a refusal into a string that can be compared. A call that does not throw yields "<no
// error>", which matches none of the expected messages, and an exception that is not a pym::Error
// passes through to GoogleTest.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const pym::Error& e) {
    return e.text();
  }
  return "<no error>";
}

// Deterministic points strictly inside the reference element, away from its boundary
// (so also away from the pyramid apex).
std::vector<Vec> interior_points(const ElementKind& k, int count = 12) {
  // Rejection sampling: draw points in the bounding box of the reference nodes and keep those that
  // fall inside the shrunken element. The loop ends only when count points have been accepted.
  const std::size_t d = k.dimension();
  // A kind without coordinates still gets one empty point, so loops over the result run once for
  // POI1 instead of passing without checking anything.
  if (d == 0) return {Vec{}};
  // The bounds start inverted, so the first node replaces both of them on each axis.
  Vec lo(d, 1e9), hi(d, -1e9);
  for (std::size_t i = 0; i < k.node_count(); ++i)
    for (std::size_t j = 0; j < d; ++j) {
      lo[j] = std::min(lo[j], k.reference_node(i)[j]);
      hi[j] = std::max(hi[j], k.reference_node(i)[j]);
    }
  std::vector<Vec> pts;
  // The constant seed gives the same points on each run, which makes a failure repeatable.
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  while (static_cast<int>(pts.size()) < count) {
    Vec p(d);
    for (std::size_t j = 0; j < d; ++j) {
      // A linear congruential step that relies on unsigned 64-bit wrap-around. Shifting right by
      // 11 leaves 53 bits, as many as a double holds exactly, and dividing by 2^53 =
      // 9007199254740992 puts u in [0, 1).
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      const double u = static_cast<double>(s >> 11) / 9007199254740992.0;
      p[j] = lo[j] + u * (hi[j] - lo[j]);
    }
    // A positive tolerance widens the element, so a negative one shrinks it and keeps the accepted
    // points clear of the boundary.
    if (k.reference_contains(p, -0.05)) pts.push_back(p);
  }
  return pts;
}

// Exponents beyond the size of x are ignored, and an empty x gives 1. Because std::pow(0, 0) is 1,
// the constant monomial stays 1 at points with zero coordinates.
double monomial(const Vec& x, const std::array<int, 3>& e) {
  double v = 1.0;
  for (std::size_t j = 0; j < x.size(); ++j) v *= std::pow(x[j], e[j]);
  return v;
}

double monomial_derivative(const Vec& x, const std::array<int, 3>& e, std::size_t axis) {
  // Without this early return a zero coordinate would give pow(0, -1), which is infinite, times a
  // leading factor of 0, and so NaN.
  if (e[axis] == 0) return 0.0;
  // The exponent comes down as the leading factor. For x^2 y at (0.5, 0.2) along axis 0 the result
  // is 2 * 0.5 * 0.2 = 0.2.
  double v = e[axis];
  for (std::size_t j = 0; j < x.size(); ++j) v *= std::pow(x[j], j == axis ? e[j] - 1 : e[j]);
  return v;
}

// Exponents (a, b, c) with a + b + c <= degree, limited to the kind's dimension.
std::vector<std::array<int, 3>> exponents(std::size_t dim, int max_each) {
  // Each exponent runs from 0 to max_each independently, so a caller that wants a bound on the sum
  // filters the list itself. With dim 2 and max_each 1 the result is 000, 010, 100, 110, in that
  // order.
  std::vector<std::array<int, 3>> out;
  for (int a = 0; a <= max_each; ++a)
    for (int b = 0; b <= (dim > 1 ? max_each : 0); ++b)
      for (int c = 0; c <= (dim > 2 ? max_each : 0); ++c) out.push_back({a, b, c});
  return out;
}

// Computed in double, which is exact for the small arguments used here; zero and negative
// arguments give 1.
double factorial(int n) { return n <= 1 ? 1.0 : n * factorial(n - 1); }

// Exact integral of xi^a eta^b zeta^c over the reference element.
double exact_integral(ElementType t, const std::array<int, 3>& e) {
  const auto [a, b, c] = e;
  // Integral of x^p over [-1, 1]: odd powers cancel, and even ones give 2 / (p + 1), for example
  // 2/3 for p = 2.
  auto line = [](int p) { return p % 2 ? 0.0 : 2.0 / (p + 1); };
  // Integral over the unit right triangle. For p = q = 1 it gives 1 * 1 / 4! = 1/24, and for p = q
  // = 0 the area 1/2.
  auto tri = [](int p, int q) { return factorial(p) * factorial(q) / factorial(p + q + 2); };
  switch (t) {
    case ElementType::SEG2:
    case ElementType::SEG3: return line(a);
    case ElementType::QUA4:
    case ElementType::QUA8:
    case ElementType::QUA9: return line(a) * line(b);
    case ElementType::HEX8:
    case ElementType::HEX20:
    case ElementType::HEX27: return line(a) * line(b) * line(c);
    case ElementType::TRI3:
    case ElementType::TRI6: return tri(a, b);
    case ElementType::TET4:
    // The same factorial formula one dimension up; with all exponents zero it gives 1/3! = 1/6,
    // the volume of the unit tetrahedron.
    case ElementType::TET10: return factorial(a) * factorial(b) * factorial(c) / factorial(a + b + c + 3);
    case ElementType::PENTA6:
    // The prism runs from 0 to 1 along zeta, not from -1 to 1, hence 1 / (c + 1) instead of
    // line(c).
    case ElementType::PENTA15: return tri(a, b) / (c + 1);
    // The cross-section shrinks towards the apex, which couples zeta with the other two exponents.
    // With a = b = c = 0 the result is 2 * 2 * 1 * 2 / 6 = 4/3, the volume of the pyramid.
    case ElementType::PYRA5:
      // Over |xi|, |eta| <= 1 - zeta: line(a) line(b) B(c + 1, a + b + 3).
      return line(a) * line(b) * factorial(c) * factorial(a + b + 2) / factorial(a + b + c + 3);
    // POI1 has no extent, so its integral is zero.
    default: return 0.0;
  }
}

// Expects a row-major d by d matrix with d from 1 to 3; a value other than 1 or 2 takes the 3 by 3
// expansion.
double determinant(const Vec& m, std::size_t d) {
  if (d == 1) return m[0];
  if (d == 2) return m[0] * m[3] - m[1] * m[2];
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// Jacobian dx_a/dxi_b (row-major) of the map xi -> sum_i N_i(xi) X_i.
Vec jacobian(const ElementKind& k, const Vec& xi, const std::vector<Vec>& nodes) {
  const std::size_t d = k.dimension();
  // Derivatives come back flat, node by node, so the derivative of N_i along axis b is at i * d +
  // b.
  Vec dn = k.shape_derivatives(xi);
  Vec j(d * d, 0.0);
  for (std::size_t i = 0; i < k.node_count(); ++i)
    for (std::size_t a = 0; a < d; ++a)
      for (std::size_t b = 0; b < d; ++b) j[a * d + b] += nodes[i][a] * dn[i * d + b];
  return j;
}

// Copies the node coordinates into owned vectors, so the tests can reorder them or swap in another
// cell before calling jacobian().
std::vector<Vec> reference_nodes(const ElementKind& k) {
  std::vector<Vec> out;
  for (std::size_t i = 0; i < k.node_count(); ++i) {
    auto r = k.reference_node(i);
    out.emplace_back(r.begin(), r.end());
  }
  return out;
}

bool is_permutation_of_iota(std::span<const LocalIndex> p, std::size_t n) {
  // Once the size is right, having all values in range and none repeated is enough to prove a
  // permutation.
  if (p.size() != n) return false;
  std::vector<int> seen(n, 0);
  for (auto v : p) {
    // The range test must come first because it protects the index into seen. The post-increment
    // returns the old count, so the second occurrence of a value fails: {0, 0, 1} with n = 3 stops
    // at index 1.
    if (v >= n || seen[v]++) return false;
  }
  return true;
}

// ---------------------------------------------------------------- catalogue

TEST(ElementKindCatalogue, EveryKindAgreesWithItsType) {
  for (ElementType t : all_types()) {
    SCOPED_TRACE(std::string(pym::element_type_name(t)));
    const ElementKind& k = kind_of(t);
    EXPECT_EQ(k.index(), t);
    EXPECT_EQ(k.node_count(), static_cast<std::size_t>(pym::nodes_per_cell(t)));
    EXPECT_EQ(k.reference_nodes().size(), k.node_count() * k.dimension());
    EXPECT_EQ(k.reference_centroid().size(), k.dimension());
    // Relies on the order of the enumeration: values below 8 are the linear kinds and POI1, values
    // from 8 up are the quadratic kinds.
    EXPECT_EQ(k.is_quadratic(), static_cast<int>(t) >= 8);
    EXPECT_EQ(k.degree_code(), t == ElementType::POI1 ? pym::kNoDegree : (k.is_quadratic() ? 1 : 0));
    if (k.is_quadratic()) {
      // A fatal assertion, because the next line dereferences the optional.
      ASSERT_TRUE(k.linear_kind().has_value());
      const ElementKind& lin = kind_of(*k.linear_kind());
      EXPECT_EQ(k.corner_count(), lin.node_count());
      EXPECT_EQ(k.dimension(), lin.dimension());
      EXPECT_EQ(k.reference_measure(), lin.reference_measure());
      EXPECT_TRUE(std::ranges::equal(k.reference_centroid(), lin.reference_centroid()));
      // A quadratic kind begins with the nodes of its linear kind, in the same order. Code that
      // takes the leading corner_count() nodes of a cell as its corners depends on this.
      EXPECT_TRUE(std::ranges::equal(k.reference_nodes().first(lin.reference_nodes().size()),
                                     lin.reference_nodes()));
      EXPECT_TRUE(std::ranges::equal(k.edges(), lin.edges()));
      // Compares addresses, not contents: the linear and quadratic kinds must hand out the same
      // rule object.
      EXPECT_EQ(&k.reduced_gauss_rule(), &lin.reduced_gauss_rule());
      EXPECT_FALSE(k.quadratic_kind().has_value());
    } else {
      EXPECT_FALSE(k.linear_kind().has_value());
      EXPECT_EQ(k.corner_count(), k.node_count());
      // The round trip is tested only from linear to quadratic and back. It does not hold the
      // other way, since QUA9 leads to QUA4, which leads to QUA8.
      if (auto q = k.quadratic_kind()) {
        EXPECT_EQ(kind_of(*q).linear_kind(), t);
      }
    }
    // gmsh_type() and from_gmsh_code() must be inverses for each kind, so two kinds cannot share a
    // code.
    EXPECT_EQ(ElementKind::from_gmsh_code(k.gmsh_type()), t);
  }
  EXPECT_FALSE(kind_of(ElementType::PYRA5).quadratic_kind().has_value());
  EXPECT_EQ(kind_of(ElementType::QUA4).quadratic_kind(), ElementType::QUA8);
  EXPECT_EQ(kind_of(ElementType::HEX8).quadratic_kind(), ElementType::HEX20);
  EXPECT_EQ(kind_of(ElementType::QUA9).linear_kind(), ElementType::QUA4);
  EXPECT_EQ(kind_of(ElementType::HEX27).linear_kind(), ElementType::HEX8);
}

// POI1 is the degenerate case: one node, no coordinates and zero measure. The general suites skip
// or shorten several checks for it, so its behaviour is pinned here.
TEST(ElementKindCatalogue, Poi1HasNoReferenceFrame) {
  const ElementKind& k = kind_of(ElementType::POI1);
  EXPECT_EQ(k.node_count(), 1u);
  EXPECT_EQ(k.dimension(), 0u);
  EXPECT_EQ(k.reference_measure(), 0.0);
  EXPECT_TRUE(k.reference_nodes().empty());
  EXPECT_TRUE(k.reference_centroid().empty());
  EXPECT_TRUE(k.edges().empty());
  EXPECT_TRUE(k.sides().empty());
  // No tolerance, however large, makes a point lie inside a kind that has no reference frame.
  for (double tol : {0.0, 1.0, 1e300}) EXPECT_FALSE(k.reference_contains({}, tol));
  k.clamp_to_reference({});
  EXPECT_EQ(k.shape_values({}), Vec{1.0});
  EXPECT_TRUE(k.shape_derivatives({}).empty());
  // The full rule is empty, while the reduced rule has one point with no coordinates and weight
  // zero. Both therefore add up to the measure, 0.
  EXPECT_EQ(k.gauss_rule().size(), 0u);
  EXPECT_TRUE(k.gauss_rule().points.empty());
  ASSERT_EQ(k.reduced_gauss_rule().size(), 1u);
  EXPECT_TRUE(k.reduced_gauss_rule().points.empty());
  EXPECT_EQ(k.reduced_gauss_rule().weights[0], 0.0);
}

TEST(ElementKindCatalogue, GmshCodes) {
  EXPECT_EQ(ElementKind::from_gmsh_code(10), ElementType::QUA9);
  EXPECT_EQ(ElementKind::from_gmsh_code(16), ElementType::QUA8);
  EXPECT_FALSE(pym::element_type_from_gmsh(13).has_value());
  // The order in this list is part of the message: linear kinds come first, then quadratic ones,
  // and the codes are not sorted.
  const std::string list =
      " (supported: 15=POI1, 1=SEG2, 2=TRI3, 3=QUA4, 4=TET4, 6=PENTA6, 7=PYRA5, 5=HEX8, 8=SEG3, 9=TRI6, "
      "16=QUA8, 11=TET10, 18=PENTA15, 17=HEX20, 10=QUA9, 12=HEX27)";
  EXPECT_EQ(error_text([] { ElementKind::from_gmsh_code(13); }), "gmsh: unsupported element type 13" + list);
  // The largest 32-bit unsigned value must be printed as it is; a signed conversion on the way to
  // the message would show -1.
  EXPECT_EQ(error_text([] { ElementKind::from_gmsh_code(4294967295u); }),
            "gmsh: unsupported element type 4294967295" + list);
}

TEST(ElementKindCatalogue, NodeOrderSlices) {
  using pym::NodeOrder;
  auto own = pym::element_kind_table_slice(NodeOrder::Pymavlor, ElementType::HEX27);
  ASSERT_EQ(own.size(), 27u);
  // The library's own order is the identity, which makes it the baseline for the other two
  // conventions.
  for (std::size_t i = 0; i < own.size(); ++i) EXPECT_EQ(own[i], i);
  EXPECT_EQ(pym::element_kind_table_slice(NodeOrder::Pymavlor, ElementType::TRI3).size(), 3u);
  auto gmsh = pym::element_kind_table_slice(NodeOrder::Gmsh, ElementType::TET10);
  // Gmsh swaps the last two mid-edge nodes of TET10, an easy slip because both orders are valid
  // permutations.
  EXPECT_EQ((std::vector<int>(gmsh.end() - 2, gmsh.end())), (std::vector<int>{9, 8}));
  auto med = pym::element_kind_table_slice(NodeOrder::Med, ElementType::HEX27);
  // The last seven entries of HEX27 are the nodes beyond corners and edges. Node 26 keeps its
  // place under both the MED order and the reversal, while the six before it move differently in
  // each.
  EXPECT_EQ((std::vector<int>(med.end() - 7, med.end())), (std::vector<int>{21, 23, 24, 22, 20, 25, 26}));
  auto rev = kind_of(ElementType::HEX27).reversed_order();
  EXPECT_EQ((std::vector<int>(rev.end() - 7, rev.end())), (std::vector<int>{22, 23, 20, 21, 24, 25, 26}));
  // MED numbers volumes the other way round; lines and surfaces keep ours.
  for (ElementType t : all_types()) {
    const ElementKind& k = kind_of(t);
    auto m = pym::element_kind_table_slice(NodeOrder::Med, t);
    if (k.dimension() < 3) {
      EXPECT_TRUE(std::ranges::equal(m, pym::element_kind_table_slice(NodeOrder::Pymavlor, t)));
    } else if (t != ElementType::HEX27) {
      EXPECT_TRUE(std::ranges::equal(m, k.reversed_order()));
    }
  }
}

// Equal data pointers show that the slices are views of the side tables and not copies, so a slice
// is valid only as long as the storage it came from.
TEST(ElementKindCatalogue, CornerNodeSlicesBorrowTheLeadingCorners) {
  auto sides = kind_of(ElementType::HEX27).sides();
  auto corners = pym::corner_node_slices(sides);
  ASSERT_EQ(corners.size(), 6u);
  for (std::size_t s = 0; s < sides.size(); ++s) {
    EXPECT_EQ(corners[s].size(), 4u);
    EXPECT_EQ(corners[s].data(), sides[s].nodes.data());
  }
  // The slice length follows from the type, not from the cell: six ids give 3 corners as TRI6 and
  // 2 as SEG3. Two ids cannot supply the 3 corners of a TRI3, and that raises a Panic.
  const std::vector<std::uint32_t> cell = {7, 8, 9, 10, 11, 12}, too_short = {1, 2};
  using Item = std::pair<std::span<const std::uint32_t>, ElementType>;
  const std::vector<Item> items = {{cell, ElementType::TRI6}, {cell, ElementType::SEG3}};
  auto c = pym::corner_node_slices<std::uint32_t>(items);
  EXPECT_EQ(c[0].size(), 3u);
  EXPECT_EQ(c[1].size(), 2u);
  const std::vector<Item> bad = {{too_short, ElementType::TRI3}};
  EXPECT_THROW(pym::corner_node_slices<std::uint32_t>(bad), pym::Panic);
}

TEST(ElementKindCatalogue, LengthContractsArePanics) {
  const ElementKind& k = kind_of(ElementType::TRI6);
  // TRI6 needs 6 shape values and 6 * 2 = 12 derivatives, so short_out is one short for the values
  // and out is half the size needed for the derivatives.
  Vec out(6), short_out(5), dout(12);
  const Vec xi = {0.2, 0.3}, bad_xi = {0.2};
  EXPECT_THROW(k.shape_values_into(xi, short_out), pym::Panic);
  EXPECT_THROW(k.shape_values_into(bad_xi, out), pym::Panic);
  EXPECT_THROW(k.shape_derivatives_into(xi, out), pym::Panic);
  EXPECT_THROW(k.reference_contains(bad_xi, 0.0), pym::Panic);
  EXPECT_NO_THROW(k.shape_derivatives_into(xi, dout));
}

// ---------------------------------------------------------------- shape functions

class ElementKindShape : public testing::TestWithParam<ElementType> {};

// N_i is 1 at node i and 0 at the others, so interpolating nodal values returns them unchanged at
// the nodes.
TEST_P(ElementKindShape, KroneckerAtReferenceNodes) {
  const ElementKind& k = kind_of(GetParam());
  for (std::size_t j = 0; j < k.node_count(); ++j) {
    auto xi = k.reference_node(j);
    Vec n = k.shape_values(xi);
    for (std::size_t i = 0; i < k.node_count(); ++i)
      EXPECT_NEAR(n[i], i == j ? 1.0 : 0.0, 1e-15) << "N" << i << " at node " << j;
  }
}

TEST_P(ElementKindShape, IntoAndOwnedFormsAgreeAndLeaveNoGap) {
  const ElementKind& k = kind_of(GetParam());
  for (const Vec& xi : interior_points(k, 4)) {
    // NaN compares unequal to everything, itself included, so one entry left unwritten by the
    // _into form makes the exact comparison below fail.
    Vec n(k.node_count(), kNaN), d(k.node_count() * k.dimension(), kNaN);
    k.shape_values_into(xi, n);
    k.shape_derivatives_into(xi, d);
    EXPECT_EQ(n, k.shape_values(xi));
    EXPECT_EQ(d, k.shape_derivatives(xi));
  }
}

// Partition of unity and zero derivative sums, inside and (extrapolated) outside.
TEST_P(ElementKindShape, PartitionOfUnity) {
  const ElementKind& k = kind_of(GetParam());
  std::vector<Vec> pts = interior_points(k);
  // The coordinate -1.7 lies outside each reference element on every axis, so this point covers
  // extrapolation.
  if (k.dimension() > 0) pts.push_back(Vec(k.dimension(), -1.7));
  for (const Vec& xi : pts) {
    Vec n = k.shape_values(xi), d = k.shape_derivatives(xi);
    EXPECT_NEAR(std::accumulate(n.begin(), n.end(), 0.0), 1.0, 1e-13);
    for (std::size_t j = 0; j < k.dimension(); ++j) {
      double s = 0.0;
      // Sums over the nodes for one axis. The shape functions add up to the constant 1, so their
      // derivatives must cancel.
      for (std::size_t i = 0; i < k.node_count(); ++i) s += d[i * k.dimension() + j];
      EXPECT_NEAR(s, 0.0, 1e-13);
    }
  }
}

// Sum_i N_i p(X_i) = p for every monomial of the kind's complete degree, and likewise for the
// derivatives: catches a node misplaced in the table or a sign slip in one function.
TEST_P(ElementKindShape, ReproducesPolynomialsOfItsDegree) {
  const ElementKind& k = kind_of(GetParam());
  if (k.dimension() == 0) GTEST_SKIP() << "no reference frame";
  const int degree = k.is_quadratic() ? 2 : 1;
  const auto nodes = reference_nodes(k);
  for (const auto& e : exponents(k.dimension(), degree)) {
    // The list bounds each exponent separately; this keeps the complete polynomials. For QUA4 the
    // product xi * eta is therefore skipped, although a bilinear basis can represent it.
    if (e[0] + e[1] + e[2] > degree) continue;
    for (const Vec& xi : interior_points(k, 6)) {
      Vec n = k.shape_values(xi), d = k.shape_derivatives(xi);
      double v = 0.0;
      Vec g(k.dimension(), 0.0);
      for (std::size_t i = 0; i < k.node_count(); ++i) {
        // The nodal value of the monomial plays the part of a nodal field. Weighting it with N_i
        // must return the monomial at xi, and weighting it with the derivatives must return its
        // gradient.
        const double p = monomial(nodes[i], e);
        v += n[i] * p;
        for (std::size_t j = 0; j < k.dimension(); ++j) g[j] += d[i * k.dimension() + j] * p;
      }
      EXPECT_NEAR(v, monomial(xi, e), 1e-13) << e[0] << e[1] << e[2];
      for (std::size_t j = 0; j < k.dimension(); ++j)
        EXPECT_NEAR(g[j], monomial_derivative(xi, e, j), 1e-12) << e[0] << e[1] << e[2] << " axis " << j;
    }
  }
}

TEST_P(ElementKindShape, DerivativesMatchFiniteDifferences) {
  const ElementKind& k = kind_of(GetParam());
  const std::size_t d = k.dimension();
  // The central difference has a truncation error of order h^2 = 1e-12 and a rounding error of
  // about 1e-16 / 1e-6 = 1e-10, both well within the 1e-8 bound. A much smaller step would let the
  // rounding error dominate.
  const double h = 1e-6;
  for (const Vec& xi : interior_points(k)) {
    Vec dn = k.shape_derivatives(xi);
    for (std::size_t j = 0; j < d; ++j) {
      Vec p = xi, m = xi;
      p[j] += h;
      m[j] -= h;
      Vec np = k.shape_values(p), nm = k.shape_values(m);
      for (std::size_t i = 0; i < k.node_count(); ++i)
        EXPECT_NEAR(dn[i * d + j], (np[i] - nm[i]) / (2 * h), 1e-8) << "dN" << i << "/dxi" << j;
    }
  }
}

// Creates one instance of each ElementKindShape test per element type, named after the type.
INSTANTIATE_TEST_SUITE_P(ElementKinds, ElementKindShape, testing::ValuesIn(all_types()), type_param_name);

// Hand-computed values, some outside the element. SEG2 at 2 gives (1 - 2) / 2 = -0.5 and (1 + 2) /
// 2 = 1.5. At the centre of TRI6 a corner gives 1/3 * (2/3 - 1) = -1/9 and a mid-edge node 4 * 1/3
// * 1/3 = 4/9.
TEST(ElementKindShapeValues, ClosedFormValuesAtKnownPoints) {
  struct Case {
    ElementType type;
    Vec xi;
    Vec expected;
  };
  // For PYRA5 at (0.3, -0.2, 0.5) the first value is (0.5 - 0.3) * (0.5 + 0.2) / (4 * 0.5) = 0.07.
  // That quotient has no value at zeta = 1, so from there up the expected result is 1 for the apex
  // node and 0 for the base nodes, on or off the axis.
  const double t = 1.0 / 3.0;
  const std::vector<Case> cases = {
      {ElementType::SEG2, {2.0}, {-0.5, 1.5}},
      {ElementType::QUA8, {0.0, 0.0}, {-0.25, -0.25, -0.25, -0.25, 0.5, 0.5, 0.5, 0.5}},
      {ElementType::TRI6, {t, t}, {-1.0 / 9, -1.0 / 9, -1.0 / 9, 4.0 / 9, 4.0 / 9, 4.0 / 9}},
      {ElementType::TET10, {0.25, 0.25, 0.25}, {-0.125, -0.125, -0.125, -0.125, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25}},
      {ElementType::PENTA15,
       {t, t, 0.5},
       {-2.0 / 9, -2.0 / 9, -2.0 / 9, -2.0 / 9, -2.0 / 9, -2.0 / 9, 2.0 / 9, 2.0 / 9, 2.0 / 9, 2.0 / 9, 2.0 / 9,
        2.0 / 9, t, t, t}},
      {ElementType::HEX20,
       {0.0, 0.0, 0.0},
       {-0.25, -0.25, -0.25, -0.25, -0.25, -0.25, -0.25, -0.25, 0.25, 0.25,
        0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25}},
      {ElementType::PYRA5, {0.3, -0.2, 0.5}, {0.07, 0.28, 0.12, 0.03, 0.5}},
      {ElementType::PYRA5, {0.0, 0.0, 1.0}, {0, 0, 0, 0, 1}},
      {ElementType::PYRA5, {0.3, -0.2, 1.0}, {0, 0, 0, 0, 1}},
      {ElementType::PYRA5, {0.3, -0.2, 1.5}, {0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(pym::element_type_name(c.type)));
    Vec n = kind_of(c.type).shape_values(c.xi);
    // Must stop the test on a mismatch, since the loop indexes both vectors with the same i.
    ASSERT_EQ(n.size(), c.expected.size());
    for (std::size_t i = 0; i < n.size(); ++i) EXPECT_NEAR(n[i], c.expected[i], 1e-15) << "N" << i;
  }
}

// ---------------------------------------------------------------- the pyramid apex

TEST(ElementKindPyramid, ApexDerivativesAreTheOnAxisLimit) {
  const ElementKind& k = kind_of(ElementType::PYRA5);
  // Five rows of three derivatives, one row per node. On the axis the first base function is (1 -
  // zeta) / 4, which gives -0.25 along zeta, and the factor 1 - zeta cancels from the other two
  // derivatives. The last row belongs to the apex node, whose function is zeta.
  const Vec rows = {-0.25, -0.25, -0.25, 0.25, -0.25, -0.25, 0.25, 0.25, -0.25, -0.25, 0.25, -0.25, 0, 0, 1};
  // The comparison is exact, so all four points must return the same constant rows: the apex, a
  // point off the axis at its height, a point 1e-13 below it and a point above it.
  for (const Vec& xi : {Vec{0, 0, 1}, Vec{0.3, -0.2, 1.0}, Vec{0, 0, 1 - 1e-13}, Vec{0, 0, 2}})
    EXPECT_EQ(k.shape_derivatives(xi), rows);
  // Continuous with the rows just below the threshold, along the axis.
  Vec below = k.shape_derivatives(Vec{0, 0, 1 - 1e-9});
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_NEAR(below[i], rows[i], 1e-12);
}

TEST(ElementKindPyramid, JacobianStaysRegularAtTheApex) {
  const ElementKind& k = kind_of(ElementType::PYRA5);
  // The reference pyramid maps onto itself with J = I; a sheared, stretched one keeps det J > 0.
  const auto ref = reference_nodes(k);
  // The base is a parallelogram of area 2 * 1.5 = 3 and the height is 3, so the volume is 3.
  const std::vector<Vec> cell = {{0, 0, 0}, {2, 0, 0}, {2.5, 1.5, 0}, {0.5, 1.5, 0}, {1.6, 0.9, 3}};
  for (const Vec& apex : {Vec{0, 0, 1}, Vec{0, 0, 1 - 1e-14}}) {
    Vec j = jacobian(k, apex, ref);
    for (std::size_t a = 0; a < 3; ++a)
      for (std::size_t b = 0; b < 3; ++b) EXPECT_NEAR(j[3 * a + b], a == b ? 1.0 : 0.0, 1e-15);
    // The on-axis Jacobian at the apex has determinant 2.25, which is also the ratio of the
    // volumes, 3 / (4/3). A value near zero would make the inverse map break down at the tip.
    const double det_apex = determinant(jacobian(k, apex, cell), 3);
    const double det_near = determinant(jacobian(k, Vec{0, 0, 1 - 1e-6}, cell), 3);
    EXPECT_GT(det_apex, 0.1);
    EXPECT_NEAR(det_apex, det_near, 1e-5);
  }
}

// ---------------------------------------------------------------- Gauss rules

class ElementKindRule : public testing::TestWithParam<ElementType> {};

TEST_P(ElementKindRule, WeightsAddUpToTheMeasureAndPointsSitInside) {
  const ElementKind& k = kind_of(GetParam());
  // Both rules go through the same checks, so the one-point rule must also carry the full measure
  // and sit at the centroid.
  for (const GaussRule* r : {&k.gauss_rule(), &k.reduced_gauss_rule()}) {
    EXPECT_EQ(r->dimension, k.dimension());
    // Points are stored flat, with dimension coordinates each; point(g) depends on this layout.
    EXPECT_EQ(r->points.size(), r->size() * k.dimension());
    EXPECT_NEAR(std::accumulate(r->weights.begin(), r->weights.end(), 0.0), k.reference_measure(), 1e-14);
    // POI1 has no moments to check, and its zero measure would be the divisor below.
    if (k.dimension() == 0) continue;
    Vec first_moment(k.dimension(), 0.0);
    for (std::size_t g = 0; g < r->size(); ++g) {
      // Zero tolerance: a quadrature point may not stick out even by a rounding error.
      EXPECT_TRUE(k.reference_contains(r->point(g), 0.0)) << "point " << g;
      for (std::size_t j = 0; j < k.dimension(); ++j) first_moment[j] += r->weights[g] * r->point(g)[j];
    }
    // The first moments put the centroid where the catalogue says.
    for (std::size_t j = 0; j < k.dimension(); ++j)
      EXPECT_NEAR(first_moment[j] / k.reference_measure(), k.reference_centroid()[j], 1e-14);
  }
}

// Which monomials xi^a eta^b zeta^c each full rule integrates exactly.
bool full_rule_claims(ElementType t, const std::array<int, 3>& e) {
  // Tensor-product rules are bounded by the degree on each axis, simplex and pyramid rules by the
  // total degree, so both are computed up front.
  const int total = e[0] + e[1] + e[2], each = std::max({e[0], e[1], e[2]});
  switch (t) {
    case ElementType::SEG2:
    case ElementType::QUA4:
    // Two Gauss points per axis integrate up to degree 2 * 2 - 1 = 3 exactly; the kinds in the
    // next group use three points, which reach degree 5.
    case ElementType::HEX8: return each <= 3;
    case ElementType::SEG3:
    case ElementType::QUA8:
    case ElementType::QUA9:
    case ElementType::HEX20:
    case ElementType::HEX27: return each <= 5;
    case ElementType::TRI3:
    case ElementType::TET4: return total <= 2;
    case ElementType::TRI6:
    case ElementType::TET10: return total <= 4;
    // A prism combines a triangle rule with a line rule, so xi and eta share one bound and zeta
    // has its own.
    case ElementType::PENTA6: return e[0] + e[1] <= 2 && e[2] <= 3;
    case ElementType::PENTA15: return e[0] + e[1] <= 4 && e[2] <= 5;
    case ElementType::PYRA5: return total <= 3;
    default: return false;
  }
}

TEST_P(ElementKindRule, ExactOnTheMonomialsItClaims) {
  const ElementType t = GetParam();
  const ElementKind& k = kind_of(t);
  if (k.dimension() == 0) GTEST_SKIP() << "no reference frame";
  // Applies a rule to one monomial. The point is copied into a Vec because monomial() takes an
  // owned vector.
  auto integrate = [&](const GaussRule& r, const std::array<int, 3>& e) {
    double s = 0.0;
    for (std::size_t g = 0; g < r.size(); ++g) {
      auto p = r.point(g);
      s += r.weights[g] * monomial(Vec(p.begin(), p.end()), e);
    }
    return s;
  };
  int claimed = 0;
  // Degree 5 on each axis is the highest any rule claims, so this range covers all the claims: up
  // to 6^3 = 216 monomials in three dimensions.
  for (const auto& e : exponents(k.dimension(), 5)) {
    if (full_rule_claims(t, e)) {
      ++claimed;
      EXPECT_NEAR(integrate(k.gauss_rule(), e), exact_integral(t, e), 2e-15) << e[0] << e[1] << e[2];
    }
    // One point at the centroid, weighted with the measure, is exact for constants and linear
    // terms, and no more is asked of it.
    if (e[0] + e[1] + e[2] <= 1) {
      EXPECT_NEAR(integrate(k.reduced_gauss_rule(), e), exact_integral(t, e), 1e-15) << "reduced";
    }
  }
  // Guards against a loop that tests nothing. The smallest count is for SEG2, whose exponents 0 to
  // 3 give 4 monomials.
  EXPECT_GT(claimed, 3);
}

// Eight threads ask for the same rule at once and must all receive the same object, so callers may
// keep the reference and compare addresses.
TEST_P(ElementKindRule, SharedAcrossThreads) {
  const ElementKind& k = kind_of(GetParam());
  std::vector<const GaussRule*> seen(8);
  std::vector<std::thread> pool;
  // The index is captured by value because the loop variable moves on while the threads run. Each
  // thread writes its own slot, so the vector needs no lock, and the joins below come before any
  // slot is read.
  for (std::size_t i = 0; i < seen.size(); ++i) pool.emplace_back([&, i] { seen[i] = &k.gauss_rule(); });
  for (auto& th : pool) th.join();
  for (const GaussRule* r : seen) EXPECT_EQ(r, &k.gauss_rule());
}

INSTANTIATE_TEST_SUITE_P(ElementKinds, ElementKindRule, testing::ValuesIn(all_types()), type_param_name);

TEST(ElementKindRules, PointCountsAndBindingOrder) {
  // Indexed by the numeric value of the element type; the static_assert catches a new type without
  // an entry. PENTA15, for example, takes 18 points: 6 in the triangle times 3 along zeta.
  constexpr std::size_t counts[] = {0, 2, 3, 4, 4, 6, 8, 8, 3, 6, 9, 11, 18, 27, 9, 27};
  static_assert(std::size(counts) == pym::kElementTypeCount, "one count per element type");
  for (ElementType t : all_types()) {
    EXPECT_EQ(kind_of(t).gauss_rule().size(), counts[static_cast<int>(t)]) << pym::element_type_name(t);
    EXPECT_EQ(kind_of(t).reduced_gauss_rule().size(), 1u);
  }
  // Positive abscissae of the two-point and three-point Gauss rules, 1 / sqrt(3) and sqrt(3 / 5).
  const double g = 0.5773502691896258, b = 0.7745966692414834;
  auto point = [](ElementType t, std::size_t i) {
    auto p = kind_of(t).gauss_rule().point(i);
    return Vec(p.begin(), p.end());
  };
  // QUA4 runs counter-clockwise; QUA9 and the hexahedra run xi fastest.
  EXPECT_EQ(point(ElementType::QUA4, 1), (Vec{g, -g}));
  // Point order matters to data stored per Gauss point, so it is pinned with exact comparisons.
  // Index 2 is (g, g) here, while under the xi-fastest order HEX8 has (-g, g, -g) at the same
  // index.
  EXPECT_EQ(point(ElementType::QUA4, 2), (Vec{g, g}));
  EXPECT_EQ(point(ElementType::QUA9, 1), (Vec{0, -b}));
  EXPECT_EQ(point(ElementType::HEX8, 2), (Vec{-g, g, -g}));
  EXPECT_EQ(point(ElementType::HEX20, 0), (Vec{-b, -b, -b}));
  EXPECT_EQ(point(ElementType::HEX27, 26), (Vec{b, b, b}));
  EXPECT_EQ(point(ElementType::PYRA5, 2), (Vec{-0.5066163033497875, 0.5066163033497875, 0.12251482265544134}));
  // Prism points run zeta fastest: index 1 is still the first triangle point, at the upper height
  // (1 + g) / 2 = 0.7887. PENTA15 at index 2 likewise sits at (1 + b) / 2 = 0.8873.
  EXPECT_EQ(point(ElementType::PENTA6, 1), (Vec{0.5, 0.0, 0.7886751345948129}));
  EXPECT_EQ(point(ElementType::TRI6, 1), (Vec{0.10810301816807, 0.445948490915965}));
  EXPECT_EQ(point(ElementType::PENTA15, 2), (Vec{0.445948490915965, 0.445948490915965, 0.8872983346207417}));
  EXPECT_EQ(point(ElementType::TET10, 0), (Vec{0.25, 0.25, 0.25}));
  EXPECT_EQ(point(ElementType::TET10, 10), (Vec{0.100596423833201, 0.399403576166799, 0.399403576166799}));

  // Weights carry the rounding of the products, multiplied in the documented order.
  const auto& w27 = kind_of(ElementType::HEX27).gauss_rule().weights;
  // The one-dimensional weights are 5/9, 8/9, 5/9. The corner weight is (5/9)^3 = 0.1715, and one
  // centred axis gives (5/9)^2 * 8/9 = 0.2743. Entries 4, 10 and 12 are equal on paper but differ
  // in the last digits because the factors are multiplied in a different sequence.
  EXPECT_EQ(w27[0], 0.1714677640603567);
  EXPECT_EQ(w27[1], 0.27434842249657065);
  EXPECT_EQ(w27[4], 0.438957475994513);  // (0, 0, -b)
  EXPECT_EQ(w27[10], 0.43895747599451296);  // (0, -b, 0)
  EXPECT_EQ(w27[12], 0.43895747599451296);  // (-b, 0, 0)
  EXPECT_EQ(w27[13], 0.7023319615912208);
  EXPECT_EQ(kind_of(ElementType::HEX20).gauss_rule().weights, w27);
  // In exact terms these are 25/81, 40/81 and 64/81, for points with no, one or two centred
  // coordinates.
  EXPECT_EQ(kind_of(ElementType::QUA8).gauss_rule().weights,
            (Vec{0.308641975308642, 0.49382716049382713, 0.308641975308642, 0.49382716049382713, 0.7901234567901234,
                 0.49382716049382713, 0.308641975308642, 0.49382716049382713, 0.308641975308642}));
  const auto& w15 = kind_of(ElementType::PENTA15).gauss_rule().weights;
  // Three consecutive weights belong to one triangle point and stand in the ratio 5 : 8 : 5 of the
  // line rule.
  EXPECT_EQ(Vec(w15.begin(), w15.begin() + 3), (Vec{0.03102522078861264, 0.04964035326178022, 0.03102522078861264}));
  EXPECT_EQ(Vec(w15.end() - 3, w15.end()), (Vec{0.01527107550768361, 0.024433720812293776, 0.01527107550768361}));
  const auto& w10 = kind_of(ElementType::TET10).gauss_rule().weights;
  // The weight at the centroid is negative, so a sum over this rule can lose digits and code must
  // not assume positive weights.
  EXPECT_EQ(w10[0], -0.013155555555555556);
  EXPECT_EQ(kind_of(ElementType::PYRA5).reduced_gauss_rule().weights[0], 1.3333333333333333);
  EXPECT_EQ(kind_of(ElementType::PENTA15).reduced_gauss_rule().points, (Vec{1.0 / 3, 1.0 / 3, 0.5}));
}

// ---------------------------------------------------------------- topology

class ElementKindTopology : public testing::TestWithParam<ElementType> {};

TEST_P(ElementKindTopology, OrdersArePermutations) {
  const ElementKind& k = kind_of(GetParam());
  const std::size_t n = k.node_count();
  EXPECT_TRUE(is_permutation_of_iota(k.reversed_order(), n));
  EXPECT_TRUE(is_permutation_of_iota(k.gmsh_node_order(), n));
  EXPECT_TRUE(is_permutation_of_iota(k.med_node_order(), n));
  auto p = k.reversed_order();
  // Applying the reversal twice must restore the original order. A cyclic shift of three nodes
  // would pass the permutation check above but fail here.
  for (std::size_t j = 0; j < n; ++j) EXPECT_EQ(p[p[j]], j) << "reversal is not an involution";
}

// The reversed cell is a mirror image: det J < 0 everywhere and its volume is the opposite.
TEST_P(ElementKindTopology, ReversalFlipsTheVolume) {
  const ElementKind& k = kind_of(GetParam());
  if (k.dimension() == 0) GTEST_SKIP() << "no reference frame";
  const auto ref = reference_nodes(k);
  std::vector<Vec> turned;
  // Entry i of the reversed cell is node order[i] of the original. The shape functions are then
  // evaluated on this relabelled cell.
  for (auto j : k.reversed_order()) turned.push_back(ref[j]);
  const GaussRule& r = k.gauss_rule();
  double volume = 0.0;
  for (std::size_t g = 0; g < r.size(); ++g) {
    auto p = r.point(g);
    const double det = determinant(jacobian(k, Vec(p.begin(), p.end()), turned), k.dimension());
    // The sign is checked point by point because the weighted sum could hide a local change of
    // sign, the more so with the negative weight in TET10.
    EXPECT_LT(det, 0.0) << "point " << g;
    volume += r.weights[g] * det;
  }
  EXPECT_NEAR(volume, -k.reference_measure(), 1e-14);
}

TEST_P(ElementKindTopology, QuadraticNodesSitAtTheirEdgeMidpoints) {
  const ElementKind& k = kind_of(GetParam());
  for (std::size_t e = 0; e < k.edges().size(); ++e) {
    // Edge e also fixes the numbering: its midpoint must be node corner_count() + e. For QUA8,
    // edge 0 owns node 4. Face and cell centres, as in QUA9 and HEX27, come after the edge nodes
    // and are not visited here.
    const auto [a, b] = k.edges()[e];
    EXPECT_LT(a, k.corner_count());
    EXPECT_LT(b, k.corner_count());
    EXPECT_NE(a, b);
    // Linear kinds have no mid-edge nodes, so only the corner indices are checked for them.
    if (!k.is_quadratic()) continue;
    auto m = k.reference_node(k.corner_count() + e);
    for (std::size_t j = 0; j < k.dimension(); ++j)
      EXPECT_EQ(m[j], (k.reference_node(a)[j] + k.reference_node(b)[j]) / 2) << "edge " << e;
  }
}

// Every side lies on the boundary, faces outward, and its non-corner nodes sit where the side
// kind puts them (mid-edges and face centres of the side's own corners).
TEST_P(ElementKindTopology, SidesLieOnTheBoundaryAndFaceOutward) {
  const ElementKind& k = kind_of(GetParam());
  const std::size_t d = k.dimension();
  // Indexed by the numeric type, like the point counts. Points and segments list no sides, so the
  // loop below does nothing for them.
  constexpr std::size_t expected_sides[] = {0, 0, 3, 4, 4, 5, 5, 6, 0, 3, 4, 4, 5, 6, 4, 6};
  static_assert(std::size(expected_sides) == pym::kElementTypeCount, "one side count per element type");
  ASSERT_EQ(k.sides().size(), expected_sides[static_cast<int>(GetParam())]);
  auto c = k.reference_centroid();
  for (std::size_t s = 0; s < k.sides().size(); ++s) {
    SCOPED_TRACE("side " + std::to_string(s));
    const pym::Side& side = k.sides()[s];
    const ElementKind& sk = kind_of(side.type);
    ASSERT_EQ(side.nodes.size(), sk.node_count());
    // A side has one dimension less than its cell; the normal computed below assumes this.
    ASSERT_EQ(sk.dimension() + 1, d);
    // Translates a node index local to the side into coordinates in the frame of the cell.
    auto X = [&](std::size_t i) { return k.reference_node(side.nodes[i]); };
    for (std::size_t i = 0; i < sk.corner_count(); ++i) EXPECT_LT(side.nodes[i], k.corner_count());
    // Outward normal (Newell's formula over the corner polygon in 3-D).
    Vec normal(d, 0.0), centre(d, 0.0);
    const std::size_t nc = sk.corner_count();
    if (d == 2) {
      // Turns the edge direction (dx, dy) into (dy, -dx), which points outward when the edges run
      // counter-clockwise. The edge from (0, 0) to (1, 0) gives (0, -1), away from the triangle
      // above it.
      normal = {X(1)[1] - X(0)[1], X(0)[0] - X(1)[0]};
    } else {
      for (std::size_t i = 0; i < nc; ++i) {
        // The modulo closes the polygon by pairing the last corner with the first. One loop serves
        // triangles and quadrilaterals alike.
        auto p = X(i), q = X((i + 1) % nc);
        normal[0] += (p[1] - q[1]) * (p[2] + q[2]);
        normal[1] += (p[2] - q[2]) * (p[0] + q[0]);
        normal[2] += (p[0] - q[0]) * (p[1] + q[1]);
      }
    }
    for (std::size_t i = 0; i < nc; ++i)
      for (std::size_t j = 0; j < d; ++j) centre[j] += X(i)[j] / nc;
    double dot = 0.0, len = 0.0;
    for (std::size_t j = 0; j < d; ++j) {
      // The normal faces outward when it agrees with the direction from the cell centroid to the
      // centre of the side; its length does not affect the sign.
      dot += normal[j] * (centre[j] - c[j]);
      len += normal[j] * normal[j];
    }
    EXPECT_GT(dot, 0.0) << "normal points inward";
    len = std::sqrt(len);
    // Nodes on the boundary: inside, but out once pushed along the normal.
    const ElementKind& lin = sk.is_quadratic() ? kind_of(*sk.linear_kind()) : sk;
    for (std::size_t i = 0; i < sk.node_count(); ++i) {
      Vec x(X(i).begin(), X(i).end()), out = x;
      // Dividing by len makes the push 1e-6 long whatever the size of the side, far above rounding
      // and enough to leave the element at zero tolerance.
      for (std::size_t j = 0; j < d; ++j) out[j] += 1e-6 * normal[j] / len;
      EXPECT_TRUE(k.reference_contains(x, 0.0)) << "node " << i;
      EXPECT_FALSE(k.reference_contains(out, 0.0)) << "node " << i;
      // Placed by the side's corners through the side's linear shape functions.
      Vec n = lin.shape_values(sk.reference_node(i));
      for (std::size_t j = 0; j < d; ++j) {
        double v = 0.0;
        for (std::size_t m = 0; m < lin.node_count(); ++m) v += n[m] * X(m)[j];
        EXPECT_NEAR(x[j], v, 1e-15) << "node " << i;
      }
    }
  }
}

TEST_P(ElementKindTopology, SplitsCoverTheCellWithPositiveSubcells) {
  const ElementType t = GetParam();
  const ElementKind& k = kind_of(t);
  // All targets are tried, so the test also proves that splits other than QUA4 to TRI3 and HEX8 to
  // TET4 are refused with an empty result.
  for (ElementType target : all_types()) {
    auto split = k.split_into(target);
    const bool exists = (t == ElementType::QUA4 && target == ElementType::TRI3) ||
                        (t == ElementType::HEX8 && target == ElementType::TET4);
    ASSERT_EQ(split.has_value(), exists) << pym::element_type_name(target);
    if (!exists) continue;
    const std::size_t d = k.dimension();
    double total = 0.0;
    for (std::size_t c = 0; c < split->cell_count(); ++c) {
      auto cell = split->cell(c);
      Vec m(d * d);
      // Column b holds the edge from the first vertex of the subcell to vertex b + 1, so the
      // determinant is the signed volume of the spanned parallelepiped, and a wrongly oriented
      // subcell comes out negative.
      for (std::size_t a = 0; a < d; ++a)
        for (std::size_t b = 0; b < d; ++b)
          m[a * d + b] = k.reference_node(cell[b + 1])[a] - k.reference_node(cell[0])[a];
      // A triangle is half of its parallelogram and a tetrahedron a sixth of its parallelepiped.
      const double v = determinant(m, d) / (d == 2 ? 2.0 : 6.0);
      EXPECT_GT(v, 0.0) << "subcell " << c;
      total += v;
      // Each tetrahedron starts at node 0 and ends at node 6, so they all share the diagonal
      // between those two corners.
      if (t == ElementType::HEX8) {
        EXPECT_EQ(cell[0], 0);
        EXPECT_EQ(cell[3], 6);
      }
    }
    EXPECT_DOUBLE_EQ(total, k.reference_measure());
  }
}

INSTANTIATE_TEST_SUITE_P(ElementKinds, ElementKindTopology, testing::ValuesIn(all_types()), type_param_name);

// ---------------------------------------------------------------- containment and clamping

TEST(ElementKindContainment, Cases) {
  struct Case {
    ElementType type;
    Vec xi;
    double tol;
    bool inside;
  };
  // The boundary counts as inside at zero tolerance. The tolerance -1.1 needs is 0.1, and the
  // extra 1e-12 keeps the case off the rounding limit. For PYRA5 the half-width at height zeta is
  // 1 - zeta, so at 0.5 the point (0.5, 0.5) is still inside and 0.6 is not.
  const std::vector<Case> cases = {
      {ElementType::SEG2, {1.0}, 0.0, true},
      {ElementType::SEG3, {-1.1}, 0.0, false},
      {ElementType::SEG3, {-1.1}, 0.1 + 1e-12, true},
      {ElementType::TRI3, {1.0, 0.0}, 0.0, true},
      {ElementType::TRI3, {0.6, 0.6}, 0.0, false},
      {ElementType::TRI6, {0.6, 0.6}, 0.2, true},
      {ElementType::TRI3, {-0.01, 0.5}, 0.0, false},
      {ElementType::QUA4, {1.0, -1.0}, 0.0, true},
      {ElementType::QUA9, {0.5, 1.2}, 0.1, false},
      {ElementType::HEX27, {0.5, 0.5, 1.05}, 0.1, true},
      {ElementType::HEX8, {0.5, 0.5, 1.05}, 0.0, false},
      {ElementType::TET4, {0.3, 0.3, 0.4}, 0.0, true},
      {ElementType::TET10, {0.3, 0.3, 0.41}, 0.0, false},
      {ElementType::TET4, {0.3, 0.3, 0.41}, 0.02, true},
      {ElementType::PENTA6, {0.5, 0.5, 1.0}, 0.0, true},
      {ElementType::PENTA15, {0.5, 0.5, 1.1}, 0.0, false},
      {ElementType::PENTA6, {0.6, 0.5, 0.5}, 0.0, false},
      {ElementType::PYRA5, {0.0, 0.0, 1.0}, 0.0, true},
      {ElementType::PYRA5, {0.01, 0.0, 1.0}, 0.0, false},
      {ElementType::PYRA5, {0.01, 0.0, 1.0}, 0.02, true},
      {ElementType::PYRA5, {-1.0, 1.0, 0.0}, 0.0, true},
      {ElementType::PYRA5, {0.5, 0.5, 0.5}, 0.0, true},
      {ElementType::PYRA5, {0.6, 0.0, 0.5}, 0.0, false},
      {ElementType::PYRA5, {0.0, 0.0, -0.01}, 0.0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kind_of(c.type).reference_contains(c.xi, c.tol), c.inside)
        << pym::element_type_name(c.type) << " tol " << c.tol;
  // Any NaN coordinate is outside, for every kind.
  for (ElementType t : all_types()) {
    const ElementKind& k = kind_of(t);
    for (std::size_t j = 0; j < k.dimension(); ++j) {
      // Starts from the centroid, so the NaN coordinate is the only possible reason for rejection.
      Vec xi(k.reference_centroid().begin(), k.reference_centroid().end());
      xi[j] = kNaN;
      EXPECT_FALSE(k.reference_contains(xi, 0.5)) << pym::element_type_name(t);
    }
    // A NaN tolerance must also mean outside. Comparisons with NaN are false, so a test written as
    // "outside if the excess is greater than tol" would wrongly accept the point.
    if (k.dimension()) {
      EXPECT_FALSE(k.reference_contains(k.reference_centroid(), kNaN)) << pym::element_type_name(t);
    }
  }
}

TEST(ElementKindContainment, Clamping) {
  struct Case {
    ElementType type;
    Vec xi;
    Vec expected;
  };
  // For lines and surfaces the expected result is the nearest point. (2, 2) exceeds xi + eta = 1
  // by 3, and taking 1.5 off each gives (0.5, 0.5). (3, 1) would land at (1.5, -0.5), beyond the
  // end of the edge, so it goes to the corner (1, 0). Solid kinds come back unchanged.
  const std::vector<Case> cases = {
      {ElementType::TRI3, {2.0, 2.0}, {0.5, 0.5}},
      {ElementType::TRI6, {-1.0, 3.0}, {0.0, 1.0}},
      {ElementType::TRI3, {0.2, -0.5}, {0.2, 0.0}},
      {ElementType::TRI3, {0.2, 0.3}, {0.2, 0.3}},
      {ElementType::TRI3, {3.0, 1.0}, {1.0, 0.0}},
      {ElementType::SEG2, {-4.0}, {-1.0}},
      {ElementType::SEG3, {0.25}, {0.25}},
      {ElementType::QUA4, {1.5, -0.3}, {1.0, -0.3}},
      {ElementType::QUA9, {-7.0, 7.0}, {-1.0, 1.0}},
      {ElementType::HEX8, {2.0, -3.0, 0.5}, {2.0, -3.0, 0.5}},
      {ElementType::TET4, {1.0, 1.0, 1.0}, {1.0, 1.0, 1.0}},
      {ElementType::PYRA5, {0.0, 0.0, 5.0}, {0.0, 0.0, 5.0}},
  };
  for (const Case& c : cases) {
    // Clamping works in place, so the case is copied first.
    Vec xi = c.xi;
    kind_of(c.type).clamp_to_reference(xi);
    EXPECT_EQ(xi, c.expected) << pym::element_type_name(c.type);
  }
  // Clamped surface points are always inside.
  for (ElementType t : {ElementType::TRI3, ElementType::QUA8, ElementType::SEG3}) {
    const ElementKind& k = kind_of(t);
    for (double a : {-5.0, -0.5, 0.3, 0.9, 4.0})
      for (double b : {-3.0, 0.1, 0.7, 2.5}) {
        Vec xi = k.dimension() == 1 ? Vec{a} : Vec{a, b};
        k.clamp_to_reference(xi);
        // The small tolerance allows for rounding when a point projected onto the slanted edge of
        // the triangle has coordinates adding up to slightly more than 1.
        EXPECT_TRUE(k.reference_contains(xi, 1e-15)) << pym::element_type_name(t) << " " << a << " " << b;
      }
  }
}

// ---------------------------------------------------------------- interpolation evaluators

using pym::interpolation::reference_derivatives;
using pym::interpolation::second_derivatives;
using pym::interpolation::shape_functions;

// Pins the full text of each refusal, so rewording a message means changing it here too. The cases
// also fix a precedence: MODEL_EMBEDDED on HEX8 with one coordinate reports the length, and only a
// correct length leads to the refusal about embedded interpolation.
TEST(ElementKindInterpolation, Refusals) {
  const std::string embedded_tail =
      ": the formulation owns its interpolation (a closed-form structural element). Interpolating a field inside "
      "such an element is the formulation's business, not the space's.";
  const std::string embedded = "interpolation MODEL_EMBEDDED declares no field basis, so it has no ";
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[] { shape_functions(Interpolation::LAGRANGE2, ElementType::TRI3, Vec{0.1, 0.1}); },
       "interpolation LAGRANGE2 is not defined for TRI3"},
      {[] { shape_functions(Interpolation::LAGRANGE1, ElementType::TRI6, Vec{0.1, 0.1}); },
       "interpolation LAGRANGE1 is not defined for TRI6"},
      {[] { reference_derivatives(Interpolation::HERMITE3, ElementType::SEG3, Vec{0.1}); },
       "interpolation HERMITE3 is not defined for SEG3"},
      {[] { shape_functions(Interpolation::HERMITE3, ElementType::QUA4, Vec{0.1, 0.1}); },
       "interpolation HERMITE3 is not defined for QUA4"},
      {[] { shape_functions(Interpolation::LAGRANGE1, ElementType::POI1, Vec{}); },
       "interpolation LAGRANGE1 is not defined for POI1"},
      {[] { shape_functions(Interpolation::MODEL_EMBEDDED, ElementType::POI1, Vec{}); },
       "interpolation MODEL_EMBEDDED is not defined for POI1"},
      {[] { shape_functions(Interpolation::LAGRANGE1, ElementType::TRI3, Vec{0.1}); },
       "xi has length 1, expected 2 for TRI3"},
      {[] { second_derivatives(Interpolation::HERMITE3, ElementType::SEG2, Vec{0.1, 0.2}); },
       "xi has length 2, expected 1 for SEG2"},
      {[] { shape_functions(Interpolation::MODEL_EMBEDDED, ElementType::HEX8, Vec{0.1}); },
       "xi has length 1, expected 3 for HEX8"},
      {[] { shape_functions(Interpolation::MODEL_EMBEDDED, ElementType::QUA4, Vec{0.1, 0.2}); },
       embedded + "shape functions" + embedded_tail},
      {[] { reference_derivatives(Interpolation::MODEL_EMBEDDED, ElementType::QUA4, Vec{0.1, 0.2}); },
       embedded + "reference derivatives" + embedded_tail},
      {[] { second_derivatives(Interpolation::MODEL_EMBEDDED, ElementType::QUA4, Vec{0.1, 0.2}); },
       embedded + "second derivatives" + embedded_tail},
      {[] { second_derivatives(Interpolation::LAGRANGE1, ElementType::HEX8, Vec{0.1, 0.2, 0.3}); },
       "interpolation LAGRANGE1: second derivatives are only defined for the C¹ families (HERMITE3); a Lagrange "
       "basis has none tabulated"},
      {[] { second_derivatives(Interpolation::LAGRANGE2, ElementType::SEG3, Vec{0.1}); },
       "interpolation LAGRANGE2: second derivatives are only defined for the C¹ families (HERMITE3); a Lagrange "
       "basis has none tabulated"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.call), c.message);
  // validate() accepts the embedded family on these kinds; it is the evaluators that refuse it,
  // because there is no basis to evaluate.
  EXPECT_NO_THROW(pym::interpolation::validate(Interpolation::MODEL_EMBEDDED, ElementType::QUA4, 2));
  EXPECT_NO_THROW(pym::interpolation::validate(Interpolation::MODEL_EMBEDDED, ElementType::SEG3, 1));
}

TEST(ElementKindInterpolation, LagrangeFamiliesAreTheKindsOwnFunctions) {
  for (ElementType t : all_types()) {
    const ElementKind& k = kind_of(t);
    if (k.degree_code() == pym::kNoDegree) continue;
    // The degree code doubles as the Interpolation value: 0 selects the linear Lagrange family and
    // 1 the quadratic one. POI1 has no degree and is skipped before the cast.
    const auto interp = static_cast<Interpolation>(k.degree_code());
    for (const Vec& xi : interior_points(k, 3)) {
      // Exact equality, since the evaluators are expected to give the kind's own results and not a
      // second computation with its own rounding.
      EXPECT_EQ(shape_functions(interp, t, xi), k.shape_values(xi));
      EXPECT_EQ(reference_derivatives(interp, t, xi), k.shape_derivatives(xi));
    }
  }
  EXPECT_EQ(pym::interpolation_name(Interpolation::MODEL_EMBEDDED), "MODEL_EMBEDDED");
}

TEST(ElementKindInterpolation, Hermite3) {
  const auto H = Interpolation::HERMITE3;
  const auto S = ElementType::SEG2;
  // The four functions are ordered value, slope, value, slope, from the left end to the right.
  // Slopes are taken along xi, so a physical slope has to be scaled by the element's Jacobian
  // first.
  EXPECT_EQ(shape_functions(H, S, Vec{0.0}), (Vec{0.5, 0.25, 0.5, -0.25}));
  EXPECT_EQ(reference_derivatives(H, S, Vec{0.0}), (Vec{-0.75, -0.25, 0.75, -0.25}));
  EXPECT_EQ(second_derivatives(H, S, Vec{0.0}), (Vec{0.0, -0.5, 0.0, 0.5}));
  // End conditions: value and slope at each end.
  EXPECT_EQ(shape_functions(H, S, Vec{-1.0}), (Vec{1, 0, 0, 0}));
  EXPECT_EQ(reference_derivatives(H, S, Vec{-1.0}), (Vec{0, 1, 0, 0}));
  EXPECT_EQ(shape_functions(H, S, Vec{1.0}), (Vec{0, 0, 1, 0}));
  EXPECT_EQ(reference_derivatives(H, S, Vec{1.0}), (Vec{0, 0, 0, 1}));
  const double h = 1e-6;
  // The value 1.4 lies outside the segment and covers extrapolation. For the cubic below, the end
  // values are -1 and 1 and both end slopes are 3, which gives the coefficients -1, 3, 1, 3; at x
  // = 0 they add up to -0.5 + 0.75 + 0.5 - 0.75 = 0.
  for (double x : {-0.9, -0.3, 0.2, 0.75, 1.4}) {
    Vec v = shape_functions(H, S, Vec{x}), d = reference_derivatives(H, S, Vec{x});
    Vec d2 = second_derivatives(H, S, Vec{x});
    // Only the two value functions add up to 1, because a constant field has zero slope at both
    // ends.
    EXPECT_NEAR(v[0] + v[2], 1.0, 1e-15);
    // Reproduces the cubic x^3 from its end values and slopes.
    EXPECT_NEAR(-v[0] + 3 * v[1] + v[2] + 3 * v[3], x * x * x, 1e-14);
    Vec vp = shape_functions(H, S, Vec{x + h}), vm = shape_functions(H, S, Vec{x - h});
    // Second derivatives are compared with differences of the first derivatives, since
    // differencing the values twice with this step would drown in rounding.
    Vec dp = reference_derivatives(H, S, Vec{x + h}), dm = reference_derivatives(H, S, Vec{x - h});
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(d[i], (vp[i] - vm[i]) / (2 * h), 1e-8);
      EXPECT_NEAR(d2[i], (dp[i] - dm[i]) / (2 * h), 1e-8);
    }
  }
}

}  // namespace
