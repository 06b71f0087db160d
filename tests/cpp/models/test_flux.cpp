#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model_fixtures.hpp"
#include "models/cell_geometry.hpp"
#include "models/dirichlet.hpp"
#include "models/drivers.hpp"
#include "models/flux.hpp"
#include "models/heat_conduction.hpp"
#include "physics_conformance.hpp"
#include "test_support.hpp"

namespace {

using namespace pym;
using model_fixtures::Ids;
using model_fixtures::points;
using model_fixtures::submesh;
using pym::testing::error_of;
using Vec = std::vector<double>;

constexpr double kTwoPi = 6.283185307179586;

CoordsHandle coords_of(std::uint8_t dim, bool axisymmetric, const Vec& xyz) {
  return model_fixtures::registry(dim, xyz, axisymmetric);
}

SubSpaceHandle space_of(const SubMeshHandle& mesh, Interpolation interpolation = Interpolation::LAGRANGE1) {
  return SubSpaceHandle::make(SubFiniteElementSpace::create(mesh, interpolation, Quadrature::GAUSS));
}

// A heat model on the space, the target of the loads.
Model heat_target(const SubSpaceHandle& space) {
  Model m;
  m.add_sub(heat_conduction(space, MaterialSymmetry::Isotropic));
  return m;
}

// Each cell's load vector, from a uniform density.
std::vector<Vec> loads(const SubModelHandle& load, const SubSpaceHandle& space, double phi) {
  const Flux& f = static_cast<const Flux&>(load.unlocked().record());
  const auto mat = SubElementFieldHandle::make(
      SubElementField::from_uniform_per_component(space, {"phi_" + f.dual()}, Vec{phi}));
  const ElementKernel kernel = f.element_kernel(BlockKind::Stiffness, *mat.read(), nullptr);
  const SubSpaceHandle spaces[] = {space};
  LockSet locks;
  CellSide::lock(locks, {spaces}, {}, std::span<const SubElementFieldHandle>(&mat, 1));
  const CellSide side = CellSide::collect(spaces, "test");
  std::vector<Vec> out;
  std::vector<CellGeometry> cells;
  for (std::size_t k = 0; k < side.n_cells; ++k) {
    side.geometries(k, cells);
    Vec v(side.nodes_per_cell, 0.0);
    f.external_force_element(ForceArgs{cells, nullptr, {}, &mat.unlocked(), kernel.material}, v);
    out.push_back(v);
  }
  return out;
}

double total(const std::vector<Vec>& vs) {
  double s = 0.0;
  for (const Vec& v : vs)
    for (double x : v) s += x;
  return s;
}

TEST(Flux, UniformDensitySumsToTheMeasure) {
  struct Row {
    const char* name;
    ElementType type;
    std::uint8_t dim;
    bool axisymmetric;
    Vec xyz;
    Ids conn;
    double measure;
  };
  const double l = std::hypot(1.2, 0.5);
  const std::vector<Row> rows = {
      {"SEG2", ElementType::SEG2, 2, false, {0.3, 0.2, 1.5, 0.7, 2.0, 0.7}, {0, 1, 1, 2}, l + 0.5},
      {"SEG2 axisymmetric", ElementType::SEG2, 2, true, {0.3, 0.2, 1.5, 0.7}, {0, 1}, kTwoPi * 0.9 * l},
      {"TRI3", ElementType::TRI3, 3, false, {0, 0, 0, 2, 0, 0, 0, 1, 1}, {0, 1, 2}, std::sqrt(2.0)},
      {"QUA4", ElementType::QUA4, 3, false, {0, 0, 0, 2, 0, 0, 2, 1, 0, 0, 1, 0}, {0, 1, 2, 3}, 2.0},
  };
  for (const Row& r : rows) {
    const auto mesh = submesh(coords_of(r.dim, r.axisymmetric, r.xyz), r.type, r.conn);
    const auto space = space_of(mesh);
    const SubModelHandle load = flux(space, heat_target(space), "q");
    EXPECT_NEAR(total(loads(load, space, 3.0)), 3.0 * r.measure, 1e-13) << r.name;
  }
}

TEST(Flux, HalfTheLoadAtEachSegmentEndHermiteIncluded) {
  const auto coords = coords_of(1, false, {0.0, 0.4, 1.4});
  const auto mesh = submesh(coords, ElementType::SEG2, {0, 1, 1, 2});
  for (Interpolation interpolation : {Interpolation::LAGRANGE1, Interpolation::HERMITE3}) {
    const auto space = space_of(mesh, interpolation);
    const auto target_space = space_of(mesh);
    const SubModelHandle load = flux(space, heat_target(target_space), "q");
    const auto v = loads(load, space, 2.0);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_NEAR(v[0][0], 0.4, 1e-15);
    EXPECT_NEAR(v[0][1], 0.4, 1e-15);
    EXPECT_NEAR(v[1][0], 1.0, 1e-15);
    EXPECT_NEAR(v[1][1], 1.0, 1e-15);
  }
}

TEST(Flux, RowsCategoriesTextsAndRefusals) {
  const auto coords = coords_of(2, false, {0, 0, 1, 0, 1, 1, 5, 5, 6, 6});
  const auto mesh = submesh(coords, ElementType::TRI3, {0, 1, 2});
  const auto skin = submesh(coords, ElementType::SEG2, {0, 1, 1, 2});
  const auto space = space_of(mesh);
  const auto skin_space = space_of(skin);
  Model target = heat_target(space);
  EXPECT_EQ(error_of([&] { flux(skin_space, target, "T"); }),
            "Flux: `T` is not a dual row of the model it loads \u2014 it declares [\"q\"]");
  EXPECT_EQ(error_of([&] { flux(skin_space, Model(), ""); }),
            "Flux: name the dual row this load feeds, e.g. \"q\" for a heat source or \"f_x\" for a traction");
  EXPECT_EQ(error_of([&] { flux(skin_space, Model(), "q"); }),
            "Flux: `q` is not a dual row of the model it loads \u2014 it declares []");
  const SubModelHandle load = flux(skin_space, target, "q");
  const Flux& f = static_cast<const Flux&>(load.unlocked().record());
  EXPECT_EQ(f.category(), PhysicsCategory::Thermal);
  EXPECT_EQ(f.describe(), "Flux<thermal> sur 2 maille(s) \u2192 q");
  EXPECT_EQ(f.type_label(), "SubModel<Flux>");
  EXPECT_TRUE(f.primal_vars().empty());
  EXPECT_TRUE(f.build_blocks(BlockKind::Stiffness, std::nullopt).empty());
  EXPECT_TRUE(f.block_layouts().empty());
  ASSERT_EQ(f.external_layouts().size(), 1u);
  EXPECT_TRUE(f.external_layouts()[0].primal_vars.empty());
  EXPECT_EQ(f.material_components(), std::vector<std::string>{"phi_q"});
  EXPECT_THAT_PHYSICS_CONFORMS(load);
  // The category follows the sub-model that declares the row.
  Mesh imposed, mults;
  imposed.add_sub(points(coords, {0}));
  mults.add_sub(points(coords, {3}));
  target.add_sub(dirichlet(target, "T", imposed, mults, RelationSense::Equal));
  EXPECT_EQ(static_cast<const Flux&>(flux(skin_space, target, "imposed_T").unlocked().record()).category(),
            PhysicsCategory::Constraint);
  // A zero density adds nothing; a matrix request fails.
  EXPECT_EQ(loads(load, skin_space, 0.0), (std::vector<Vec>{{0.0, 0.0}, {0.0, 0.0}}));
}

}  // namespace
