/*
 * Checks the Timoshenko and Bernoulli beams in 1-D bending, 2-D and 3-D against closed forms,
 * quadrature and statics. make_beam, often through chain, builds mesh, space and model; section or
 * zone lays a material on that space. element_blocks computes the cell matrices, assemble adds
 * them by node id and solve_clamped solves for the displacements. One test then takes these back
 * through beam_deformation, integrate_behavior and internal_forces, which must reproduce K·u. Node
 * ids are taken as row numbers, so each beam needs its own registry with ids starting at 0.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <string>
#include <vector>

#include "model_fixtures.hpp"
#include "models/beam/frame3d.hpp"
#include "models/beam/interpolation.hpp"
#include "models/beam/section.hpp"
#include "models/bernoulli.hpp"
#include "models/cell_geometry.hpp"
#include "models/drivers.hpp"
#include "models/timoshenko.hpp"
#include "analysis/element_field/beam_deformation.hpp"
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

enum class Theory { Timoshenko, Bernoulli };

const char* theory_name(Theory t) { return t == Theory::Timoshenko ? "Timoshenko" : "Bernoulli"; }

// Section data shared by every test: I_y ≠ I_z, A_sy ≠ A_sz.
constexpr double kE = 210.0, kG = 80.0, kA = 5.0, kI = 2.0, kIy = 2.0, kIz = 3.0, kJ = 1.5, kAs = 4.0, kAsy = 4.0,
                 kAsz = 3.5, kRho = 7.0;

// Keeps a model together with the mesh and space it was built on, so that material fields and
// assembly use the same ones. `nodes` sizes the global matrix and ndof() gives the stride from one
// node to the next.
struct Beam {
  Theory theory;
  std::size_t dim;
  std::size_t nodes;
  SubMeshHandle mesh;
  SubSpaceHandle space;
  SubModelHandle model;
  // The static cast is unchecked and holds because make_beam fills `model` with a timoshenko or
  // bernoulli model and nothing else.
  const BeamRecord& record() const { return static_cast<const BeamRecord&>(model.unlocked().record()); }
  // A node carries w and theta in 1-D, u_x, u_y and r_z in 2-D, and three translations followed by
  // three rotations in 3-D.
  std::size_t ndof() const { return dim == 1 ? 2 : dim == 2 ? 3 : 6; }
};

// The interpolation must match the theory or the model refuses the space. Timoshenko shape
// functions depend on the section through Φ, so the model holds them; the Bernoulli deflection is
// plain cubic Hermite.
SubSpaceHandle beam_space(const SubMeshHandle& mesh, Theory t) {
  return SubSpaceHandle::make(SubFiniteElementSpace::create(
      mesh, t == Theory::Timoshenko ? Interpolation::MODEL_EMBEDDED : Interpolation::HERMITE3, Quadrature::GAUSS));
}

Beam make_beam(Theory t, std::size_t dim, const Vec& xyz, Ids conn) {
  // The handles start empty and are filled in order, since the space needs the mesh and the model
  // needs the space. Six coordinates in 3-D give 6 / 3 = 2 nodes.
  Beam b{t, dim, xyz.size() / dim, {}, {}, {}};
  b.mesh = submesh(model_fixtures::registry(static_cast<std::uint8_t>(dim), xyz), ElementType::SEG2, std::move(conn));
  b.space = beam_space(b.mesh, t);
  b.model = t == Theory::Timoshenko ? timoshenko(b.space) : bernoulli(b.space);
  return b;
}

// A chain of n cells from node 0 to node n along `dir` (length L); reversed cells run backwards.
Beam chain(Theory t, std::size_t dim, std::size_t n, double L, const Vec& dir, bool reversed = false) {
  Vec xyz;
  // n cells need n + 1 nodes, placed at dir · L · k / n. `dir` must have `dim` entries and unit
  // length, or the beam is not L long.
  for (std::size_t k = 0; k <= n; ++k)
    for (std::size_t i = 0; i < dim; ++i) xyz.push_back(dir[i] * L * static_cast<double>(k) / static_cast<double>(n));
  Ids conn;
  // Reversing swaps the two ends inside a cell but not the node numbers, so node 0 stays the root
  // and node n the tip, and the same expected values apply.
  for (std::uint32_t k = 0; k < n; ++k) {
    conn.push_back(reversed ? k + 1 : k);
    conn.push_back(reversed ? k : k + 1);
  }
  return make_beam(t, dim, xyz, conn);
}

// The full section of each configuration (the Timoshenko list; Bernoulli ignores what it does not read).
SubElementFieldHandle section(const Beam& b, bool with_mass = true, bool shear_areas = true) {
  Names names;
  Vec values;
  if (b.dim == 1) {
    names = {"E", "I", "G", "A_s"};
    values = {kE, kI, kG, kAs};
    // Planar bending has no axial stiffness, so A is absent from its stiffness list and has to
    // come in with rho; the 2-D and 3-D lists already hold it.
    if (with_mass) names.insert(names.end(), {"A", "rho"}), values.insert(values.end(), {kA, kRho});
  } else if (b.dim == 2) {
    names = {"E", "A", "I", "G", "A_s"};
    values = {kE, kA, kI, kG, kAs};
  } else {
    names = {"E", "A", "I_y", "I_z", "J", "G", "A_sy", "A_sz"};
    values = {kE, kA, kIy, kIz, kJ, kG, kAsy, kAsz};
  }
  if (with_mass && b.dim > 1) names.push_back("rho"), values.push_back(kRho);
  // Going from the last entry down keeps the unvisited indices valid after an erase, and names and
  // values are erased together to stay paired. The prefix catches A_s, A_sy and A_sz but leaves G
  // in place.
  if (!shear_areas)
    for (std::size_t i = names.size(); i-- > 0;)
      if (names[i].rfind("A_s", 0) == 0) names.erase(names.begin() + i), values.erase(values.begin() + i);
  return SubElementFieldHandle::make(SubElementField::from_uniform_per_component(b.space, names, values));
}

// Names and values are paired by position and held constant over the cells of the space. Tests use
// it for deliberately incomplete materials and for strain or state fields as well.
SubElementFieldHandle zone(const SubSpaceHandle& space, Names names, Vec values) {
  return SubElementFieldHandle::make(
      SubElementField::from_uniform_per_component(space, std::move(names), std::move(values)));
}

// One-zone aggregates (built by push_back: GCC 12 misreads the initializer lists of handles).
ElementField one_zone(SubElementFieldHandle h) {
  std::vector<SubElementFieldHandle> v;
  v.push_back(std::move(h));
  return ElementField::from_subs(std::move(v));
}
FiniteElementSpace one_space(SubSpaceHandle h) {
  std::vector<SubSpaceHandle> v;
  v.push_back(std::move(h));
  return FiniteElementSpace(std::move(v));
}

// Every cell's element block of `kind`, in cell order.
std::vector<Mat> element_blocks(const Beam& b, const SubElementFieldHandle& mat, BlockKind kind,
                                const SubElementFieldHandle* state = nullptr) {
  // A SEG2 cell has two nodes, so its block is 2 · ndof square: 4, 6 or 12.
  const std::size_t n = 2 * b.ndof();
  std::vector<Mat> out;
  // The blocks come row-major while Mat is column-major, so they are mapped with an explicit
  // row-major type. The conversion to Mat copies the numbers, which is needed because the source
  // vectors die with the loop.
  for (const std::vector<double>& block : model_fixtures::cell_blocks(b.record(), b.space, mat, kind, n, state))
    out.push_back(Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
        block.data(), n, n));
  return out;
}

// Global dense matrix, DOF = node id × ndof + variable.
Mat assemble(const Beam& b, const SubElementFieldHandle& mat, BlockKind kind,
             const SubElementFieldHandle* state = nullptr) {
  const std::vector<Mat> blocks = element_blocks(b, mat, kind, state);
  const auto conn = b.mesh.read()->connectivity();
  const std::size_t d = b.ndof();
  Mat k = Mat::Zero(b.nodes * d, b.nodes * d);
  // Local DOF i belongs to end i / d of the cell and is variable i % d there. For d = 3 and the
  // chain cell joining nodes 1 and 2, local DOF 4 is variable 1 of node 2, so global row 2 · 3 + 1
  // = 7. Shared nodes add up.
  for (std::size_t c = 0; c < blocks.size(); ++c)
    for (std::size_t i = 0; i < 2 * d; ++i)
      for (std::size_t j = 0; j < 2 * d; ++j)
        k(conn[2 * c + i / d] * d + i % d, conn[2 * c + j / d] * d + j % d) += blocks[c](i, j);
  return k;
}

// Solves K u = f with every DOF of the `clamped` nodes held at zero.
// (g++ 12 reports a false free-nonheap-object inside Eigen's indexed views at -O3.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
Eigen::VectorXd solve_clamped(const Mat& k, const Eigen::VectorXd& f, std::size_t d, const std::vector<std::size_t>& clamped,
                              const std::vector<std::size_t>& held_dofs = {}) {
  std::vector<int> free;
  // A DOF is held when its node i / d is clamped or when its global number is in held_dofs.
  // Clamping node 0 with d = 3 removes rows 0, 1 and 2.
  for (std::size_t i = 0; i < static_cast<std::size_t>(k.rows()); ++i) {
    bool held = false;
    for (std::size_t n : clamped) held |= i / d == n;
    for (std::size_t h : held_dofs) held |= i == h;
    if (!held) free.push_back(static_cast<int>(i));
  }
  const Mat kf = k(free, free);
  // LDLT needs a symmetric matrix, and the held DOFs must block the rigid motions; otherwise the
  // reduced matrix is singular.
  const Eigen::VectorXd uf = kf.ldlt().solve(f(free));
  // Starting from zeros leaves the held DOFs at exactly zero once the solved values are scattered
  // back.
  Eigen::VectorXd u = Eigen::VectorXd::Zero(k.rows());
  u(free) = uf;
  return u;
}
#pragma GCC diagnostic pop

// ---- element matrices ----

TEST(Beam, PlanarStiffnessTablesAndShearLimit) {
  const double L = 1.7;
  const auto eb = [&](double ei) {
    Mat m(4, 4);
    m << 12, 6 * L, -12, 6 * L, 6 * L, 4 * L * L, -6 * L, 2 * L * L, -12, -6 * L, 12, -6 * L, 6 * L, 2 * L * L,
        -6 * L, 4 * L * L;
    return Mat(m * ei / (L * L * L));
  };
  // Bernoulli on the two-point rule and Timoshenko with a stiff shear: the Euler-Bernoulli table.
  // A section without shear stiffness is refused, not taken for Bernoulli.
  Beam be = make_beam(Theory::Bernoulli, 1, {0.3, 0.3 + L}, {0, 1});
  EXPECT_LT((element_blocks(be, section(be), BlockKind::Stiffness)[0] - eb(kE * kI)).norm(), 1e-10);
  Beam ti = make_beam(Theory::Timoshenko, 1, {0.3, 0.3 + L}, {0, 1});
  // Φ = 12EI / (G·A_s·L²) is about 5.45 for the shared section. Multiplying G by 1e12 brings it to
  // about 5e-12, so the table must fall back to the one without shear.
  const auto stiff_shear = zone(ti.space, {"E", "I", "G", "A_s"}, {kE, kI, 1e12 * kG, kAs});
  EXPECT_LT((element_blocks(ti, stiff_shear, BlockKind::Stiffness)[0] - eb(kE * kI)).norm(),
            1e-9 * eb(kE * kI).norm());
  const auto no_shear = zone(ti.space, {"E", "I", "G", "A_s"}, {kE, kI, 0.0, kAs});
  EXPECT_EQ(error_of([&] { element_blocks(ti, no_shear, BlockKind::Stiffness); }), "Timoshenko: G = 0 must be positive");
  // With shear: the table with Φ, equal to ∫ (EI κᵀκ + GA_s γᵀγ) dx over B.
  const Mat k = element_blocks(ti, section(ti), BlockKind::Stiffness)[0];
  const double phi = 12 * kE * kI / (kG * kAs * L * L);
  // With Φ = 0 this entry would be the familiar 4EI / L; shear turns the 4 into (4 + Φ) / (1 + Φ).
  EXPECT_NEAR(k(1, 1), (4 + phi) * L * L * kE * kI / ((1 + phi) * L * L * L), 1e-10);
  Mat integral = Mat::Zero(4, 4);
  const double x0[1] = {0.3}, x1[1] = {0.3 + L}, phis[2] = {phi, 0.0};
  // Three-point Gauss rule on [0, 1]: the weights add up to 1, which is why the sum below is
  // multiplied by L.
  const double gx[3] = {0.1127016653792583, 0.5, 0.8872983346207417}, gw[3] = {5.0 / 18, 8.0 / 18, 5.0 / 18};
  for (int q = 0; q < 3; ++q) {
    const auto b = beam_strain_matrix(BeamConfiguration::Planar1D, x0, x1, phis, gx[q]);
    Eigen::RowVector4d kap, gam;
    // Curvature is read from the row starting at entry 0 and shear from the row starting at entry
    // 12, with four DOFs per row.
    for (int j = 0; j < 4; ++j) kap(j) = b[j], gam(j) = b[12 + j];
    integral += (kE * kI * kap.transpose() * kap + kG * kAs * gam.transpose() * gam) * gw[q] * L;
  }
  EXPECT_LT((k - integral).norm(), 1e-9 * k.norm());
  // Rigid modes (1, 0, 1, 0) and (0, 1, L, 1) for both theories.
  for (const Mat& m : {k, element_blocks(be, section(be), BlockKind::Stiffness)[0]}) {
    EXPECT_LT((m * Eigen::Vector4d(1, 0, 1, 0)).norm(), 1e-10);
    // A unit rotation about node 0 lifts the far end by L, hence (0, 1, L, 1). Its larger entries
    // explain the wider tolerance.
    EXPECT_LT((m * Eigen::Vector4d(0, 1, L, 1)).norm(), 1e-9);
  }
}

TEST(Beam, BendingMassClosedFormAndRigidTranslation) {
  const double L = 1.3, ra = 2.5, ri = 0.4;
  // Passing no shear stiffness selects the Hermite mass, so the result can be compared with the
  // polynomial table: c scales the translational part and d the rotary one.
  const auto m0 = beam_bending_mass(ra, ri, 10.0, std::nullopt, L);
  const double c = ra * L / 420, d = ri / (30 * L);
  const double closed[16] = {
      156 * c + 36 * d,        22 * L * c + 3 * L * d,    54 * c - 36 * d,          -13 * L * c + 3 * L * d,
      22 * L * c + 3 * L * d,  4 * L * L * (c + d),       13 * L * c - 3 * L * d,   -3 * L * L * c - L * L * d,
      54 * c - 36 * d,         13 * L * c - 3 * L * d,    156 * c + 36 * d,         -22 * L * c - 3 * L * d,
      -13 * L * c + 3 * L * d, -3 * L * L * c - L * L * d, -22 * L * c - 3 * L * d, 4 * L * L * (c + d)};
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(m0[i], closed[i], 1e-12) << i;
  // A shear stiffness below the smallest normal double is no shear.
  EXPECT_EQ(beam_bending_mass(ra, ri, 10.0, 1e-310, L), m0);
  // With EI = 10 and L = 1.3 these stiffnesses give Φ of about 0.071, 7.1 and 142, from nearly
  // shear-free to shear-dominated.
  for (const double gas : {1e3, 10.0, 0.5}) {
    const auto m = beam_bending_mass(ra, ri, 10.0, gas, L);
    double utmu = 0.0;
    const double u[4] = {1, 0, 1, 0};
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        utmu += u[i] * m[i * 4 + j] * u[j];
        EXPECT_DOUBLE_EQ(m[i * 4 + j], m[j * 4 + i]);
      }
    // Translation sums to (156 + 54 + 54 + 156) · c = 420c = ra · L = 3.25 without shear. Rotary
    // terms cancel because no section turns, and the total must not depend on the shear stiffness.
    EXPECT_NEAR(utmu, ra * L, 1e-12) << gas;
  }
  // The shape functions: rigid translation and rotation for any Φ.
  for (const double phi : {0.0, 0.7, 4.8})
    for (const double xi : {0.0, 0.3, 1.0}) {
      // Entries run w0, θ0, w1, θ1. Equal deflections must give w = 1 and no rotation; the motion
      // (0, 1, L, 1) must give w = ξL and a rotation of 1.
      const BeamShape s = beam_shape(phi, L, xi);
      EXPECT_NEAR(s.nw[0] + s.nw[2], 1.0, 1e-14);
      EXPECT_NEAR(s.nt[0] + s.nt[2], 0.0, 1e-14);
      EXPECT_NEAR(s.nw[1] + L * s.nw[2] + s.nw[3], xi * L, 1e-14);
      EXPECT_NEAR(s.nt[1] + L * s.nt[2] + s.nt[3], 1.0, 1e-14);
    }
}

// Rigid motions of a cell: every translation; small rotations about every axis through node 0.
std::vector<Eigen::VectorXd> rigid_modes(std::size_t dim, const Vec& x0, const Vec& x1) {
  std::vector<Eigen::VectorXd> out;
  if (dim == 1) {
    Eigen::VectorXd t(4), r(4);
    t << 1, 0, 1, 0;
    // The lever x1 - x0 is signed: for the cell from 1.9 to 0.4 it is -1.5, so a cell running
    // backwards gets the right mode.
    r << 0, 1, x1[0] - x0[0], 1;
    return {t, r};
  }
  const std::size_t d = dim == 2 ? 3 : 6;
  // Translations come first, in axis order. Callers rely on this: entry 0 is used for the mass
  // check and entries 0 to dim - 1 for the geometric stiffness.
  for (std::size_t a = 0; a < dim; ++a) {
    Eigen::VectorXd t = Eigen::VectorXd::Zero(2 * d);
    t(a) = t(d + a) = 1.0;
    out.push_back(t);
  }
  const std::size_t rotations = dim == 2 ? 1 : 3;
  for (std::size_t a = 0; a < rotations; ++a) {
    Eigen::Vector3d w = Eigen::Vector3d::Zero();
    // The only rotation within a plane is about z, so 2-D uses axis 2 whatever the loop index is.
    w(dim == 2 ? 2 : a) = 1.0;
    Eigen::VectorXd r = Eigen::VectorXd::Zero(2 * d);
    for (std::size_t n = 0; n < 2; ++n) {
      const Vec& x = n == 0 ? x0 : x1;
      Eigen::Vector3d p(x[0] - x0[0], x[1] - x0[1], dim == 3 ? x[2] - x0[2] : 0.0);
      // Small rotation: displacement is w × p, with p measured from node 0. In 2-D with p = (1.2,
      // 0.5) it is (-0.5, 1.2). Node 0 does not move, yet it still gets the rotation DOF.
      const Eigen::Vector3d v = w.cross(p);
      for (std::size_t i = 0; i < dim; ++i) r(n * d + i) = v(i);
      if (dim == 2) r(n * d + 2) = w(2);
      else
        for (std::size_t i = 0; i < 3; ++i) r(n * d + 3 + i) = w(i);
    }
    out.push_back(r);
  }
  return out;
}

TEST(Beam, RigidModesInEveryNullSpaceAndSymmetry) {
  struct Cell {
    std::size_t dim;
    Vec x0, x1;
  };
  // Covers a cell running backwards, skew cells, and 3-D cells along z and y, where the section
  // axes are chosen differently from a general direction.
  const std::vector<Cell> cells = {{1, {0.4}, {1.9}},
                                   {1, {1.9}, {0.4}},
                                   {2, {0.1, 0.2}, {1.3, 0.7}},
                                   {3, {0.1, 0.2, 0.3}, {1.3, -0.7, 0.9}},
                                   {3, {0.0, 0.0, 0.0}, {0.0, 0.0, 2.0}},
                                   {3, {0.0, 0.0, 0.0}, {0.0, 1.0, 0.0}}};
  for (const Theory t : {Theory::Timoshenko, Theory::Bernoulli})
    for (const Cell& c : cells) {
      Vec xyz = c.x0;
      xyz.insert(xyz.end(), c.x1.begin(), c.x1.end());
      Beam b = make_beam(t, c.dim, xyz, {0, 1});
      const auto mat = section(b);
      const Mat k = element_blocks(b, mat, BlockKind::Stiffness)[0];
      const Mat m = element_blocks(b, mat, BlockKind::Mass)[0];
      const std::string what = std::string(theory_name(t)) + " " + std::to_string(c.dim) + "-D";
      EXPECT_LT((k - k.transpose()).norm(), 1e-10 * k.norm()) << what;
      EXPECT_LT((m - m.transpose()).norm(), 1e-12 * m.norm()) << what;
      for (const auto& u : rigid_modes(c.dim, c.x0, c.x1)) EXPECT_LT((k * u).norm(), 1e-9 * k.norm()) << what;
      // uᵀMu = ρAL for a rigid translation.
      const double length = std::sqrt([&] {
        double s = 0;
        for (std::size_t i = 0; i < c.dim; ++i) s += (c.x1[i] - c.x0[i]) * (c.x1[i] - c.x0[i]);
        return s;
      }());
      const auto u = rigid_modes(c.dim, c.x0, c.x1)[0];
      // With ρA = 35, the first cell of length 1.5 must weigh 52.5 in its own direction of motion.
      EXPECT_NEAR(u.dot(m * u), kRho * kA * length, 1e-10) << what;
      // The 1-D beam carries no axial force and refuses a geometric matrix, so the rest of the
      // loop body does not apply to it.
      if (c.dim == 1) continue;
      // Geometric stiffness: translations in its null space; N/L on the transverse DOFs.
      const auto state = zone(b.space, {"N"}, {3.0});
      const Mat kg = element_blocks(b, mat, BlockKind::Geometric, &state)[0];
      for (std::size_t a = 0; a < c.dim; ++a) EXPECT_LT((kg * rigid_modes(c.dim, c.x0, c.x1)[a]).norm(), 1e-12) << what;
      // Each transverse translation has N / L at both ends, and the trace does not change under
      // rotation, so skew cells need no special care. The 2-D cell has length 1.3 and trace 2 · 3
      // / 1.3, about 4.6.
      EXPECT_NEAR(kg.trace(), 2.0 * (c.dim - 1) * 3.0 / length, 1e-12) << what;
    }
}

TEST(Beam, Frame3dAxesAndStiffnessAgainstStrainMatrix) {
  // Fixes the start at the origin, so `d` is both end point and direction; it need not have unit
  // length. Rows of r are the local axes, the first along the member.
  const auto axes = [](Vec d) { return frame3d_axes(Vec{0, 0, 0}, d); };
  const auto y = axes({0, 2, 0});  // e2 = −x, e3 = z
  EXPECT_NEAR(y.r[1][0], -1.0, 1e-15);
  EXPECT_NEAR(y.r[2][2], 1.0, 1e-15);
  const auto z = axes({0, 0, 3});  // reference y: e2 = x, e3 = y
  EXPECT_NEAR(z.r[1][0], 1.0, 1e-15);
  EXPECT_NEAR(z.r[2][1], 1.0, 1e-15);
  const double s = std::sqrt(1 - 0.999 * 0.999);
  // For e1 = (s, 0, 0.999) and reference z, e2 is y and e3 is (-0.999, 0, s), so the z entry of e3
  // is s, about 0.045.
  EXPECT_NEAR(axes({s, 0, 0.999}).r[2][2], s, 1e-9);                  // still global z as reference
  // After normalisation the z part is about 0.9998, past the switch. With y as reference, e2 lies
  // almost along x, which the loose tolerance allows for.
  EXPECT_NEAR(std::abs(axes({s * 0.5, 0, 0.9999}).r[1][0]), 1.0, 0.02);  // above 0.999: global y
  // The Timoshenko stiffness equals ∫ Bᵀ·D·B along a skew cell.
  Beam b = make_beam(Theory::Timoshenko, 3, {0.1, 0.2, 0.3, 1.4, -0.5, 1.2}, {0, 1});
  const Mat k = element_blocks(b, section(b), BlockKind::Stiffness)[0];
  const double x0[3] = {0.1, 0.2, 0.3}, x1[3] = {1.4, -0.5, 1.2};
  const double L = std::sqrt(1.3 * 1.3 + 0.7 * 0.7 + 0.9 * 0.9);
  // The first entry is the plane of u_y, which pairs I_z with A_sy; the second is the plane of
  // u_z, which pairs I_y with A_sz. Swapping them would go unseen with equal inertias, which is
  // why the shared section has unequal ones.
  const double phis[2] = {12 * kE * kIz / (kG * kAsy * L * L), 12 * kE * kIy / (kG * kAsz * L * L)};
  // The order must follow the rows of B: axial, the two curvatures, torsion, the two shears.
  const double dg[6] = {kE * kA, kE * kIy, kE * kIz, kG * kJ, kG * kAsy, kG * kAsz};
  const double gx[3] = {0.1127016653792583, 0.5, 0.8872983346207417}, gw[3] = {5.0 / 18, 8.0 / 18, 5.0 / 18};
  Mat integral = Mat::Zero(12, 12);
  for (int q = 0; q < 3; ++q) {
    const auto bm = beam_strain_matrix(BeamConfiguration::Frame3D, x0, x1, phis, gx[q]);
    Eigen::Map<const Eigen::Matrix<double, 6, 12, Eigen::RowMajor>> B(bm.data());
    integral += B.transpose() * Eigen::Matrix<double, 6, 1>(dg).asDiagonal() * B * gw[q] * L;
  }
  EXPECT_LT((k - integral).norm(), 1e-10 * k.norm());
  // Along x with I_y ≠ I_z: E·I_z on (u_y, r_z), E·I_y on (u_z, r_y) with the opposite coupling sign.
  Beam bx = make_beam(Theory::Bernoulli, 3, {0, 0, 0, 2, 0, 0}, {0, 1});
  const Mat kx = element_blocks(bx, section(bx), BlockKind::Stiffness)[0];
  // With L = 2 the three entries are 6 · 630 / 4 = 945, -6 · 420 / 4 = -630 and -120 / 2 = -60.
  EXPECT_NEAR(kx(1, 5), 6 * kE * kIz / 4.0, 1e-9);
  EXPECT_NEAR(kx(2, 4), -6 * kE * kIy / 4.0, 1e-9);
  EXPECT_NEAR(kx(3, 9), -kG * kJ / 2.0, 1e-12);
}

TEST(Beam, SectionUpdateWorkedCaseAndGuards) {
  // frame_2d cell (0, 0) → (3, 4), E = 2, I = 5, G = 1, A_s = 1: Φ = 4.8 at every point.
  Beam b = make_beam(Theory::Timoshenko, 2, {0, 0, 3, 4}, {0, 1});
  // The cell has length 5, so Φ = 12 · 2 · 5 / (1 · 1 · 25) = 120 / 25 = 4.8.
  const auto mat = zone(b.space, {"E", "A", "I", "G", "A_s"}, {2, 1, 5, 1, 1});
  const auto def = zone(b.space, {"eps", "kappa", "gamma"}, {0.1, 0.2, 0.3});
  const auto prev = SubElementFieldHandle::make(b.record().initial_state(mat.unlocked()));
  const SubElementField out = b.record().integrate_behavior(def, prev, mat, 0.0);
  EXPECT_EQ(out.components(), (Names{"N", "M", "V", "phi"}));
  for (std::size_t g = 0; g < out.gauss_count(); ++g) {
    // The resultants are stiffness times strain: N = 2 · 1 · 0.1 = 0.2, M = 2 · 5 · 0.2 = 2 and V
    // = 1 · 1 · 0.3 = 0.3, with Φ stored last.
    const auto row = out.point_slice(0, g);
    EXPECT_DOUBLE_EQ(row[3], 4.8);
    EXPECT_DOUBLE_EQ(row[0], 0.2);
    EXPECT_DOUBLE_EQ(row[1], 2.0);
    EXPECT_DOUBLE_EQ(row[2], 0.3);
  }
  // G = 0 is refused, not read as a Bernoulli section.
  const auto soft = zone(b.space, {"E", "A", "I", "G", "A_s"}, {2, 1, 5, 0, 1});
  EXPECT_EQ(error_of([&] { b.record().integrate_behavior(def, prev, soft, 0.0); }),
            "Timoshenko: G = 0 must be positive");
  // Bernoulli reads eps, kappa from the Timoshenko layout; a Timoshenko beam wants gamma and G.
  Beam be = make_beam(Theory::Bernoulli, 2, {0, 0, 3, 4}, {0, 1});
  const auto eai = zone(be.space, {"E", "A", "I"}, {2, 1, 5});
  // The extra gamma must be ignored: M is still 10 · 0.2 = 2.
  const auto bdef = zone(be.space, {"eps", "kappa", "gamma"}, {0.1, 0.2, 0.3});
  const auto bprev = SubElementFieldHandle::make(be.record().initial_state(eai.unlocked()));
  EXPECT_EQ(be.record().integrate_behavior(bdef, bprev, eai, 0.0).point_slice(0, 0)[1], 2.0);
  const auto no_gamma = zone(b.space, {"eps", "kappa"}, {0, 0});
  EXPECT_EQ(error_of([&] { b.record().integrate_behavior(no_gamma, prev, mat, 0.0); }),
            "deformation: missing component 'gamma' — expected [\"eps\", \"kappa\", \"gamma\"], this field carries "
            "[\"eps\", \"kappa\"]");
  // Both G and A_s are missing; G is the one reported.
  const auto eai_t = zone(b.space, {"E", "A", "I"}, {2, 1, 5});
  EXPECT_NE(error_of([&] { b.record().integrate_behavior(def, prev, eai_t, 0.0); }).find("missing component 'G'"),
            std::string::npos);
  // Initial states.
  Beam t3 = make_beam(Theory::Timoshenko, 3, {0, 0, 0, 1, 0, 0}, {0, 1});
  const SubElementField s3 = t3.record().initial_state(section(t3).unlocked());
  // Eight components against four in the 2-D case, since bending and shear act in two planes; a
  // fresh state is zero throughout.
  EXPECT_EQ(s3.components().size(), 8u);
  for (double v : s3.values()) EXPECT_EQ(v, 0.0);
  Beam p1 = make_beam(Theory::Bernoulli, 1, {0, 1}, {0, 1});
  EXPECT_EQ(p1.record().initial_state(section(p1).unlocked()).components(), (Names{"M"}));
}

TEST(Beam, RefusalsInOrder) {
  const auto coords2 = model_fixtures::registry(2, {0, 0, 1, 0, 1, 1, 2, 2});
  const auto tri = submesh(coords2, ElementType::TRI3, {0, 1, 2});
  const auto tri_space = model_fixtures::space_on(tri);
  const auto seg = submesh(coords2, ElementType::SEG2, {0, 1});
  const auto lagrange = model_fixtures::space_on(seg);
  const auto hermite = beam_space(seg, Theory::Bernoulli);
  const auto embedded = beam_space(seg, Theory::Timoshenko);
  // The triangle space is also LAGRANGE1, yet the message speaks of the element type, so that
  // check comes before the one on interpolation.
  EXPECT_EQ(error_of([&] { timoshenko(tri_space); }), "Timoshenko: a beam needs SEG2 elements, got TRI3");
  EXPECT_EQ(error_of([&] { bernoulli(tri_space); }), "Bernoulli: a beam needs SEG2 elements, got TRI3");
  // Searching backwards from position 0 can match just at the start, so this tests the beginning
  // of a long message without fixing the rest.
  EXPECT_EQ(error_of([&] { timoshenko(hermite); }).rfind("Timoshenko: this element is the exact beam", 0), 0u);
  EXPECT_NE(error_of([&] { timoshenko(lagrange); }).find("; got LAGRANGE1."), std::string::npos);
  EXPECT_EQ(error_of([&] { bernoulli(embedded); }),
            "Bernoulli: the beam interpolates its deflection with cubic Hermite functions, so it needs a HERMITE3 "
            "subspace — got MODEL_EMBEDDED. Build it with `FiniteElementSpace(mesh, \"HERMITE3\")`. "
            "A Lagrange subspace would carry a linear deflection, whose curvature is identically zero.");
  const auto c4 = model_fixtures::registry(4, {0, 0, 0, 0, 1, 0, 0, 0});
  const auto seg4 = submesh(c4, ElementType::SEG2, {0, 1});
  EXPECT_EQ(error_of([&] { timoshenko(beam_space(seg4, Theory::Timoshenko)); }),
            "Timoshenko: a beam lives in a 1-, 2- or 3-D configuration, got 4-D");
  const auto axi = model_fixtures::registry(2, {1, 0, 1, 1}, true);
  EXPECT_EQ(error_of([&] { bernoulli(beam_space(submesh(axi, ElementType::SEG2, {0, 1}), Theory::Bernoulli)); }),
            "Bernoulli: a segment in a meridian plane is a shell of revolution, not a beam");

  // Kernel and matrix refusals.
  Beam p = make_beam(Theory::Timoshenko, 1, {0, 1, 1}, {0, 1, 1, 2});
  const auto mat = section(p, false);
  EXPECT_EQ(error_of([&] { element_blocks(p, mat, BlockKind::Stiffness); }), "Timoshenko: cell 1 has zero length");
  Beam q = make_beam(Theory::Bernoulli, 3, {0, 0, 0, 0, 0, 0}, {0, 1});
  EXPECT_EQ(error_of([&] { element_blocks(q, section(q), BlockKind::Stiffness); }), "Bernoulli: cell 0 has zero length");
  EXPECT_EQ(error_of([&] { element_blocks(q, section(q), BlockKind::Mass); }), "Bernoulli: cell 0 has zero length");
  Beam f = make_beam(Theory::Timoshenko, 2, {1, 1, 1, 1}, {0, 1});
  EXPECT_EQ(error_of([&] { element_blocks(f, section(f), BlockKind::Stiffness); }), "Frame: cell 0 has zero length");
  Beam ok = make_beam(Theory::Timoshenko, 1, {0, 1}, {0, 1});
  // rho and A are both absent here and rho is named; the next case supplies rho so that the check
  // on A is reached.
  EXPECT_EQ(error_of([&] { element_blocks(ok, zone(ok.space, {"E", "I", "G", "A_s"}, {1, 1, 1, 1}), BlockKind::Mass); }),
            "Timoshenko mass matrix: material component `rho` is required");
  EXPECT_EQ(error_of([&] {
              element_blocks(ok, zone(ok.space, {"E", "I", "G", "A_s", "rho"}, {1, 1, 1, 1, 1}), BlockKind::Mass);
            }),
            "Timoshenko mass matrix: material component `A` is required");
  const auto n = zone(ok.space, {"N"}, {1.0});
  EXPECT_EQ(error_of([&] { element_blocks(ok, section(ok), BlockKind::Geometric, &n); }),
            "Timoshenko: a pure-bending beam carries no axial force, so it has no geometric stiffness — use a 2-D "
            "or 3-D configuration");
  Beam fr = make_beam(Theory::Bernoulli, 2, {0, 0, 1, 0}, {0, 1});
  // The refusal comes while the kernel is being built, before any cell is visited, because N has
  // to be looked up in the state field.
  EXPECT_EQ(error_of([&] { fr.record().element_kernel(BlockKind::Geometric, section(fr).unlocked(), nullptr); }),
            "Geometric: this kernel reads [\"N\"] from the state field, and none was supplied");
  EXPECT_EQ(error_of([&] { element_blocks(fr, section(fr), BlockKind::Tangent); }),
            "Bernoulli: the Tangent matrix was given the wrong inputs");
  // Empty arguments are enough: the call is refused before it would read them.
  EXPECT_EQ(error_of([&] { fr.record().external_force_element(ForceArgs{}, {}); }),
            "Bernoulli: no external kernel — external_force_element is undefined for this physics");
}

TEST(Beam, LayoutsTextsAndConformance) {
  for (const Theory t : {Theory::Timoshenko, Theory::Bernoulli}) {
    // Four cells give five nodes, the count expected in the description below. The 3-D chain needs
    // just one cell for the checks made on it.
    Beam p = chain(t, 1, 4, 1.0, {1.0});
    Beam f = chain(t, 2, 4, 1.0, {1.0, 0.0});
    Beam s = chain(t, 3, 1, 1.0, {1.0, 0.0, 0.0});
    // In 1-D both the layout and the list of blocks must report the missing geometric stiffness,
    // so that the two answers agree.
    EXPECT_FALSE(p.record().geometric_layout().has_value());
    EXPECT_TRUE(p.record().build_blocks(BlockKind::Geometric, std::nullopt).empty());
    EXPECT_TRUE(f.record().geometric_layout().has_value());
    for (const Beam* b : {&p, &f, &s}) {
      EXPECT_TRUE(b->record().build_blocks(BlockKind::Tangent, std::nullopt).empty());
      EXPECT_THAT_PHYSICS_CONFORMS(b->model);
    }
    EXPECT_EQ(f.record().describe(), "SubModel<" + std::string(theory_name(t)) +
                                         "(frame_2d)>\n  primal var(s): u_x, u_y, r_z\n  dual var(s):   f_x, f_y, "
                                         "m_z\n  support: 5 node(s)");
    EXPECT_EQ(f.record().type_label(), "SubModel<" + std::string(theory_name(t)) + ">");
    // The literal stiffness block equals the cell-by-cell assembly (support in node order).
    const auto mat = section(f);
    const Mat k = assemble(f, mat, BlockKind::Stiffness);
    // dense() is row-major, 15 × 15 = 225 values for five nodes of three DOFs. The direct
    // comparison with K holds because the node ids are already in support order.
    const Vec dense = f.record().build_stiffness_blocks(mat).front().dense();
    ASSERT_EQ(dense.size(), static_cast<std::size_t>(k.size()));
    for (Eigen::Index i = 0; i < k.rows(); ++i)
      for (Eigen::Index j = 0; j < k.cols(); ++j) EXPECT_NEAR(dense[i * k.cols() + j], k(i, j), 1e-9);
  }
}

// ---- structures ----

// A bending plane of a configuration: the deflection and rotation DOFs, the rotation's sign
// (θ = ±dw/dx) and the plane's EI and G·A_s.
struct Plane {
  const char* name;
  std::size_t dim;
  // Positions within the DOFs of one node, so the global row is node · ndof + w or + theta.
  std::size_t w, theta;
  double sign, ei, gas;
};

std::vector<Plane> planes() {
  // A positive rotation about y takes the x axis towards -z, so r_y = -dw/dx and the last plane
  // has sign -1. The bending stiffnesses are 420, 420, 630 and 420; the shear ones 320, 320, 320
  // and 280.
  return {{"planar_1d", 1, 0, 1, 1.0, kE * kI, kG * kAs},
          {"frame_2d", 2, 1, 2, 1.0, kE * kI, kG * kAs},
          {"frame_3d (v, r_z)", 3, 1, 5, 1.0, kE * kIz, kG * kAsy},
          {"frame_3d (w, r_y)", 3, 2, 4, -1.0, kE * kIy, kG * kAsz}};
}

TEST(Beam, CantileverTipLoadAndUniformLoad) {
  const double L = 2.5, P = 1.5, q = 0.8;
  for (const Theory t : {Theory::Timoshenko, Theory::Bernoulli})
    for (const Plane& pl : planes())
      for (const bool reversed : {false, true})
        for (const std::size_t n : {1u, 3u, 8u}) {
          Vec dir(pl.dim, 0.0);
          dir[0] = 1.0;
          Beam b = chain(t, pl.dim, n, L, dir, reversed);
          const std::size_t d = b.ndof();
          const Mat k = assemble(b, section(b, false), BlockKind::Stiffness);
          // A factor of 0 or 1 lets one closed form serve both theories, dropping the shear terms
          // for Bernoulli.
          const double shear = t == Theory::Timoshenko ? 1.0 : 0.0;
          const std::string what = std::string(theory_name(t)) + " " + pl.name + " n=" + std::to_string(n) +
                                   (reversed ? " reversed" : "");
          // End load.
          Eigen::VectorXd f = Eigen::VectorXd::Zero(k.rows());
          f(n * d + pl.w) = P;
          Eigen::VectorXd u = solve_clamped(k, f, d, {0});
          // In the 1-D case bending gives 1.5 · 2.5³ / 1260, about 0.0186, and shear adds 3.75 /
          // 320, about 0.0117, so a missing shear term could not hide in the tolerance.
          const double wtip = P * L * L * L / (3 * pl.ei) + shear * P * L / pl.gas;
          EXPECT_NEAR(u(n * d + pl.w), wtip, 1e-10 * wtip) << what;
          // Shear adds no section rotation under a tip force, so the expected rotation is the same
          // for both theories.
          EXPECT_NEAR(pl.sign * u(n * d + pl.theta), P * L * L / (2 * pl.ei), 1e-10 * wtip) << what;
          // Uniform load as consistent nodal forces and moments: exact at the nodes.
          f.setZero();
          const double h = L / static_cast<double>(n);
          // Each cell sends qh / 2 to its two ends, and moments ±qh² / 12. Between equal cells the
          // moments cancel at the shared node, leaving those at the root and the tip. For n = 1
          // the forces are 1 and the moments about 0.417.
          for (std::size_t c = 0; c < n; ++c) {
            f(c * d + pl.w) += q * h / 2;
            f((c + 1) * d + pl.w) += q * h / 2;
            f(c * d + pl.theta) += pl.sign * q * h * h / 12;
            f((c + 1) * d + pl.theta) -= pl.sign * q * h * h / 12;
          }
          u = solve_clamped(k, f, d, {0});
          for (std::size_t i = 1; i <= n; ++i) {
            const double x = h * static_cast<double>(i);
            // At x = L the bracket is 3L², so the bending part becomes qL⁴ / (8EI), the known tip
            // value.
            const double w = q * x * x * (6 * L * L - 4 * L * x + x * x) / (24 * pl.ei) +
                             shear * q * (L * x - x * x / 2) / pl.gas;
            EXPECT_NEAR(u(i * d + pl.w), w, 1e-10 * q * std::pow(L, 4) / pl.ei) << what << " node " << i;
          }
          if (pl.dim < 3) continue;
          // Torsion and axial load.
          f.setZero();
          f(n * d + 3) = P;
          f(n * d + 0) = 2 * P;
          u = solve_clamped(k, f, d, {0});
          EXPECT_NEAR(u(n * d + 3), P * L / (kG * kJ), 1e-12) << what;
          EXPECT_NEAR(u(n * d + 0), 2 * P * L / (kE * kA), 1e-12) << what;
        }
}

TEST(Beam, UniformLoadAsNodalForcesConvergesAtSecondOrder) {
  const double L = 2.0, q = 1.0;
  for (const Theory t : {Theory::Timoshenko, Theory::Bernoulli}) {
    std::vector<double> errors;
    for (const std::size_t n : {4u, 8u, 16u}) {
      Beam b = chain(t, 1, n, L, {1.0});
      const Mat k = assemble(b, section(b, false), BlockKind::Stiffness);
      Eigen::VectorXd f = Eigen::VectorXd::Zero(k.rows());
      const double h = L / static_cast<double>(n);
      // The end moments are left out on purpose of the test: the missing tip moment qh² / 12
      // causes a tip error of qh²L² / (24EI). Halving h therefore divides the error by 4; at n = 4
      // it is about 1e-4.
      for (std::size_t c = 0; c < n; ++c) f(c * 2) += q * h / 2, f((c + 1) * 2) += q * h / 2;
      const Eigen::VectorXd u = solve_clamped(k, f, 2, {0});
      const double shear = t == Theory::Timoshenko ? q * L * L / (2 * kG * kAs) : 0.0;
      errors.push_back(std::abs(u(n * 2) - (q * std::pow(L, 4) / (8 * kE * kI) + shear)));
    }
    for (std::size_t i = 0; i + 1 < errors.size(); ++i) {
      EXPECT_NEAR(errors[i] / errors[i + 1], 4.0, 0.3) << theory_name(t);
    }
  }
}

TEST(Beam, TimoshenkoHasNoShearLockingInTheThinLimit) {
  // Slender beam: L/h huge, one cell, G·A_s scaled with the section; deflection → PL³/(3EI).
  const double L = 100.0, P = 1.0, ei = 1.0;
  for (const double gas : {1e2, 1e4, 1e8}) {
    Beam b = chain(Theory::Timoshenko, 1, 1, L, {1.0});
    const auto mat = zone(b.space, {"E", "I", "G", "A_s"}, {1.0, ei, gas, 1.0});
    const Mat k = assemble(b, mat, BlockKind::Stiffness);
    Eigen::VectorXd f = Eigen::VectorXd::Zero(4);
    f(2) = P;
    const Eigen::VectorXd u = solve_clamped(k, f, 2, {0});
    // Bending gives 1e6 / 3 while shear falls from 1 to 1e-6 over the three sections. A locking
    // element would come out far too stiff with this single cell.
    const double exact = P * L * L * L / (3 * ei) + P * L / gas;
    EXPECT_NEAR(u(2), exact, 1e-9 * exact) << gas;
  }
}

TEST(Beam, SimplySupportedEigenfrequencies) {
  const double L = 1.0;
  for (const Theory t : {Theory::Bernoulli, Theory::Timoshenko}) {
    Beam b = chain(t, 1, 24, L, {1.0});
    SubElementFieldHandle mat = t == Theory::Bernoulli
                                    ? zone(b.space, {"E", "I", "A", "rho"}, {kE, kI, kA, kRho})
                                    : zone(b.space, {"E", "I", "G", "A_s", "A", "rho"}, {kE, kI, 1e12, kAs, kA, kRho});
    Mat k = assemble(b, mat, BlockKind::Stiffness);
    Mat m = assemble(b, mat, BlockKind::Mass);
    // w held at both ends; no rotary inertia in the closed form, so keep ρI tiny.
    std::vector<int> free;
    // 24 cells give 50 DOFs; w sits at even numbers, so 0 and 48 are the two supports. The end
    // rotations stay free, as a simple support requires.
    for (int i = 0; i < k.rows(); ++i)
      if (i != 0 && i != 2 * 24) free.push_back(i);
    // Solves K x = ω² M x. The eigenvalues come in increasing order, so mode 1 is entry 0 and the
    // frequency is the square root.
    Eigen::GeneralizedSelfAdjointEigenSolver<Mat> es(k(free, free), m(free, free));
    for (int mode = 1; mode <= 3; ++mode) {
      const double w = std::pow(mode * M_PI / L, 2) * std::sqrt(kE * kI / (kRho * kA));
      // Rotary inertia ρI lowers ω by about (1 + (kπ)²·I/(2AL²)).
      const double rotary = 1.0 / std::sqrt(1.0 + std::pow(mode * M_PI / L, 2) * kI / kA);
      EXPECT_NEAR(std::sqrt(es.eigenvalues()(mode - 1)), w * rotary, 2e-3 * w) << theory_name(t) << mode;
    }
  }
}

// A space frame of symmetric sections (members along x, y, z, a skew one and one with
// |e1·z| ≈ 0.999), clamped at node 0 and loaded at nodes 3 and 5, then rotated rigidly.
struct FrameSolution {
  Eigen::VectorXd u;
  std::vector<Eigen::Matrix<double, 6, 1>> strains;  // per cell at ξ = 0.3
};

FrameSolution solve_frame(Theory t, const Eigen::Matrix3d& q) {
  // Makes (s, 0, 0.999) a unit vector, so the last member below has length 1.2 and sits right at
  // the switch of reference axis.
  const double s = std::sqrt(1 - 0.999 * 0.999);
  const std::vector<Eigen::Vector3d> points = {
      {0, 0, 0}, {2, 0, 0}, {2, 1.5, 0}, {2, 1.5, 1.8}, {0.5, 0.7, 2.9}, {0.5 + 1.2 * s, 0.7, 2.9 + 1.2 * 0.999}};
  Vec xyz;
  // Points and loads are turned by the same q, so the rotated problem is the same structure seen
  // from another frame.
  for (const auto& p : points) {
    const Eigen::Vector3d r = q * p;
    xyz.insert(xyz.end(), {r(0), r(1), r(2)});
  }
  Beam b = make_beam(t, 3, xyz, {0, 1, 1, 2, 2, 3, 3, 4, 4, 5});
  // Equal inertias and equal shear areas are required: the section axes follow a fixed global
  // reference, so turning the frame can roll them about the member. With unequal values the two
  // runs would be different structures.
  const auto mat = zone(b.space, {"E", "A", "I_y", "I_z", "J", "G", "A_sy", "A_sz"},
                        {kE, kA, kI, kI, kJ, kG, kAs, kAs});
  const Mat k = assemble(b, mat, BlockKind::Stiffness);
  Eigen::VectorXd f = Eigen::VectorXd::Zero(k.rows());
  const Eigen::Vector3d f3(0.3, -1.1, 0.7), m3(0.2, 0.4, -0.5), f5(-0.6, 0.2, 0.9), m5(0.1, -0.3, 0.25);
  // Six DOFs per node put the force of node 3 at 18 and its moment at 21, and those of node 5 at
  // 30 and 33.
  f.segment<3>(18) = q * f3;
  f.segment<3>(21) = q * m3;
  f.segment<3>(30) = q * f5;
  f.segment<3>(33) = q * m5;
  FrameSolution out{solve_clamped(k, f, 6, {0}), {}};
  const double phis[2] = {0.0, 0.0};
  for (std::size_t c = 0; c < 5; ++c) {
    // Cell c joins nodes c and c + 1, so its coordinates start at 3c and 3c + 3, and its twelve
    // displacements are contiguous from 6c. Another numbering of the members would break both
    // slices.
    const auto bm = beam_strain_matrix(BeamConfiguration::Frame3D, std::span(xyz).subspan(3 * c, 3),
                                       std::span(xyz).subspan(3 * c + 3, 3), phis, 0.3);
    Eigen::Map<const Eigen::Matrix<double, 6, 12, Eigen::RowMajor>> B(bm.data());
    out.strains.push_back(B * out.u.segment<12>(6 * c));
  }
  return out;
}

TEST(Beam, RotatedSpaceFrameGivesRotatedDisplacementsAndTheSameSectionResultants) {
  const Eigen::Matrix3d q =
      (Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()) * Eigen::AngleAxisd(-1.1, Eigen::Vector3d::UnitX()))
          .toRotationMatrix();
  for (const Theory t : {Theory::Timoshenko, Theory::Bernoulli}) {
    const FrameSolution a = solve_frame(t, Eigen::Matrix3d::Identity());
    const FrameSolution r = solve_frame(t, q);
    const double scale = a.u.cwiseAbs().maxCoeff();
    for (std::size_t n = 0; n < 6; ++n)
      for (std::size_t part = 0; part < 2; ++part) {
        // Part 0 is the translation and part 1 the rotation of a node; small rotations are vectors
        // too, so both must turn with q.
        const Eigen::Vector3d ua = a.u.segment<3>(6 * n + 3 * part), ur = r.u.segment<3>(6 * n + 3 * part);
        EXPECT_LT((ur - q * ua).norm(), 1e-10 * scale) << theory_name(t) << " node " << n;
      }
    for (std::size_t c = 0; c < 5; ++c) {
      const auto& ea = a.strains[c];
      const auto& er = r.strains[c];
      const double tol = 1e-9 * ea.cwiseAbs().maxCoeff();
      EXPECT_NEAR(er(0), ea(0), tol) << "eps, cell " << c;
      EXPECT_NEAR(er(3), ea(3), tol) << "torsion, cell " << c;
      // The two curvatures depend on how the section axes are rolled about the member, so just
      // their combined size can be compared; axial strain and torsion have no such freedom.
      EXPECT_NEAR(std::hypot(er(1), er(2)), std::hypot(ea(1), ea(2)), tol) << "curvature, cell " << c;
    }
  }
}

// ---- section forces and internal forces ----

TEST(Beam, SectionForcesEqualStaticsAndInternalForcesEqualKu) {
  const double L = 3.0, P = 2.0, F = 5.0;
  for (const Theory t : {Theory::Timoshenko, Theory::Bernoulli})
    for (const std::size_t dim : {1u, 2u, 3u}) {
      Vec dir(dim, 0.0);
      dir[0] = 1.0;
      const std::size_t n = 3;
      Beam b = chain(t, dim, n, L, dir);
      const std::size_t d = b.ndof();
      // Without shear areas beam_deformation gives the Euler-Bernoulli strains.
      const auto mat = section(b, false, t == Theory::Timoshenko);
      const Mat k = assemble(b, mat, BlockKind::Stiffness);
      Eigen::VectorXd f = Eigen::VectorXd::Zero(k.rows());
      const std::size_t w = dim == 1 ? 0 : 1;
      f(n * d + w) = P;
      if (dim > 1) f(n * d) = F;
      const Eigen::VectorXd u = solve_clamped(k, f, d, {0});
      // The solution as a node field, its section strains, then the section forces.
      const Names vars = b.record().primal_vars();
      std::vector<std::pair<std::uint32_t, std::string>> dofs;
      Vec values;
      // Writes the DOFs node by node in the order of primal_vars(), the same order as in the
      // assembled vector, so u can be copied straight across.
      for (std::uint32_t node = 0; node <= n; ++node)
        for (std::size_t v = 0; v < d; ++v) dofs.emplace_back(node, vars[v]), values.push_back(u(node * d + v));
      const CoordsHandle coords = b.mesh.read()->coords();
      const NodeField field = NodeField::from_dof_values(coords, dofs, values);
      const FiniteElementSpace space = one_space(b.space);
      const ElementField material = one_zone(mat);
      const ElementField strains = beam_deformation(field, space, material);
      const SubElementFieldHandle def = strains.subs()[0];
      const auto prev = SubElementFieldHandle::make(b.record().initial_state(mat.unlocked()));
      const auto state = SubElementFieldHandle::make(b.record().integrate_behavior(def, prev, mat, 0.0));
      const Names comps = state.read()->components();
      // Gives the number of components when the name is absent, so it must be asked just for names
      // the state has: V and V_y for Timoshenko, N from 2-D on.
      const auto at = [&](const char* name) {
        return static_cast<std::size_t>(std::find(comps.begin(), comps.end(), name) - comps.begin());
      };
      // The load acts along u_y in 3-D, which bends the beam about z.
      const std::size_t m_at = dim == 3 ? at("M_z") : at("M");
      const std::string what = std::string(theory_name(t)) + " " + std::to_string(dim) + "-D";
      {
        const SubSpaceHandle spaces[] = {b.space};
        LockSet locks;
        // The state field and the space are locked together before collect and the unlocked reads;
        // `locks` covers the whole block.
        CellSide::lock(locks, {spaces}, {}, std::span<const SubElementFieldHandle>(&state, 1));
        const CellSide side = CellSide::collect(spaces, "test");
        std::vector<CellGeometry> cells;
        std::vector<std::uint32_t> indices(comps.size());
        // The identity map: the state is passed in its own component order, so component i is
        // found in column i.
        for (std::uint32_t i = 0; i < indices.size(); ++i) indices[i] = i;
        Eigen::VectorXd forces = Eigen::VectorXd::Zero(k.rows());
        for (std::size_t c = 0; c < side.n_cells; ++c) {
          side.geometries(c, cells);
          for (std::size_t g = 0; g < cells[0].n_gauss(); ++g) {
            // Gauss coordinates run from -1 to 1. In cell 1 the centre gives x = (1 + 0.5) · 3 / 3
            // = 1.5, where the moment must be 2 · (3 - 1.5) = 3.
            const double x = (static_cast<double>(c) + (cells[0].tables().xi[g][0] + 1) / 2) * L / n;
            const auto row = state.unlocked().point_slice(c, g);
            EXPECT_NEAR(row[m_at], P * (L - x), 1e-9) << what << " x=" << x;
            if (dim > 1) {
              EXPECT_NEAR(row[at("N")], F, 1e-9) << what;
            }
            if (t == Theory::Timoshenko) {
              EXPECT_NEAR(row[dim == 3 ? at("V_y") : at("V")], P, 1e-9) << what;
            }
          }
          Vec local(2 * d, 0.0);
          b.record().internal_forces(ForceArgs{cells, &state.unlocked(), indices, nullptr, {}}, local);
          // Scatters with the same node and variable split as assemble, so the sum can be compared
          // with K·u entry by entry.
          for (std::size_t i = 0; i < 2 * d; ++i) forces(side.connectivity[2 * c + i / d] * d + i % d) += local[i];
        }
        const Eigen::VectorXd ku = k * u;
        // K is the full matrix, so the comparison also covers the support reactions at node 0, not
        // just the loaded end.
        EXPECT_LT((forces - ku).norm(), 1e-9 * ku.norm()) << what;
      }
    }
}

TEST(Beam, BeamDeformationRefusals) {
  Beam b = chain(Theory::Timoshenko, 1, 2, 1.0, {1.0});
  const FiniteElementSpace space = one_space(b.space);
  const CoordsHandle coords = b.mesh.read()->coords();
  const std::vector<std::pair<std::uint32_t, std::string>> dofs = {{0, "w"}, {1, "w"}, {2, "w"}};
  const Vec zeros = {0, 0, 0};
  const NodeField w_only = NodeField::from_dof_values(coords, dofs, zeros);
  EXPECT_EQ(error_of([&] { beam_deformation(w_only, space, one_zone(section(b))); }),
            "beam_deformation: the field must carry a 'theta' component (has: [w])");
  const std::vector<std::pair<std::uint32_t, std::string>> both = {{0, "w"}, {0, "theta"}, {1, "w"}, {1, "theta"},
                                                                   {2, "w"}, {2, "theta"}};
  const NodeField wt = NodeField::from_dof_values(coords, both, Vec(6, 0.0));
  // The displacement field is now complete, so the next check, on the material, is the one that
  // answers.
  EXPECT_EQ(error_of([&] { beam_deformation(wt, space, one_zone(zone(b.space, {"I"}, {1}))); }),
            "beam_deformation: the material carries no `E`");
  // No shear data: Euler-Bernoulli strains, γ = 0.
  const NodeField bent = NodeField::from_dof_values(coords, both, Vec{0, 0, 0.1, 0.3, 0.4, 0.5});
  const ElementField eb = beam_deformation(bent, space, one_zone(zone(b.space, {"E", "I"}, {1, 1})));
  for (double v : eb.subs()[0].read()->values()) EXPECT_TRUE(std::isfinite(v));
  // Component 0 is the curvature and component 1 the shear strain. With no shear data the strain
  // must be exactly zero, hence the exact comparison.
  const auto g = eb.subs()[0].read()->point_slice(0, 0);
  EXPECT_EQ(g[1], 0.0);
  // SEG3 cells.
  const auto c1 = model_fixtures::registry(1, {0, 1, 0.5});
  const auto seg3 = SubSpaceHandle::make(
      SubFiniteElementSpace::create(submesh(c1, ElementType::SEG3, {0, 1, 2}), Interpolation::LAGRANGE2, Quadrature::GAUSS));
  const NodeField f3 = NodeField::from_dof_values(c1, both, Vec(6, 0.0));
  EXPECT_EQ(error_of([&] {
              beam_deformation(f3, one_space(seg3), one_zone(zone(seg3, {"E", "I"}, {1, 1})));
            }),
            "beam_deformation: a beam must be SEG2 (2 nodes/cell), got 3");
}

}  // namespace
