/*
 * Checks the truss model against closed-form results for two-node bars in one, two and three
 * dimensions. The tests build a small mesh, derive a space and then a truss model from it, attach
 * uniform material or state fields, and compare element blocks, axial force and nodal forces with
 * hand-computed numbers. Blocks come back flat and row-major, with unknowns grouped by node and
 * then by direction, so the expected arrays follow that layout. The later tests pin exact error
 * messages for unsupported geometry and missing inputs, and the text by which the model describes
 * itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model_fixtures.hpp"
#include "models/cell_geometry.hpp"
#include "models/drivers.hpp"
#include "models/truss.hpp"
#include "physics_conformance.hpp"
#include "test_support.hpp"

namespace {

using namespace pym;
using model_fixtures::Ids;
using model_fixtures::submesh;
using pym::testing::error_of;
using Vec = std::vector<double>;
using Names = std::vector<std::string>;

// Ties the handles of one fixture together, so a test can reach the mesh, space and model that
// belong to each other. The downcast in `record()` is unchecked and holds only because `bars`
// fills `model` from `truss`.
struct Bars {
  std::size_t dim;
  SubMeshHandle mesh;
  SubSpaceHandle space;
  SubModelHandle model;
  const Truss& record() const { return static_cast<const Truss&>(model.unlocked().record()); }
};

// `xyz` is flat with `dim` coordinates per node, and `conn` holds two node indices per cell. The
// space must exist before the model, since `truss` takes it as its argument.
Bars bars(std::size_t dim, const Vec& xyz, Ids conn) {
  Bars b{dim, submesh(model_fixtures::registry(static_cast<std::uint8_t>(dim), xyz), ElementType::SEG2, std::move(conn)),
         {}, {}};
  b.space = model_fixtures::space_on(b.mesh);
  b.model = truss(b.space);
  return b;
}

// Takes one value per name, in the same order. Both material and state fields are made this way,
// so the two differ only in their component names.
SubElementFieldHandle zone(const SubSpaceHandle& space, Names names, Vec values) {
  return SubElementFieldHandle::make(
      SubElementField::from_uniform_per_component(space, std::move(names), std::move(values)));
}

// Every cell's element block of `kind`, row-major, in cell order.
std::vector<Vec> element_blocks(const Bars& b, const SubElementFieldHandle& mat, BlockKind kind,
                                const SubElementFieldHandle* state = nullptr) {
  // Two nodes with `dim` displacement components each give blocks of side 2·dim: a planar bar has
  // 4 × 4 = 16 entries.
  return model_fixtures::cell_blocks(b.record(), b.space, mat, kind, 2 * b.dim, state);
}

// The size assertion returns from this helper alone, so the entry loop never reads past the
// shorter vector, while the calling test carries on.
void expect_near(const Vec& got, const Vec& want, double tol = 1e-14) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "entry " << i;
}

TEST(Truss, BarOfLengthFiveInTheTextbookOrientation) {
  // (0, 0) → (3, 4), E·A = 5: L = 5, e = (0.6, 0.8), k = 1.
  const Bars b = bars(2, {0, 0, 3, 4}, {0, 1});
  const auto mat = zone(b.space, {"E", "A", "rho"}, {2.5, 2.0, 3.0});
  const Vec ee = {0.36, 0.48, 0.48, 0.64};
  Vec k(16), kg(16), m(16, 0.0);
  const Vec p = {0.64, -0.48, -0.48, 0.36};  // I − eeᵀ
  // Each block is a 2 × 2 pattern of nodes `a`, `c` around a direction matrix, with a minus sign
  // between different nodes. For a = 0, i = 1, c = 1, j = 0 the index is 1·4 + 2 = 6 and the
  // stiffness entry is −0.48.
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t j = 0; j < 2; ++j) {
      for (std::size_t a = 0; a < 2; ++a) {
        for (std::size_t c = 0; c < 2; ++c) {
          const double s = a == c ? 1.0 : -1.0;
          k[(2 * a + i) * 4 + 2 * c + j] = s * ee[i * 2 + j];
          kg[(2 * a + i) * 4 + 2 * c + j] = s * 2.0 * p[i * 2 + j];  // t = n/L = 10/5
        }
      }
    }
  }
  const std::vector<Vec> stiffness = element_blocks(b, mat, BlockKind::Stiffness);
  expect_near(stiffness[0], k);
  // The first row is also written out literally, so the check does not rest solely on the index
  // arithmetic of the loop above.
  expect_near(Vec(stiffness[0].begin(), stiffness[0].begin() + 4), {0.36, 0.48, -0.36, -0.48});
  const auto state = zone(b.space, {"n"}, {10.0});
  expect_near(element_blocks(b, mat, BlockKind::Geometric, &state)[0], kg);
  // Consistent mass ρ·A·L/6·[[2I, I], [I, 2I]] = 5·…
  for (std::size_t i = 0; i < 4; ++i) m[i * 4 + i] = 10.0;
  // Mass couples the same direction at the two nodes, hence columns two apart. The factor is
  // 3·2·5/6 = 5, giving 10 on the diagonal and 5 here; x and y never mix.
  m[0 * 4 + 2] = m[2 * 4 + 0] = m[1 * 4 + 3] = m[3 * 4 + 1] = 5.0;
  expect_near(element_blocks(b, mat, BlockKind::Mass)[0], m);
}

TEST(Truss, OneDimensionalBarsAndRigidTranslationMass) {
  const Bars b = bars(1, {0, 2, 4.5}, {0, 1, 2, 1});  // the second cell runs backwards
  const auto mat = zone(b.space, {"E", "A", "rho"}, {3.0, 2.0, 0.5});
  const auto k = element_blocks(b, mat, BlockKind::Stiffness);
  // E·A = 6, so the lengths 2 and 2.5 give 6/2 = 3 and 6/2.5 = 2.4. Reversing the second cell
  // flips its axis, but the sign cancels in the product e·eᵀ.
  expect_near(k[0], {3, -3, -3, 3});
  expect_near(k[1], {2.4, -2.4, -2.4, 2.4});
  const auto m = element_blocks(b, mat, BlockKind::Mass);
  expect_near(m[1], {2.5 / 6 * 2, 2.5 / 6, 2.5 / 6, 2.5 / 6 * 2});

  // uᵀMu = ρ·A·L for a rigid translation, in every dimension and orientation.
  for (std::size_t d = 1; d <= 3; ++d) {
    Vec xyz = {0.1, -0.3, 0.7};
    // Keeps the first `d` coordinates for node 0; the loop below appends as many for node 1. In
    // one dimension the bar runs from 0.1 to 1.3, so its mass is 2·0.7·1.2 = 1.68.
    xyz.resize(d);
    const Vec far = {1.3, 0.9, -1.1};
    for (std::size_t i = 0; i < d; ++i) xyz.push_back(far[i]);
    const Bars c = bars(d, xyz, {0, 1});
    double l2 = 0.0;
    for (std::size_t i = 0; i < d; ++i) l2 += (xyz[d + i] - xyz[i]) * (xyz[d + i] - xyz[i]);
    const Vec mass = element_blocks(c, zone(c.space, {"E", "A", "rho"}, {1.0, 0.7, 2.0}), BlockKind::Mass)[0];
    Vec u(2 * d);
    // Each direction has unit length, for example 0.48² + 0.64² + 0.6² = 1, so uᵀMu equals the
    // total mass without further scaling.
    const Vec unit = d == 1 ? Vec{1.0} : d == 2 ? Vec{0.6, 0.8} : Vec{0.48, 0.64, 0.6};
    for (std::size_t i = 0; i < d; ++i) u[i] = u[d + i] = unit[i];
    double umu = 0.0;
    for (std::size_t i = 0; i < 2 * d; ++i)
      for (std::size_t j = 0; j < 2 * d; ++j) umu += u[i] * mass[i * 2 * d + j] * u[j];
    EXPECT_NEAR(umu, 2.0 * 0.7 * std::sqrt(l2), 1e-14) << d << "-D";
  }
}

TEST(Truss, AxialForceInternalForcesAndState) {
  // A 3-D bar along (1, 2, 2)/3 of length 3; ε = eps0·e eᵀ gives n = E·A·eps0.
  const Bars b = bars(3, {1, 1, 1, 2, 3, 3}, {0, 1});
  const Truss& r = b.record();
  EXPECT_EQ(r.strain_components(), (Names{"eps_xx", "eps_xy", "eps_xz", "eps_yy", "eps_yz", "eps_zz"}));
  const double e[3] = {1.0 / 3, 2.0 / 3, 2.0 / 3}, eps0 = 1e-3;
  Vec strain;
  // Walks the upper triangle row by row, which yields xx, xy, xz, yy, yz, zz, the order of the
  // component names checked above.
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = i; j < 3; ++j) strain.push_back(eps0 * e[i] * e[j]);
  const auto deformation = zone(b.space, r.strain_components(), strain);
  const auto mat = zone(b.space, {"A", "E"}, {2.0, 100.0});
  const SubElementField state = r.initial_state(mat.unlocked());
  EXPECT_EQ(state.components(), Names{"n"});
  const auto prev = SubElementFieldHandle::make(SubElementField::create(b.space, {"n"}));
  const SubElementField n = r.integrate_behavior(deformation, prev, mat, 0.0);
  // Projecting eps0·e·eᵀ back on the axis returns eps0 because e has unit length, so the force is
  // 100·2·0.001 = 0.2.
  EXPECT_NEAR(n.point_slice(0, 0)[0], 100.0 * 2.0 * eps0, 1e-15);
  // A shear strain orthogonal to the axis carries no force.
  const auto shear = zone(b.space, r.strain_components(), {0, 0.5, 0, 0, 0, 0});
  const double cross = r.integrate_behavior(shear, prev, mat, 0.0).point_slice(0, 0)[0];
  // The xy component counts twice in eᵀεe, once for xy and once for yx: 2·(1/3)·(2/3)·0.5 = 2/9,
  // times E·A = 200 gives about 44.4.
  EXPECT_NEAR(cross, 100.0 * 2.0 * 2 * e[0] * e[1] * 0.5, 1e-13);

  // Internal forces −n·e, +n·e from the state of the cell's first point.
  const auto force = zone(b.space, {"n"}, {6.0});
  const SubSpaceHandle spaces[] = {b.space};
  LockSet locks;
  // Locks are taken before the cells are collected, and `locks` stays in scope until the kernel
  // has run.
  CellSide::lock(locks, {spaces}, {}, {});
  const CellSide side = CellSide::collect(spaces, "test");
  std::vector<CellGeometry> cells;
  side.geometries(0, cells);
  Vec out(6, 0.0);
  const std::uint32_t at[] = {0};
  r.internal_forces(ForceArgs{cells, &force.unlocked(), at, nullptr, {}}, out);
  // With n = 6 and e = (1, 2, 2)/3 the second node receives (2, 4, 4) and the first its negative,
  // so the pair sums to zero.
  expect_near(out, {-2, -4, -4, 2, 4, 4}, 1e-14);
}

TEST(Truss, RefusalsAndMissingInputs) {
  const auto tri = submesh(model_fixtures::registry(2, {0, 0, 1, 0, 0, 1}), ElementType::TRI3, {0, 1, 2});
  // Connectivity lists the two end nodes first and the midpoint last, so node 1 at x = 1 comes
  // third.
  const auto seg3 = submesh(model_fixtures::registry(2, {0, 0, 1, 0, 2, 0}), ElementType::SEG3, {0, 2, 1});
  const auto seg4 = submesh(model_fixtures::registry(4, {0, 0, 0, 0, 1, 1, 1, 1}), ElementType::SEG2, {0, 1});
  const auto axi = submesh(model_fixtures::registry(2, {1, 0, 2, 0}, true), ElementType::SEG2, {0, 1});
  // Breaks two rules at once, being axisymmetric and not a segment. Its expected message is the
  // axisymmetric one, which fixes the order of the checks.
  const auto axi_tri =
      submesh(model_fixtures::registry(2, {1, 0, 2, 0, 1, 1}, true), ElementType::TRI3, {0, 1, 2});
  const struct {
    SubMeshHandle mesh;
    std::string message;
  } rows[] = {
      {axi,
       "Truss: axisymmetric geometries are not supported \u2014 a segment in a meridian plane is a shell of "
       "revolution, not a bar"},
      {axi_tri,
       "Truss: axisymmetric geometries are not supported \u2014 a segment in a meridian plane is a shell of "
       "revolution, not a bar"},
      {tri, "Truss: a bar needs SEG2 elements, got TRI3"},
      {seg3, "Truss: a bar needs SEG2 elements, got SEG3"},
      {seg4, "Truss: a bar lives in a 1-, 2- or 3-D space, got 4-D"},
  };
  for (const auto& row : rows) {
    // The space is built outside `error_of`, so only the refusal raised by `truss` itself is
    // compared. The three-node segment gets quadratic interpolation to match its nodes.
    const bool quadratic = row.mesh.read()->element_type() == ElementType::SEG3;
    const auto space = SubSpaceHandle::make(SubFiniteElementSpace::create(
        row.mesh, quadratic ? Interpolation::LAGRANGE2 : Interpolation::LAGRANGE1, Quadrature::GAUSS));
    EXPECT_EQ(error_of([&] { truss(space); }), row.message);
  }

  // A zero-length cell fails every kernel; only the mass needs rho; only the geometric block a state.
  const Bars b = bars(2, {0, 0, 1, 0, 1, 0}, {0, 1, 1, 2});
  const auto full = zone(b.space, {"E", "A", "rho"}, {1, 1, 1});
  const auto no_rho = zone(b.space, {"E", "A"}, {1, 1});
  // Nodes 1 and 2 coincide at (1, 0), so the second cell is degenerate while the first is valid.
  // The message counts cells from zero.
  EXPECT_EQ(error_of([&] { element_blocks(b, full, BlockKind::Stiffness); }), "Truss: cell 1 has zero length");
  EXPECT_EQ(error_of([&] { element_blocks(b, full, BlockKind::Mass); }), "Truss: cell 1 has zero length");
  const Bars ok = bars(2, {0, 0, 1, 0}, {0, 1});
  const auto ok_no_rho = zone(ok.space, {"E", "A"}, {1, 1});
  EXPECT_EQ(error_of([&] { element_blocks(ok, ok_no_rho, BlockKind::Stiffness); }), "");
  EXPECT_EQ(error_of([&] { element_blocks(ok, ok_no_rho, BlockKind::Mass); }),
            "Truss mass matrix: material component `rho` (density) is required");
  EXPECT_EQ(error_of([&] { element_blocks(ok, ok_no_rho, BlockKind::Geometric); }),
            "Geometric: this kernel reads [\"n\"] from the state field, and none was supplied");
  // Asks for the kernel directly, with no cell loop, so the missing area is reported when the
  // kernel is created.
  EXPECT_EQ(error_of([&] { ok.record().element_kernel(BlockKind::Stiffness, zone(ok.space, {"E"}, {1}).unlocked(),
                                                      nullptr); }),
            "material: missing component 'A' \u2014 expected [\"E\", \"A\"], this field carries [\"E\"]");
  // Without rho the stiffness still assembles up to the zero-length cell.
  EXPECT_EQ(error_of([&] { element_blocks(b, no_rho, BlockKind::Stiffness); }), "Truss: cell 1 has zero length");
  // Kinds without a truss kernel.
  const SubElementField none = SubElementField::create(ok.space, {"x"});
  EXPECT_EQ(error_of([&] { ok.record().external_force_element(ForceArgs{}, {}); }),
            "Truss: no external kernel \u2014 external_force_element is undefined for this physics");
  EXPECT_EQ(error_of([&] { ok.record().coupling_element(ElementArgs{{}, none, ElementKernel{}, BlockInputs{}}, {}); }),
            "no coupling kernel \u2014 coupling_element is undefined for this physics");
  // An unsupported block kind yields an empty list here, whereas the two element calls above
  // throw.
  EXPECT_TRUE(ok.record().build_blocks(BlockKind::Tangent, std::nullopt).empty());
}

TEST(Truss, RecordConformsAndDescribes) {
  for (std::size_t d = 1; d <= 3; ++d) {
    Vec xyz(2 * d, 0.0);
    // Index `d` is the first coordinate of the second node, so this is a unit bar along x in every
    // dimension.
    xyz[d] = 1.0;
    const Bars b = bars(d, xyz, {0, 1});
    EXPECT_THAT_PHYSICS_CONFORMS(b.model);
  }
  // The two cells share node 1, so the support counts 3 distinct nodes, not 4 cell ends.
  const Bars b = bars(2, {0, 0, 1, 0, 2, 1}, {0, 1, 1, 2});
  EXPECT_EQ(b.record().type_label(), "SubModel<Truss>");
  EXPECT_EQ(b.record().describe(),
            "SubModel<Truss>\n  primal var(s): u_x, u_y\n  dual var(s):   f_x, f_y\n  support: 3 node(s)");
  EXPECT_EQ(b.record().state_reads(BlockKind::Geometric), Names{"n"});
  EXPECT_TRUE(b.record().state_reads(BlockKind::Stiffness).empty());
}

}  // namespace
