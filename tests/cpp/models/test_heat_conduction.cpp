/*
 * Checks the heat conduction sub-model against integrals that can be worked out by hand. Small
 * meshes are built from literal coordinates, the element matrices are gathered under the same
 * locks and cell view as an assembly loop, and the results are compared through quadratic forms,
 * row sums and totals. A linear temperature is the main probe, since its constant gradient turns
 * the stiffness into gradient × conductivity × measure. The last test follows the other route,
 * from gradient to flux to internal forces, and requires the same answer as K·T. Refusal messages
 * and component names are pinned as exact text or fragments, so rewording them breaks tests here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model_fixtures.hpp"
#include "models/cell_geometry.hpp"
#include "models/drivers.hpp"
#include "models/heat_conduction.hpp"
#include "physics_conformance.hpp"
#include "test_support.hpp"

namespace {

using namespace pym;
using model_fixtures::Ids;
using model_fixtures::space_on;
using model_fixtures::submesh;
using pym::testing::error_of;
using Vec = std::vector<double>;
using Names = std::vector<std::string>;

constexpr double kTwoPi = 6.283185307179586;

// The flat list holds `dim` coordinates per node, node after node.
CoordsHandle coords_of(std::uint8_t dim, bool axisymmetric, const Vec& xyz) {
  return model_fixtures::registry(dim, xyz, axisymmetric);
}

// Keeps the mesh, space and model handles of a test together. `record()` downcasts with no runtime
// check, so `model` must hold a HeatConduction.
struct Cell {
  SubMeshHandle mesh;
  SubSpaceHandle space;
  SubModelHandle model;
  const HeatConduction& record() const { return static_cast<const HeatConduction&>(model.unlocked().record()); }
};

Cell one_cell(ElementType type, std::uint8_t dim, bool axisymmetric, const Vec& xyz,
              MaterialSymmetry symmetry = MaterialSymmetry::Isotropic) {
  Cell c;
  // One cell uses every node in order: six coordinates in 2-D give three nodes and the
  // connectivity 0, 1, 2. The coordinates must therefore follow the node order of the element
  // type.
  Ids conn(xyz.size() / dim);
  for (std::uint32_t i = 0; i < conn.size(); ++i) conn[i] = i;
  c.mesh = submesh(coords_of(dim, axisymmetric, xyz), type, conn);
  c.space = space_on(c.mesh);
  c.model = heat_conduction(c.space, symmetry);
  return c;
}

// Spreads one value per name over the whole space; `names` and `values` pair up by position.
SubElementFieldHandle material(const SubSpaceHandle& space, Names names, const Vec& values) {
  return SubElementFieldHandle::make(SubElementField::from_uniform_per_component(space, std::move(names), values));
}

// The element block of `kind` of every cell of the space, gathered cell after cell.
std::vector<Vec> element_blocks(const Cell& c, const SubElementFieldHandle& mat, BlockKind kind) {
  const HeatConduction& r = c.record();
  // The kernel turns component names into positions once, before the loop over cells. No state
  // field is passed, which is what the Geometric refusal further down relies on.
  const ElementKernel kernel = r.element_kernel(kind, *mat.read(), nullptr);
  const SubSpaceHandle spaces[] = {c.space};
  LockSet locks;
  // The locks must be taken before the cells are collected and must outlive the loop, because
  // `mat.unlocked()` reads the field without taking a lock of its own.
  CellSide::lock(locks, {spaces}, {}, std::span<const SubElementFieldHandle>(&mat, 1));
  const CellSide side = CellSide::collect(spaces, "test");
  std::vector<Vec> out;
  std::vector<CellGeometry> cells;
  const BlockInputs inputs = BlockInputs::plain();
  for (std::size_t k = 0; k < side.n_cells; ++k) {
    side.geometries(k, cells);
    // A fresh zeroed n × n block for each cell, so that nothing from the previous cell can carry
    // over.
    Vec block(side.nodes_per_cell * side.nodes_per_cell, 0.0);
    r.element_block(kind, ElementArgs{cells, mat.unlocked(), kernel, inputs}, block);
    out.push_back(block);
  }
  return out;
}

// Computes tᵀ K t with K stored row by row and its size taken from `t`. For nodal values of a
// linear field this equals the integral of gradient · conductivity · gradient.
double quadratic_form(const Vec& k, const Vec& t) {
  double s = 0.0;
  for (std::size_t a = 0; a < t.size(); ++a)
    for (std::size_t b = 0; b < t.size(); ++b) s += t[a] * k[a * t.size() + b] * t[b];
  return s;
}

// A cell with its exact measure. The 3-D entries start with a zero measure, and HEX8 also with no
// coordinates, so a case must pass through `filled` before use.
struct Case {
  const char* name;
  ElementType type;
  std::uint8_t dim;
  bool axisymmetric;
  Vec xyz;
  double measure;  // length, area or volume
  double mean_x;   // mean radius of the cell (axisymmetric weight)
};

// Affine cells (a triangle, a parallelogram, a tetrahedron, a parallelepiped), on which a linear
// temperature has a constant gradient and the Gauss rules integrate exactly.
std::vector<Case> cases() {
  // The 2-D numbers can be checked by hand. The triangle has edges (1.2, -0.1) and (0.3, 0.9), so
  // its area is 1.11 / 2 = 0.555 and its mean x is 1.8 / 3 = 0.6. The parallelogram gives 1.5 ×
  // 1.2 - 0.3 × 0.2 = 1.74 and a mean x of 5.4 / 4 = 1.35.
  return {
      {"TRI3", ElementType::TRI3, 2, false, {0.1, 0.2, 1.3, 0.1, 0.4, 1.1}, 0.555, 0.0},
      {"QUA4", ElementType::QUA4, 2, false, {0.5, 0.0, 2.0, 0.3, 2.2, 1.5, 0.7, 1.2}, 1.74, 0.0},
      {"TRI3 axisymmetric", ElementType::TRI3, 2, true, {0.1, 0.2, 1.3, 0.1, 0.4, 1.1}, 0.555, 0.6},
      {"QUA4 axisymmetric", ElementType::QUA4, 2, true, {0.5, 0.0, 2.0, 0.3, 2.2, 1.5, 0.7, 1.2}, 1.74, 1.35},
      {"TET4", ElementType::TET4, 3, false, {0.1, 0, 0, 1.2, 0.1, 0, 0.2, 1.0, 0.1, 0.0, 0.3, 0.9}, 0.0, 0.0},
      {"HEX8", ElementType::HEX8, 3, false, {}, 0.0, 0.0},
  };
}

// Works on a copy and completes the 3-D cases; 2-D cases come back unchanged.
Case filled(Case c) {
  if (c.type == ElementType::TET4) {
    const Vec& p = c.xyz;
    const double a[3] = {p[3] - p[0], p[4] - p[1], p[5] - p[2]}, b[3] = {p[6] - p[0], p[7] - p[1], p[8] - p[2]},
                 d[3] = {p[9] - p[0], p[10] - p[1], p[11] - p[2]};
    // Volume of a tetrahedron: a sixth of the determinant of the three edges leaving node 0, here
    // 0.947 / 6 ≈ 0.158.
    c.measure = std::abs(a[0] * (b[1] * d[2] - b[2] * d[1]) - a[1] * (b[0] * d[2] - b[2] * d[0]) +
                         a[2] * (b[0] * d[1] - b[1] * d[0])) /
                6.0;
  }
  if (c.type == ElementType::HEX8) {
    // The brick is an origin plus three skewed edge vectors, which keeps the map affine. The
    // corner table lists the lower face in turning order, then the upper face above it, to match
    // the HEX8 node order.
    const double o[3] = {0.2, -0.1, 0.3}, e1[3] = {1.1, 0.2, 0.0}, e2[3] = {0.1, 0.9, 0.2}, e3[3] = {0.0, 0.2, 1.3};
    const int corner[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    for (const auto& k : corner)
      for (int i = 0; i < 3; ++i) c.xyz.push_back(o[i] + k[0] * e1[i] + k[1] * e2[i] + k[2] * e3[i]);
    // Determinant of the edge vectors: 1.1 × 1.13 - 0.2 × 0.13 = 1.217.
    c.measure = std::abs(e1[0] * (e2[1] * e3[2] - e2[2] * e3[1]) - e1[1] * (e2[0] * e3[2] - e2[2] * e3[0]) +
                         e1[2] * (e2[0] * e3[1] - e2[1] * e3[0]));
  }
  return c;
}

TEST(HeatConduction, ConductivityOfLinearFieldsOverEveryCellAndSymmetry) {
  for (const Case& raw : cases()) {
    const Case c = filled(raw);
    // In the axisymmetric case the integral of 2πr over the section is 2π × mean radius × area, so
    // the triangle weighs 2π × 0.6 × 0.555 ≈ 2.092.
    const double weight = c.axisymmetric ? kTwoPi * c.mean_x * c.measure : c.measure;
    const double g[3] = {0.7, -1.3, 0.4};
    const std::size_t n = c.xyz.size() / c.dim;
    Vec t(n);
    for (std::size_t a = 0; a < n; ++a) {
      // The constant 0.3 must not change the quadratic form, because K maps a uniform temperature
      // to zero.
      t[a] = 0.3;
      for (std::size_t i = 0; i < c.dim; ++i) t[a] += g[i] * c.xyz[a * c.dim + i];
    }
    // Isotropic: Tᵀ K T = k |g|² × measure; K has zero row sums.
    {
      Cell cell = one_cell(c.type, c.dim, c.axisymmetric, c.xyz);
      const Vec k = element_blocks(cell, material(cell.space, {"k"}, {2.5}), BlockKind::Stiffness)[0];
      // The sum stops at `dim`, so |g|² is 0.49 + 1.69 = 2.18 in 2-D and 2.34 in 3-D.
      double g2 = 0.0;
      for (std::size_t i = 0; i < c.dim; ++i) g2 += g[i] * g[i];
      EXPECT_NEAR(quadratic_form(k, t), 2.5 * g2 * weight, 1e-12 * weight) << c.name;
      for (std::size_t a = 0; a < n; ++a) {
        double row = 0.0;
        for (std::size_t b = 0; b < n; ++b) row += k[a * n + b];
        EXPECT_NEAR(row, 0.0, 1e-12) << c.name;
      }
      // Capacity: all entries sum to ρ c_p × measure.
      const Vec m = element_blocks(cell, material(cell.space, {"k", "rho", "cp"}, {1.0, 3.0, 0.5}), BlockKind::Mass)[0];
      double total = 0.0;
      for (double v : m) total += v;
      // Shape functions sum to one at any point, so adding all entries leaves the integral of ρ
      // c_p, with 3.0 × 0.5 = 1.5.
      EXPECT_NEAR(total, 1.5 * weight, 1e-12 * weight) << c.name;
    }
    // Orthotropic with rotated axes: gᵀ K g from the material frame.
    {
      Cell cell = one_cell(c.type, c.dim, c.axisymmetric, c.xyz, MaterialSymmetry::Orthotropic);
      const double k1 = 3.0, k2 = 0.5, k3 = 1.25;
      SubElementFieldHandle mat;
      double expected = 0.0;
      if (c.dim == 2) {
        // V1 is supplied at twice unit length while `expected` uses the unit vector, so the test
        // fails if the axis is not normalised. k_3 acts out of the plane and does not enter the
        // 2-D result.
        const double th = 0.6, v1[2] = {std::cos(th), std::sin(th)}, v2[2] = {-std::sin(th), std::cos(th)};
        mat = material(cell.space, {"k_1", "k_2", "k_3", "V1X", "V1Y"}, {k1, k2, k3, 2 * v1[0], 2 * v1[1]});
        const double a = g[0] * v1[0] + g[1] * v1[1], b = g[0] * v2[0] + g[1] * v2[1];
        expected = k1 * a * a + k2 * b * b;
      } else {
        // V1 and V2 have length √2, hence the factor s. With g = (0.7, -1.3, 0.4) the projections
        // squared are 0.18, 2 and 0.16, giving 3 × 0.18 + 0.5 × 2 + 1.25 × 0.16 = 1.74.
        const double s = 1.0 / std::sqrt(2.0);
        mat = material(cell.space, {"k_1", "k_2", "k_3", "V1X", "V1Y", "V1Z", "V2X", "V2Y", "V2Z"},
                       {k1, k2, k3, 1.0, 1.0, 0.0, -1.0, 1.0, 0.0});
        const double a = (g[0] + g[1]) * s, b = (g[1] - g[0]) * s;
        expected = k1 * a * a + k2 * b * b + k3 * g[2] * g[2];
      }
      const Vec k = element_blocks(cell, mat, BlockKind::Stiffness)[0];
      EXPECT_NEAR(quadratic_form(k, t), expected * weight, 1e-12 * weight) << c.name;
    }
  }
}

TEST(HeatConduction, RightTriangleClosedFormAndRefusals) {
  Cell cell = one_cell(ElementType::TRI3, 2, false, {0, 0, 1, 0, 0, 1});
  // The shape gradients are (-1, -1), (1, 0) and (0, 1) and the area is 0.5, so k × area = 1 and
  // the entries are plain dot products of gradients. These are small integers, hence the exact
  // comparison.
  EXPECT_EQ(element_blocks(cell, material(cell.space, {"k"}, {2.0}), BlockKind::Stiffness)[0],
            (Vec{2, -1, -1, -1, 1, 0, -1, 0, 1}));
  // The capacity names rho first, then cp.
  EXPECT_EQ(error_of([&] { element_blocks(cell, material(cell.space, {"k"}, {1.0}), BlockKind::Mass); }),
            "HeatConduction capacity matrix: material component `rho` (density) is required");
  EXPECT_EQ(error_of([&] { element_blocks(cell, material(cell.space, {"k", "rho"}, {1, 1}), BlockKind::Mass); }),
            "HeatConduction capacity matrix: material component `cp` (specific heat) is required");
  Cell ortho = one_cell(ElementType::TRI3, 2, false, {0, 0, 1, 0, 0, 1}, MaterialSymmetry::Orthotropic);
  const std::string missing = error_of([&] {
    // k_3 is left out on purpose: it is required even for a 2-D orthotropic cell.
    element_blocks(ortho, material(ortho.space, {"k_1", "k_2", "V1X", "V1Y"}, {1, 1, 1, 0}), BlockKind::Stiffness);
  });
  // `rfind` from position 0 tests for a prefix, leaving the rest of the message free.
  EXPECT_EQ(missing.rfind("material: missing component 'k_3'", 0), 0u) << missing;
  EXPECT_EQ(error_of([&] { element_blocks(cell, material(cell.space, {"k"}, {1}), BlockKind::Geometric); }),
            "HeatConduction: the Geometric matrix was given the wrong inputs");
  const HeatConduction& r = cell.record();
  EXPECT_EQ(r.describe(),
            "SubModel<HeatConduction(isotropic)>\n  primal var(s): T\n  dual var(s):   q\n  support: 3 node(s)");
  EXPECT_EQ(r.type_label(), "SubModel<HeatConduction>");
  EXPECT_EQ(r.state_components(), (Names{"flux_x", "flux_y"}));
  EXPECT_EQ(r.strain_components(), (Names{"grad_T_x", "grad_T_y"}));
  EXPECT_EQ(ortho.record().material_components(), (Names{"k_1", "k_2", "k_3", "V1X", "V1Y"}));
  // Asking for a kind this physics does not build yields an empty list, not an error.
  EXPECT_TRUE(r.build_blocks(BlockKind::Tangent, std::nullopt).empty());
  EXPECT_EQ(r.build_blocks(BlockKind::Stiffness, std::nullopt).size(), 1u);
  EXPECT_THAT_PHYSICS_CONFORMS(cell.model);
  EXPECT_THAT_PHYSICS_CONFORMS(ortho.model);
}

TEST(HeatConduction, ModelEmbeddedSpaceRefused) {
  auto mesh = submesh(coords_of(2, false, {0, 0, 1, 0}), ElementType::SEG2, {0, 1});
  auto space = SubSpaceHandle::make(SubFiniteElementSpace::create(mesh, Interpolation::MODEL_EMBEDDED,
                                                                  Quadrature::GAUSS));
  const std::string e = error_of([&] { heat_conduction(space, MaterialSymmetry::Isotropic); });
  // Two fragments are enough here: the interpolation that was refused and the reason for it.
  EXPECT_NE(e.find("MODEL_EMBEDDED"), std::string::npos) << e;
  EXPECT_NE(e.find("shape values"), std::string::npos) << e;
}

// Follows nodal temperatures through gradient, flux and internal forces, and requires the result
// of multiplying by the assembled stiffness. The two routes share the material but not the
// integration calls, so a sign or weight that differs between them shows up.
TEST(HeatConduction, InternalForcesOfTheIntegratedFluxEqualKT) {
  // Two triangles and a quadrangle-free plate with a material constant in each cell.
  auto coords = coords_of(2, false, {0, 0, 1, 0, 1.2, 0.9, 0.1, 1.1, 2.0, 0.4});
  Cell c;
  // Three triangles over five nodes; nodes 1 and 2 are shared, so the sums over cells are really
  // exercised.
  c.mesh = submesh(coords, ElementType::TRI3, {0, 1, 2, 0, 2, 3, 1, 4, 2});
  c.space = space_on(c.mesh);
  c.model = heat_conduction(c.space, MaterialSymmetry::Anisotropic);
  const HeatConduction& r = c.record();
  // The in-plane tensor has an off-diagonal term, and V1 is neither of unit length nor along x, so
  // the frame rotation takes part in the result.
  const auto mat = material(c.space, {"k_11", "k_12", "k_13", "k_22", "k_23", "k_33", "V1X", "V1Y"},
                            {2.0, 0.3, 0.0, 1.0, 0.0, 1.0, 1.0, 0.2});
  const Vec t = {1.0, -0.5, 2.0, 0.25, 3.0};
  // grad T at every Gauss point, then the flux by the behaviour.
  auto deformation = SubElementFieldHandle::make(SubElementField::create(c.space, {"grad_T_x", "grad_T_y"}));
  std::vector<std::vector<CellGeometry>> geos;
  {
    auto def = deformation.write();  // zones rank before spaces
    const SubSpaceHandle spaces[] = {c.space};
    LockSet locks;
    CellSide::lock(locks, {spaces}, {}, {});
    const CellSide side = CellSide::collect(spaces, "test");
    double grad[MAX_CELL_DOFS];
    std::vector<CellGeometry> cells;
    for (std::size_t k = 0; k < side.n_cells; ++k) {
      side.geometries(k, cells);
      for (std::size_t g = 0; g < cells[0].n_gauss(); ++g) {
        cells[0].shape_gradients(g, grad);
        auto out = def->point_slice_mut(k, g);
        for (std::size_t a = 0; a < 3; ++a) {
          const std::uint32_t node = side.connectivity[k * 3 + a];
          // Accumulates N_a,x × T_a into the field as created, which therefore has to start at
          // zero. Gradients are stored two per node.
          out[0] += grad[a * 2] * t[node];
          out[1] += grad[a * 2 + 1] * t[node];
        }
      }
    }
  }
  // The write guard and the locks ended with the scope above, before the field is handed on as a
  // handle.
  auto previous = SubElementFieldHandle::make(r.initial_state(mat.unlocked()));
  auto flux = SubElementFieldHandle::make(r.integrate_behavior(deformation, previous, mat, 0.0));
  EXPECT_EQ(flux.read()->components(), (Names{"flux_x", "flux_y"}));
  // Σ over cells of the internal forces against K·T of the cell-by-cell stiffness.
  Vec forces(5, 0.0);
  {
    const SubSpaceHandle spaces[] = {c.space};
    LockSet locks;
    CellSide::lock(locks, {spaces}, {}, std::span<const SubElementFieldHandle>(&flux, 1));
    const CellSide side = CellSide::collect(spaces, "test");
    // Positions of flux_x and flux_y in the flux field, valid because of the component order
    // checked just above.
    const std::uint32_t indices[] = {0, 1};
    std::vector<CellGeometry> cells;
    for (std::size_t k = 0; k < side.n_cells; ++k) {
      side.geometries(k, cells);
      Vec local(3, 0.0);
      r.internal_forces(ForceArgs{cells, &flux.unlocked(), indices, nullptr, {}}, local);
      // Scatters the three local forces to the global nodes through the cell's connectivity.
      for (std::size_t a = 0; a < 3; ++a) forces[side.connectivity[k * 3 + a]] += local[a];
    }
  }
  const SubMatrix k = std::move(r.build_stiffness_blocks(mat).front());
  // First appearances in 0 1 2, 0 2 3, 1 4 2 come out in increasing order, so `t`, `forces` and
  // `kt` line up without a permutation.
  const Vec kt = k.mul_dense(t);  // support order: nodes in first appearance, here 0 … 4
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(forces[i], kt[i], 1e-13) << i;
}

}  // namespace
