/*
 * Tests the elastic continuum from its Voigt helpers up to whole structures solved against closed
 * forms. Small builders make a material zone and a one-cell space, and `cell_block` runs a single
 * element kernel on them, so that stiffness, mass and geometric blocks can be compared entry by
 * entry. The patch and structure tests go further: they assemble over a mesh, solve with fixed
 * values and loads, turn the displacements into strains and integrate the behaviour to get
 * stresses. Vectors of displacements are keyed by `Dof`, a node and a component index, which has
 * to be turned into a variable name before a `NodeField` is built.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <array>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "assembly_kernels.hpp"
#include "model_fixtures.hpp"
#include "physics_conformance.hpp"
#include "solid_meshes.hpp"
#include "containers/field.hpp"
#include "models/cell_geometry.hpp"
#include "models/continuum/continuum.hpp"
#include "models/continuum/internal_forces.hpp"
#include "models/continuum/voigt.hpp"
#include "models/drivers.hpp"
#include "models/elasticity.hpp"
#include "models/symmetry.hpp"
#include "models/tensor.hpp"
#include "analysis/node_field/gradient.hpp"

namespace {

using namespace pym;
using namespace model_fixtures;
using solid_meshes::Assembled;
using solid_meshes::Dof;
using solid_meshes::Patch;
using assembly_kernels::uniform_material;

constexpr double kPi = 3.141592653589793;

// ---- materials -------------------------------------------------------------------------------

// The 3-D isotropic stiffness of (E, ν) as the 21 anisotropic entries C_11 … C_66.
std::vector<double> isotropic_c21(double e, double nu) {
  std::array<double, 36> c{};
  isotropic_stiffness(e, nu, Kinematics::Full3D, 3, c);
  std::vector<double> out;
  // Walks the upper triangle row by row, 6 + 5 + 4 + 3 + 2 + 1 = 21 entries: index 1 is C_12,
  // index 4 is C_15 and index 6 is C_22. The lower triangle is implied by symmetry.
  for (int i = 0; i < 6; ++i)
    for (int j = i; j < 6; ++j) out.push_back(c[static_cast<std::size_t>(i * 6 + j)]);
  return out;
}

// In 2-D one direction is enough, two values. In 3-D six values give two directions, perpendicular
// to each other since -cos·sin + sin·cos = 0; the second has length √1.16, about 1.077, so it is
// not a unit vector. The angle turns both about z and leaves the 0.4 alone.
std::vector<double> axes(std::size_t dim, double angle) {
  if (dim == 2) return {std::cos(angle), std::sin(angle)};
  return {std::cos(angle), std::sin(angle), 0.0, -std::sin(angle), std::cos(angle), 0.4};
}

// Material values of a symmetry: isotropic steel-like, an orthotropic set, and an anisotropic C
// (isotropic plus a coupling) on axes turned by `angle`.
std::vector<double> material_values(MaterialSymmetry s, std::size_t dim, double angle = 0.5) {
  std::vector<double> v;
  switch (s) {
    case MaterialSymmetry::Isotropic:
      // Leaves before the axes are appended: an isotropic zone has two components, and further
      // values would have no name to go with.
      return {200.0, 0.3};
    case MaterialSymmetry::Orthotropic:
      v = {200.0, 100.0, 80.0, 0.25, 0.2, 0.3, 40.0, 35.0, 30.0};
      break;
    case MaterialSymmetry::Anisotropic:
      v = isotropic_c21(150.0, 0.25);
      v[1] += 12.0;  // C_12
      v[4] += 9.0;   // C_15
      v[13] += 7.0;  // C_34
      break;
  }
  // Axes come after the moduli. Orthotropic values thus number 9 + 2 = 11 in 2-D and 9 + 6 = 15 in
  // 3-D, anisotropic ones 21 + 2 = 23 and 21 + 6 = 27, the counts the record test expects.
  const std::vector<double> a = axes(dim, angle);
  v.insert(v.end(), a.begin(), a.end());
  return v;
}

SubElementFieldHandle material_of(const SubSpaceHandle& space, MaterialSymmetry s, std::vector<double> values,
                                  std::vector<std::string> extra = {}, std::vector<double> extra_values = {}) {
  // Names come from the symmetry and the space dimension, so `values` must follow that same order.
  // Extras such as `rho` are appended to both lists, which keeps each name at the position of its
  // value.
  std::vector<std::string> names = elastic_material_components(s, space.read()->space_dim());
  names.insert(names.end(), extra.begin(), extra.end());
  values.insert(values.end(), extra_values.begin(), extra_values.end());
  return uniform_material(space, names, values);
}

// ---- one cell's element blocks -----------------------------------------------------------------

// The element block of `kind` of the single cell `cell` of the sub-model, row-major.
Eigen::MatrixXd cell_block(const SubModelHandle& sub, const SubElementFieldHandle& material, BlockKind kind,
                           const SubElementField* state = nullptr, std::size_t cell = 0) {
  // This guard has to live to the end of the function, because `p` and `d` are references into the
  // record it gives access to.
  auto s = sub.read();
  const Physics& p = s->record();
  const Domain& d = *p.domain();
  const SubSpaceHandle space = d.fespace();
  // Declared at function scope so that the locks taken on the space and the material last through
  // the `unlocked()` accesses below. `state` is not among them; the caller passes it as a plain
  // pointer.
  LockSet locks;
  const SubSpaceHandle spaces[] = {space};
  const SubElementFieldHandle zones[] = {material};
  CellSide::lock(locks, {spaces}, {}, zones);
  const CellSide side = CellSide::collect(spaces, "share");
  std::vector<CellGeometry> cells;
  side.geometries(cell, cells);
  const ElementKernel kernel = d.element_kernel(kind, material.unlocked(), state);
  // Nodes times displacement components: a QUA4 in 2-D gives n = 8 and a block of 64 entries.
  const std::size_t n = side.nodes_per_cell * space.unlocked().space_dim();
  std::vector<double> out(n * n, 0.0);
  // A state selects the geometric inputs and its absence the plain ones. No tangent inputs are
  // ever built here, which the refusal test uses to provoke the wrong-inputs error for `Tangent`.
  const BlockInputs inputs = state != nullptr ? BlockInputs::geometric(*state) : BlockInputs::plain();
  p.element_block(kind, ElementArgs{cells, material.unlocked(), kernel, inputs}, out);
  // `out` is row-major while `MatrixXd` stores by columns, so the entries are copied one at a time
  // with (i, j) read from `out[i * n + j]`.
  Eigen::MatrixXd m(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = out[i * n + j];
  return m;
}

// Makes a space over one element whose connectivity is simply 0, 1, 2 and so on, so the
// coordinates must be listed in the node order of the element type. The node count is the number
// of values over `dim`: eight values in 2-D are four nodes.
SubSpaceHandle one_cell(std::uint8_t dim, const std::vector<double>& xyz, ElementType type, bool axisymmetric = false) {
  CoordsHandle c;
  if (axisymmetric) {
    c = CoordsHandle::make(Coords::axisymmetric());
    // The write guard ends with this branch, before the submesh and the space are built on the
    // same coordinates.
    auto w = c.write();
    const auto r = w->add_nodes(xyz);
    Ids ids;
    for (std::uint32_t i = r.first; i < r.end; ++i) ids.push_back(i);
    w->decref_all(ids);
  } else {
    c = registry(dim, xyz);
  }
  Ids conn;
  for (std::uint32_t i = 0; i < xyz.size() / dim; ++i) conn.push_back(i);
  return space_on(submesh(c, type, conn));
}

// Deliberately not a parallelogram: corner 0 minus corner 1 plus corner 2 minus corner 3 is (0,
// -0.2) instead of zero, so the Jacobian of the cell changes from one Gauss point to the next.
const std::vector<double> kQuad = {0.1, 0.0, 1.2, 0.1, 1.1, 0.9, 0.0, 1.0};
const std::vector<double> kHex = {0, 0, 0, 1.1, 0, 0.1, 1, 1, 0, 0, 0.9, 0, 0, 0, 1, 1, 0.1, 1.1, 1.2, 1, 1, 0, 1, 1};

// ---- Voigt helpers -----------------------------------------------------------------------------

TEST(Voigt, NamesRowsAndEngineeringStrain) {
  EXPECT_EQ(strain_component_names(2, Kinematics::PlaneStress), (Names{"eps_xx", "eps_yy", "eps_xy"}));
  EXPECT_EQ(strain_component_names(2, Kinematics::Axisymmetric), (Names{"eps_xx", "eps_yy", "eps_zz", "eps_xy"}));
  // Dimension 1 is not treated as a plane setting: all six names come back even though the
  // kinematics is a plane one.
  EXPECT_EQ(strain_component_names(1, Kinematics::PlaneStrain),
            (Names{"eps_xx", "eps_yy", "eps_zz", "eps_yz", "eps_xz", "eps_xy"}));
  EXPECT_EQ(stress_component_names(2, Kinematics::Axisymmetric),
            (Names{"sigma_xx", "sigma_yy", "sigma_zz", "sigma_xy"}));

  // A four-node plane cell: 3 rows over 8 columns; axisymmetric: the hoop row N_i / r, radial only.
  const double grad[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The shape function values matter for the hoop row only. The gradients above are stored node
  // after node, so (1, 2) belongs to node 0 and (3, 4) to node 1.
  const double n[4] = {0.1, 0.2, 0.3, 0.4};
  StrainRows b;
  b.fill(99.0);
  ASSERT_EQ(strain_displacement_rows(grad, 4, 2, nullptr, b), 3u);
  // Rows start 96 apart whatever the node count, which is room for 32 nodes with 3 components. Row
  // 1 of this four-node cell begins at index 96 although only 8 columns are used.
  auto row = [&](std::size_t r) { return std::vector<double>(b.begin() + r * 96, b.begin() + r * 96 + 8); };
  EXPECT_EQ(row(0), (std::vector<double>{1, 0, 3, 0, 5, 0, 7, 0}));
  EXPECT_EQ(row(1), (std::vector<double>{0, 2, 0, 4, 0, 6, 0, 8}));
  EXPECT_EQ(row(2), (std::vector<double>{2, 1, 4, 3, 6, 5, 8, 7}));
  EXPECT_EQ(b[3 * 96], 99.0) << "rows beyond the count are left alone";
  // At radius 2 the hoop entries are N/2, for example 0.1 / 2 = 0.05 for node 0. The hoop row goes
  // in as row 2 and pushes the shear row down to row 3.
  const HoopContext hoop{n, 2.0};
  ASSERT_EQ(strain_displacement_rows(grad, 4, 2, &hoop, b), 4u);
  EXPECT_EQ(row(2), (std::vector<double>{0.05, 0, 0.1, 0, 0.15, 0, 0.2, 0}));
  EXPECT_EQ(row(3), (std::vector<double>{2, 1, 4, 3, 6, 5, 8, 7}));

  // 3-D: one node with gradient (a, b, c).
  const double g3[3] = {1, 2, 3};
  ASSERT_EQ(strain_displacement_rows(g3, 1, 3, nullptr, b), 6u);
  // Shear rows come in the order yz, xz, xy. With the gradient (1, 2, 3), the yz row holds dN/dz =
  // 3 for u_y and dN/dy = 2 for u_z.
  const double want[6][3] = {{1, 0, 0}, {0, 2, 0}, {0, 0, 3}, {0, 3, 2}, {3, 0, 1}, {2, 1, 0}};
  for (std::size_t r = 0; r < 6; ++r)
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(b[r * 96 + c], want[r][c]) << r << "," << c;
  // 33 nodes in 3-D: 99 columns.
  std::vector<double> many(99, 1.0);
  // 33 nodes need 99 columns and a row has 96, so the call must stop rather than run into the next
  // row.
  EXPECT_THROW(strain_displacement_rows(many, 33, 3, nullptr, b), Panic);

  const double values[6] = {1, 2, 3, 4, 5, 6};
  const std::uint32_t pos[6] = {5, 4, 3, 2, 1, 0};
  // Component i is read from `values[pos[i]]`, and the reversed positions prove that the lookup is
  // used. Here eps_xx = values[5] = 6, eps_yy = values[4] = 5, and the shear values[3] = 4 is
  // doubled to the engineering value 8. Unused slots are zero.
  EXPECT_EQ(engineering_strain(values, pos, 3, 2, Kinematics::PlaneStrain), (std::array<double, 6>{6, 5, 8, 0, 0, 0}));
  EXPECT_EQ(engineering_strain(values, pos, 4, 2, Kinematics::Axisymmetric),
            (std::array<double, 6>{6, 5, 4, 6, 0, 0}));
  EXPECT_EQ(engineering_strain(values, pos, 6, 3, Kinematics::Full3D), (std::array<double, 6>{6, 5, 4, 6, 4, 2}));
}

TEST(Voigt, ReduceStiffnessOfIsotropicPlaneStress) {
  const double e = 210.0, nu = 0.3;
  Stiffness6 c{};
  isotropic_stiffness(e, nu, Kinematics::Full3D, 3, c);
  std::array<double, 36> d{};
  // Plane stress is not a plain selection of rows: σ_zz = 0 is used to eliminate eps_zz, which
  // turns C_11 into E / (1 - ν²) = 210 / 0.91, about 230.8. The result keeps a row stride of 6, so
  // `d[7]` is entry (1, 1) and `d[14]` the shear entry (2, 2).
  ASSERT_EQ(reduce_stiffness(c, Kinematics::PlaneStress, d), 3u);
  EXPECT_NEAR(d[0], e / (1 - nu * nu), 1e-12);
  EXPECT_NEAR(d[7], e / (1 - nu * nu), 1e-12);
  EXPECT_NEAR(d[1], nu * e / (1 - nu * nu), 1e-12);
  EXPECT_NEAR(d[14], e / (2 * (1 + nu)), 1e-12);
  EXPECT_EQ(reduce_stiffness(c, Kinematics::Axisymmetric, d), 4u);
  // Entry 35 of the full matrix is the xy shear modulus. It lands in row 3 when the hoop row is
  // present and in row 2 for plane strain.
  EXPECT_EQ(d[3 * 6 + 3], c[35]);
  EXPECT_EQ(reduce_stiffness(c, Kinematics::Full3D, d), 6u);
  EXPECT_EQ(reduce_stiffness(c, Kinematics::PlaneStrain, d), 3u);
  EXPECT_EQ(d[2 * 6 + 2], c[35]);
}

// ---- sub-model records -------------------------------------------------------------------------

struct RefusalCase {
  // Becomes the suffix of the test name, where googletest accepts letters, digits and underscores
  // only, and no duplicates within a suite.
  const char* name;
  std::uint8_t dim;
  // Says which kind of coordinates to build; the requested `kinematics` is a separate field so
  // that the two can contradict each other.
  bool axisymmetric;
  ElementType type;
  std::vector<double> xyz;
  Kinematics kinematics;
  std::string message;
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, CarryTheirMessage) {
  const RefusalCase& c = GetParam();
  // The space is built outside the captured call, so an error in the geometry itself cannot pass
  // for the refusal under test.
  const SubSpaceHandle space = one_cell(c.dim, c.xyz, c.type, c.axisymmetric);
  EXPECT_EQ(error_of([&] { elasticity_sub_model(space, c.kinematics, MaterialSymmetry::Isotropic); }), c.message);
}

// Shared by two cases to pin the order of the checks: a triangle in 3-D gets this message for
// `PlaneStrain` too, although that kinematics would also be refused for the dimension of the
// space.
const std::string kManifold =
    "Elasticity: a 2-D element in a 3-D space is a manifold, not a solid — a boundary mesh carries loads (flux, "
    "convection), and a bar or beam is a structural physics of its own (`truss`, `bernoulli`, `timoshenko`)";

INSTANTIATE_TEST_SUITE_P(
    Continuum, Refusals,
    ::testing::Values(
        RefusalCase{"full_3d_on_2d", 2, false, ElementType::TRI3, {0, 0, 1, 0, 0, 1}, Kinematics::Full3D,
                    "Elasticity: kinematics Full3D is incompatible with a 2-D space (2-D ⇒ "
                    "plane_stress|plane_strain|axisymmetric, 3-D ⇒ full_3d)"},
        RefusalCase{"surface_full_3d", 3, false, ElementType::TRI3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, Kinematics::Full3D,
                    kManifold},
        RefusalCase{"surface_plane", 3, false, ElementType::TRI3, {0, 0, 0, 1, 0, 0, 0, 1, 0},
                    Kinematics::PlaneStrain, kManifold},
        RefusalCase{"plane_in_3d", 3, false, ElementType::TET4, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1},
                    Kinematics::PlaneStress,
                    "Elasticity: kinematics PlaneStress is incompatible with a 3-D space (2-D ⇒ "
                    "plane_stress|plane_strain|axisymmetric, 3-D ⇒ full_3d)"},
        RefusalCase{"axisymmetric_on_cartesian", 2, false, ElementType::TRI3, {0, 0, 1, 0, 0, 1},
                    Kinematics::Axisymmetric,
                    "Elasticity: the `axisymmetric` kinematics requires an axisymmetric geometry (build the Coords "
                    "with Coords.axisymmetric())"},
        RefusalCase{"plane_stress_on_revolution", 2, true, ElementType::TRI3, {1, 0, 2, 0, 1, 1},
                    Kinematics::PlaneStress,
                    "Elasticity: kinematics PlaneStress on an axisymmetric geometry — a body of revolution requires "
                    "the `axisymmetric` kinematics (its integrals already carry the 2πr factor)"},
        RefusalCase{"segment_in_1d", 1, false, ElementType::SEG2, {0, 1}, Kinematics::PlaneStrain,
                    "Elasticity: kinematics PlaneStrain is incompatible with a 1-D space (2-D ⇒ "
                    "plane_stress|plane_strain|axisymmetric, 3-D ⇒ full_3d)"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Setting {
  Kinematics kinematics;
  MaterialSymmetry symmetry;
};

// Four kinematics times three symmetries, twelve settings, each of which gets its own cell from
// `cell_for`.
std::vector<Setting> all_settings() {
  std::vector<Setting> out;
  for (Kinematics k : {Kinematics::PlaneStress, Kinematics::PlaneStrain, Kinematics::Axisymmetric, Kinematics::Full3D})
    for (MaterialSymmetry s : {MaterialSymmetry::Isotropic, MaterialSymmetry::Orthotropic, MaterialSymmetry::Anisotropic})
      out.push_back({k, s});
  return out;
}

// The plane cell touches x = 0, where the hoop term N / r would divide by zero. For the
// axisymmetric case its x values are therefore moved by 1, so that the radius stays at 1 or more.
SubSpaceHandle cell_for(Kinematics k) {
  if (k == Kinematics::Full3D) return one_cell(3, kHex, ElementType::HEX8);
  std::vector<double> xy = kQuad;
  if (k == Kinematics::Axisymmetric)
    for (std::size_t i = 0; i < xy.size(); i += 2) xy[i] += 1.0;
  return one_cell(2, xy, ElementType::QUA4, k == Kinematics::Axisymmetric);
}

TEST(ElasticityRecord, ConformsAndDescribesItselfInEverySetting) {
  for (const Setting& s : all_settings()) {
    const SubSpaceHandle space = cell_for(s.kinematics);
    const SubModelHandle sub = elasticity_sub_model(space, s.kinematics, s.symmetry);
    EXPECT_THAT_PHYSICS_CONFORMS(sub);
    auto r = sub.read();
    const Physics& p = r->record();
    const std::size_t dim = s.kinematics == Kinematics::Full3D ? 3 : 2;
    const std::string vars = dim == 2 ? "u_x, u_y" : "u_x, u_y, u_z";
    const std::string duals = dim == 2 ? "f_x, f_y" : "f_x, f_y, f_z";
    EXPECT_EQ(p.describe(), "SubModel<Elasticity(" + std::string(kinematics_text(s.kinematics)) + ", " +
                                std::string(symmetry_text(s.symmetry)) + ")>\n  primal var(s): " + vars +
                                "\n  dual var(s):   " + duals + "\n  support: " + std::to_string(dim == 2 ? 4 : 8) +
                                " node(s)");
    const Domain& d = *p.domain();
    // Rows follow the numeric value of the symmetry enumerators and columns the dimension, 2 then
    // 3. The isotropic row does not depend on the dimension because it has no axes; the others
    // grow by four values in 3-D.
    const std::size_t counts[3][2] = {{2, 2}, {11, 15}, {23, 27}};
    EXPECT_EQ(d.material_components().size(), counts[static_cast<int>(s.symmetry)][dim - 2]);
    EXPECT_EQ(d.optional_material_components(), (Names{"alpha", "rho"}));
    EXPECT_EQ(p.behavior()->stress_components(), stress_component_names(dim, s.kinematics));
  }
  const SubModelHandle axi = elasticity_sub_model(cell_for(Kinematics::Axisymmetric), Kinematics::Axisymmetric,
                                                  MaterialSymmetry::Isotropic);
  // State components are listed here as xx, xy, yy, zz, while the stress rows run xx, yy, zz, xy.
  // Positions in one list are no use in the other, so look them up by name.
  EXPECT_EQ(axi.read()->record().state_components(), (Names{"sigma_xx", "sigma_xy", "sigma_yy", "sigma_zz"}));
  EXPECT_EQ(axi.read()->record().domain()->state_reads(BlockKind::Geometric),
            (Names{"sigma_xx", "sigma_xy", "sigma_yy", "sigma_zz"}));
  EXPECT_TRUE(axi.read()->record().domain()->state_reads(BlockKind::Stiffness).empty());
}

// ---- one cell's stiffness ----------------------------------------------------------------------

TEST(ElasticityStiffness, ConstantStrainTriangleClosedForm) {
  const std::vector<double> xy = {0.2, 0.1, 2.0, 0.4, 0.7, 1.5};
  const SubSpaceHandle space = one_cell(2, xy, ElementType::TRI3);
  const double e = 70.0, nu = 0.33;
  const SubModelHandle sub = elasticity_sub_model(space, Kinematics::PlaneStress, MaterialSymmetry::Isotropic);
  const Eigen::MatrixXd k = cell_block(sub, material_of(space, MaterialSymmetry::Isotropic, {e, nu}),
                                       BlockKind::Stiffness);
  const double x[3] = {xy[0], xy[2], xy[4]}, y[3] = {xy[1], xy[3], xy[5]};
  // Twice the signed area: 1.8 · 1.4 - 0.5 · 0.3 = 2.37. The sign stays in the gradients below,
  // and the absolute value is taken only for the integration.
  const double area2 = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
  Eigen::MatrixXd b = Eigen::MatrixXd::Zero(3, 6);
  for (int i = 0; i < 3; ++i) {
    // The other two corners in cyclic order. For node 0 the x-gradient is (y1 - y2) / 2.37 = -1.1
    // / 2.37, about -0.464.
    const int j = (i + 1) % 3, m = (i + 2) % 3;
    const double bi = (y[j] - y[m]) / area2, ci = (x[m] - x[j]) / area2;
    b(0, 2 * i) = bi;
    b(1, 2 * i + 1) = ci;
    b(2, 2 * i) = ci;
    b(2, 2 * i + 1) = bi;
  }
  Eigen::Matrix3d d;
  d << 1, nu, 0, nu, 1, 0, 0, 0, (1 - nu) / 2;
  d *= e / (1 - nu * nu);
  // B is constant over a three-node triangle, so the integral reduces to area times BᵀDB, with
  // unit thickness.
  const Eigen::MatrixXd want = 0.5 * std::abs(area2) * b.transpose() * d * b;
  EXPECT_LT((k - want).cwiseAbs().maxCoeff(), 1e-12 * want.cwiseAbs().maxCoeff());
}

// Symmetric, positive semi-definite, and zero only on the rigid-body modes of the setting.
TEST(ElasticityStiffness, SymmetricWithOnlyRigidBodyZeroModesInEverySetting) {
  for (const Setting& s : all_settings()) {
    SCOPED_TRACE(std::string(kinematics_text(s.kinematics)) + " " + std::string(symmetry_text(s.symmetry)));
    const SubSpaceHandle space = cell_for(s.kinematics);
    const std::size_t dim = space.read()->space_dim();
    const SubModelHandle sub = elasticity_sub_model(space, s.kinematics, s.symmetry);
    const Eigen::MatrixXd k =
        cell_block(sub, material_of(space, s.symmetry, material_values(s.symmetry, dim)), BlockKind::Stiffness);
    EXPECT_LT((k - k.transpose()).cwiseAbs().maxCoeff(), 1e-12 * k.cwiseAbs().maxCoeff());
    const Eigen::VectorXd ev = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(k).eigenvalues();
    // The limits below scale with the largest eigenvalue: rounding can push a true zero slightly
    // negative, and an absolute limit would depend on the moduli and on the size of the cell.
    const double top = ev.maxCoeff();
    int zeros = 0;
    for (double v : ev) {
      EXPECT_GT(v, -1e-10 * top);
      if (v < 1e-9 * top) ++zeros;
    }
    // In 3-D there are three translations and three rotations, in the plane two and one. The
    // axisymmetric section keeps only the axial translation, since a uniform radial shift already
    // causes hoop strain. A higher count would point to too few Gauss points, a lower one to a
    // spurious stiffness.
    const int rigid = s.kinematics == Kinematics::Full3D ? 6 : s.kinematics == Kinematics::Axisymmetric ? 1 : 3;
    EXPECT_EQ(zeros, rigid);
  }
  // QUA4, plane stress, E = 1, ν = 0: D = diag(1, 1, 0.5) and exactly three zero modes.
  const SubSpaceHandle q = one_cell(2, {0, 0, 1, 0, 1, 1, 0, 1}, ElementType::QUA4);
  const Eigen::MatrixXd k = cell_block(elasticity_sub_model(q, Kinematics::PlaneStress, MaterialSymmetry::Isotropic),
                                       material_of(q, MaterialSymmetry::Isotropic, {1.0, 0.0}), BlockKind::Stiffness);
  const Eigen::VectorXd ev = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(k).eigenvalues();
  EXPECT_EQ((ev.array() < 1e-12).count(), 3);
}

// Turning a cell and its material axes together turns K: K' = R K Rᵀ.
TEST(ElasticityStiffness, RotatingACellWithItsOrthotropicAxesRotatesK) {
  const double t = 0.7;
  for (Kinematics kin : {Kinematics::PlaneStress, Kinematics::Full3D}) {
    const std::uint8_t dim = kin == Kinematics::Full3D ? 3 : 2;
    const std::vector<double> xyz = dim == 3 ? kHex : kQuad;
    // A turn about z. Plane cells use the upper-left 2 × 2 part only; for the hexahedron the z
    // coordinate stays as it is.
    Eigen::Matrix3d r = Eigen::Matrix3d::Identity();
    r.topLeftCorner<2, 2>() << std::cos(t), -std::sin(t), std::sin(t), std::cos(t);
    std::vector<double> turned;
    for (std::size_t i = 0; i < xyz.size(); i += dim) {
      Eigen::Vector3d p = Eigen::Vector3d::Zero();
      for (std::size_t k = 0; k < dim; ++k) p[static_cast<Eigen::Index>(k)] = xyz[i + k];
      const Eigen::Vector3d q = r * p;
      for (std::size_t k = 0; k < dim; ++k) turned.push_back(q[static_cast<Eigen::Index>(k)]);
    }
    const ElementType type = dim == 3 ? ElementType::HEX8 : ElementType::QUA4;
    const SubSpaceHandle a = one_cell(dim, xyz, type), b = one_cell(dim, turned, type);
    const MaterialSymmetry s = MaterialSymmetry::Orthotropic;
    const Eigen::MatrixXd ka = cell_block(elasticity_sub_model(a, kin, s), material_of(a, s, material_values(s, dim, 0.2)),
                                          BlockKind::Stiffness);
    // The axes go from 0.2 to 0.2 + 0.7 = 0.9, the same turn as the cell. Turning just one of the
    // two would change the stiffness itself and not merely its frame.
    const Eigen::MatrixXd kb =
        cell_block(elasticity_sub_model(b, kin, s), material_of(b, s, material_values(s, dim, 0.2 + t)),
                   BlockKind::Stiffness);
    const Eigen::Index n = ka.rows();
    Eigen::MatrixXd big = Eigen::MatrixXd::Zero(n, n);
    // One rotation block per node down the diagonal, which relies on the components of a node
    // lying next to each other in the element block.
    for (Eigen::Index i = 0; i < n; i += dim) big.block(i, i, dim, dim) = r.topLeftCorner(dim, dim);
    EXPECT_LT((kb - big * ka * big.transpose()).cwiseAbs().maxCoeff(), 1e-10 * ka.cwiseAbs().maxCoeff());
  }
}

TEST(ElasticityStiffness, AnisotropicCFilledFromIsotropicGivesTheIsotropicK) {
  for (Kinematics kin : {Kinematics::PlaneStress, Kinematics::PlaneStrain, Kinematics::Axisymmetric, Kinematics::Full3D}) {
    const SubSpaceHandle space = cell_for(kin);
    const std::size_t dim = space.read()->space_dim();
    const Eigen::MatrixXd iso = cell_block(elasticity_sub_model(space, kin, MaterialSymmetry::Isotropic),
                                           material_of(space, MaterialSymmetry::Isotropic, {90.0, 0.2}),
                                           BlockKind::Stiffness);
    std::vector<double> c = isotropic_c21(90.0, 0.2);
    // An isotropic C looks the same in any orthonormal frame, so the angle 1.1 is arbitrary and
    // must leave no trace in K.
    const std::vector<double> a = axes(dim, 1.1);
    c.insert(c.end(), a.begin(), a.end());
    const Eigen::MatrixXd aniso =
        cell_block(elasticity_sub_model(space, kin, MaterialSymmetry::Anisotropic),
                   material_of(space, MaterialSymmetry::Anisotropic, c), BlockKind::Stiffness);
    EXPECT_LT((iso - aniso).cwiseAbs().maxCoeff(), 1e-11 * iso.cwiseAbs().maxCoeff()) << kinematics_text(kin);
  }
}

// ---- patch tests -------------------------------------------------------------------------------

struct PatchCase {
  ElementType type;
  Kinematics kinematics;
};

std::string patch_name(const ::testing::TestParamInfo<PatchCase>& info) {
  return std::string(element_type_name(info.param.type)) + "_" + std::string(kinematics_text(info.param.kinematics));
}

class PatchTest : public ::testing::TestWithParam<PatchCase> {};
// Kept apart from the test body so that the `try` can surround all of it. The return type has to
// be void, because a failing `ASSERT_` macro leaves the function through a bare `return`.
void run_patch(const PatchCase& c);

// Boundary nodes on a linear field; the solved interior nodes and the Gauss-point stresses
// reproduce it.
TEST_P(PatchTest, ReproducesALinearField) {
  try {
    // A library `Error` is turned into a failure that prints its full text.
    run_patch(GetParam());
  } catch (const Error& e) {
    FAIL() << e.display();
  }
}

void run_patch(const PatchCase& c) {
  const bool axi = c.kinematics == Kinematics::Axisymmetric;
  const Patch p = solid_meshes::patch(c.type, 0.08, axi, axi ? 1.0 : 0.0);
  const std::size_t dim = p.dim;
  // A constant stress balances in the axisymmetric frame only with σ_rr = σ_θθ: isotropic there.
  const MaterialSymmetry sym = axi ? MaterialSymmetry::Isotropic : MaterialSymmetry::Anisotropic;
  const SubModelHandle sub = elasticity_sub_model(p.space, c.kinematics, sym);
  // The material is the same at every point, which the comparison below counts on when it takes
  // the exact stiffness from a single point.
  const SubElementFieldHandle material = material_of(p.space, sym, material_values(sym, dim));
  // u = a + G x (axisymmetric: u_r = c r, u_z = a + d z).
  double g[3][3] = {{2e-3, 1e-3, -5e-4}, {-3e-4, 1.5e-3, 7e-4}, {4e-4, -6e-4, 1e-3}};
  double a0[3] = {1e-3, -2e-3, 5e-4};
  if (axi) {
    // With u_r = c·r the radial and hoop strains both equal c. An offset a in u_r would add a hoop
    // strain a / r that changes with the radius, and the state would no longer be constant.
    g[0][1] = g[1][0] = 0.0;
    a0[0] = 0.0;
  }
  // Component k of the linear field at a node. In 2-D, a node at (1, 1) has u_x = 1e-3 + 2e-3 +
  // 1e-3 = 4e-3.
  auto exact = [&](std::uint32_t node, std::size_t k) {
    double v = a0[k];
    for (std::size_t j = 0; j < dim; ++j) v += g[k][j] * p.xyz[node][j];
    return v;
  };
  const Assembled k = solid_meshes::stiffness(sub, material);
  std::map<Dof, double> fixed;
  std::size_t interior = 0;
  for (const Dof& d : k.dofs) {
    // Interior nodes stay free and are what the solve has to find; the others are prescribed from
    // the exact field.
    if (p.interior(d.first)) {
      ++interior;
      continue;
    }
    fixed[d] = exact(d.first, static_cast<std::size_t>(d.second));
  }
  // With no free unknown the solve would just return the prescribed values and the check would
  // prove nothing.
  ASSERT_GT(interior, 0u);
  const std::map<Dof, double> u = solid_meshes::solve(k, fixed, {});
  double worst = 0.0;
  for (const auto& [d, v] : u) worst = std::max(worst, std::abs(v - exact(d.first, static_cast<std::size_t>(d.second))));
  EXPECT_LT(worst, 1e-12);

  // Stresses at the Gauss points from the solved field.
  std::vector<std::pair<std::uint32_t, std::string>> dofs;
  std::vector<double> values;
  for (const auto& [d, v] : u) {
    dofs.emplace_back(d.first, displacement_vars(dim)[static_cast<std::size_t>(d.second)]);
    values.push_back(v);
  }
  const NodeField field = NodeField::from_dof_values(p.coords, dofs, values);
  const FiniteElementSpace fes({p.space});
  const SubElementFieldHandle def = deformation(field, fes).sub_for_fespace(p.space);
  // The stresses are reached in one step from the initial state, with the strain of the solved
  // field as the target.
  const SubElementFieldHandle prev = SubElementFieldHandle::make(sub.read()->initial_state(material));
  const SubElementField sigma = sub.read()->integrate_behavior(def, prev, material, 0.0);
  // The exact stress: D ε with ε of G.
  std::array<double, 36> dmat{};
  const auto mat = material.read();
  // `material_of` wrote the components in the order the stiffness routine expects, so position i
  // is simply i and no lookup by name is needed.
  const std::vector<std::uint32_t> pos = [&] {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < mat->components().size(); ++i) out.push_back(i);
    return out;
  }();
  const std::size_t n = elastic_stiffness(mat->point_slice(0, 0), pos, sym, c.kinematics, dim, dmat);
  std::array<double, 6> eps{};
  if (dim == 3) {
    // Shears are engineering values, both off-diagonal terms added: yz = 7e-4 - 6e-4 = 1e-4 and xy
    // = 1e-3 - 3e-4 = 7e-4. The order has to match the rows of `dmat`.
    eps = {g[0][0], g[1][1], g[2][2], g[1][2] + g[2][1], g[0][2] + g[2][0], g[0][1] + g[1][0]};
  } else if (axi) {
    // Radial, axial, hoop, shear. The hoop strain u_r / r equals the radial one for u_r = c·r,
    // hence the repeated first entry.
    eps = {g[0][0], g[1][1], g[0][0], 0.0};
  } else {
    eps = {g[0][0], g[1][1], g[0][1] + g[1][0]};
  }
  ASSERT_EQ(sigma.components(), stress_component_names(dim, c.kinematics));
  double scale = 0.0, err = 0.0;
  for (std::size_t cell = 0; cell < sigma.cell_count(); ++cell)
    for (std::size_t gp = 0; gp < sigma.gauss_count(); ++gp)
      for (std::size_t i = 0; i < n; ++i) {
        double want = 0.0;
        for (std::size_t j = 0; j < n; ++j) want += dmat[i * 6 + j] * eps[j];
        // Errors are measured against the largest stress found anywhere, so a component whose
        // exact value is zero or tiny does not spoil the relative test.
        scale = std::max(scale, std::abs(want));
        err = std::max(err, std::abs(sigma.point_slice(cell, gp)[i] - want));
      }
  EXPECT_LT(err, 1e-10 * scale);
}

std::vector<PatchCase> patch_cases() {
  std::vector<PatchCase> out;
  // Five plane element types in three kinematics make 15 cases, and the eight solid types add one
  // each, 23 in all. No pair repeats, so the generated test names are distinct.
  for (ElementType t : {ElementType::TRI3, ElementType::TRI6, ElementType::QUA4, ElementType::QUA8, ElementType::QUA9})
    for (Kinematics k : {Kinematics::PlaneStress, Kinematics::PlaneStrain, Kinematics::Axisymmetric})
      out.push_back({t, k});
  for (ElementType t : {ElementType::TET4, ElementType::TET10, ElementType::PYRA5, ElementType::PENTA6,
                        ElementType::PENTA15, ElementType::HEX8, ElementType::HEX20, ElementType::HEX27})
    out.push_back({t, Kinematics::Full3D});
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, PatchTest, ::testing::ValuesIn(patch_cases()), patch_name);

// ---- mass, geometric stiffness, internal forces ----------------------------------------------

TEST(ContinuumMass, SumsToDimensionTimesMassWithoutCoupling) {
  const SubSpaceHandle square = one_cell(2, {0, 0, 1, 0, 1, 1, 0, 1}, ElementType::QUA4);
  const SubModelHandle plane = elasticity_sub_model(square, Kinematics::PlaneStrain, MaterialSymmetry::Isotropic);
  const Eigen::MatrixXd m =
      cell_block(plane, material_of(square, MaterialSymmetry::Isotropic, {1.0, 0.2}, {"rho"}, {1.0}), BlockKind::Mass);
  // The shape functions sum to one, so the entries of each component add up to ρ times the area.
  // Two components on a unit square with ρ = 1 give 2.
  EXPECT_NEAR(m.sum(), 2.0, 1e-14);
  for (Eigen::Index i = 0; i < 8; ++i)
    for (Eigen::Index j = 0; j < 8; ++j)
      if (i % 2 != j % 2) {
        EXPECT_EQ(m(i, j), 0.0);
      }
  // Axisymmetric ring r ∈ [1, 2], z ∈ [0, 1], ρ = 3: d·ρ·2π·∫r dA = 2·3·2π·1.5.
  const SubSpaceHandle ring = one_cell(2, {1, 0, 2, 0, 2, 1, 1, 1}, ElementType::QUA4, true);
  const SubModelHandle axi = elasticity_sub_model(ring, Kinematics::Axisymmetric, MaterialSymmetry::Isotropic);
  const Eigen::MatrixXd ma =
      cell_block(axi, material_of(ring, MaterialSymmetry::Isotropic, {1.0, 0.2}, {"rho"}, {3.0}), BlockKind::Mass);
  // The expected value is 18π, about 56.5. The factor 2πr belongs to the integration weights, so a
  // mass without it would give only 9.
  EXPECT_NEAR(ma.sum(), 2 * 3 * 2 * kPi * 1.5, 1e-12);
  // A 3-D distorted patch: the volume from the weights.
  const Patch p = solid_meshes::patch(ElementType::HEX20, 0.08);
  const SubModelHandle solid = elasticity_sub_model(p.space, Kinematics::Full3D, MaterialSymmetry::Isotropic);
  const SubElementFieldHandle mat = material_of(p.space, MaterialSymmetry::Isotropic, {1.0, 0.2}, {"rho"}, {2.0});
  double total = 0.0, volume = 0.0;
  // The eight cells must be the whole patch: the volume below runs over `n_cells`, and the two
  // sums agree only if both cover the same cells.
  for (std::size_t c = 0; c < 8; ++c) total += cell_block(solid, mat, BlockKind::Mass, nullptr, c).sum();
  {
    LockSet locks;
    const SubSpaceHandle spaces[] = {p.space};
    // No material zone is locked because the loop needs geometry only. The surrounding braces let
    // the locks go as soon as the volume is known.
    CellSide::lock(locks, {spaces}, {}, {});
    const CellSide side = CellSide::collect(spaces, "share");
    std::vector<CellGeometry> cells;
    for (std::size_t c = 0; c < side.n_cells; ++c) {
      side.geometries(c, cells);
      for (std::size_t g = 0; g < cells[0].n_gauss(); ++g) volume += cells[0].integration_weight(g);
    }
  }
  EXPECT_NEAR(total, 3 * 2.0 * volume, 1e-11);
}

TEST(ContinuumMass, RequiresRho) {
  const SubSpaceHandle square = one_cell(2, {0, 0, 1, 0, 1, 1, 0, 1}, ElementType::QUA4);
  const SubModelHandle sub = elasticity_sub_model(square, Kinematics::PlaneStress, MaterialSymmetry::Isotropic);
  const std::string want = "Continuum mass matrix: material component `rho` (density) is required";
  EXPECT_EQ(error_of([&] { cell_block(sub, material_of(square, MaterialSymmetry::Isotropic, {1.0, 0.2}), BlockKind::Mass); }),
            want);
  // `alpha` is a legal optional component, so this shows that density is looked up by name: an
  // extra component in the zone does not stand in for it.
  EXPECT_EQ(error_of([&] {
              cell_block(sub, material_of(square, MaterialSymmetry::Isotropic, {1.0, 0.2}, {"alpha"}, {1e-5}),
                         BlockKind::Mass);
            }),
            want);
}

TEST(ContinuumGeometric, UniformAxialStressClosedFormAndMissingState) {
  const SubSpaceHandle square = one_cell(2, {0, 0, 1, 0, 1, 1, 0, 1}, ElementType::QUA4);
  const SubModelHandle sub = elasticity_sub_model(square, Kinematics::PlaneStrain, MaterialSymmetry::Isotropic);
  const SubElementFieldHandle mat = material_of(square, MaterialSymmetry::Isotropic, {1.0, 0.2});
  // Only σ_xx is non-zero, which leaves the product of the two x-derivatives in the integral; the
  // y-derivatives drop out.
  const SubElementFieldHandle sigma = uniform_material(square, {"sigma_xx", "sigma_yy", "sigma_xy"}, {1.0, 0.0, 0.0});
  const Eigen::MatrixXd kg = cell_block(sub, mat, BlockKind::Geometric, &sigma.unlocked());
  // ∫ ∂N_a/∂x ∂N_b/∂x dA on the unit square: ±1 (same or opposite x side) times 1/3 or 1/6.
  const double x[4] = {0, 1, 1, 0}, y[4] = {0, 0, 1, 1};
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) {
      // Nodes 0 and 1 lie on opposite x sides and at the same y, which gives -1/3; nodes 0 and 2
      // differ in both and give -1/6; nodes 0 and 3 share x and give +1/6. The diagonal is 1/3.
      const double want = (x[a] == x[b] ? 1.0 : -1.0) * (y[a] == y[b] ? 1.0 / 3 : 1.0 / 6);
      for (int k = 0; k < 2; ++k) {
        // The geometric stiffness acts on each displacement component alike and never mixes them,
        // so the same scalar appears for x and y and the cross entries are exactly zero.
        EXPECT_NEAR(kg(2 * a + k, 2 * b + k), want, 1e-14);
        EXPECT_EQ(kg(2 * a + k, 2 * b + 1 - k), 0.0);
      }
    }
  const Names reads = {"sigma_xx", "sigma_xy", "sigma_yy"};
  EXPECT_EQ(error_of([&] { cell_block(sub, mat, BlockKind::Geometric); }),
            "Geometric: this kernel reads " + name_list(reads) + " from the state field, and none was supplied");
}

TEST(ElasticityKernels, RefuseMissingMaterialAndWrongInputs) {
  const SubSpaceHandle square = one_cell(2, {0, 0, 1, 0, 1, 1, 0, 1}, ElementType::QUA4);
  const SubModelHandle sub = elasticity_sub_model(square, Kinematics::PlaneStress, MaterialSymmetry::Isotropic);
  // The zone has two components, as many as isotropic elasticity needs, but one is the wrong one.
  // The check must therefore go by name, not by count.
  const SubElementFieldHandle only_e = uniform_material(square, {"E", "rho"}, {1.0, 1.0});
  EXPECT_EQ(error_of([&] { cell_block(sub, only_e, BlockKind::Stiffness); }),
            "material: missing component 'nu' — expected " + name_list(Names{"E", "nu"}) + ", this field carries " +
                name_list(Names{"E", "rho"}));
  EXPECT_EQ(error_of([&] {
              // No state is given, so `cell_block` passes plain inputs, which the tangent kernel
              // has to turn down.
              cell_block(sub, material_of(square, MaterialSymmetry::Isotropic, {1.0, 0.2}), BlockKind::Tangent);
            }),
            "Elasticity: the Tangent matrix was given the wrong inputs");
  const SubModelHandle ortho = elasticity_sub_model(square, Kinematics::PlaneStress, MaterialSymmetry::Orthotropic);
  std::vector<double> bad = material_values(MaterialSymmetry::Orthotropic, 2);
  // Index 1 is the second Young modulus, as the message below confirms.
  bad[1] = -1.0;
  EXPECT_EQ(error_of([&] { cell_block(ortho, material_of(square, MaterialSymmetry::Orthotropic, bad), BlockKind::Stiffness); }),
            "orthotropic elasticity: E_2 = -1 — the Young moduli must be positive");
}

// The stiffness and the tangent both take D at every Gauss point.
TEST(ElasticityKernels, StiffnessAndTangentReadEveryPoint) {
  const SubSpaceHandle square = one_cell(2, kQuad, ElementType::QUA4);
  const SubModelHandle sub = elasticity_sub_model(square, Kinematics::PlaneStrain, MaterialSymmetry::Isotropic);
  const SubElementFieldHandle uniform = material_of(square, MaterialSymmetry::Isotropic, {10.0, 0.25});
  SubElementField varying_zone = SubElementField::from_uniform_per_component(square, {"E", "nu"},
                                                                             std::vector<double>{10.0, 0.25});
  // Point 0 keeps E = 10 while points 1, 2 and so on get 15, 20 and up. A kernel that read only
  // the first point could not tell this zone from the uniform one.
  for (std::size_t g = 1; g < varying_zone.gauss_count(); ++g) varying_zone.point_slice_mut(0, g)[0] = 10.0 + 5.0 * g;
  const SubElementFieldHandle varying = SubElementFieldHandle::make(std::move(varying_zone));
  EXPECT_NE(cell_block(sub, uniform, BlockKind::Stiffness), cell_block(sub, varying, BlockKind::Stiffness));

  // Does for the tangent what `cell_block` does for the other kinds. It needs more inputs: a
  // strain zone, a previous state from the behaviour and the point kernel made from both, which
  // all have to stay alive until `element_block` has run.
  auto tangent = [&](const SubElementFieldHandle& mat) {
    auto s = sub.read();
    const Physics& p = s->record();
    const Behavior& b = *p.behavior();
    const SubElementField def = SubElementField::create(square, b.strain_components());
    const SubElementField prev = b.initial_state(mat.unlocked());
    const PointKernel pk = b.point_kernel(def, prev, mat.unlocked());
    LockSet locks;
    const SubSpaceHandle spaces[] = {square};
    CellSide::lock(locks, {spaces}, {}, {});
    const CellSide side = CellSide::collect(spaces, "share");
    std::vector<CellGeometry> cells;
    side.geometries(0, cells);
    const ElementKernel ek = b.element_kernel(BlockKind::Tangent, mat.unlocked(), nullptr);
    const BlockInputs in = BlockInputs::tangent(def, prev, pk, 0.0);
    std::vector<double> out(64, 0.0);
    p.element_block(BlockKind::Tangent, ElementArgs{cells, mat.unlocked(), ek, in}, out);
    return out;
  };
  const std::vector<double> tu = tangent(uniform), tv = tangent(varying);
  const Eigen::MatrixXd ku = cell_block(sub, uniform, BlockKind::Stiffness);
  const Eigen::MatrixXd kv = cell_block(sub, varying, BlockKind::Stiffness);
  for (std::size_t i = 0; i < 64; ++i) {
    // Turns the flat row-major index back into row and column: i = 10 is row 1, column 2.
    const auto r = static_cast<Eigen::Index>(i / 8), c = static_cast<Eigen::Index>(i % 8);
    // Exact equality is intended. For a linear elastic law the tangent at each point is D itself,
    // so both kinds should go through the same arithmetic.
    EXPECT_EQ(tu[i], ku(r, c));
    EXPECT_EQ(tv[i], kv(r, c));
  }
  // Guards the loop above against passing for the wrong reason: the change in E has to show in the
  // tangent as well.
  EXPECT_NE(tu, tv);
}

// The internal forces of the elastic stresses of u equal K·u for a material uniform per cell.
TEST(ContinuumInternalForces, ElasticStateGivesKTimesU) {
  struct Case {
    ElementType type;
    Kinematics kinematics;
    MaterialSymmetry symmetry;
  };
  for (const Case& c : {Case{ElementType::QUA8, Kinematics::PlaneStress, MaterialSymmetry::Anisotropic},
                        Case{ElementType::TRI6, Kinematics::Axisymmetric, MaterialSymmetry::Orthotropic},
                        Case{ElementType::TET10, Kinematics::Full3D, MaterialSymmetry::Anisotropic}}) {
    SCOPED_TRACE(std::string(element_type_name(c.type)));
    const bool axi = c.kinematics == Kinematics::Axisymmetric;
    const Patch p = solid_meshes::patch(c.type, 0.08, axi, axi ? 0.5 : 0.0);
    const SubModelHandle sub = elasticity_sub_model(p.space, c.kinematics, c.symmetry);
    const SubElementFieldHandle material = material_of(p.space, c.symmetry, material_values(c.symmetry, p.dim));
    const Assembled k = solid_meshes::stiffness(sub, material);
    Eigen::VectorXd u(static_cast<Eigen::Index>(k.dofs.size()));
    std::vector<std::pair<std::uint32_t, std::string>> dofs;
    std::vector<double> values;
    for (std::size_t i = 0; i < k.dofs.size(); ++i) {
      const Dof& d = k.dofs[i];
      // An uneven displacement with no pattern the elements could represent exactly, so strains
      // and stresses differ between Gauss points and the identity is tried beyond constant states.
      u[static_cast<Eigen::Index>(i)] = 1e-3 * std::sin(1.7 * d.first + 0.9 * d.second);
      dofs.emplace_back(d.first, displacement_vars(p.dim)[static_cast<std::size_t>(d.second)]);
      values.push_back(u[static_cast<Eigen::Index>(i)]);
    }
    const Eigen::VectorXd ku = k.k * u;
    const NodeField field = NodeField::from_dof_values(p.coords, dofs, values);
    const SubElementFieldHandle def = deformation(field, FiniteElementSpace({p.space})).sub_for_fespace(p.space);
    const SubElementFieldHandle prev = SubElementFieldHandle::make(sub.read()->initial_state(material));
    const SubElementFieldHandle state =
        SubElementFieldHandle::make(sub.read()->integrate_behavior(def, prev, material, 0.0));
    // One lock at a time: the sub-model's before any zone's.
    const Names reads = sub.read()->record().state_components();
    const Names carried = state.read()->components();
    // The record asks for its state components in its own order, and the integrated zone may carry
    // them in another. `idx` gives the place of each requested name in the zone.
    const std::vector<std::uint32_t> idx = resolve_components(reads, carried, "state");
    const SubSpaceHandle spaces[] = {p.space};
    const SubElementFieldHandle zones[] = {state};
    const SubMeshHandle support = p.cells.read()->to_poi1();
    // The callback fills the nodal forces of one cell from its geometry and stresses, and the
    // scatter adds them up over cells at the shared nodes. The result can then be compared with
    // the assembled product K·u.
    const SubNodeField f = scatter_to_nodes(spaces, support, force_vars(p.dim), zones,
                                            [&](std::span<const CellGeometry> cells, std::span<double> out) {
                                              sub.unlocked().record().internal_forces(
                                                  ForceArgs{cells, &state.unlocked(), idx, nullptr, {}}, out);
                                            });
    const auto nodes = f.support_nodes();
    double worst = 0.0;
    for (std::size_t r = 0; r < nodes.size(); ++r)
      for (std::size_t comp = 0; comp < p.dim; ++comp) {
        // The two sides number their unknowns differently, so each nodal force is matched to its
        // row through the `Dof` key. `at` throws if a node is unknown to the assembled system.
        const Eigen::Index i = k.index.at(Dof{nodes[r], static_cast<int>(comp)});
        worst = std::max(worst, std::abs(f.get(r, comp) - ku[i]));
      }
    EXPECT_LT(worst, 1e-10 * ku.cwiseAbs().maxCoeff());
  }
}

// ---- structures against closed forms --------------------------------------------------------

// The radius of every Gauss point, cell after cell.
std::vector<double> gauss_radii(const SubSpaceHandle& space) {
  LockSet locks;
  const SubSpaceHandle spaces[] = {space};
  CellSide::lock(locks, {spaces}, {}, {});
  const CellSide side = CellSide::collect(spaces, "share");
  std::vector<CellGeometry> cells;
  std::vector<double> out;
  for (std::size_t c = 0; c < side.n_cells; ++c) {
    side.geometries(c, cells);
    // Cells outside, Gauss points inside: `lame` walks its stresses in this same order and relies
    // on a single running index.
    for (std::size_t g = 0; g < cells[0].n_gauss(); ++g) out.push_back(cells[0].radius_at(g));
  }
  return out;
}

// The stress zone of the solved displacements.
SubElementField stresses_of(const Patch& p, const SubModelHandle& sub, const SubElementFieldHandle& material,
                            const std::map<Dof, double>& u) {
  std::vector<std::pair<std::uint32_t, std::string>> dofs;
  std::vector<double> values;
  // Names and values are filled in the same pass, so entry i of one list always belongs to entry i
  // of the other.
  for (const auto& [d, v] : u) {
    dofs.emplace_back(d.first, displacement_vars(p.dim)[static_cast<std::size_t>(d.second)]);
    values.push_back(v);
  }
  const NodeField field = NodeField::from_dof_values(p.coords, dofs, values);
  const SubElementFieldHandle def = deformation(field, FiniteElementSpace({p.space})).sub_for_fespace(p.space);
  // The elastic law is integrated from its initial state, so the result depends on `u` and the
  // material only.
  const SubElementFieldHandle prev = SubElementFieldHandle::make(sub.read()->initial_state(material));
  return sub.read()->integrate_behavior(def, prev, material, 0.0);
}

// Largest errors over nodes for `u` and over Gauss points for the radial and hoop stress. They are
// relative: `u` to the exact displacement at the inner radius, the stresses to the pressure.
struct LameErrors {
  double u = 0.0, sr = 0.0, st = 0.0;
};

// Lamé's cylinder a = 1, b = 2 under internal pressure p = 1 (E = 1000, ν = 0.3): the
// axisymmetric section r ∈ [a, b], z ∈ [0, 0.2] with u_z = 0, or a plane-strain quarter with the
// closed-form displacement on both arcs and symmetry on the straight sides.
LameErrors lame(Kinematics kin, int n) {
  const double a = 1.0, b = 2.0, pr = 1.0, e = 1000.0, nu = 0.3;
  // Here A = 1/3 and B = 4/3. The radial stress is then 1/3 - 4/3 = -1 at r = 1, the applied
  // pressure, and 1/3 - 1/3 = 0 at the free outer face; the hoop stress starts at 5/3.
  const double big_a = pr * a * a / (b * b - a * a), big_b = pr * a * a * b * b / (b * b - a * a);
  auto ur = [&](double r) { return (1 + nu) / e * ((1 - 2 * nu) * big_a * r + big_b / r); };
  auto sr = [&](double r) { return big_a - big_b / (r * r); };
  auto st = [&](double r) { return big_a + big_b / (r * r); };
  const bool axi = kin == Kinematics::Axisymmetric;
  solid_meshes::Box box;
  // Without jitter the nodes stay where the lattice puts them, so the inner and outer faces lie
  // exactly at the radii used in the formulas.
  box.jitter = 0.0;
  if (axi) {
    box.n = {n, 1, 1};
    box.size = {b - a, 0.2, 1.0};
    box.shift = a;
  } else {
    box.n = {n, n, 1};
    box.size = {1.0, 1.0, 1.0};
    // Bends the unit square into the quarter ring: the first coordinate runs along the radius and
    // the second along the angle from 0 to 90 degrees. The point (0.5, 0) goes to (1.5, 0).
    box.map = [&](const solid_meshes::Point& x) {
      const double r = a + (b - a) * x[0], t = 0.5 * kPi * x[1];
      return solid_meshes::Point{r * std::cos(t), r * std::sin(t), 0.0};
    };
  }
  const Patch p = solid_meshes::box(ElementType::QUA8, box, axi);
  const SubModelHandle sub = elasticity_sub_model(p.space, kin, MaterialSymmetry::Isotropic);
  const SubElementFieldHandle material = material_of(p.space, MaterialSymmetry::Isotropic, {e, nu});
  const Assembled k = solid_meshes::stiffness(sub, material);
  std::map<Dof, double> fixed, loads;
  const int outer = p.extent[0];
  for (std::uint32_t node = 0; node < p.lattice.size(); ++node) {
    const auto& x = p.xyz[node];
    if (axi) {
      // Blocking u_z at every node removes the axial strain, the condition under which the closed
      // form holds.
      fixed[{node, 1}] = 0.0;
      // p·2πa times ∫N dz on the inner edge of each cell: 1/6, 4/6, 1/6 of its height.
      if (p.at(node, 0, 0)) {
        const int l = p.lattice[node][1];
        // There is one layer of cells, so the full height 0.2 is the edge length, and the nodes
        // with l = 0, 1, 2 take 1/6, 4/6 and 1/6. They add up to the whole force 2π · 1 · 0.2,
        // about 1.257. Odd lattice indices are midside nodes.
        const double h = 0.2, share = (l % 2 == 1) ? 4.0 / 6 : (l == 0 || l == p.extent[1] ? 1.0 / 6 : 2.0 / 6);
        loads[{node, 0}] = pr * 2 * kPi * a * h * share;
      }
      continue;
    }
    const double r = std::hypot(x[0], x[1]);
    if (p.at(node, 0, 0) || p.at(node, 0, outer)) {
      // Both arcs follow the exact radial displacement, split by x / r and y / r. No load is
      // applied in this variant, so the pressure enters only through these values.
      fixed[{node, 0}] = ur(r) * x[0] / r;
      fixed[{node, 1}] = ur(r) * x[1] / r;
    }
    // Runs after the arcs and overwrites their values at the corners. There the exact value is
    // zero, but cos(π/2) in floating point leaves about 6e-17 in x.
    if (p.at(node, 1, 0)) fixed[{node, 1}] = 0.0;
    if (p.at(node, 1, p.extent[1])) fixed[{node, 0}] = 0.0;
  }
  const std::map<Dof, double> u = solid_meshes::solve(k, fixed, loads);
  LameErrors err;
  for (std::uint32_t node = 0; node < p.lattice.size(); ++node) {
    const auto& x = p.xyz[node];
    // In the axisymmetric section the first coordinate already is the radius; the second is the
    // height and must not enter.
    const double r = std::hypot(x[0], axi ? 0.0 : x[1]);
    const double radial = axi ? u.at({node, 0}) : (u.at({node, 0}) * x[0] + u.at({node, 1}) * x[1]) / r;
    err.u = std::max(err.u, std::abs(radial - ur(r)) / ur(a));
  }
  const SubElementField sigma = stresses_of(p, sub, material, u);
  if (axi) {
    const std::vector<double> radii = gauss_radii(p.space);
    std::size_t i = 0;
    for (std::size_t c = 0; c < sigma.cell_count(); ++c)
      for (std::size_t g = 0; g < sigma.gauss_count(); ++g, ++i) {
        const auto s = sigma.point_slice(c, g);
        err.sr = std::max(err.sr, std::abs(s[0] - sr(radii[i])) / pr);
        // Hoop stress is the third component of an axisymmetric zone, after the radial and axial
        // ones.
        err.st = std::max(err.st, std::abs(s[2] - st(radii[i])) / pr);
      }
    return err;
  }
  // Plane strain: the Gauss points' positions from the geometry, stresses turned to polar axes.
  const SubElementFieldHandle xyz = [&] {
    // Treats the coordinates as a nodal field with components `x` and `y`. Interpolated to the
    // Gauss points it gives their positions, in the same cell and point order as the stresses.
    std::vector<std::pair<std::uint32_t, std::string>> dofs;
    std::vector<double> values;
    for (std::uint32_t node = 0; node < p.lattice.size(); ++node)
      for (int c = 0; c < 2; ++c) {
        dofs.emplace_back(node, c == 0 ? "x" : "y");
        values.push_back(p.xyz[node][static_cast<std::size_t>(c)]);
      }
    const NodeField f = NodeField::from_dof_values(p.coords, dofs, values);
    const SubSpaceHandle spaces[] = {p.space};
    return nodal_pointwise(f, spaces)[0];
  }();
  const auto pos = xyz.read();
  for (std::size_t c = 0; c < sigma.cell_count(); ++c)
    for (std::size_t g = 0; g < sigma.gauss_count(); ++g) {
      const auto s = sigma.point_slice(c, g);
      const double x = pos->point_slice(c, g)[0], y = pos->point_slice(c, g)[1], r = std::hypot(x, y);
      const double cs = x / r, sn = y / r;
      // Rotates the stress tensor into the radial direction. On the x axis, cs = 1 and sn = 0, so
      // srr is σ_xx and stt is σ_yy. The shear counts twice because the tensor holds it in both
      // off-diagonal places.
      const double srr = s[0] * cs * cs + s[1] * sn * sn + 2 * s[2] * cs * sn;
      const double stt = s[0] * sn * sn + s[1] * cs * cs - 2 * s[2] * cs * sn;
      err.sr = std::max(err.sr, std::abs(srr - sr(r)) / pr);
      err.st = std::max(err.st, std::abs(stt - st(r)) / pr);
    }
  return err;
}

TEST(ElasticityStructures, LameThickCylinderConverges) {
  for (Kinematics kin : {Kinematics::Axisymmetric, Kinematics::PlaneStrain}) {
    SCOPED_TRACE(std::string(kinematics_text(kin)));
    // The fine mesh has cells four times smaller, so even first-order convergence would cut the
    // displacement error by four; the absolute limits then bound what is left.
    const LameErrors coarse = lame(kin, 2), fine = lame(kin, 8);
    EXPECT_LT(fine.u, coarse.u / 4);
    EXPECT_LT(fine.u, 1e-4);
    EXPECT_LT(fine.sr, 0.01);
    EXPECT_LT(fine.st, 0.01);
    EXPECT_LT(fine.st, coarse.st);
  }
}

// A plane-stress cantilever L = 10, h = 1 clamped at x = 0 under a tip shear P, QUA8 cells: the
// tip deflection of Timoshenko's beam PL³/(3EI) + PL/(κGA), κ = 5/6, ν = 0.
TEST(ElasticityStructures, CantileverMatchesBeamTheory) {
  const double l = 10.0, h = 1.0, e = 1000.0, load = 1.0;
  solid_meshes::Box box;
  box.n = {40, 4, 1};
  box.size = {l, h, 1.0};
  box.jitter = 0.0;
  const Patch p = solid_meshes::box(ElementType::QUA8, box);
  const SubModelHandle sub = elasticity_sub_model(p.space, Kinematics::PlaneStress, MaterialSymmetry::Isotropic);
  const SubElementFieldHandle material = material_of(p.space, MaterialSymmetry::Isotropic, {e, 0.0});
  const Assembled k = solid_meshes::stiffness(sub, material);
  std::map<Dof, double> fixed, loads;
  const int tip = p.extent[0], top = p.extent[1];
  for (std::uint32_t node = 0; node < p.lattice.size(); ++node) {
    if (p.at(node, 0, 0)) fixed[{node, 0}] = fixed[{node, 1}] = 0.0;
    if (p.at(node, 0, tip)) {
      const int y = p.lattice[node][1];
      // Quadratic edge weights 1/6, 4/6, 1/6, with corners between two cells taking 2/6. Over the
      // four cells: 4 · 4/6 + 3 · 2/6 + 2 · 1/6 = 4, and dividing by `n[1]` = 4 gives the full tip
      // load.
      const double share = (y % 2 == 1) ? 4.0 / 6 : (y == 0 || y == top ? 1.0 / 6 : 2.0 / 6);
      loads[{node, 1}] = -load * share / box.n[1];
    }
  }
  const std::map<Dof, double> u = solid_meshes::solve(k, fixed, loads);
  double tip_mid = 0.0;
  for (std::uint32_t node = 0; node < p.lattice.size(); ++node)
    if (p.at(node, 0, tip) && p.at(node, 1, top / 2)) tip_mid = u.at({node, 1});
  const double inertia = h * h * h / 12, g = e / 2;
  // Bending gives 1000 / (3 · 1000 / 12) = 4 and shear adds 10 / (5/6 · 500) = 0.024, so 4.024 is
  // expected. G is E / 2 because ν = 0.
  const double beam = load * l * l * l / (3 * e * inertia) + load * l / (5.0 / 6 * g * h);
  EXPECT_NEAR(-tip_mid / beam, 1.0, 0.01);
}

// The first bending frequency of a slender plane-stress cantilever (L = 10, h = 1, ν = 0) from the
// consistent mass: Euler-Bernoulli's 1.875²·√(EI/(ρAL⁴)), less a little shear and rotary inertia.
TEST(ElasticityStructures, CantileverFirstFrequencyMatchesBeamTheory) {
  const double l = 10.0, h = 1.0, e = 1000.0, rho = 2.0;
  solid_meshes::Box box;
  box.n = {20, 2, 1};
  box.size = {l, h, 1.0};
  box.jitter = 0.0;
  const Patch p = solid_meshes::box(ElementType::QUA8, box);
  const SubModelHandle sub = elasticity_sub_model(p.space, Kinematics::PlaneStress, MaterialSymmetry::Isotropic);
  const SubElementFieldHandle material = material_of(p.space, MaterialSymmetry::Isotropic, {e, 0.0}, {"rho"}, {rho});
  const Assembled k = solid_meshes::stiffness(sub, material);
  const Assembled m = solid_meshes::stiffness(sub, material, BlockKind::Mass);
  // Both matrices are cut down with the same index list below, which is valid only if row i means
  // the same unknown in each.
  ASSERT_EQ(k.dofs, m.dofs);
  std::vector<Eigen::Index> free;
  for (std::size_t i = 0; i < k.dofs.size(); ++i)
    if (!p.at(k.dofs[i].first, 0, 0)) free.push_back(static_cast<Eigen::Index>(i));
  const Eigen::MatrixXd kd = Eigen::MatrixXd(k.k)(free, free), md = Eigen::MatrixXd(m.k)(free, free);
  // Solves K x = ω² M x. Eigen returns the eigenvalues in increasing order, so entry 0 is the
  // square of the first angular frequency. The reduced mass matrix has to be positive definite.
  const Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd> es(kd, md);
  const double omega = std::sqrt(es.eigenvalues()[0]);
  const double beam = 1.875104 * 1.875104 * std::sqrt(e * (h * h * h / 12) / (rho * h * l * l * l * l));
  // The slender-beam value, about 0.227, is an upper bound here since shear deformation and rotary
  // inertia both lower the frequency. At L / h = 10 the effect is small, hence the narrow window
  // of 3 %.
  EXPECT_LT(omega, beam);
  EXPECT_GT(omega, 0.97 * beam);
}

}  // namespace
