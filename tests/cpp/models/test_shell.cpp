/*
 * Checks flat and warped TRI3 and QUA4 shell facets, thick and Kirchhoff, against properties and
 * values known beforehand. The helpers build a mesh, a space and a shell model, then assemble a
 * small dense global stiffness or integrate nodal forces from a state field. The tests put rigid
 * motions, constant strains, plates and a cylindrical roof through them, and also check refusal
 * messages and builder texts. Global vectors hold six values per node in the order u_x, u_y, u_z,
 * r_x, r_y, r_z, and both assembly helpers lock the spaces and fields before they touch cell data.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "model_fixtures.hpp"
#include "models/cell_geometry.hpp"
#include "models/drivers.hpp"
#include "atoms/element_kind/element_kind.hpp"
#include "models/shell/frame.hpp"
#include "models/shell/kirchhoff/dk_facet.hpp"
#include "models/shell/shell.hpp"
#include "analysis/element_field/shell_deformation.hpp"
#include "physics_conformance.hpp"
#include "test_support.hpp"

namespace {

using namespace pym;
using model_fixtures::Ids;
using model_fixtures::submesh;
using pym::testing::error_of;
using Vec = std::vector<double>;
using Names = std::vector<std::string>;
using Mat = Eigen::MatrixXd;

// What one test case needs, built in order by facets(): the space rests on the mesh and the model
// on the space. nodes counts all the points given, used by a cell or not, and sizes the global
// vectors; npc is the number of nodes per cell.
struct Facets {
  std::size_t nodes;
  std::size_t npc;
  SubMeshHandle mesh;
  SubSpaceHandle space;
  SubModelHandle model;
  // The cast is unchecked. It holds because model comes from shell(), and a Facets whose model has
  // not been set yet must not call it.
  const Shell& record() const { return static_cast<const Shell&>(model.unlocked().record()); }
};

// Any type other than TRI3 is taken to have four nodes, so QUA4 is the only other type this helper
// fits. The fields left empty in the braces are filled below, each from the one before.
Facets facets(ElementType type, const Vec& xyz, Ids conn, ShellModel model = ShellModel::Thick) {
  Facets f{xyz.size() / 3, type == ElementType::TRI3 ? 3u : 4u, {}, {}, {}};
  f.mesh = submesh(model_fixtures::registry(3, xyz), type, std::move(conn));
  f.space = model_fixtures::space_on(f.mesh);
  f.model = shell(f.space, model);
  return f;
}

// One value per component, the same at all the points of the space. PointUpdateCases also uses it
// to make uniform strain fields, since nothing here is special to materials.
SubElementFieldHandle material(const Facets& f, Names names, Vec values) {
  return SubElementFieldHandle::make(
      SubElementField::from_uniform_per_component(f.space, std::move(names), std::move(values)));
}

// The spaces the stiffness is integrated on, which can be more than f.space: two for a thick QUA4,
// one for a Kirchhoff one. Cell geometries must be collected over this whole list when a stiffness
// block or internal forces are computed.
std::vector<SubSpaceHandle> layout_spaces(const Facets& f) { return f.record().stiffness_layout()->fespaces; }

// Global dense stiffness, DOF = node id × 6 + variable; also each cell's block.
Mat assemble(const Facets& f, const SubElementFieldHandle& mat, std::vector<Mat>* blocks = nullptr) {
  const Shell& r = f.record();
  // The temporary from mat.read() ends with this statement, before the LockSet below takes its own
  // locks. The later mat.unlocked() calls rely on that set instead.
  const ElementKernel kernel = r.element_kernel(BlockKind::Stiffness, *mat.read(), nullptr);
  const std::vector<SubSpaceHandle> spaces = layout_spaces(f);
  // Declared ahead of the cell data and alive until return, so the locks cover the whole cell
  // loop.
  LockSet locks;
  CellSide::lock(locks, {spaces}, {}, std::span<const SubElementFieldHandle>(&mat, 1));
  const CellSide side = CellSide::collect(spaces, "test");
  const BlockInputs inputs = BlockInputs::plain();
  std::vector<CellGeometry> cells;
  // Unknowns per cell: 18 for a triangle, 24 for a quadrangle.
  const std::size_t m = 6 * f.npc;
  Mat k = Mat::Zero(6 * f.nodes, 6 * f.nodes);
  for (std::size_t c = 0; c < side.n_cells; ++c) {
    side.geometries(c, cells);
    // A fresh zeroed block for each cell, row-major of size m × m, so nothing carries over from
    // the previous cell.
    Vec block(m * m, 0.0);
    r.element_block(BlockKind::Stiffness, ElementArgs{cells, mat.unlocked(), kernel, inputs}, block);
    Mat b(m, m);
    // Local unknown i belongs to local node i / 6 and variable i % 6: i = 15 is r_x of local node
    // 2. The global sum uses += because neighbouring cells share nodes, while b keeps the cell's
    // own block.
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < m; ++j) {
        b(i, j) = block[i * m + j];
        k(side.connectivity[c * f.npc + i / 6] * 6 + i % 6, side.connectivity[c * f.npc + j / 6] * 6 + j % 6) +=
            block[i * m + j];
      }
    // Appended in cell order, and the caller's vector is not cleared first.
    if (blocks) blocks->push_back(b);
  }
  return k;
}

// The six rigid motions about the origin: u = t + ω × x, r = ω.
std::vector<Eigen::VectorXd> rigid(const Vec& xyz) {
  const std::size_t n = xyz.size() / 3;
  std::vector<Eigen::VectorXd> out;
  for (int mode = 0; mode < 6; ++mode) {
    Eigen::VectorXd u = Eigen::VectorXd::Zero(6 * n);
    for (std::size_t i = 0; i < n; ++i) {
      const Eigen::Vector3d x(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]);
      Eigen::Vector3d t = Eigen::Vector3d::Zero(), w = Eigen::Vector3d::Zero();
      // Modes 0 to 2 are unit translations and modes 3 to 5 unit rotations about x, y and z.
      if (mode < 3) t(mode) = 1.0;
      else w(mode - 3) = 1.0;
      // For mode 5 the node at (1, 0, 0) gets u = (0, 1, 0) and r = (0, 0, 1). The nodal rotation
      // must go with the displacement: without it the cell would bend or drill, and the motion
      // would not be free of energy.
      u.segment<3>(6 * i) = t + w.cross(x);
      u.segment<3>(6 * i + 3) = w;
    }
    out.push_back(u);
  }
  return out;
}

// k_s is left out on purpose: thick shells built from these names run on the default shear factor,
// which the scaling and point update tests compare with 5/6.
const Names kMaterial = {"E", "nu", "h"};

// The points of xyz turned by q.
Vec rotated(Vec xyz, const Eigen::Matrix3d& q) {
  // xyz is a copy, so the caller keeps the flat points and can use them again.
  for (std::size_t i = 0; i < xyz.size(); i += 3) {
    const Eigen::Vector3d x = q * Eigen::Vector3d(xyz[i], xyz[i + 1], xyz[i + 2]);
    xyz[i] = x(0), xyz[i + 1] = x(1), xyz[i + 2] = x(2);
  }
  return xyz;
}

// One cell on all the nodes of xyz, in their order.
Ids in_order(const Vec& xyz) {
  Ids conn;
  for (std::uint32_t i = 0; i < xyz.size() / 3; ++i) conn.push_back(i);
  return conn;
}

// fn(geometry) on the first cell of the facets' space, its locks held.
template <class Fn>
void on_first_cell(const Facets& f, Fn fn) {
  // Only the space of the facets is locked and collected, not the list of the stiffness layout, so
  // cells holds the single geometry passed on. That geometry and the locks end with this function:
  // fn must copy out whatever it wants to keep.
  const SubSpaceHandle spaces[] = {f.space};
  LockSet locks;
  CellSide::lock(locks, {spaces}, {}, {});
  const CellSide side = CellSide::collect(spaces, "test");
  std::vector<CellGeometry> cells;
  side.geometries(0, cells);
  fn(cells[0]);
}

// The nodal internal forces of a state field, node × 6 + variable; E, nu, h are the first three
// components of the material.
Eigen::VectorXd forces_of(const Facets& f, const SubElementFieldHandle& state, const SubElementFieldHandle& mat) {
  const std::vector<SubSpaceHandle> spaces = layout_spaces(f);
  Eigen::VectorXd forces = Eigen::VectorXd::Zero(6 * f.nodes);
  LockSet locks;
  // Both fields go into the lock set together with the spaces, since the loop reads them through
  // unlocked().
  const SubElementFieldHandle read[] = {state, mat};
  CellSide::lock(locks, {spaces}, {}, read);
  const CellSide side = CellSide::collect(spaces, "test");
  std::vector<CellGeometry> cells;
  // An identity map: component j is read from position j. Nine entries cover the thick shell's
  // resultants, and the first three serve again to pick E, nu and h, which is why those must lead
  // the material. A k_s after them is not passed on here.
  const std::uint32_t indices[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  for (std::size_t c = 0; c < side.n_cells; ++c) {
    side.geometries(c, cells);
    Vec local(6 * f.npc, 0.0);
    f.record().internal_forces(
        ForceArgs{cells, &state.unlocked(), indices, &mat.unlocked(), std::span<const std::uint32_t>(indices, 3)}, local);
    // Same numbering as in assemble, so the result can be compared entry by entry with K·u.
    for (std::size_t i = 0; i < local.size(); ++i) forces(6 * side.connectivity[c * f.npc + i / 6] + i % 6) += local[i];
  }
  return forces;
}

// Both triangles use the same points with opposite windings. Cell b starts along 0 → 2, so e1 =
// (0, 1, 0), and (0, 1, 0) × (2, 0, 0) = (0, 0, −2) turns its normal to −z.
TEST(Shell, LocalFrameAndDegenerateCells) {
  const Facets a = facets(ElementType::TRI3, {0, 0, 0, 2, 0, 0, 0, 1, 0}, {0, 1, 2});
  const Facets b = facets(ElementType::TRI3, {0, 0, 0, 2, 0, 0, 0, 1, 0}, {0, 2, 1});
  for (const auto& [f, e1, e3] : {std::tuple{&a, Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 0, 1)},
                                  std::tuple{&b, Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(0, 0, -1)}}) {
    on_first_cell(*f, [&](const CellGeometry& cell) {
      const ShellFrame fr = shell_local_frame(cell);
      // The axes are the rows of r: r[0] is e1 and r[2] the normal.
      for (int i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(fr.r[0][i], e1(i));
        EXPECT_DOUBLE_EQ(fr.r[2][i], e3(i));
      }
    });
  }
  // Frame refusals (first edge before normal), then the facet's: a quadrangle whose nodes 2 and 3
  // (or 3 and 0) coincide has a frame on nodes 0, 1, 2 but a side of zero length.
  struct Refusal {
    ElementType type;
    Vec xyz;
    ShellModel model;
    std::string message;
  };
  // The first case has both a null edge and a null normal, so its message fixes the order of the
  // checks. In the second the points 0, 1 and 3 on a line give a good edge but a null cross
  // product. The re-entrant cell has a positive Jacobian at node 0 (1 × 1) and a negative one at
  // node 2, where (−0.8, 0.2) × (−0.2, 0.8) = −0.6.
  const Refusal refusals[] = {
      {ElementType::TRI3, {0, 0, 0, 0, 0, 0, 0, 0, 0}, ShellModel::Kirchhoff,
       "Shell: cell 0 is degenerate (the first edge is null)"},
      {ElementType::TRI3, {0, 0, 0, 1, 0, 0, 3, 0, 0}, ShellModel::Thick, "Shell: cell 0 is degenerate (the normal is null)"},
      {ElementType::QUA4, {0, 0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 0}, ShellModel::Kirchhoff,
       "Shell (kirchhoff): cell 0 has a side of zero length between local nodes 2 and 3"},
      {ElementType::QUA4, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0}, ShellModel::Kirchhoff,
       "Shell (kirchhoff): cell 0 has a side of zero length between local nodes 3 and 0"},
      // Re-entrant at node 2, folded in its plane: refused as the solids' fold check words it.
      {ElementType::QUA4, {0, 0, 0, 1, 0, 0, 0.2, 0.2, 0, 0, 1, 0}, ShellModel::Thick,
       "folded cell: the Jacobian determinant of cell 0 (nodes 0, 1, 2, 3) of a QUA4 submesh of 1 cell(s) takes both "
       "signs"},
      {ElementType::QUA4, {0, 0, 0.01, 1, 0, -0.01, 0.2, 0.2, 0.01, 0, 1, -0.01}, ShellModel::Kirchhoff,
       "folded cell: the Jacobian determinant of cell 0 (nodes 0, 1, 2, 3) of a QUA4 submesh of 1 cell(s) takes both "
       "signs"},
  };
  for (const Refusal& c : refusals) {
    // Built outside error_of: the builder must accept these cells, and the refusal has to come
    // from the element computation.
    const Facets f = facets(c.type, c.xyz, in_order(c.xyz), c.model);
    EXPECT_EQ(error_of([&] { assemble(f, material(f, kMaterial, {1, 0.3, 0.1})); }), c.message);
  }
}

// Runs both models over both cell types, flat and inclined, so the turn from the cell's frame to
// the global axes is exercised as well.
TEST(Shell, RigidMotionsSymmetryAndThicknessScaling) {
  // A distorted quadrangle and a triangle, flat in xy then rotated out of plane.
  const Vec quad = {0.1, 0.0, 0.0, 1.3, 0.2, 0.0, 1.1, 1.0, 0.0, -0.1, 0.8, 0.0};
  const Vec tri = {0.0, 0.0, 0.0, 1.2, 0.1, 0.0, 0.3, 0.9, 0.0};
  const Eigen::Matrix3d q = Eigen::AngleAxisd(0.8, Eigen::Vector3d(1, -2, 0.5).normalized()).toRotationMatrix();
  for (const ShellModel model : {ShellModel::Thick, ShellModel::Kirchhoff})
  for (const bool inclined : {false, true})
    for (const auto& [type, flat] : {std::pair{ElementType::QUA4, quad}, std::pair{ElementType::TRI3, tri}}) {
      SCOPED_TRACE(std::string(shell_theory_text(static_cast<std::uint8_t>(model))) + (inclined ? " inclined" : " flat"));
      const Vec xyz = inclined ? rotated(flat, q) : flat;
      const Ids conn = in_order(xyz);
      const Facets f = facets(type, xyz, conn, model);
      const Mat k = assemble(f, material(f, kMaterial, {200.0, 0.3, 0.05}));
      // The tolerances are relative to the norm of k, which keeps them meaningful if E or h is
      // changed.
      EXPECT_LT((k - k.transpose()).norm(), 1e-12 * k.norm());
      for (const auto& u : rigid(xyz)) EXPECT_LT((k * u).norm(), 1e-10 * k.norm()) << inclined;
      // Thickness λ: membrane, drilling and shear ×λ, bending ×λ³ (k_s = 1e-15 all but removes the
      // shear, which isolates the bending; k_s = 0 is refused).
      const double lambda = 3.0, no_shear = 1e-15;
      // Three variants around k: shear almost off, the same at three times the thickness, and
      // shear with factor 1. The stiffness is linear in k_s, so subtracting k1 leaves nearly pure
      // shear: ks1 − k1 is the full part and k − k1 five sixths of it.
      const Mat k1 = assemble(f, material(f, {"E", "nu", "h", "k_s"}, {200.0, 0.3, 0.05, no_shear}));
      const Mat kl = assemble(f, material(f, {"E", "nu", "h", "k_s"}, {200.0, 0.3, 0.05 * lambda, no_shear}));
      const Mat ks1 = assemble(f, material(f, {"E", "nu", "h", "k_s"}, {200.0, 0.3, 0.05, 1.0}));
      if (model == ShellModel::Thick) {
        // Default k_s = 5/6: the shear part of k_s = 1 is 6/5 of it.
        EXPECT_LT(((ks1 - k1) - 1.2 * (k - k1)).norm(), 1e-10 * k.norm());
      } else {
        // Exact equality, not a tolerance: a material component that is not read cannot change
        // even the last bit.
        EXPECT_EQ(ks1, k1) << "a Kirchhoff facet reads no k_s";
        EXPECT_EQ(k, k1);
      }
      if (!inclined) {
        // Flat in xy with the first edge along x only for the triangle; compare through the local
        // blocks: membrane (u_x, u_y) scales by λ, bending rotations (r_x, r_y) by λ³. The thick
        // cell's drilling stabilisation, which u_x also feels, goes as the bending.
        if (model == ShellModel::Kirchhoff) {
          EXPECT_NEAR(kl(0, 0), lambda * k1(0, 0), 1e-10 * k1(0, 0));
        }
        // Entry 3 is r_x of node 0. In a flat cell the frame turns about z alone, which mixes r_x
        // with r_y and with nothing else, so the factor 3³ = 27 shows directly in global axes.
        EXPECT_NEAR(kl(3, 3), lambda * lambda * lambda * k1(3, 3), 1e-10 * kl(3, 3));
      }
    }
}

// One cell, flat, inclined or warped, has the six rigid motions as its only zero-energy modes:
// the thick shell's assumed shear restrains what one shear point per cell leaves free.
TEST(Shell, OneCellHasExactlySixZeroEigenvalues) {
  const Eigen::Matrix3d q = Eigen::AngleAxisd(0.8, Eigen::Vector3d(1, -2, 0.5).normalized()).toRotationMatrix();
  // The warped cell alternates z = +0.1 and −0.1 around its corners before it is turned, which
  // keeps it out of any plane.
  const std::tuple<const char*, ElementType, Vec> cells[] = {
      {"flat QUA4", ElementType::QUA4, {0.1, 0.0, 0.0, 1.3, 0.2, 0.0, 1.1, 1.0, 0.0, -0.1, 0.8, 0.0}},
      {"square", ElementType::QUA4, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}},
      {"warped QUA4", ElementType::QUA4, rotated({0.0, 0.0, 0.1, 1.2, 0.1, -0.1, 1.0, 1.1, 0.1, -0.1, 0.9, -0.1}, q)},
      {"flat TRI3", ElementType::TRI3, {0.0, 0.0, 0.0, 1.2, 0.1, 0.0, 0.3, 0.9, 0.0}},
      {"inclined TRI3", ElementType::TRI3, rotated({0.0, 0.0, 0.0, 1.2, 0.1, 0.0, 0.3, 0.9, 0.0}, q)}};
  for (const ShellModel model : {ShellModel::Thick, ShellModel::Kirchhoff})
    for (const auto& [name, type, xyz] : cells) {
      SCOPED_TRACE(std::string(shell_theory_text(static_cast<std::uint8_t>(model))) + " " + name);
      const Facets f = facets(type, xyz, in_order(xyz), model);
      // Bending stiffness falls as h³ and membrane stiffness as h, so their ratio goes as h²/12:
      // about 2e-4 for h = 0.05 and 8e-8 for h = 0.001. The thin case checks that true bending
      // modes stay clear of the 1e-10 threshold for a zero.
      for (const double h : {0.05, 0.001}) {
        const Mat k = assemble(f, material(f, kMaterial, {200.0, 0.3, h}));
        // The solver reads one triangle of k only, so it relies on the symmetry that the previous
        // test checks.
        const Eigen::VectorXd lambda = Eigen::SelfAdjointEigenSolver<Mat>(k).eigenvalues();
        const double top = lambda.maxCoeff();
        std::size_t zeros = 0;
        // Each comparison adds 0 or 1. The absolute value matters, since round-off can push a zero
        // eigenvalue slightly below zero.
        for (const double l : lambda) zeros += std::abs(l) < 1e-10 * top;
        EXPECT_EQ(zeros, 6u) << "h = " << h << ", eigenvalues " << lambda.transpose() / top;
      }
    }
  // One point per thick triangle leaves three more, which a mesh of them holds: the builder keeps it.
  const Vec tri = {0.0, 0.0, 0.0, 1.2, 0.1, 0.0, 0.3, 0.9, 0.0};
  // Put together by hand because facets() does not let the quadrature be chosen, and this case
  // needs REDUCED. The space must be set before the model that is built on it.
  Facets f{3, 3, submesh(model_fixtures::registry(3, tri), ElementType::TRI3, {0, 1, 2}), {}, {}};
  f.space = SubSpaceHandle::make(SubFiniteElementSpace::create(f.mesh, Interpolation::LAGRANGE1, Quadrature::REDUCED));
  f.model = shell(f.space, ShellModel::Thick);
  const Eigen::VectorXd lambda =
      Eigen::SelfAdjointEigenSolver<Mat>(assemble(f, material(f, kMaterial, {200.0, 0.3, 0.05}))).eigenvalues();
  std::size_t zeros = 0;
  for (const double l : lambda) zeros += std::abs(l) < 1e-10 * lambda.maxCoeff();
  // Six rigid motions plus the three modes that a single integration point leaves free.
  EXPECT_EQ(zeros, 9u) << lambda.transpose();
}

// A linear displacement gives a constant stress, which is in equilibrium without body load. The
// forces of the cells around the interior node must then cancel whatever their shapes.
TEST(Shell, MembranePatchOnADistortedMesh) {
  // Nine nodes, four distorted quadrangles (and eight triangles): a linear in-plane field leaves
  // the interior node without force.
  const Vec xyz = {0, 0, 0, 1.1, 0, 0, 2, 0, 0, 0, 0.9, 0, 0.8, 1.2, 0, 2, 1, 0, 0, 2, 0, 1.2, 2, 0, 2, 2, 0};
  // The triangles are the quadrangles cut from their first to their third node: {0, 1, 4, 3}
  // becomes {0, 1, 4} and {0, 4, 3}.
  const std::pair<ElementType, Ids> meshes[] = {
      {ElementType::QUA4, {0, 1, 4, 3, 1, 2, 5, 4, 3, 4, 7, 6, 4, 5, 8, 7}},
      {ElementType::TRI3, {0, 1, 4, 0, 4, 3, 1, 2, 5, 1, 5, 4, 3, 4, 7, 3, 7, 6, 4, 5, 8, 4, 8, 7}}};
  for (const auto& [type, conn] : meshes)
    for (const ShellModel model : {ShellModel::Thick, ShellModel::Kirchhoff}) {
      const Facets f = facets(type, xyz, conn, model);
      const Mat k = assemble(f, material(f, kMaterial, {100.0, 0.25, 0.1}));
      Eigen::VectorXd u = Eigen::VectorXd::Zero(6 * 9);
      for (std::size_t i = 0; i < 9; ++i) {
        const double x = xyz[3 * i], y = xyz[3 * i + 1];
        u(6 * i) = 0.01 * x + 0.02 * y;
        u(6 * i + 1) = -0.005 * x + 0.03 * y;
        // Half of ∂v/∂x − ∂u/∂y, that is 0.5 × (−0.005 − 0.02) = −0.0125. Any other r_z would
        // strain the drilling term and put a force on the interior node.
        u(6 * i + 5) = 0.5 * (-0.005 - 0.02);  // the membrane's rotation: no drilling strain
      }
      const Eigen::VectorXd r = k * u;
      // Node 4 at (0.8, 1.2) is the only interior node. The edge nodes carry the reactions of the
      // stressed patch and are left out.
      EXPECT_LT(r.segment<6>(6 * 4).norm(), 1e-12) << (type == ElementType::QUA4 ? "QUA4" : "TRI3");
    }
}

// A square plate of n × n cells (QUA4, or each square split into two TRI3) under a uniform pressure
// q = 1 as nodal loads, in-plane motion and drilling held: simply supported (w = 0 on the edges)
// or clamped (w, r_x, r_y = 0 there). The centre deflection.
double plate_centre(ElementType type, ShellModel model, std::size_t n, double a, double h, bool clamped = false) {
  Vec xyz;
  // Nodes are numbered along x first: node v = j·(n + 1) + i. The edge test and the centre lookup
  // below undo this numbering.
  for (std::size_t j = 0; j <= n; ++j)
    for (std::size_t i = 0; i <= n; ++i) xyz.insert(xyz.end(), {a * i / n, a * j / n, 0.0});
  Ids conn;
  const std::uint32_t row = static_cast<std::uint32_t>(n) + 1;
  // For triangles the diagonal changes direction from one square to the next, as on a chessboard.
  // With n even the mesh is then its own mirror image about both middle lines, like the exact
  // solution.
  for (std::uint32_t j = 0; j < n; ++j)
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t v = j * row + i;
      if (type == ElementType::QUA4)
        conn.insert(conn.end(), {v, v + 1, v + row + 1, v + row});
      else if ((i + j) % 2 == 0)
        conn.insert(conn.end(), {v, v + 1, v + row + 1, v, v + row + 1, v + row});
      else
        conn.insert(conn.end(), {v, v + 1, v + row, v + 1, v + row + 1, v + row});
    }
  const Facets f = facets(type, xyz, conn, model);
  const Mat k = assemble(f, material(f, kMaterial, {1.0, 0.3, h}));
  const std::size_t nodes = (n + 1) * (n + 1);
  Eigen::VectorXd load = Eigen::VectorXd::Zero(6 * nodes);
  // Each corner's share of the pressure: a quarter of a square, or a third of half a square. With
  // a = 1 and n = 4 a QUA4 corner gets 1/64, and 16 cells × 4 corners add up to the total load
  // q·a² = 1.
  const double cell = (a / n) * (a / n) / (type == ElementType::QUA4 ? 4.0 : 6.0);
  // The loop runs over the connectivity entries, so a node collects one share for each cell it
  // belongs to. Offset 2 is u_z.
  for (std::size_t c = 0; c < conn.size(); ++c) load(6 * conn[c] + 2) += cell;
  // The unknowns kept in the solve. u_x, u_y and r_z do not enter the list at any node, which is
  // how the in-plane motion and the drilling are held.
  std::vector<int> free;
  for (std::size_t v = 0; v < nodes; ++v) {
    const std::size_t i = v % (n + 1), j = v / (n + 1);
    const bool edge = i == 0 || j == 0 || i == n || j == n;
    if (!edge) free.push_back(static_cast<int>(6 * v + 2));
    // A simply supported edge keeps both of its rotations free; a clamped edge node adds nothing
    // to the list.
    if (!edge || !clamped) {
      free.push_back(static_cast<int>(6 * v + 3));
      free.push_back(static_cast<int>(6 * v + 4));
    }
  }
  // Mat(...) copies the selected rows and columns into a plain matrix for the factorisation. The
  // supports remove the rigid motions, so the reduced matrix can be solved.
  const Eigen::VectorXd u = Mat(k(free, free)).ldlt().solve(load(free));
  // The true centre only when n is even: n = 4 gives 2 × 5 + 2 = 12, the middle of 25 nodes.
  const std::size_t centre = (n / 2) * (n + 1) + n / 2;
  // u is numbered by position in free and not by global unknown, so the centre's position has to
  // be searched.
  for (std::size_t k2 = 0; k2 < free.size(); ++k2)
    if (free[k2] == static_cast<int>(6 * centre + 2)) return u(k2);
  return 0.0;
}

// Navier's double series of the simply supported thin plate's centre deflection times D/(q·a⁴).
double navier_coefficient() {
  double sum = 0.0;
  // Even terms vanish at the centre, so only odd m and n are summed. The first term alone is 16 /
  // (4π⁶) ≈ 0.00416, and the next ones bring the sum to about 0.00406.
  for (int m = 1; m < 200; m += 2)
    for (int n = 1; n < 200; n += 2) {
      // The sign of sin(mπ/2)·sin(nπ/2) at the centre: plus for (1, 1) and (3, 3), minus for (1,
      // 3).
      const double s = ((m - 1) / 2 + (n - 1) / 2) % 2 == 0 ? 1.0 : -1.0;
      sum += s * 16.0 / (std::pow(M_PI, 6) * m * n * std::pow(m * m + n * n, 2));
    }
  return sum;
}

TEST(Shell, ThinSimplySupportedPlateApproachesNavierWithoutLocking) {
  // d is the bending stiffness for E = 1, about 9.16e-8, and must use the same E, nu and h as
  // plate_centre. At h/a = 1/100 a locking element would come out far too stiff, and its
  // deflection far below the reference of about 4.4e4.
  const double a = 1.0, h = 0.01, nu = 0.3, d = h * h * h / (12 * (1 - nu * nu));
  const double navier = navier_coefficient() / d;
  // Checks the reference itself first, so a mistake in the series is not taken for one in the
  // element.
  EXPECT_NEAR(navier * d, 0.00406, 1e-5);
  const double w8 = plate_centre(ElementType::QUA4, ShellModel::Thick, 8, a, h);
  const double w16 = plate_centre(ElementType::QUA4, ShellModel::Thick, 16, a, h);
  EXPECT_NEAR(w16, navier, 0.01 * navier);
  // Refining must not make the error worse; the small slack allows for two errors equal up to
  // round-off.
  EXPECT_LT(std::abs(w16 - navier), std::abs(w8 - navier) + 1e-12 * navier);
}

// DKT and DKQ converge at second order to the thin-plate values: Navier's series when simply
// supported (within 1 % on 16 × 16), 0.00126532·q·a⁴/D when clamped; the Richardson extrapolation
// of the last two meshes lands on the exact value.
TEST(Shell, KirchhoffPlatesConvergeAtSecondOrder) {
  // Same thickness and material as the thick plate test. The Kirchhoff facets carry no shear
  // strain, so thin-plate values are their limit under refinement.
  const double a = 1.0, h = 0.01, nu = 0.3, d = h * h * h / (12 * (1 - nu * nu));
  for (const ElementType type : {ElementType::TRI3, ElementType::QUA4})
    for (const bool clamped : {false, true}) {
      SCOPED_TRACE(std::string(type == ElementType::TRI3 ? "DKT" : "DKQ") + (clamped ? " clamped" : " simply supported"));
      const double exact = (clamped ? 0.00126532 : navier_coefficient()) / d;
      double w[3], err[3];
      for (std::size_t k = 0; k < 3; ++k) {
        // 4 << k gives meshes of 4, 8 and 16 cells a side, all even as the centre lookup requires.
        w[k] = plate_centre(type, ShellModel::Kirchhoff, std::size_t{4} << k, a, h, clamped);
        err[k] = std::abs(w[k] - exact) / exact;
      }
      EXPECT_LT(err[2], clamped ? 0.015 : 0.01) << err[0] << " " << err[1] << " " << err[2];
      // Halving the cell size should divide a second-order error by about 4; asking for 3 leaves
      // room for higher-order terms.
      EXPECT_GT(err[1] / err[2], 3.0) << err[0] << " " << err[1] << " " << err[2];
      // With an error proportional to 1/n², w[1] is off by four times as much as w[2], so a third
      // of their difference is what remains. Values of 1.04 and 1.01 extrapolate to 1.01 − 0.03 /
      // 3 = 1.00.
      EXPECT_NEAR(w[2] + (w[2] - w[1]) / 3.0, exact, 2e-3 * exact);
    }
}

// Computes the same strains in two ways, from the strain rows by hand and through
// shell_deformation, then carries them through the point update and the internal forces back to
// K·u. The two warped cells share the edge 1–2, so assembly at shared nodes is covered too.
TEST(Shell, ResultantsAndInternalForcesEqualKu) {
  const Vec xyz = {0, 0, 0, 1.1, 0.1, 0.2, 1.0, 1.2, 0.3, -0.1, 0.9, 0.1, 2.1, 0.2, 0.5, 2.0, 1.1, 0.6};
  const Facets f = facets(ElementType::QUA4, xyz, {0, 1, 2, 3, 1, 4, 5, 2});
  // k_s differs from the default, so if only one of the stiffness and the point update read it,
  // the final equality would break.
  const auto mat = material(f, {"E", "nu", "h", "k_s"}, {50.0, 0.2, 0.08, 0.9});
  const Mat k = assemble(f, mat);
  Eigen::VectorXd u(36);
  // A field without symmetry or pattern moves all 36 unknowns, so errors in separate terms are
  // unlikely to cancel.
  for (int i = 0; i < 36; ++i) u(i) = 0.01 * std::sin(1.3 * i + 0.4);
  // The generalised strains from the rows, the assumed shear at each point.
  const Shell& r = f.record();
  const std::vector<SubSpaceHandle> spaces = layout_spaces(f);
  // Created on f.space, whose points are the ones the loop below fills. The block around that loop
  // also matters: it drops the write access and the locks before def is read again.
  auto def = SubElementFieldHandle::make(SubElementField::create(f.space, r.strain_components()));
  {
    auto z = def.write();  // a zone before the spaces, as the lock ranks say
    LockSet locks;
    CellSide::lock(locks, {spaces}, {}, {});
    const CellSide side = CellSide::collect(spaces, "test");
    std::vector<CellGeometry> cells;
    for (std::size_t c = 0; c < 2; ++c) {
      side.geometries(c, cells);
      const ShellFrame fr = shell_local_frame(cells[0]);
      double global[24], local[24];
      // Gathers the cell's 24 values in global axes; the next call turns them into the cell's
      // frame, in which the strain rows are written.
      for (std::size_t i = 0; i < 24; ++i) global[i] = u(6 * side.connectivity[4 * c + i / 6] + i % 6);
      shell_local_dofs(4, fr, global, local);
      ShellRows b;
      for (std::size_t g = 0; g < cells[0].n_gauss(); ++g) {
        // The null pointer stands where a Kirchhoff facet would go: this is the thick shell. Both
        // calls fill the same table, and the nine rows are read only after the second one.
        shell_strain_rows(cells[0], fr, nullptr, g, b);
        shell_shear_rows(cells[0], fr, g, b);
        auto out = z->point_slice_mut(c, g);
        for (std::size_t row = 0; row < 9; ++row) {
          double v = 0.0;
          // The stride is kShellMaxDofs and not the 24 unknowns in use, so the row offset must not
          // be computed from the cell's own size.
          for (std::size_t j = 0; j < 24; ++j) v += b[row * kShellMaxDofs + j] * local[j];
          out[row] = v;
        }
      }
    }
  }
  // shell_deformation of the same displacements gives these strains; a translation none.
  {
    std::vector<std::pair<std::uint32_t, std::string>> dofs;
    const Names vars = r.primal_vars();
    // Node by node, then variable by variable: the order of u, which lets values be a plain copy
    // of it.
    for (std::uint32_t node = 0; node < 6; ++node)
      for (const std::string& v : vars) dofs.emplace_back(node, v);
    const auto coords = f.mesh.read()->coords();
    std::vector<SubSpaceHandle> subs;
    subs.push_back(f.space);
    const FiniteElementSpace fes(std::move(subs));
    const std::vector<double> values(u.data(), u.data() + 36);
    const ElementField strains = shell_deformation(NodeField::from_dof_values(coords, dofs, values), fes, ShellModel::Thick);
    const auto got = strains.subs()[0].read()->values();
    const auto want = def.read()->values();
    // An ASSERT, because the loop below would read past the end of the shorter array if the sizes
    // differed.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-15) << i;
    // Rigid motions strain nothing, though the cells are warped.
    for (const auto& mode : rigid(xyz)) {
      const std::vector<double> rv(mode.data(), mode.data() + 36);
      const ElementField z = shell_deformation(NodeField::from_dof_values(coords, dofs, rv), fes, ShellModel::Thick);
      for (double v : z.subs()[0].read()->values()) EXPECT_NEAR(v, 0.0, 1e-14);
    }
    // Leaves out r_z, which a Kirchhoff shell needs as well. The expected message also lists the
    // components found, in the order given.
    const std::vector<std::pair<std::uint32_t, std::string>> five = {{0, "u_x"}, {0, "u_y"}, {0, "u_z"}, {0, "r_x"}, {0, "r_y"}};
    EXPECT_EQ(error_of([&] {
                shell_deformation(NodeField::from_dof_values(coords, five, Vec(5, 0.0)), fes, ShellModel::Kirchhoff);
              }),
              "shell_deformation: the field must carry a 'r_z' component (has: [u_x, u_y, u_z, r_x, r_y])");
    // The field stays three-dimensional and only the space is planar, so the refusal concerns the
    // space and not the displacements.
    const auto c2 = model_fixtures::registry(2, {0, 0, 1, 0, 0, 1});
    std::vector<SubSpaceHandle> flat;
    flat.push_back(model_fixtures::space_on(submesh(c2, ElementType::TRI3, {0, 1, 2})));
    EXPECT_EQ(error_of([&] {
                shell_deformation(NodeField::from_dof_values(coords, dofs, values), FiniteElementSpace(std::move(flat)),
                                  ShellModel::Thick);
              }),
              "shell_deformation: a shell is a surface in space — expected a 2-D element in a 3-D configuration, got a "
              "2-D element in 2-D");
  }
  const auto prev = SubElementFieldHandle::make(r.initial_state(mat.unlocked()));
  const auto state = SubElementFieldHandle::make(r.integrate_behavior(def, prev, mat, 0.0));
  EXPECT_EQ(state.read()->components(), (Names{"N_xx", "N_yy", "N_xy", "M_xx", "M_yy", "M_xy", "M_drill", "Q_xz", "Q_yz"}));
  const Eigen::VectorXd forces = forces_of(f, state, mat);
  // Ties the two routes together: strain, resultant and force on one side, the assembled stiffness
  // on the other, with a tolerance relative to the force.
  EXPECT_LT((forces - k * u).norm(), 1e-10 * (k * u).norm());
}

// shell_deformation of nodal values u (six per node, in node order) on the facets.
ElementField deformation_of(const Facets& f, const Eigen::VectorXd& u, ShellModel model) {
  // u must hold 6 × f.nodes values. The names come from shell_primal_vars(), whose order therefore
  // has to match the offsets 0 to 5 used for vectors in these tests.
  std::vector<std::pair<std::uint32_t, std::string>> dofs;
  const Names vars = shell_primal_vars();
  for (std::uint32_t node = 0; node < f.nodes; ++node)
    for (const std::string& v : vars) dofs.emplace_back(node, v);
  std::vector<SubSpaceHandle> subs = {f.space};
  const std::vector<double> values(u.data(), u.data() + u.size());
  const CoordsHandle coords = f.mesh.read()->coords();
  return shell_deformation(NodeField::from_dof_values(coords, dofs, values), FiniteElementSpace(std::move(subs)),
                           model);
}

// Seeded warped quadrangles: a distorted square of side `size`, its nodes lifted by up to 0.1·size
// each (so warped by up to 0.2 of its size), turned and moved anywhere.
std::vector<Vec> warped_quadrangles(std::size_t count) {
  // A fixed seed makes runs repeatable with one standard library. The distribution's mapping can
  // differ between libraries, so the tolerances must suit any cells of these ranges, not one
  // particular set.
  std::mt19937 rng(20261215);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<Vec> out;
  for (std::size_t c = 0; c < count; ++c) {
    // Sizes run from e⁻² ≈ 0.14 to e² ≈ 7.4. Every third cell takes the full lift range of 0.1,
    // the others a random part of it.
    const double size = std::exp(2.0 * unit(rng)), warp = 0.1 * (c % 3 == 0 ? 1.0 : std::abs(unit(rng)));
    const double corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    const Eigen::Matrix3d q =
        Eigen::AngleAxisd(3.0 * unit(rng), Eigen::Vector3d(unit(rng), unit(rng), unit(rng)).normalized())
            .toRotationMatrix();
    const Eigen::Vector3d shift(10 * unit(rng), 10 * unit(rng), 10 * unit(rng));
    Vec xyz;
    for (const auto& k : corners) {
      // A shift of at most 0.2 per direction keeps the outline convex: the cross product of the
      // two edges at a corner is at least 0.6 × 0.6 − 0.4 × 0.4 = 0.2, so the fold check does not
      // refuse these cells.
      const Eigen::Vector3d x = size * Eigen::Vector3d(k[0] + 0.2 * unit(rng), k[1] + 0.2 * unit(rng), warp * unit(rng));
      const Eigen::Vector3d y = q * x + shift;
      xyz.insert(xyz.end(), {y(0), y(1), y(2)});
    }
    out.push_back(xyz);
  }
  return out;
}

// Warped quadrangles take their frame from the mean plane (normal along the diagonals' cross
// product, nodes at ±h from it); rigid motions give no force and no strain, the stiffness does not
// depend on which node comes first, and the integrated resultants are K·u.
TEST(Shell, WarpedQuadranglesMoveRigidlyWithoutForce) {
  for (const ShellModel model : {ShellModel::Thick, ShellModel::Kirchhoff}) {
    const char* word = shell_theory_text(static_cast<std::uint8_t>(model)).data();
    std::size_t cell = 0;
    for (const Vec& xyz : warped_quadrangles(40)) {
      SCOPED_TRACE(std::string(word) + " cell " + std::to_string(cell++));
      const Facets f = facets(ElementType::QUA4, xyz, {0, 1, 2, 3}, model);
      on_first_cell(f, [&](const CellGeometry& geometry) {
        const ShellFrame fr = shell_local_frame(geometry);
        Eigen::Vector3d x[4];
        for (int a = 0; a < 4; ++a) x[a] = Eigen::Vector3d(&xyz[3 * a]);
        // The expected frame is worked out again from the points alone. The first edge may leave
        // the mean plane, so its part along the normal is removed before it becomes e1.
        const Eigen::Vector3d normal = (x[2] - x[0]).cross(x[3] - x[1]).normalized();
        const Eigen::Vector3d edge = x[1] - x[0], e1 = (edge - edge.dot(normal) * normal).normalized();
        const Eigen::Vector3d mean = (x[0] + x[1] + x[2] + x[3]) / 4.0;
        for (int i = 0; i < 3; ++i) {
          EXPECT_NEAR(fr.r[2][i], normal(i), 1e-14);
          EXPECT_NEAR(fr.r[0][i], e1(i), 1e-14);
        }
        // The normal is perpendicular to both diagonals, so nodes 0 and 2 lie at one height and
        // nodes 1 and 3 at another. Heights from the mean add up to zero, which makes them +h and
        // −h by turns.
        const double h = (x[0] - mean).dot(normal), scale = (x[2] - x[0]).norm();
        for (int a = 0; a < 4; ++a) EXPECT_NEAR(fr.z[a], a % 2 == 0 ? h : -h, 1e-14 * scale);
      });
      const auto mat = material(f, kMaterial, {200.0, 0.3, 0.05});
      const Mat k = assemble(f, mat);
      EXPECT_LT((k - k.transpose()).norm(), 1e-12 * k.norm());
      for (const auto& r : rigid(xyz)) {
        EXPECT_LE((k * r).norm(), 1e-10 * k.norm());
        const ElementField strains = deformation_of(f, r, model);
        const SubElementFieldHandle zone = strains.subs()[0];
        // Looser than the 1e-14 used for cells near the origin: a cell of size 0.14 can sit 10
        // away along each axis, and its strains are then small differences of large displacements.
        for (double v : zone.read()->values()) EXPECT_NEAR(v, 0.0, 1e-10);
      }
      // Listing the nodes from the second one turns the frame in its plane only.
      const Facets g = facets(ElementType::QUA4, xyz, {1, 2, 3, 0}, model);
      // The global numbering is the same in both matrices, so they can be subtracted directly
      // though the local order differs.
      EXPECT_LT((assemble(g, material(g, kMaterial, {200.0, 0.3, 0.05})) - k).norm(), 1e-12 * k.norm());
      Eigen::VectorXd u(24);
      // The phase follows the cell counter, which gives each cell its own displacement field.
      for (int i = 0; i < 24; ++i) u(i) = 0.01 * std::sin(1.3 * i + 0.1 * double(cell));
      const auto prev = SubElementFieldHandle::make(f.record().initial_state(mat.unlocked()));
      const auto state = SubElementFieldHandle::make(
          f.record().integrate_behavior(deformation_of(f, u, model).subs()[0], prev, mat, 0.0));
      EXPECT_LT((forces_of(f, state, mat) - k * u).norm(), 1e-10 * (k * u).norm());
    }
  }
}

// Constant curvature on a distorted mesh: w = −(κ₁x² + κ₂y² + κ₁₂xy)/2 with the Kirchhoff rotations
// θx = ∂w/∂y, θy = −∂w/∂x gives κ = (κ₁, κ₂, κ₁₂) at every point, nothing else, and leaves the
// interior node without force, for both models (the thick shell's assumed shear is zero on it);
// the resultants integrate back to K·u.
TEST(Shell, BendingPatchAndInternalForces) {
  const Vec xyz = {0, 0, 0, 1.1, 0, 0, 2, 0, 0, 0, 0.9, 0, 0.8, 1.2, 0, 2, 1, 0, 0, 2, 0, 1.2, 2, 0, 2, 2, 0};
  const std::pair<ElementType, Ids> meshes[] = {
      {ElementType::QUA4, {0, 1, 4, 3, 1, 2, 5, 4, 3, 4, 7, 6, 4, 5, 8, 7}},
      {ElementType::TRI3, {0, 1, 4, 0, 4, 3, 1, 2, 5, 1, 5, 4, 3, 4, 7, 3, 7, 6, 4, 5, 8, 4, 8, 7}}};
  // Three independent curvatures of mixed sign, so a swapped or dropped term shows up.
  const double k1 = 0.03, k2 = -0.02, k12 = 0.05;
  for (const ShellModel model : {ShellModel::Kirchhoff, ShellModel::Thick})
  for (const auto& [type, conn] : meshes) {
    const bool thick = model == ShellModel::Thick;
    SCOPED_TRACE(std::string(shell_theory_text(static_cast<std::uint8_t>(model))) +
                 (type == ElementType::QUA4 ? " QUA4" : " TRI3"));
    const Facets f = facets(type, xyz, conn, model);
    const auto mat = material(f, kMaterial, {100.0, 0.25, 0.1});
    const Mat k = assemble(f, mat);
    Eigen::VectorXd u = Eigen::VectorXd::Zero(6 * 9);
    for (std::size_t i = 0; i < 9; ++i) {
      const double x = xyz[3 * i], y = xyz[3 * i + 1];
      // At node 4, (0.8, 1.2), this gives w = −(0.0192 − 0.0288 + 0.048) / 2 = −0.0192, with r_x =
      // 0.004 and r_y = 0.054 from the next two lines.
      u(6 * i + 2) = -(k1 * x * x + k2 * y * y + k12 * x * y) / 2;
      u(6 * i + 3) = -(k2 * y + k12 * x / 2);  // ∂w/∂y
      u(6 * i + 4) = k1 * x + k12 * y / 2;     // −∂w/∂x
    }
    EXPECT_LT((k * u).segment<6>(6 * 4).norm(), 1e-12 * k.norm());
    const ElementField strains = deformation_of(f, u, model);
    const SubElementFieldHandle def = strains.subs()[0];
    // The flag asks for the Kirchhoff list of seven components, which is the thick list without
    // the two shear strains at the end.
    ASSERT_EQ(def.read()->components(), shell_strain_components(!thick));
    const std::size_t npc = type == ElementType::QUA4 ? 4 : 3;
    for (std::size_t c = 0; c < def.read()->cell_count(); ++c)
      for (std::size_t g = 0; g < def.read()->gauss_count(); ++g) {
        const auto v = def.read()->point_slice(c, g);
        // The curvature tensor in the cell's frame: e1 along its first edge, e3 = z.
        const std::uint32_t a = conn[c * npc], b = conn[c * npc + 1];
        const Eigen::Vector2d e1 = Eigen::Vector2d(xyz[3 * b] - xyz[3 * a], xyz[3 * b + 1] - xyz[3 * a + 1]).normalized();
        const Eigen::Vector2d e2(-e1(1), e1(0));
        Eigen::Matrix2d kappa;
        // The tensor holds half of k12 off the diagonal, while the reported twist is twice the
        // mixed term. A cell whose first edge lies along x therefore gets back exactly 0.03, −0.02
        // and 0.05.
        kappa << k1, k12 / 2, k12 / 2, k2;
        const double want[9] = {0, 0, 0, e1.dot(kappa * e1), e2.dot(kappa * e2), 2 * e1.dot(kappa * e2), 0, 0, 0};
        // Components 0 to 2 are membrane, 3 to 5 bending, 6 drilling, and 7 and 8 the shear that
        // the thick model alone has.
        for (std::size_t j = 0; j < (thick ? 9u : 7u); ++j) EXPECT_NEAR(v[j], want[j], 1e-13) << c << " " << g << " " << j;
      }
    // Any field: the integrated resultants are K·u.
    for (int i = 0; i < u.size(); ++i) u(i) += 0.01 * std::sin(1.7 * i + 0.3);
    const SubElementFieldHandle general = deformation_of(f, u, model).subs()[0];
    const auto prev = SubElementFieldHandle::make(f.record().initial_state(mat.unlocked()));
    const auto state = SubElementFieldHandle::make(f.record().integrate_behavior(general, prev, mat, 0.0));
    EXPECT_EQ(state.read()->components().size(), thick ? 9u : 7u);
    EXPECT_LT((forces_of(f, state, mat) - k * u).norm(), 1e-12 * (k * u).norm());
  }
}

// Rigid motions of a flat and of an inclined facet strain nothing (drilling included).
TEST(Shell, KirchhoffRigidMotionsGiveZeroStrains) {
  const Eigen::Matrix3d q = Eigen::AngleAxisd(0.7, Eigen::Vector3d(2, -1, 0.4).normalized()).toRotationMatrix();
  const std::pair<ElementType, Vec> cells[] = {
      {ElementType::QUA4, {0.1, 0.0, 0.0, 1.3, 0.2, 0.0, 1.1, 1.0, 0.0, -0.1, 0.8, 0.0}},
      {ElementType::TRI3, {0.0, 0.0, 0.0, 1.2, 0.1, 0.0, 0.3, 0.9, 0.0}}};
  for (const bool inclined : {false, true})
    for (const auto& [type, flat] : cells) {
      const Vec xyz = inclined ? rotated(flat, q) : flat;
      const Ids conn = in_order(xyz);
      const Facets f = facets(type, xyz, conn, ShellModel::Kirchhoff);
      // Mode 5 is the one that tests drilling: r_z must equal the in-plane rotation of the
      // displacements exactly, or component 6 would not vanish.
      for (const auto& mode : rigid(xyz)) {
        const ElementField strains = deformation_of(f, mode, ShellModel::Kirchhoff);
        const SubElementFieldHandle zone = strains.subs()[0];
        for (double v : zone.read()->values()) EXPECT_NEAR(v, 0.0, 1e-14) << inclined;
      }
    }
}

// At its corners the facet's normal rotations are (θy, −θx) of that corner.
TEST(Shell, KirchhoffFacetRotationsAtTheCorners) {
  const std::pair<ElementType, Vec> cells[] = {
      {ElementType::QUA4, {0.1, 0.0, 0.3, 1.3, 0.2, 0.1, 1.1, 1.0, 0.0, -0.1, 0.8, 0.2}},
      {ElementType::TRI3, {0.0, 0.0, 0.0, 1.2, 0.1, 0.5, 0.3, 0.9, 0.1}}};
  for (const auto& [type, xyz] : cells) {
    const Facets f = facets(type, xyz, in_order(xyz), ShellModel::Kirchhoff);
    DkFacet facet{};
    // The facet is copied out because the geometry passed to the lambda does not outlive the call.
    on_first_cell(f, [&](const CellGeometry& cell) { facet = dk_facet_prepare(cell, shell_local_frame(cell)); });
    const ElementKind& quadratic = element_kind(facet.quadratic);
    for (std::size_t l = 0; l < facet.n; ++l) {
      // The quadratic element has 2n nodes, corners and then sides, but it is evaluated at the
      // corner positions of the linear one.
      const std::vector<double> n = quadratic.shape_values(element_kind(facet.linear).reference_node(l));
      // Three unknowns per corner: w, θx, θy. At corner l = 1 only r = 5 gives bx = 1 and only r =
      // 4 gives by = −1; the deflections and the other corners contribute nothing.
      for (std::size_t r = 0; r < 3 * facet.n; ++r) {
        double bx = 0.0, by = 0.0;
        for (std::size_t j = 0; j < 2 * facet.n; ++j) {
          bx += facet.hx[r][j] * n[j];
          by += facet.hy[r][j] * n[j];
        }
        EXPECT_NEAR(bx, r == 3 * l + 2 ? 1.0 : 0.0, 1e-15) << l << " " << r;
        EXPECT_NEAR(by, r == 3 * l + 1 ? -1.0 : 0.0, 1e-15) << l << " " << r;
      }
    }
  }
}

// The Scordelis-Lo roof under its own weight: a quarter of the cylinder (R = 25, length 50, 40° on
// each side) on 16 × 16 QUA4 facets, a rigid diaphragm at its end, symmetry on its two cut edges.
// The vertical displacement at the middle of the free edge is the published 0.3024 within 3 %.
TEST(Shell, ScordelisLoRoofThickAndKirchhoff) {
  // One mesh serves both models; with 17 nodes a side the system has 1734 unknowns before the
  // supports are taken out.
  const std::size_t n = 16;
  const double radius = 25.0, half_length = 25.0, angle = 40.0 * M_PI / 180.0;
  Vec xyz;
  for (std::size_t j = 0; j <= n; ++j)  // j along the arc from the crown
    for (std::size_t i = 0; i <= n; ++i) {
      const double phi = angle * double(j) / double(n);
      // x runs from the diaphragm (i = 0) to mid-length (i = n), y goes outwards from the crown
      // and z is up.
      xyz.insert(xyz.end(), {half_length * double(i) / double(n), radius * std::sin(phi), radius * std::cos(phi)});
    }
  Ids conn;
  const std::uint32_t row = static_cast<std::uint32_t>(n) + 1;
  for (std::uint32_t j = 0; j < n; ++j)
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t v = j * row + i;
      conn.insert(conn.end(), {v, v + 1, v + row + 1, v + row});
    }
  const std::size_t nodes = row * row;
  for (const ShellModel model : {ShellModel::Thick, ShellModel::Kirchhoff}) {
    SCOPED_TRACE(std::string(shell_theory_text(static_cast<std::uint8_t>(model))));
    const Facets f = facets(ElementType::QUA4, xyz, conn, model);
    // Poisson's ratio is zero in this benchmark, which leaves no coupling between the two membrane
    // directions.
    const Mat k = assemble(f, material(f, kMaterial, {4.32e8, 0.0, 0.25}));
    // Weight 90 per unit area, a quarter of each facet's area to each corner.
    Eigen::VectorXd load = Eigen::VectorXd::Zero(6 * nodes);
    for (std::size_t c = 0; c < conn.size() / 4; ++c) {
      Eigen::Vector3d x[4];
      for (int a = 0; a < 4; ++a) x[a] = Eigen::Vector3d(&xyz[3 * conn[4 * c + a]]);
      // Half the cross product of the diagonals is a quadrangle's area; it is computed from the
      // flat facets and so falls slightly short of the true arc.
      const double area = 0.5 * ((x[2] - x[0]).cross(x[3] - x[1])).norm();
      for (int a = 0; a < 4; ++a) load(6 * conn[4 * c + a] + 2) -= 90.0 * area / 4.0;
    }
    std::vector<int> free;
    for (std::size_t v = 0; v < nodes; ++v) {
      const std::size_t i = v % row, j = v / row;
      // Conditions add up where edges meet: the crown node on the diaphragm takes those of both.
      // On a symmetry plane the displacement across it and the rotations about its two in-plane
      // axes are zero. The edge j = n stays free.
      bool fixed[6] = {};
      if (i == 0) fixed[1] = fixed[2] = true;                  // diaphragm: u_y = u_z = 0
      if (i == n) fixed[0] = fixed[4] = fixed[5] = true;       // symmetry x = L/2
      if (j == 0) fixed[1] = fixed[3] = fixed[5] = true;       // symmetry y = 0
      for (int d = 0; d < 6; ++d)
        if (!fixed[d]) free.push_back(static_cast<int>(6 * v + d));
    }
    const Eigen::VectorXd u = Mat(k(free, free)).ldlt().solve(load(free));
    // The last node, 16 × 17 + 16 = 288, which makes unknown 1730. Mid-length symmetry holds its
    // u_x, r_y and r_z but not u_z, so the search below finds it.
    const int probe = static_cast<int>(6 * (n * row + n) + 2);  // free edge, mid-length
    double w = 0.0;
    for (std::size_t a = 0; a < free.size(); ++a)
      if (free[a] == probe) w = u(static_cast<Eigen::Index>(a));
    // The load acts downwards, so w is negative and is compared with its sign turned.
    EXPECT_NEAR(-w, 0.3024, 0.03 * 0.3024);
  }
}

// Feeds one strain component at a time and compares the matching resultant with the closed formula
// for that stiffness term.
TEST(Shell, PointUpdateCases) {
  const Facets f = facets(ElementType::TRI3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2});
  const Shell& r = f.record();
  // t is the membrane stiffness, 2 / 0.9375 ≈ 2.133, and g the shear modulus, 10 / 2.5 = 4.
  const double e = 10.0, nu = 0.25, h = 0.2, t = e * h / (1 - nu * nu), g = e / (2 * (1 + nu));
  const auto mat = material(f, kMaterial, {e, nu, h});
  const auto prev = SubElementFieldHandle::make(r.initial_state(mat.unlocked()));
  // Sets one of the nine strains to value and returns the resultants at the first point; the field
  // is uniform and prev is the initial state.
  const auto run = [&](std::size_t which, double value) {
    Vec v(9, 0.0);
    v[which] = value;
    const auto def = material(f, r.strain_components(), v);
    const SubElementField out = r.integrate_behavior(def, prev, mat, 0.0);
    const auto row = out.point_slice(0, 0);
    return Vec(row.begin(), row.end());
  };
  const auto a = run(0, 0.01);
  EXPECT_DOUBLE_EQ(a[0], t * 0.01);
  EXPECT_DOUBLE_EQ(a[1], nu * t * 0.01);
  // The twisting moment: h²/12 turns the membrane stiffness into bending, and (1 − nu)/2 = 0.375
  // takes its shear part, so 0.3 gives 0.0008.
  EXPECT_NEAR(run(5, 0.3)[5], h * h / 12 * t * (1 - nu) / 2 * 0.3, 1e-15);
  // The drilling moment uses a small fraction of the shear stiffness: 0.001 × 4 × 0.2 × 0.3 =
  // 0.00024.
  EXPECT_NEAR(run(6, 0.3)[6], 0.001 * g * h * 0.3, 1e-15);
  // Transverse shear with the default factor, as mat carries no k_s: 5/6 × 4 × 0.2 × 0.3 = 0.2.
  EXPECT_NEAR(run(7, 0.3)[7], 5.0 / 6.0 * g * h * 0.3, 1e-15);
  const auto missing = material(f, {"eps_xx"}, {0.0});
  const std::string err = error_of([&] { r.integrate_behavior(missing, prev, mat, 0.0); });
  // rfind from position 0 returns 0 only when the message starts with this text, so what follows
  // it may change freely. eps_xx is supplied, which makes eps_yy the first missing name.
  EXPECT_EQ(err.rfind("deformation: missing component 'eps_yy'", 0), 0u) << err;
}

// Collects what the builder and the record promise without solving anything: model words, refusals
// at construction, component lists, and the kinds of block and force that are not offered.
TEST(Shell, BuilderRefusalsWordsTextsAndConformance) {
  // Parsing ignores case and surrounding blanks, and the refusal quotes the word without its
  // blanks.
  EXPECT_EQ(parse_shell_model("  THICK "), ShellModel::Thick);
  EXPECT_EQ(parse_shell_model("Kirchhoff"), ShellModel::Kirchhoff);
  EXPECT_EQ(error_of([] { parse_shell_model("  plate "); }), "unknown shell model 'plate' (expected thick|kirchhoff)");
  EXPECT_EQ(error_of([] { parse_shell_model(""); }), "unknown shell model '' (expected thick|kirchhoff)");
  const auto c2 = model_fixtures::registry(2, {0, 0, 1, 0, 0, 1});
  const auto c3 = model_fixtures::registry(3, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0.5, 0, 0});
  struct Case {
    SubMeshHandle mesh;
    Interpolation interpolation;
    ShellModel model;
    std::string message;
  };
  const std::vector<Case> cases = {
      {submesh(c2, ElementType::TRI3, {0, 1, 2}), Interpolation::LAGRANGE1, ShellModel::Thick,
       "Shell: a shell is a surface in space — expected a 2-D element in a 3-D configuration, got a 2-D element in 2-D"},
      {submesh(c3, ElementType::SEG2, {0, 1}), Interpolation::LAGRANGE1, ShellModel::Kirchhoff,
       "Shell: a shell is a surface in space — expected a 2-D element in a 3-D configuration, got a 1-D element in 3-D"},
      {submesh(c3, ElementType::TET4, {0, 1, 2, 3}), Interpolation::LAGRANGE1, ShellModel::Thick,
       "Shell: a shell is a surface in space — expected a 2-D element in a 3-D configuration, got a 3-D element in 3-D"},
      {submesh(c3, ElementType::TRI6, {0, 1, 2, 5, 4, 3}), Interpolation::LAGRANGE2, ShellModel::Thick,
       "Shell (thick): expected TRI3 or QUA4, got TRI6"},
  };
  for (const Case& c : cases) {
    // The space is created outside error_of, so it must succeed and the message can only come from
    // shell().
    const auto space = SubSpaceHandle::make(SubFiniteElementSpace::create(c.mesh, c.interpolation, Quadrature::GAUSS));
    EXPECT_EQ(error_of([&] { shell(space, c.model); }), c.message);
  }
  // One point per cell: refused where no mesh holds the cell's zero-energy modes.
  for (const ElementType type : {ElementType::TRI3, ElementType::QUA4})
    for (const ShellModel model : {ShellModel::Thick, ShellModel::Kirchhoff}) {
      // Taken in this order, nodes 0, 1, 4 and 2 go round the unit square; 0, 1, 2, 4 would cross
      // over itself.
      const Ids conn = type == ElementType::TRI3 ? Ids{0, 1, 4} : Ids{0, 1, 4, 2};
      const auto space = SubSpaceHandle::make(
          SubFiniteElementSpace::create(submesh(c3, type, conn), Interpolation::LAGRANGE1, Quadrature::REDUCED));
      const std::string word(shell_theory_text(static_cast<std::uint8_t>(model)));
      // The one accepted pair, whose nine zero eigenvalues are counted in the one-cell test. An
      // empty text from error_of means that nothing was thrown.
      if (type == ElementType::TRI3 && model == ShellModel::Thick) {
        EXPECT_EQ(error_of([&] { shell(space, model); }), "");
        continue;
      }
      const std::string prefix =
          "Shell (" + word + "): a " + std::string(element_type_name(type)) + " space with quadrature REDUCED";
      EXPECT_EQ(error_of([&] { shell(space, model); }).rfind(prefix, 0), 0u) << prefix;
    }
  // The same unit square under both models, so the differences below come from the model alone.
  const Facets thick = facets(ElementType::QUA4, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {0, 1, 2, 3});
  const Facets thin = facets(ElementType::QUA4, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {0, 1, 2, 3}, ShellModel::Kirchhoff);
  EXPECT_EQ(thick.record().describe(),
            "SubModel<Shell(thick)>\n  primal var(s): u_x, u_y, u_z, r_x, r_y, r_z\n  dual var(s):   f_x, f_y, f_z, "
            "m_x, m_y, m_z\n  support: 4 node(s)");
  // 27 is the length of the expected first line, its line break included.
  EXPECT_EQ(thin.record().describe().substr(0, 27), "SubModel<Shell(kirchhoff)>\n");
  // The thick layout's second space is why callers must collect geometries over the whole layout
  // and not over f.space alone.
  EXPECT_EQ(layout_spaces(thick).size(), 2u);
  EXPECT_EQ(layout_spaces(thin).size(), 1u);
  EXPECT_EQ(thick.record().strain_components().size(), 9u);
  EXPECT_EQ(thin.record().stress_components().size(), 7u);
  EXPECT_EQ(thick.record().optional_material_components(), (Names{"rho", "k_s"}));
  EXPECT_EQ(thin.record().optional_material_components(), (Names{"rho"}));
  // A kind that is not supported answers with no layout and an empty list, not with an error, so
  // callers can ask first.
  for (const BlockKind kind : {BlockKind::Mass, BlockKind::Geometric, BlockKind::Tangent}) {
    EXPECT_FALSE(thick.record().layout_for(kind).has_value());
    EXPECT_TRUE(thick.record().build_blocks(kind, std::nullopt).empty());
  }
  const std::string h_missing = error_of([&] { thick.record().build_stiffness_blocks(material(thick, {"E", "nu"}, {1, 0.3})); });
  EXPECT_EQ(h_missing,
            "material: missing component 'h' — expected [\"E\", \"nu\", \"h\"], this field carries [\"E\", \"nu\"]");
  // Empty arguments are enough, since the call is refused before it reads any of them.
  EXPECT_EQ(error_of([&] { thick.record().external_force_element(ForceArgs{}, {}); }),
            "Shell: no external kernel — external_force_element is undefined for this physics");
  EXPECT_THAT_PHYSICS_CONFORMS(thick.model);
  EXPECT_THAT_PHYSICS_CONFORMS(thin.model);
}

}  // namespace
