/*
 * Checks finite-element spaces from the reference tables up to whole-mesh composition. Small
 * helpers build a coordinate registry, a submesh on it and a sub-space on that, and the tests then
 * read tables and cell geometry through read guards. Expected values come from affine maps,
 * closed-form bases and hand-sized cells, so a failure points at one formula. Refusals are
 * compared by their full message, which also pins the order in which the checks run. Creating a
 * sub-space seals its submesh, so tests that look at sealing need a submesh that no space has used
 * yet.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "atoms/element_kind/element_kind.hpp"
#include "atoms/element_kind/interpolation.hpp"
#include "containers/finite_element_space/element.hpp"
#include "containers/finite_element_space/finite_element_space.hpp"
#include "containers/finite_element_space/geometry.hpp"
#include "containers/finite_element_space/sub_space.hpp"
#include "containers/mesh.hpp"
#include "containers/submesh.hpp"
#include "atoms/coords.hpp"
#include "base/error.hpp"

namespace {

using pym::Coords;
using pym::CoordsHandle;
using pym::Element;
using pym::ElementType;
using pym::FiniteElementSpace;
using pym::Interpolation;
using pym::Mesh;
using pym::Quadrature;
using pym::SubFiniteElementSpace;
using pym::SubMesh;
using pym::SubMeshHandle;
using pym::SubSpaceHandle;
using Ids = std::vector<std::uint32_t>;
using Vec = std::vector<double>;

using pym::testing::error_of;

// A registry of dimension `dim` holding `xyz` (dim values per node), ids 0, 1, …; the nodes
// are held only by the cells built on them.
CoordsHandle registry(std::uint8_t dim, const Vec& xyz, bool axisymmetric = false) {
  // The axisymmetric registry takes no dimension, so dim is ignored in that case and xyz must
  // carry two values per node.
  auto h = CoordsHandle::make(axisymmetric ? Coords::axisymmetric() : Coords::create(dim));
  if (xyz.empty()) return h;
  auto w = h.write();
  const auto r = w->add_nodes(xyz);
  Ids ids;
  for (std::uint32_t i = r.first; i < r.end; ++i) ids.push_back(i);
  // Drops the reference each new node starts with. Cells then hold the only ones, which lets a
  // later test free a node with a single decref followed by gc.
  w->decref_all(ids);
  return h;
}

// conn lists node ids cell after cell: with TRI3, {0, 1, 2, 1, 3, 2} makes two cells, and an empty
// list makes a submesh of none.
SubMeshHandle zone(const CoordsHandle& h, ElementType t, Ids conn) {
  return SubMeshHandle::make(SubMesh::from_connectivity(h, t, std::move(conn)));
}

Ids iota(std::size_t n) {
  Ids v(n);
  for (std::uint32_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

// One cell of type t over nodes 0 … n-1 of a fresh registry.
SubMeshHandle one_cell(ElementType t, std::uint8_t dim, const Vec& xyz) {
  // Identity connectivity makes local node p the registry's node p, so xyz must list the nodes in
  // the kind's own local order.
  return zone(registry(dim, xyz), t, iota(static_cast<std::size_t>(pym::nodes_per_cell(t))));
}

SubSpaceHandle space_on(SubMeshHandle s, Interpolation i = Interpolation::LAGRANGE1, Quadrature q = Quadrature::GAUSS) {
  // create is called directly, so a refusal surfaces here as an exception before any handle
  // exists.
  return SubSpaceHandle::make(SubFiniteElementSpace::create(std::move(s), i, q));
}

// The read guard is a temporary that is gone by the end of the statement, so a caller may take a
// write guard right afterwards.
bool sealed(const SubMeshHandle& s) { return s.read()->sealed(); }

Vec to_vec(std::span<const double> s) { return Vec(s.begin(), s.end()); }

void expect_near_all(const Vec& got, const Vec& want, double tol, const std::string& what) {
  // A failed ASSERT leaves only this helper, not the calling test. It is still needed, because the
  // loop would otherwise index past the end of want.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], tol) << what << " entry " << k;
}

Interpolation lagrange_of(ElementType t) {
  // Picks the one Lagrange family that fits the kind's own geometry: TRI3 gets LAGRANGE1 and TRI6
  // gets LAGRANGE2, and the opposite pairs are refused.
  return pym::element_kind(t).degree_code() == 0 ? Interpolation::LAGRANGE1 : Interpolation::LAGRANGE2;
}

// ---- every kind, both rules --------------------------------------------------------------------

struct KindCase {
  ElementType type;
  std::size_t nodes;
  std::size_t ref_dim;
  // Point count of the full rule only. The reduced rule is expected to have one point for each
  // kind, so it needs no column.
  std::size_t gauss;
};

// The prism counts equal a triangle count times a segment count: 3 · 2 = 6 for PENTA6 and 6 · 3 =
// 18 for PENTA15. The HEX20 and HEX27 counts are 3³ = 27.
const KindCase kKinds[] = {
    {ElementType::SEG2, 2, 1, 2},    {ElementType::TRI3, 3, 2, 3},     {ElementType::QUA4, 4, 2, 4},
    {ElementType::TET4, 4, 3, 4},    {ElementType::PENTA6, 6, 3, 6},   {ElementType::PYRA5, 5, 3, 8},
    {ElementType::HEX8, 8, 3, 8},    {ElementType::SEG3, 3, 1, 3},     {ElementType::TRI6, 6, 2, 6},
    {ElementType::QUA8, 8, 2, 9},    {ElementType::TET10, 10, 3, 11},  {ElementType::PENTA15, 15, 3, 18},
    {ElementType::HEX20, 20, 3, 27}, {ElementType::QUA9, 9, 2, 9},     {ElementType::HEX27, 27, 3, 27},
};

// Columns of a fixed, well-conditioned map from the reference frame into 3-D.
const double kA[3][3] = {{1.3, 0.2, -0.4}, {0.1, 0.9, 0.3}, {0.25, -0.35, 1.1}};

// The nodes of a kind's reference element mapped into 3-D by x = A·ξ + b (+ a smooth bend).
Vec mapped_nodes(ElementType t, bool bend) {
  const auto& kind = pym::element_kind(t);
  const std::size_t r = kind.dimension();
  Vec xyz;
  for (std::size_t p = 0; p < kind.node_count(); ++p) {
    const auto xi = kind.reference_node(p);
    // Squared distance of the node from the reference origin; it is used only by the bend.
    double s = 0.0;
    for (double v : xi) s += v * v;
    for (std::size_t a = 0; a < 3; ++a) {
      double x = 0.5 + static_cast<double>(a);
      // Only the first r columns of kA take part, so a line follows column 0 and a surface spans
      // columns 0 and 1. Row a is the physical axis.
      for (std::size_t k = 0; k < r; ++k) x += kA[a][k] * xi[k];
      // The bend is quadratic in ξ, and xi[r - 1] is the last reference coordinate, so for a line
      // the product is ξ0². A node at (1, 1) has s = 2 and moves by -0.07 + 0.03 = -0.04 along the
      // first two axes and by 0.14 + 0.03 = 0.17 along the third.
      if (bend) x += 0.07 * s * (a == 2 ? 1.0 : -0.5) + 0.03 * xi[0] * xi[r - 1];
      xyz.push_back(x);
    }
  }
  return xyz;
}

// G = JᵀJ for J of 3 rows × r.
Vec metric(const Vec& j, std::size_t r) {
  // Entry (i, k) is the dot product of columns i and k of J, which is stored row by row. For J =
  // (1.5, 2, 0) and r = 1 the result is 6.25, whose root 2.5 is the length factor.
  Vec g(r * r, 0.0);
  for (std::size_t i = 0; i < r; ++i)
    for (std::size_t k = 0; k < r; ++k)
      for (std::size_t a = 0; a < 3; ++a) g[i * r + k] += j[a * r + i] * j[a * r + k];
  return g;
}

// The projector J (JᵀJ)⁻¹ Jᵀ onto the tangent space of a cell in 3-D (3 × 3).
Vec tangent_projector(const Vec& j, std::size_t r) {
  const Vec g = metric(j, r);
  Vec ginv(r * r);
  if (r == 1) {
    // With J = (1.5, 2, 0) the inverse is 1 / 6.25 = 0.16, so the projector's leading entries
    // become 0.36, 0.48 and 0.64, which is the unit direction (0.6, 0.8, 0) times itself.
    ginv[0] = 1.0 / g[0];
  } else if (r == 2) {
    // Inverse of a 2 × 2 matrix as its adjugate over its determinant. It assumes independent
    // tangents, since d is zero on a collapsed cell.
    const double d = g[0] * g[3] - g[1] * g[2];
    ginv = {g[3] / d, -g[1] / d, -g[2] / d, g[0] / d};
  } else {
    // With three independent columns the tangent space is all of 3-D, so the projector is the
    // identity and no 3 × 3 inverse has to be written here.
    return {1, 0, 0, 0, 1, 0, 0, 0, 1};
  }
  Vec p(9, 0.0);
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t b = 0; b < 3; ++b)
      for (std::size_t l = 0; l < r; ++l)
        for (std::size_t t = 0; t < r; ++t) p[a * 3 + b] += j[a * r + l] * ginv[l * r + t] * j[b * r + t];
  return p;
}

// Carries no state; it exists so that the tests below run once per row of the kind table.
class SpaceKinds : public testing::TestWithParam<KindCase> {};

TEST_P(SpaceKinds, BothRulesGiveTheTableCountsAndShapes) {
  const KindCase c = GetParam();
  for (Quadrature q : {Quadrature::GAUSS, Quadrature::REDUCED}) {
    // Both rules run in one test body, so the rule's name is attached to failures to tell them
    // apart.
    SCOPED_TRACE(std::string(pym::quadrature_name(q)));
    // A new cell for each rule keeps the sealing check meaningful, because a shared submesh would
    // already be sealed by the first pass.
    const auto s = one_cell(c.type, 3, mapped_nodes(c.type, false));
    const auto h = space_on(s, lagrange_of(c.type), q);
    const auto sp = h.read();
    const std::size_t n_g = q == Quadrature::GAUSS ? c.gauss : 1;
    EXPECT_EQ(sp->element_type(), c.type);
    EXPECT_EQ(sp->gauss_count(), n_g);
    EXPECT_EQ(sp->nodes_per_cell(), c.nodes);
    EXPECT_EQ(sp->ref_dim(), c.ref_dim);
    EXPECT_EQ(sp->space_dim(), 3u);
    EXPECT_EQ(sp->cell_count(), 1u);
    // A Lagrange field uses the same functions as the geometry, so its basis has one function per
    // node. Hermite spaces break this equality.
    EXPECT_EQ(sp->field_basis_size(), c.nodes);
    EXPECT_EQ(sp->quadrature(), q);
    EXPECT_TRUE(sealed(s));
    // Tables are flat, with the Gauss point as the slowest index. For HEX8 under the full rule
    // that means 8 · 3 = 24 coordinates, 8 · 8 = 64 values and 8 · 8 · 3 = 192 derivatives.
    EXPECT_EQ(sp->gauss_xi_table().size(), n_g * c.ref_dim);
    EXPECT_EQ(sp->n_table().size(), n_g * c.nodes);
    EXPECT_EQ(sp->dn_table().size(), n_g * c.nodes * c.ref_dim);
    // No separate field table is stored when the field basis is the geometric one; the field
    // accessors then serve the geometric table.
    EXPECT_TRUE(sp->record().field_n_at_g.empty());

    // The tables are the kind's own basis at the rule's points.
    const auto& kind = pym::element_kind(c.type);
    for (std::size_t g = 0; g < n_g; ++g) {
      const Vec xi = to_vec(sp->gauss_xi(g));
      // Compared bit for bit: the tables must hold just what the kind returns at the stored
      // points, without a second formula that rounds differently.
      EXPECT_EQ(to_vec(sp->n_at_g(g)), kind.shape_values(xi));
      EXPECT_EQ(to_vec(sp->dn_at_g(g)), kind.shape_derivatives(xi));
    }

    // Affine cell: J = A at every point, and the rule integrates its volume.
    const std::size_t r = c.ref_dim;
    // First r columns of kA, row by row, in the same 3 × r layout that jacobian returns.
    Vec a(3 * r);
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t k = 0; k < r; ++k) a[i * r + k] = kA[i][k];
    const Vec g_a = metric(a, r);
    // The root of det(AᵀA) covers lines, surfaces and volumes alike. For a volume it is |det A|,
    // about 1.52 here; for a line it is the length of column 0, about 1.33.
    const double measure_a = std::sqrt(pym::det_small(g_a, r));
    double volume = 0.0;
    for (std::size_t g = 0; g < n_g; ++g) {
      expect_near_all(sp->jacobian(0, g), a, 1e-12, "J");
      const double det = sp->det_jacobian(0, g);
      EXPECT_NEAR(det, measure_a, 1e-12);
      volume += sp->gauss_weight(g) * det;
    }
    // J is constant on an affine cell, so this reduces to the weights adding up to the reference
    // measure.
    EXPECT_NEAR(volume, kind.reference_measure() * measure_a, 1e-12);
  }
}

TEST_P(SpaceKinds, PhysicalDerivativesReproduceCoordinatesOnBentCells) {
  // Σ_i x_i ⊗ ∂N_i/∂x is the identity for a volume and the tangent projector for a line or a
  // surface, whatever the cell's shape.
  const KindCase c = GetParam();
  const Vec xyz = mapped_nodes(c.type, true);
  const auto h = space_on(one_cell(c.type, 3, xyz), lagrange_of(c.type));
  const auto sp = h.read();
  for (std::size_t g = 0; g < sp->gauss_count(); ++g) {
    const Vec d = sp->dn_dx(0, g);
    // Physical derivatives have three components per node even for a line or a surface, because
    // they are expressed in the space's axes and not in the reference ones.
    ASSERT_EQ(d.size(), c.nodes * 3);
    Vec sum(9, 0.0);
    // Row b is the coordinate and column a the direction of differentiation. Since x = Σ x_i N_i,
    // the sum is J (JᵀJ)⁻¹ Jᵀ whatever the node positions, as long as J keeps full rank.
    for (std::size_t i = 0; i < c.nodes; ++i)
      for (std::size_t b = 0; b < 3; ++b)
        for (std::size_t a = 0; a < 3; ++a) sum[b * 3 + a] += xyz[i * 3 + b] * d[i * 3 + a];
    expect_near_all(sum, tangent_projector(sp->jacobian(0, g), c.ref_dim), 1e-10, "Σ x ⊗ ∇N");
  }
}

INSTANTIATE_TEST_SUITE_P(SpaceAllKinds, SpaceKinds, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<KindCase>& i) {
                           // Names each instance after its element type. gtest needs these names
                           // to be unique, so the kind table may list a type only once.
                           return std::string(pym::element_type_name(i.param.type));
                         });

// ---- refusals --------------------------------------------------------------------------------------

struct Refusal {
  ElementType type;
  Interpolation interp;
  // Dimension of the registry the cell is built in, not that of the element.
  std::uint8_t dim;
  const char* message;
};

// MODEL_EMBEDDED fits the kinds that have a reference frame, which is why the HEX8 row gets past
// the compatibility check and reaches the dimension one. POI1 is refused even with it.
const Refusal kRefusals[] = {
    {ElementType::POI1, Interpolation::LAGRANGE1, 2,
     "SubFiniteElementSpace: POI1 submesh is not supported (no reference frame)"},
    {ElementType::POI1, Interpolation::MODEL_EMBEDDED, 2,
     "SubFiniteElementSpace: POI1 submesh is not supported (no reference frame)"},
    {ElementType::TRI6, Interpolation::LAGRANGE1, 2,
     "SubFiniteElementSpace: interpolation LAGRANGE1 not compatible with element type TRI6"
     " (TRI6 takes LAGRANGE2 or MODEL_EMBEDDED)"},
    {ElementType::TRI3, Interpolation::LAGRANGE2, 2,
     "SubFiniteElementSpace: interpolation LAGRANGE2 not compatible with element type TRI3"
     " (TRI3 takes LAGRANGE1 or MODEL_EMBEDDED)"},
    {ElementType::QUA4, Interpolation::HERMITE3, 2,
     "SubFiniteElementSpace: interpolation HERMITE3 not compatible with element type QUA4"
     " (QUA4 takes LAGRANGE1 or MODEL_EMBEDDED)"},
    {ElementType::SEG2, Interpolation::LAGRANGE2, 2,
     "SubFiniteElementSpace: interpolation LAGRANGE2 not compatible with element type SEG2 (SEG2 takes LAGRANGE1, "
     "HERMITE3 or MODEL_EMBEDDED)"},
    {ElementType::SEG3, Interpolation::HERMITE3, 2,
     "SubFiniteElementSpace: interpolation HERMITE3 not compatible with element type SEG3"
     " (SEG3 takes LAGRANGE2 or MODEL_EMBEDDED)"},
    // Compatibility is checked before dimensions.
    {ElementType::TRI6, Interpolation::LAGRANGE1, 1,
     "SubFiniteElementSpace: interpolation LAGRANGE1 not compatible with element type TRI6"
     " (TRI6 takes LAGRANGE2 or MODEL_EMBEDDED)"},
    {ElementType::TRI3, Interpolation::LAGRANGE1, 1,
     "SubFiniteElementSpace: space dim 1 < reference dim 2 of TRI3 (cannot define a Jacobian)"},
    {ElementType::HEX8, Interpolation::MODEL_EMBEDDED, 2,
     "SubFiniteElementSpace: space dim 2 < reference dim 3 of HEX8 (cannot define a Jacobian)"},
};

class SpaceRefusals : public testing::TestWithParam<Refusal> {};

TEST_P(SpaceRefusals, RefusedWithItsMessageAndLeavesTheSubmeshUnsealed) {
  const Refusal c = GetParam();
  const std::size_t n = static_cast<std::size_t>(pym::nodes_per_cell(c.type));
  // All nodes may sit at the origin because the refusals depend on type, interpolation and
  // dimension alone; no Jacobian is evaluated.
  const auto s = zone(registry(c.dim, Vec(n * c.dim, 0.0)), c.type, iota(n));
  EXPECT_EQ(error_of([&] { SubFiniteElementSpace::create(s, c.interp, Quadrature::GAUSS); }), c.message);
  EXPECT_FALSE(sealed(s));
  // create was given its own copy of the handle, so a count of one shows that the failed
  // construction let go of it.
  EXPECT_EQ(s.use_count(), 1);
}

// Without a name generator gtest numbers the instances by position, so inserting a row renames
// those after it.
INSTANTIATE_TEST_SUITE_P(SpaceTable, SpaceRefusals, testing::ValuesIn(kRefusals));

TEST(SpaceSub, LinesLiveInAnyDimensionAndSurfacesFrom2D) {
  for (std::uint8_t dim : {1, 2, 3}) {
    // Both nodes coincide at the origin, which is accepted: building a space does not look at the
    // cell's size.
    const auto h = space_on(one_cell(ElementType::SEG2, dim, Vec(2 * dim, 0.0)));
    EXPECT_EQ(h.read()->ref_dim(), 1u);
    EXPECT_EQ(h.read()->space_dim(), std::size_t{dim});
  }
  EXPECT_EQ(space_on(one_cell(ElementType::TRI6, 2, Vec(12, 0.0)), Interpolation::LAGRANGE2).read()->ref_dim(), 2u);
}

TEST(SpaceSub, Hermite3OnSeg2TabulatesTheCubicBasis) {
  const auto h = space_on(one_cell(ElementType::SEG2, 2, {0, 0, 2, 0}), Interpolation::HERMITE3);
  const auto sp = h.read();
  ASSERT_EQ(sp->gauss_count(), 2u);
  // Four field functions live on two nodes, while the geometry keeps two. With two Gauss points
  // that gives 8 field values against 4 geometric ones.
  EXPECT_EQ(sp->field_basis_size(), 4u);
  EXPECT_EQ(sp->n_table().size(), 4u);
  EXPECT_EQ(sp->record().field_n_at_g.size(), 8u);
  EXPECT_EQ(sp->record().field_dn_at_g.size(), 8u);
  EXPECT_EQ(sp->record().field_d2n_at_g.size(), 8u);
  for (std::size_t g = 0; g < 2; ++g) {
    const double x = sp->gauss_xi(g)[0];
    // The order is value then slope at the first node, followed by value then slope at the second.
    // At x = -1 the first function is (2 + 3 - 1) / 4 = 1 and the others vanish. Slopes are taken
    // along ξ, so no segment length enters.
    const Vec h3 = {(2 - 3 * x + x * x * x) / 4, (1 - x - x * x + x * x * x) / 4, (2 + 3 * x - x * x * x) / 4,
                    (-1 - x + x * x + x * x * x) / 4};
    expect_near_all(to_vec(sp->field_n_at_g(g)), h3, 1e-15, "H");
    expect_near_all(to_vec(sp->field_d2n_at_g(g)), {6 * x / 4, (6 * x - 2) / 4, -6 * x / 4, (6 * x + 2) / 4}, 1e-15,
                    "H''");
    // The geometry stays linear.
    expect_near_all(to_vec(sp->n_at_g(g)), {(1 - x) / 2, (1 + x) / 2}, 1e-15, "N");
  }
  // gauss_tables splits the flat tables into one vector per Gauss point, so the outer sizes below
  // count points and not values.
  const auto t = sp->gauss_tables();
  EXPECT_EQ(t.field_n.size(), 2u);
  EXPECT_EQ(t.field_d2n.size(), 2u);
  EXPECT_EQ(t.field_n[1], to_vec(sp->field_n_at_g(1)));
  EXPECT_EQ(t.field_basis_size, 4u);
  EXPECT_EQ(t.nodes_per_cell, 2u);
  EXPECT_FALSE(t.model_embedded);
}

const std::string kEmbedded =
    "SubFiniteElementSpace: this space is MODEL_EMBEDDED — it declares no field basis, so it has no {}. Its "
    "formulation owns the interpolation (a closed-form structural element), so evaluating a field inside one of its "
    "elements is that formulation's business.";

std::string embedded(const std::string& purpose) {
  // Works on a copy, so the template keeps its placeholder for the next call. If the placeholder
  // were ever removed, find would return npos and replace would throw.
  std::string s = kEmbedded;
  return s.replace(s.find("{}"), 2, purpose);
}

TEST(SpaceSub, ModelEmbeddedHasGeometryButNoFieldBasis) {
  const auto h = space_on(one_cell(ElementType::QUA4, 2, {0, 0, 1, 0, 1, 1, 0, 1}), Interpolation::MODEL_EMBEDDED);
  {
    const auto sp = h.read();
    EXPECT_EQ(sp->gauss_count(), 4u);
    // 4 points · 4 nodes = 16 values, and twice that for the derivatives in 2-D. Geometry is
    // tabulated as usual; only the field side is missing.
    EXPECT_EQ(sp->n_table().size(), 16u);
    EXPECT_EQ(sp->dn_table().size(), 32u);
    EXPECT_TRUE(sp->record().field_n_at_g.empty());
    EXPECT_EQ(sp->field_basis_size(), 0u);
    // The refusal comes before the Gauss index check.
    EXPECT_EQ(error_of([&] { sp->field_n_at_g(0); }), embedded("shape values"));
    EXPECT_EQ(error_of([&] { sp->field_n_at_g(99); }), embedded("shape values"));
    EXPECT_EQ(error_of([&] { sp->field_d2n_at_g(99); }), embedded("second derivatives"));
    const auto t = sp->gauss_tables();
    EXPECT_TRUE(t.model_embedded);
    EXPECT_EQ(t.field_basis_size, 0u);
    EXPECT_TRUE(t.field_n.empty());
    EXPECT_EQ(t.n.size(), 4u);
  }  // the check takes the space's read lock itself
  EXPECT_EQ(error_of([&] { pym::check_not_model_embedded(h, "shape values"); }), embedded("shape values"));
  const auto l1 = space_on(one_cell(ElementType::QUA4, 2, {0, 0, 1, 0, 1, 1, 0, 1}));
  EXPECT_NO_THROW(pym::check_not_model_embedded(l1, "shape values"));
}

TEST(SpaceSub, FieldAccessorsOfLagrangeSpaces) {
  const auto l1 = space_on(one_cell(ElementType::TRI3, 2, {0, 0, 1, 0, 0, 1}));
  {
    const auto sp = l1.read();
    // The record holds no field table for LAGRANGE1, so equality here shows the accessor falling
    // back to the geometric values.
    for (std::size_t g = 0; g < sp->gauss_count(); ++g) EXPECT_EQ(to_vec(sp->field_n_at_g(g)), to_vec(sp->n_at_g(g)));
    EXPECT_EQ(error_of([&] { sp->field_d2n_at_g(0); }),
              "SubFiniteElementSpace: interpolation LAGRANGE1 tabulates no second derivatives (only the C¹ families "
              "do)");
  }
  // The third node, at 1, lies midway between the two ends at 0 and 2: SEG3 lists its ends first
  // and its middle node last.
  const auto l2 = space_on(one_cell(ElementType::SEG3, 1, {0, 2, 1}), Interpolation::LAGRANGE2);
  const auto sp = l2.read();
  EXPECT_EQ(error_of([&] { sp->field_d2n_at_g(0); }),
            "SubFiniteElementSpace: interpolation LAGRANGE2 tabulates no second derivatives (only the C¹ families do)");
  // The Gauss index is checked before the missing table.
  EXPECT_EQ(error_of([&] { sp->field_d2n_at_g(3); }), "SubFiniteElementSpace: gauss index 3 ≥ n_g 3");
}

TEST(SpaceSub, GaussIndexIsCheckedByEveryAccessor) {
  const auto h = space_on(one_cell(ElementType::QUA4, 2, {0, 0, 1, 0, 1, 1, 0, 1}), Interpolation::LAGRANGE1,
                          Quadrature::GAUSS);
  const auto sp = h.read();
  // Index 4 is the first one past the rule, and the calls with index 3 below check that the last
  // valid point is still served.
  const std::string msg = "SubFiniteElementSpace: gauss index 4 ≥ n_g 4";
  EXPECT_EQ(error_of([&] { sp->gauss_xi(4); }), msg);
  EXPECT_EQ(error_of([&] { sp->gauss_weight(4); }), msg);
  EXPECT_EQ(error_of([&] { sp->n_at_g(4); }), msg);
  EXPECT_EQ(error_of([&] { sp->dn_at_g(4); }), msg);
  EXPECT_EQ(error_of([&] { sp->field_n_at_g(4); }), msg);
  EXPECT_EQ(sp->n_at_g(3).size(), 4u);
  EXPECT_EQ(sp->dn_at_g(3).size(), 8u);
  EXPECT_EQ(sp->gauss_xi(3).size(), 2u);
}

TEST(SpaceSub, EmptySubmeshSharedSubmeshAndFrame) {
  const auto c = registry(2, {0, 0, 1, 0, 0, 1});
  // A submesh without cells is accepted and gives a space of zero cells.
  const auto empty = zone(c, ElementType::TRI3, {});
  EXPECT_EQ(space_on(empty).read()->cell_count(), 0u);

  const auto s = zone(c, ElementType::TRI3, {0, 1, 2});
  const auto a = space_on(s);
  const auto b = space_on(s);
  // Handles compare by identity: two spaces with equal settings on one submesh remain separate
  // objects that share it.
  EXPECT_FALSE(a.same(b));
  EXPECT_TRUE(a.read()->submesh().same(s));
  EXPECT_TRUE(b.read()->submesh().same(s));
  EXPECT_TRUE(sealed(s));
  // The node ids are valid, so only the seal can cause this refusal. It keeps the connectivity
  // fixed for both spaces that rely on it.
  EXPECT_EQ(error_of([&] { s.write()->add_cell(Ids{0, 1, 2}); }),
            "submesh is sealed: it is already used by a finite-element space, field or matrix and can no longer be "
            "modified");
  EXPECT_EQ(a.read()->cell_count(), 1u);
  EXPECT_FALSE(a.read()->axisymmetric());

  const auto axi = space_on(zone(registry(2, {0, 0, 1, 0, 0, 1}, true), ElementType::TRI3, {0, 1, 2}));
  EXPECT_TRUE(axi.read()->axisymmetric());
  EXPECT_TRUE(axi.read()->gauss_tables().axisymmetric);
}

TEST(SpaceSub, GaussTablesRefuseCellsBeyondTheKernelScratch) {
  // HEX27 fits in 3-D (81 values) but not in 4-D (108).
  const auto in3 = space_on(one_cell(ElementType::HEX27, 3, mapped_nodes(ElementType::HEX27, false)),
                            Interpolation::LAGRANGE2);
  const auto t = in3.read()->gauss_tables();
  EXPECT_EQ(t.n_gauss, 27u);
  EXPECT_EQ(t.xi.size(), 27u);
  EXPECT_EQ(t.dn[26].size(), 81u);
  EXPECT_EQ(t.w, to_vec(in3.read()->gauss_weights()));

  // Building the space itself succeeds; only the request for kernel tables is refused, because
  // that is where the scratch limit of 96 applies.
  const auto in4 = space_on(one_cell(ElementType::HEX27, 4, Vec(27 * 4, 0.0)), Interpolation::LAGRANGE2);
  EXPECT_EQ(error_of([&] { in4.read()->gauss_tables(); }),
            "this FE subspace has 27 nodes per cell in 4-D, so a cell needs 108 values where a kernel's scratch holds "
            "96 — raise MAX_CELL_DOFS");
}

TEST(SpaceSub, RestoreRebuildsTheRecordAndChecksIt) {
  const auto s = one_cell(ElementType::SEG2, 2, {0, 0, 2, 0});
  const auto h = space_on(s, Interpolation::HERMITE3, Quadrature::REDUCED);
  // A full copy of the record, so it can be altered below without touching the space it came from.
  const auto r = h.read()->record();
  const auto back = SubFiniteElementSpace::restore(r);
  EXPECT_EQ(back.interpolation(), Interpolation::HERMITE3);
  EXPECT_EQ(back.quadrature(), Quadrature::REDUCED);
  EXPECT_EQ(to_vec(back.field_n_at_g(0)), to_vec(h.read()->field_n_at_g(0)));
  EXPECT_EQ(back.cell_count(), 1u);
  auto broken = r;
  // One Gauss point with four functions needs 4 second derivatives. Leaving 3 must be caught on
  // restore, before an accessor could read past the table.
  broken.field_d2n_at_g.pop_back();
  EXPECT_EQ(error_of([&] { SubFiniteElementSpace::restore(broken); }),
            "SubFiniteElementSpace: stored tables do not match 1 Gauss point(s) of SEG2 with HERMITE3");
}

// ---- cell geometry ---------------------------------------------------------------------------------

SubSpaceHandle quad(const Vec& xy) { return space_on(one_cell(ElementType::QUA4, 2, xy)); }

TEST(SpaceGeometry, UnitSquareHasAQuarterJacobian) {
  const auto h = quad({0, 0, 1, 0, 1, 1, 0, 1});
  const auto sp = h.read();
  for (std::size_t g = 0; g < 4; ++g) {
    // The reference square has side 2, so a unit square scales each axis by 1 / 2 and its area
    // factor is 0.5 · 0.5 = 0.25.
    EXPECT_EQ(sp->jacobian(0, g), (Vec{0.5, 0, 0, 0.5}));
    EXPECT_EQ(sp->det_jacobian(0, g), 0.25);
  }
}

TEST(SpaceGeometry, SquareOfSideTwoAndItsMirror) {
  const auto h = quad({0, 0, 2, 0, 2, 2, 0, 2});
  // Same square with its corners listed clockwise, which exchanges the two reference axes.
  const auto m = quad({0, 0, 0, 2, 2, 2, 2, 0});
  for (std::size_t g = 0; g < 4; ++g) {
    // With side 2 the cell is the reference square merely shifted, so physical and reference
    // derivatives must agree exactly.
    EXPECT_EQ(h.read()->jacobian(0, g), (Vec{1, 0, 0, 1}));
    EXPECT_EQ(h.read()->det_jacobian(0, g), 1.0);
    EXPECT_EQ(h.read()->dn_dx(0, g), to_vec(h.read()->dn_at_g(g)));
    // det J = -1, yet the measure is 1 and the derivatives swap axes.
    const Vec j = m.read()->jacobian(0, g);
    EXPECT_EQ(j, (Vec{0, 1, 1, 0}));
    EXPECT_EQ(pym::det_small(j, 2), -1.0);
    EXPECT_EQ(m.read()->det_jacobian(0, g), 1.0);
    const Vec dn = to_vec(m.read()->dn_at_g(g));
    Vec swapped(8);
    // J exchanges x and y, and so does its inverse, so the derivative along x is the reference
    // derivative along the second axis. The comma operator keeps both assignments inside the loop.
    for (std::size_t i = 0; i < 4; ++i) swapped[2 * i] = dn[2 * i + 1], swapped[2 * i + 1] = dn[2 * i];
    EXPECT_EQ(m.read()->dn_dx(0, g), swapped);
  }
}

TEST(SpaceGeometry, SegmentIn3DIsMeasuredByItsLength) {
  const auto h = space_on(one_cell(ElementType::SEG2, 3, {0, 0, 0, 3, 4, 0}));
  const auto sp = h.read();
  for (std::size_t g = 0; g < 2; ++g) {
    // Half of the end-to-end vector (3, 4, 0). With JᵀJ = 6.25 the gradients are ±0.5 · 1.5 / 6.25
    // = ±0.12 and ±0.5 · 2 / 6.25 = ±0.16.
    EXPECT_EQ(sp->jacobian(0, g), (Vec{1.5, 2, 0}));
    EXPECT_EQ(sp->det_jacobian(0, g), 2.5);  // L / 2
    expect_near_all(sp->dn_dx(0, g), {-0.12, -0.16, 0, 0.12, 0.16, 0}, 1e-15, "dN/dx");
  }
}

TEST(SpaceGeometry, FlatTriangleIn3D) {
  // Area 3: |J| = 6, and the gradients stay in the plane.
  const auto h = space_on(one_cell(ElementType::TRI3, 3, {1, 1, 0, 4, 1, 0, 2, 3, 0}));
  const auto sp = h.read();
  for (std::size_t g = 0; g < sp->gauss_count(); ++g) {
    // The edges from the first node are (3, 0) and (1, 2), whose cross product is 6. That is twice
    // the area, since the reference triangle has area 1 / 2.
    EXPECT_NEAR(sp->det_jacobian(0, g), 6.0, 1e-14);
    const Vec d = sp->dn_dx(0, g);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(d[i * 3 + 2], 0.0);
    // ∇N_i = (y_j - y_k, x_k - x_j) / 2A over the cyclic triples.
    expect_near_all({d[0], d[1], d[3], d[4], d[6], d[7]}, {-1.0 / 3, -1.0 / 3, 1.0 / 3, -1.0 / 6, 0, 0.5}, 1e-15,
                    "grad");
  }
}

TEST(SpaceGeometry, CollapsedCellHasZeroMeasureAndNoDerivatives) {
  // The corners all lie on the line y = x, so both rows of J are equal and its rank is at most
  // one. The measure can still be reported as zero, but derivatives need an inverse.
  const auto h = quad({0, 0, 1, 1, 2, 2, 3, 3});
  const auto sp = h.read();
  EXPECT_EQ(sp->det_jacobian(0, 0), 0.0);
  EXPECT_EQ(error_of([&] { sp->dn_dx(0, 0); }), "inverse_small: singular matrix");
}

TEST(SpaceGeometry, SingularTestIsRelativeToTheCellSize) {
  // With a side of 1e-60 the determinant is about 2.5e-121, which a fixed threshold would take for
  // singular. J is s / 2 times the identity, so multiplying by s / 2 recovers the reference
  // derivatives.
  for (double s : {1e-60, 1.0, 1e60}) {
    const auto h = quad({0, 0, s, 0, s, s, 0, s});
    const Vec d = h.read()->dn_dx(0, 0);
    const Vec ref = to_vec(h.read()->dn_at_g(0));
    for (std::size_t k = 0; k < d.size(); ++k) EXPECT_NEAR(d[k] * s / 2, ref[k], 1e-14) << s;
  }
}

TEST(SpaceGeometry, IndexChecksComeGaussFirst) {
  const auto h = quad({0, 0, 1, 0, 1, 1, 0, 1});
  const auto sp = h.read();
  for (auto op : std::vector<std::function<void(std::size_t, std::size_t)>>{
           [&](std::size_t c, std::size_t g) { sp->jacobian(c, g); },
           [&](std::size_t c, std::size_t g) { sp->det_jacobian(c, g); },
           [&](std::size_t c, std::size_t g) { sp->dn_dx(c, g); }}) {
    EXPECT_EQ(error_of([&] { op(1, 0); }), "SubFiniteElementSpace: cell index 1 ≥ cell_count 1");
    // Both indices are out of range here, and the Gauss one must be reported. Swapping the checks
    // would change the message.
    EXPECT_EQ(error_of([&] { op(1, 4); }), "SubFiniteElementSpace: gauss index 4 ≥ n_g 4");
    EXPECT_EQ(error_of([&] { op(0, 4); }), "SubFiniteElementSpace: gauss index 4 ≥ n_g 4");
  }
}

TEST(SpaceGeometry, CollectedNodeIsReported) {
  const auto c = registry(2, {0, 0, 1, 0, 1, 1, 0, 1});
  const auto h = space_on(zone(c, ElementType::QUA4, {0, 1, 2, 3}));
  {
    auto w = c.write();
    // Removes the reference held by the cell, the last one on node 2, so gc may collect it. The
    // enclosing block then releases the write guard before the geometry calls need the registry.
    w->decref(2);
    w->gc();
  }
  const auto sp = h.read();
  // The space was built while the node existed, so the error shows that coordinates are fetched
  // from the registry at each call and not kept from construction.
  EXPECT_EQ(error_of([&] { sp->jacobian(0, 0); }), "node 2 not found or collected");
  EXPECT_EQ(error_of([&] { sp->det_jacobian(0, 0); }), "node 2 not found or collected");
  EXPECT_EQ(error_of([&] { sp->dn_dx(0, 0); }), "node 2 not found or collected");
}

TEST(SpaceGeometry, ASpaceAbove3DStillMeasuresItsCells) {
  // A segment of length 2 along the fourth axis.
  const auto h = space_on(one_cell(ElementType::SEG2, 4, {0, 0, 0, 0, 0, 0, 0, 2}));
  const auto sp = h.read();
  EXPECT_EQ(sp->jacobian(0, 0), (Vec{0, 0, 0, 1}));
  EXPECT_EQ(sp->det_jacobian(0, 0), 1.0);
  // JᵀJ is 1, so the gradients are the reference ones, -0.5 and 0.5, placed on the fourth axis.
  EXPECT_EQ(sp->dn_dx(0, 0), (Vec{0, 0, 0, -0.5, 0, 0, 0, 0.5}));

  // A HEX8 placed in 4-D by x = (ξ0, ξ1, 0, ξ2): its 4 × 3 Jacobian exceeds the 3 × 3 buffers.
  const auto& kind = pym::element_kind(ElementType::HEX8);
  Vec xyzw;
  for (std::size_t p = 0; p < 8; ++p) {
    const auto xi = kind.reference_node(p);
    // The third physical axis stays at zero, so the cell is flat in that direction and the last
    // reference axis maps to the fourth.
    xyzw.insert(xyzw.end(), {xi[0], xi[1], 0.0, xi[2]});
  }
  const auto hex = space_on(one_cell(ElementType::HEX8, 4, xyzw));
  const auto hp = hex.read();
  for (std::size_t g = 0; g < hp->gauss_count(); ++g) {
    expect_near_all(hp->jacobian(0, g), {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}, 1e-15, "J");
    EXPECT_NEAR(hp->det_jacobian(0, g), 1.0, 1e-15);
    const Vec dn = to_vec(hp->dn_at_g(g));
    Vec want;
    // Derivatives across the flat direction must be zero; the other three are the reference ones
    // because the map only relabels axes.
    for (std::size_t i = 0; i < 8; ++i) want.insert(want.end(), {dn[i * 3], dn[i * 3 + 1], 0.0, dn[i * 3 + 2]});
    expect_near_all(hp->dn_dx(0, g), want, 1e-15, "dN/dx");
  }
}

TEST(SpaceGeometry, SmallDenseRoutines) {
  const pym::SmallMat m = {2, -1, 0.5, 0.3, 4, -2, 1, 0.7, 3};
  const double d = pym::det_small(m, 3);
  // Cofactor expansion along the first row, written out by hand: 26.8 + 2.9 - 1.895 = 27.805.
  EXPECT_NEAR(d, 2 * (12 + 1.4) + 1 * (0.9 + 2) + 0.5 * (0.21 - 4), 1e-13);
  const pym::SmallMat inv = pym::inverse_small(m, 3);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t k = 0; k < 3; ++k) {
      double s = 0;
      for (std::size_t l = 0; l < 3; ++l) s += m[i * 3 + l] * inv[l * 3 + k];
      EXPECT_NEAR(s, i == k ? 1.0 : 0.0, 1e-14);
    }
  EXPECT_EQ(pym::inverse_small(pym::SmallMat{4}, 1)[0], 0.25);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Covers zero, NaN and proportional rows for sizes 1 to 3. NaN has to count as singular,
  // although comparisons with it are false and a plain "smaller than" test would let it through.
  for (const auto& [a, n] : std::vector<std::pair<pym::SmallMat, std::size_t>>{
           {{0}, 1}, {{nan}, 1}, {{1, 2, 2, 4}, 2}, {{1, nan, 0, 1}, 2}, {{1, 2, 3, 2, 4, 6, 0, 1, 1}, 3}})
    EXPECT_EQ(error_of([&] { pym::inverse_small(a, n); }), "inverse_small: singular matrix");
  // Size 4 is beyond these routines and raises a Panic instead of giving a number.
  EXPECT_THROW(pym::det_small(pym::SmallMat{}, 4), pym::Panic);
  EXPECT_EQ(pym::small_matmul_tn({}, {}, 3, 3, 0), pym::SmallMat{});
  EXPECT_EQ(pym::gram_matrix({}, 0, 2), pym::SmallMat{});
  // NaN coordinates must show up as NaN. Returning 0 would make a corrupted cell look like a
  // collapsed one, which the next line covers.
  EXPECT_TRUE(std::isnan(pym::jacobian_measure(std::vector<double>{1, nan}, 2, 1)));  // not a vanishing cell
  EXPECT_EQ(pym::jacobian_measure(std::vector<double>{0, 0}, 2, 1), 0.0);
}

// ---- the aggregate -------------------------------------------------------------------------------

struct TwoZoneMesh {
  // Must stay the first member: initialisers run in declaration order, and both submeshes are
  // built on this registry.
  CoordsHandle coords = registry(2, {0, 0, 1, 0, 0, 1, 1, 1});
  // Two triangles of area 0.5 that fill the unit square, sharing the edge between nodes 1 and 2.
  SubMeshHandle tri = zone(coords, ElementType::TRI3, {0, 1, 2, 1, 3, 2});
  SubMeshHandle seg = zone(coords, ElementType::SEG2, {0, 1});
  Mesh mesh() const {
    Mesh m;
    // Each call makes a new mesh around the same two submeshes, so spaces built from separate
    // calls still share them.
    m.add_sub(tri);
    m.add_sub(seg);
    return m;
  }
};

std::vector<const void*> ids_of(const FiniteElementSpace& f) {
  std::vector<const void*> v;
  // Comparing object addresses in order catches a wrong sequence, a repeated entry and a rebuilt
  // copy alike.
  for (const auto& s : f.subs()) v.push_back(s.identity());
  return v;
}

TEST(SpaceAggregate, BuildsOneSubSpacePerSubmeshInOrder) {
  TwoZoneMesh z;
  const auto f = FiniteElementSpace::lagrange1(z.mesh());
  ASSERT_EQ(f.size(), 2u);
  EXPECT_TRUE(f.sub(0).read()->submesh().same(z.tri));
  EXPECT_TRUE(f.sub(1).read()->submesh().same(z.seg));
  for (const auto& s : f.subs()) {
    EXPECT_EQ(s.read()->interpolation(), Interpolation::LAGRANGE1);
    EXPECT_EQ(s.read()->quadrature(), Quadrature::GAUSS);
  }
  // Choices pair up with submeshes by position: the first goes to the triangles and the second to
  // the segment, the only one of the two that accepts HERMITE3.
  const FiniteElementSpace::Choice choices[] = {{Interpolation::LAGRANGE1, Quadrature::REDUCED},
                                                {Interpolation::HERMITE3, Quadrature::GAUSS}};
  const auto g = FiniteElementSpace::create(z.mesh(), choices);
  EXPECT_EQ(g.sub(0).read()->gauss_count(), 1u);
  EXPECT_EQ(g.sub(1).read()->interpolation(), Interpolation::HERMITE3);
  EXPECT_FALSE(g.sub(0).same(f.sub(0)));

  // The same submesh twice gets two sub-spaces.
  Mesh twice;
  twice.add_sub(z.tri);
  twice.add_sub(z.tri);
  const auto t = FiniteElementSpace::lagrange1(twice);
  EXPECT_FALSE(t.sub(0).same(t.sub(1)));
  // Two sub-spaces but a single submesh: the mesh derived from a space lists a shared submesh
  // once.
  EXPECT_EQ(t.mesh().size(), 1u);
}

TEST(SpaceAggregate, ConstructionRefusals) {
  const auto c = registry(2, {0, 0, 1, 0, 0, 1, 1, 1, 0.5, 0, 0.5, 0.5});
  Mesh tri6;
  tri6.add_sub(zone(c, ElementType::TRI6, {0, 1, 2, 4, 5, 3}));
  EXPECT_EQ(error_of([&] { FiniteElementSpace::lagrange1(tri6); }),
            "FiniteElementSpace: interpolation LAGRANGE1 does not fit the TRI6 cells of mesh[0]"
            " (TRI6 takes LAGRANGE2 or MODEL_EMBEDDED) \u2014 call FiniteElementSpace(mesh, \"LAGRANGE2\")");
  EXPECT_EQ(FiniteElementSpace::uniform(tri6, {Interpolation::LAGRANGE2, Quadrature::GAUSS}).size(), 1u);

  EXPECT_EQ(error_of([&] { FiniteElementSpace::lagrange1(Mesh()); }), "FiniteElementSpace: mesh has no submesh");

  Mesh three;
  for (int i = 0; i < 3; ++i) three.add_sub(zone(c, ElementType::SEG2, {0, 1}));
  const FiniteElementSpace::Choice two[2] = {};
  // The counts must match exactly; missing pairs are not filled in with a default.
  EXPECT_EQ(error_of([&] { FiniteElementSpace::create(three, two); }),
            "FiniteElementSpace: 2 (interpolation, quadrature) pair(s) supplied for 3 submesh(es)");

  // A POI1 second zone: refused, the first zone stays sealed, the POI1 zone does not.
  const auto first = zone(c, ElementType::SEG2, {0, 1});
  const auto points = zone(c, ElementType::POI1, {0, 1});
  Mesh mixed;
  mixed.add_sub(first);
  mixed.add_sub(points);
  EXPECT_EQ(error_of([&] { FiniteElementSpace::lagrange1(mixed); }),
            "SubFiniteElementSpace: POI1 submesh is not supported (no reference frame)");
  // Zones are built in mesh order, so the segment zone was sealed before the points were refused.
  // The failure discards its sub-space but does not undo the seal.
  EXPECT_TRUE(sealed(first));
  EXPECT_FALSE(sealed(points));
  EXPECT_EQ(first.use_count(), 2);  // the test and the mesh: no sub-space kept it
}

TEST(SpaceAggregate, CompositionKeepsFirstOccurrences) {
  TwoZoneMesh z;
  const auto a = FiniteElementSpace::lagrange1(z.mesh());
  const auto b = FiniteElementSpace::lagrange1(z.mesh());
  const auto a0 = a.sub(0), a1 = a.sub(1), b0 = b.sub(0), b1 = b.sub(1);
  using V = std::vector<const void*>;
  const V ia = ids_of(a);

  EXPECT_EQ(ids_of(FiniteElementSpace::union_of(a, a)), ia);
  // The single sub-space goes first and is then skipped when met again inside a, which reverses
  // a's order.
  EXPECT_EQ(ids_of(FiniteElementSpace::sub_union(a1, a)), (V{a1.identity(), a0.identity()}));
  EXPECT_EQ(ids_of(FiniteElementSpace::union_with_sub(a, a0)), ia);
  EXPECT_EQ(ids_of(FiniteElementSpace::union_with_sub(a, b1)), (V{a0.identity(), a1.identity(), b1.identity()}));
  EXPECT_EQ(ids_of(FiniteElementSpace::from_pair(a0, a0)), (V{a0.identity()}));
  EXPECT_EQ(ids_of(FiniteElementSpace::from_pair(b1, a0)), (V{b1.identity(), a0.identity()}));

  const auto ab = FiniteElementSpace::union_of(a, b);
  // The sub-spaces of b are different objects on the same submeshes, so the union keeps all four
  // while its mesh below still has two entries.
  EXPECT_EQ(ids_of(ab), (V{a0.identity(), a1.identity(), b0.identity(), b1.identity()}));
  const Mesh m = ab.mesh();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(m.sub(0).same(z.tri));
  EXPECT_TRUE(m.sub(1).same(z.seg));

  // Duplicates inside one operand are dropped; operands stay as they were.
  FiniteElementSpace dup = a;
  dup.add_sub(a0);
  dup.add_subs(a.subs());
  // add_sub and add_subs append without looking for duplicates: 2 + 1 + 2 = 5. Only the composing
  // functions drop them.
  EXPECT_EQ(dup.size(), 5u);
  EXPECT_EQ(ids_of(FiniteElementSpace::union_of(dup, b)), ids_of(ab));
  EXPECT_EQ(ids_of(FiniteElementSpace::sub_union(b0, dup)), (V{b0.identity(), a0.identity(), a1.identity()}));
  EXPECT_EQ(ids_of(FiniteElementSpace::union_with_sub(dup, b0)), (V{a0.identity(), a1.identity(), b0.identity()}));
  EXPECT_EQ(dup.size(), 5u);
  EXPECT_EQ(ids_of(a), ia);
}

TEST(SpaceAggregate, SpacesOnDifferentRegistriesAreRefusedAtComposition) {
  // Both meshes hold equal coordinates, so the refusals show that registries are compared by
  // identity and not by content.
  TwoZoneMesh z1, z2;
  const auto a = FiniteElementSpace::lagrange1(z1.mesh());
  const auto b = FiniteElementSpace::lagrange1(z2.mesh());
  const FiniteElementSpace empty;
  // The calls that add in place work on a temporary copy of a, so no entry depends on the ones
  // before it.
  const std::vector<std::function<void()>> refused = {
      [&] { FiniteElementSpace::union_of(a, b); },
      [&] { FiniteElementSpace::union_with_sub(a, b.sub(1)); },
      [&] { FiniteElementSpace::sub_union(a.sub(1), b); },
      [&] { FiniteElementSpace::from_pair(a.sub(0), b.sub(0)); },
      [&] { FiniteElementSpace(a).add_sub(b.sub(0)); },
      [&] { FiniteElementSpace(a).add_subs(b.subs()); },
  };
  for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(error_of(refused[i]), "mismatched Coords") << i;
  FiniteElementSpace grown = a;
  EXPECT_EQ(error_of([&] { grown.add_sub(b.sub(0)); }), "mismatched Coords");
  // A refused addition must leave the list as it was.
  EXPECT_EQ(grown.size(), 2u);
  // An empty space has no registry to disagree with, so it accepts sub-spaces from any one.
  EXPECT_EQ(FiniteElementSpace::union_of(empty, b).size(), 2u);
  FiniteElementSpace from_empty;
  from_empty.add_subs(b.subs());
  EXPECT_EQ(from_empty.size(), 2u);

  // A list put together without the checks is still refused when its mesh is asked for.
  std::vector<SubSpaceHandle> mixed = a.subs();
  mixed.push_back(b.sub(0));
  // The constructor takes the list as given, so mesh() is the last place where mixed registries
  // are caught.
  EXPECT_EQ(error_of([&] { FiniteElementSpace(mixed).mesh(); }), "mismatched Coords");
}

TEST(SpaceAggregate, ElementsSliceAndElementViews) {
  TwoZoneMesh z;
  const auto f = FiniteElementSpace::lagrange1(z.mesh());
  const auto [h, count] = f.elements(0);
  EXPECT_TRUE(h.same(f.sub(0)));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(error_of([&] { f.elements(5); }), "index 5 out of bounds (len=2)");

  // Picks may repeat and come in any order, and the slice follows them literally, without dropping
  // duplicates.
  const std::size_t picks[] = {1, 0, 1};
  const auto s = f.slice(picks);
  EXPECT_EQ(ids_of(s), (std::vector<const void*>{f.sub(1).identity(), f.sub(0).identity(), f.sub(1).identity()}));
  EXPECT_TRUE(f.slice({}).empty());
  // The first pick is valid and the second equals the length, which makes it the smallest index
  // that must be refused.
  const std::size_t bad[] = {0, 2};
  EXPECT_EQ(error_of([&] { f.slice(bad); }), "index 2 out of bounds (len=2)");

  const Element e = Element::create(f.sub(0), 1);
  EXPECT_EQ(e.index(), 1u);
  EXPECT_EQ(e.cell().node_ids(), (Ids{1, 3, 2}));
  // An element fixes the cell index once, so its accessors take only the Gauss index: this is cell
  // 1 at point 0.
  EXPECT_EQ(e.jacobian(0), f.sub(0).read()->jacobian(1, 0));
  EXPECT_EQ(e.det_jacobian(2), 1.0);  // twice the area
  EXPECT_EQ(error_of([&] { Element::create(f.sub(0), 2); }), "element index 2 out of range (cell_count=2)");
}

TEST(SpaceAggregate, CellOperationsRunConcurrently) {
  const auto h = quad({0, 0, 2, 0, 2, 2, 0, 2});
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same element. The results are compared
  // only after the joins.
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each pass takes and releases its own read guard while cycling through the four Gauss
      // points, so guards overlap across threads. The side-2 square makes 1.0 the exact answer at
      // each point.
      for (int k = 0; k < 500; ++k)
        if (h.read()->det_jacobian(0, static_cast<std::size_t>(k % 4)) != 1.0) ++bad[static_cast<std::size_t>(t)];
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, std::vector<int>(8, 0));
}

}  // namespace
