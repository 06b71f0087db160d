// Fick diffusion, transfer-pair resolution, boundary transfer, radiation and interface transfer.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "assembly_kernels.hpp"
#include "model_fixtures.hpp"
#include "physics_conformance.hpp"
#include "solid_meshes.hpp"
#include "models/boundary_transfer.hpp"
#include "models/cell_geometry.hpp"
#include "models/dirichlet.hpp"
#include "models/drivers.hpp"
#include "models/elasticity.hpp"
#include "models/fick.hpp"
#include "models/flux.hpp"
#include "models/heat_conduction.hpp"
#include "models/interface_transfer.hpp"
#include "models/radiation.hpp"
#include "models/transfer.hpp"

namespace {

using namespace pym;
using namespace model_fixtures;
using assembly_kernels::uniform_material;
using solid_meshes::element_block_of;

// When s is shorter than prefix, compare clips the range to what s holds and the lengths then
// differ, so a truncated message counts as a mismatch rather than an error. An empty prefix
// matches any string.
bool starts(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// f(cell, geometries) for every cell of `space`, under the locks of `zones`, the space, its submesh
// and Coords.
template <class F>
void for_each_cell(const SubSpaceHandle& space, std::span<const SubElementFieldHandle> zones, F&& f) {
  // Declared first, so the locks are released last, after side and the cell buffer are gone.
  LockSet locks;
  const SubSpaceHandle spaces[] = {space};
  CellSide::lock(locks, {spaces}, {}, zones);
  const CellSide side = CellSide::collect(spaces, "test");
  // One buffer serves the whole loop and is refilled for each cell. The span given to f views it,
  // so f must finish with the geometries before it returns.
  std::vector<CellGeometry> cells;
  for (std::size_t c = 0; c < side.n_cells; ++c) {
    side.geometries(c, cells);
    f(c, std::span<const CellGeometry>(cells));
  }
}

// Sub-models go in by list order, which is also the order in which the refusal messages below list
// the unknowns.
Model model_of(std::initializer_list<SubModelHandle> subs) {
  Model m;
  for (const SubModelHandle& s : subs) m.add_sub(s);
  return m;
}

// One SEG2 edge of length 5 in 2-D.
struct Edge {
  // Nodes 0 and 1 lie at (0,0) and (3,4), hence the length √(9+16) = 5. Nodes 2 to 4 are a
  // separate triangle: node 2 sits on node 0 but has its own id, so the edge shares no node with
  // the bulk. The members below are initialised from this one, so it has to stay first.
  CoordsHandle coords = registry(2, {0, 0, 3, 4, 0, 0, 1, 0, 1, 1});
  SubSpaceHandle space = space_on(submesh(coords, ElementType::SEG2, {0, 1}));
  SubSpaceHandle bulk = space_on(submesh(coords, ElementType::TRI3, {2, 3, 4}));
  // This model only supplies the (primal, dual) names that the transfer builders resolve their
  // pairs against. No matrix of it is assembled by the tests that use Edge.
  Model heat = model_of({heat_conduction(bulk, MaterialSymmetry::Isotropic)});
};

// ---- transfer pairs ------------------------------------------------------------------------------

TEST(TransferPairs, ResolutionAndItsRefusals) {
  Edge e;
  const SubModelHandle solid = elasticity_sub_model(e.bulk, Kinematics::PlaneStrain, MaterialSymmetry::Isotropic);
  // Thermal first, then mechanical, which fixes the order T, u_x, u_y in the expected texts.
  const Model mixed = model_of({e.heat.subs()[0], solid});
  EXPECT_EQ(resolve_transfer_pairs("X", e.heat, std::vector<TransferPair>{{"T", "q"}}), PhysicsCategory::Thermal);
  // The category follows from the pairs asked for, not from the first sub-model of the model,
  // which is thermal here. Listing u_y before u_x also shows that pairs need not follow the
  // model's own order.
  EXPECT_EQ(resolve_transfer_pairs("X", mixed, std::vector<TransferPair>{{"u_y", "f_y"}, {"u_x", "f_x"}}),
            PhysicsCategory::Mechanical);
  struct Case {
    std::vector<TransferPair> pairs;
    std::string message;
  };
  // Three separate reasons to refuse: no pair at all; two names that the model does assemble, but
  // not with each other; and two pairs that are each valid alone but belong to different physics.
  const Case cases[] = {
      {{}, "X: nothing to transfer — give at least one (primal, dual) pair"},
      {{{"T", "f_x"}},
       "X: the model it couples into assembles no `T` paired with `f_x` — its unknowns are [\"T\", \"u_x\", "
       "\"u_y\"], paired with the rows [\"q\", \"f_x\", \"f_y\"]"},
      {{{"T", "q"}, {"u_x", "f_x"}},
       "X: `(u_x, f_x)` belongs to a mechanical physics and the pairs before it to a thermal one — a term carries a "
       "single nature, build one per physics"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { resolve_transfer_pairs("X", mixed, c.pairs); }), c.message);
}

// ---- boundary transfer ---------------------------------------------------------------------------

TEST(BoundaryTransfer, EdgeFilmAmbientAndInternalForces) {
  Edge e;
  const double h = 2.5, a_ext = 7.0, l = 5.0;
  const SubModelHandle sub = boundary_transfer(e.space, e.heat, {{"T", "q"}});
  EXPECT_THAT_PHYSICS_CONFORMS(sub);
  // The ambient value is put first on purpose, the reverse of the h-then-a_ext order the kernel
  // asks for, so that the components must be found by name or index and not by position.
  const SubElementFieldHandle mat = uniform_material(e.space, {"a_ext_T", "h_T"}, {a_ext, h});
  const std::vector<double> k = element_block_of(sub, e.space, mat, BlockKind::Stiffness, BlockInputs::plain(), 2);
  // The exact film matrix h·∫NᵢNⱼ of a linear edge: hL/3 on the diagonal and hL/6 off it, so
  // 2.5·5/3 ≈ 4.167 and 2.5·5/6 ≈ 2.083.
  const double want[] = {h * l / 3, h * l / 6, h * l / 6, h * l / 3};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(k[i], want[i], 1e-14) << i;
  // External h·a_ext·L/2 per node; internal forces of the primal at the points equal K·u.
  const std::vector<double> u = {1.5, -0.5};
  const SubElementFieldHandle at_points = SubElementFieldHandle::make(SubElementField::create(e.space, {"T"}));
  std::vector<double> ext(2, 0.0), inner(2, 0.0);
  // Each entry gives the place in the zone of one component the kernel wants. The material kernel
  // wants h first, found at 1, then a_ext, found at 0; the state zone holds T alone, at 0.
  const std::uint32_t mat_idx[] = {1, 0}, state_idx[] = {0};
  {
    // The write guard lives only inside these braces. The second pass locks at_points as one of
    // its zones, so the guard has to be gone by then; for the same reason this first pass passes
    // no zones.
    auto w = at_points.write();
    for_each_cell(e.space, {}, [&](std::size_t c, std::span<const CellGeometry> cells) {
      double scratch[MAX_CELL_DOFS];
      for (std::size_t g = 0; g < cells[0].n_gauss(); ++g) {
        const auto n = cells[0].shape_values(g, scratch);
        // T at the point is N₀·1.5 + N₁·(−0.5), the interpolation the internal forces integrate
        // back against the shape functions.
        w->point_slice_mut(c, g)[0] = n[0] * u[0] + n[1] * u[1];
      }
    });
  }
  // Both fields are read through unlocked() inside the callback, so for_each_cell must hold their
  // locks for the duration of the loop.
  const SubElementFieldHandle zones[] = {mat, at_points};
  auto r = sub.read();
  for_each_cell(e.space, zones, [&](std::size_t, std::span<const CellGeometry> cells) {
    // The external load h·a_ext depends on the material alone, hence no state zone. The internal
    // forces need both the primal at the points and h.
    r->record().external_force_element(ForceArgs{cells, nullptr, {}, &mat.unlocked(), mat_idx}, ext);
    r->record().internal_forces(ForceArgs{cells, &at_points.unlocked(), state_idx, &mat.unlocked(), mat_idx}, inner);
  });
  // With the numbers above, 2.5·7·5/2 = 43.75 at each node.
  EXPECT_NEAR(ext[0], h * a_ext * l / 2, 1e-13);
  EXPECT_NEAR(ext[1], h * a_ext * l / 2, 1e-13);
  // At node 0, 4.167·1.5 − 2.083·0.5 ≈ 5.208. The ambient value does not appear here: it belongs
  // to the external forces only, and counting it in both would load the edge twice.
  for (std::size_t a = 0; a < 2; ++a) EXPECT_NEAR(inner[a], k[a * 2] * u[0] + k[a * 2 + 1] * u[1], 1e-13) << a;
  EXPECT_EQ(r->record().external_layouts().size(), 1u);
  EXPECT_EQ(r->record().describe(), "SubModel<BoundaryTransfer>\n  primal var(s): T\n  dual var(s):   q\n  support: 2 node(s)");
}

TEST(BoundaryTransfer, PairsBlocksAndRefusals) {
  Edge e;
  const SubModelHandle solid = elasticity_sub_model(e.bulk, Kinematics::PlaneStrain, MaterialSymmetry::Isotropic);
  // Two pairs in one sub-model are accepted because both are mechanical. Each brings its own h and
  // a_ext, named after its primal.
  const SubModelHandle sub = boundary_transfer(e.space, model_of({solid}), {{"u_x", "f_x"}, {"u_y", "f_y"}});
  EXPECT_THAT_PHYSICS_CONFORMS(sub);
  EXPECT_EQ(sub.read()->record().physics()[0], PhysicsCategory::Mechanical);
  const SubElementFieldHandle mat =
      uniform_material(e.space, {"h_u_x", "h_u_y", "a_ext_u_x", "a_ext_u_y"}, {2.0, 3.0, 0.0, 0.0});
  const std::vector<double> k = element_block_of(sub, e.space, mat, BlockKind::Stiffness, BlockInputs::plain(), 4);
  // Rows and columns a·2 + j: no entry between the pairs, each pair scaled by its own h.
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 4; ++c) {
      const double v = k[r * 4 + c];
      // The parity of an index is the pair and its half is the node. Entries that mix pairs must
      // be exactly zero, not merely small, since nothing should ever be added to them.
      if (r % 2 != c % 2) {
        EXPECT_EQ(v, 0.0) << r << "," << c;
      } else {
        // For example, row 0 and column 0 give 2·5/3 ≈ 3.333, while row 1 and column 3, the second
        // pair across the two nodes, give 3·5/6 = 2.5.
        EXPECT_NEAR(v, (r % 2 ? 3.0 : 2.0) * 5.0 / (r / 2 == c / 2 ? 3.0 : 6.0), 1e-14) << r << "," << c;
      }
    }
  // With h at zero and the ambient values at one, every entry must vanish: a_ext has no part in
  // the matrix.
  const SubElementFieldHandle zero = uniform_material(e.space, {"h_u_x", "h_u_y", "a_ext_u_x", "a_ext_u_y"}, {0, 0, 1, 1});
  for (double v : element_block_of(sub, e.space, zero, BlockKind::Stiffness, BlockInputs::plain(), 4)) EXPECT_EQ(v, 0.0);
  // The two routes behave differently. Planning a mass matrix yields no block, so an assembler can
  // skip this physics, whereas asking for the element block directly is an error.
  EXPECT_TRUE(sub.read()->record().build_blocks(BlockKind::Mass, mat).empty());
  EXPECT_EQ(error_of([&] { element_block_of(sub, e.space, mat, BlockKind::Mass, BlockInputs::plain(), 4); }),
            "no mass kernel — element_mass is undefined for this physics");
  // A zone without the expected names is refused with the first missing one, followed by the
  // complete list in the kernel's order: all h, then all a_ext. Only the start of the text is
  // compared.
  const SubElementFieldHandle none = uniform_material(e.space, {"k"}, {1.0});
  EXPECT_TRUE(starts(error_of([&] { element_block_of(sub, e.space, none, BlockKind::Stiffness, BlockInputs::plain(), 4); }),
                     "material: missing component 'h_u_x' — expected [\"h_u_x\", \"h_u_y\", \"a_ext_u_x\", \"a_ext_u_y\"]"));
  EXPECT_EQ(error_of([&] { boundary_transfer(e.space, e.heat, {}); }),
            "BoundaryTransfer: nothing to transfer — give at least one (primal, dual) pair, e.g. [(\"T\", \"q\")] for "
            "a thermal exchange or [(\"u_x\", \"f_x\"), …] for an elastic one");
  EXPECT_TRUE(starts(error_of([&] { boundary_transfer(e.space, e.heat, {{"T", "f_x"}}); }),
                     "BoundaryTransfer: the model it couples into assembles no `T` paired with `f_x`"));
}

// ---- radiation -----------------------------------------------------------------------------------

// Radiation over one edge: the film, the point law and the block dispatch.
TEST(Radiation, FilmPointLawAndDispatch) {
  Edge e;
  // No pairs are passed: the coupling is fixed to T with q, as the last refusal of this test
  // shows.
  const SubModelHandle sub = radiation(e.space, e.heat);
  EXPECT_THAT_PHYSICS_CONFORMS(sub);
  const double eps = 0.8, t_inf = 300.0, l = 5.0;
  const SubElementFieldHandle mat = uniform_material(e.space, {"emis", "T_inf"}, {eps, t_inf});
  const std::vector<double> k = element_block_of(sub, e.space, mat, BlockKind::Stiffness, BlockInputs::plain(), 2);
  // The stiffness is the law linearised about T∞, 4σεT∞³, and the leading constant is four times
  // the Stefan–Boltzmann constant used for the fluxes below. Here it comes to about 4.899, so the
  // diagonal is about 4.899·5/3 ≈ 8.165.
  const double film = 2.2681497676e-7 * eps * t_inf * t_inf * t_inf;
  EXPECT_NEAR(k[0], film * l / 3, 1e-15 * film * l);
  EXPECT_NEAR(k[1], film * l / 6, 1e-15 * film * l);
  // These are plain references into the sub-model, valid only while sub is alive.
  const Physics& rec = sub.unlocked().record();
  const Behavior& b = *rec.behavior();
  // There is no storage term, so mass plans nothing, while the nonlinear law brings one tangent
  // block.
  EXPECT_TRUE(rec.build_blocks(BlockKind::Mass, mat).empty());
  EXPECT_EQ(rec.build_blocks(BlockKind::Tangent, mat).size(), 1u);
  EXPECT_EQ(rec.state_components(), (Names{"flux"}));
  // Point law and tangent, with and without sigma.
  struct Case {
    std::vector<std::string> names;
    std::vector<double> material;
    double t, flux, tangent;
  };
  // The flux is σε(T⁴ − T∞⁴) and the tangent 4σεT³. With sigma = 1, T = 3 and T∞ = 2 they are
  // 0.5·65 = 32.5 and 4·0.5·27 = 54. The third row has T = T∞, where the flux vanishes but the
  // tangent stays at 16; the last has T = 0, where the flux is negative and the tangent vanishes.
  // Rows without sigma fall back on the built-in constant.
  const Case cases[] = {
      {{"emis", "T_inf"}, {0.5, 2.0}, 3.0, 5.670374419e-8 * 0.5 * (81 - 16), 2.2681497676e-7 * 0.5 * 27},
      {{"emis", "T_inf", "sigma"}, {0.5, 2.0, 1.0}, 3.0, 0.5 * 65, 4 * 0.5 * 27},
      {{"emis", "T_inf", "sigma"}, {0.5, 2.0, 1.0}, 2.0, 0.0, 4 * 0.5 * 8},
      {{"emis", "T_inf"}, {0.9, 5.0}, 0.0, 5.670374419e-8 * 0.9 * -625, 0.0},
  };
  for (const Case& c : cases) {
    const SubElementFieldHandle m = uniform_material(e.space, c.names, c.material);
    const SubElementFieldHandle t = uniform_material(e.space, {"T"}, {c.t});
    // The kernel is resolved anew for each case because the material zones differ in their
    // components, sigma being optional. The same T serves as current and previous state.
    const PointKernel pk = b.point_kernel(t.unlocked(), t.unlocked(), m.unlocked());
    const PointArgs args{nullptr, 0, pk, t.unlocked().point_slice(0, 0), {}, m.unlocked().point_slice(0, 0), 0.0};
    double out[1] = {0.0};
    b.integrate_point(args, out);
    // The tolerance is relative only above one. For the first case the flux is about 1.8e-6, so
    // the bound is an absolute 1e-15. The check must come before tangent_point, which writes over
    // the same buffer.
    EXPECT_NEAR(out[0], c.flux, 1e-15 * std::max(1.0, std::abs(c.flux)));
    EXPECT_EQ(b.tangent_point(args, out), 1u);
    EXPECT_NEAR(out[0], c.tangent, 1e-15 * std::max(1.0, std::abs(c.tangent)));
  }
  // The dispatch of element blocks.
  const SubElementFieldHandle t = uniform_material(e.space, {"T"}, {400.0});
  const PointKernel pk = b.point_kernel(t.unlocked(), t.unlocked(), mat.unlocked());
  const BlockInputs tangent = BlockInputs::tangent(t.unlocked(), t.unlocked(), pk, 0.0);
  const BlockInputs geometric = BlockInputs::geometric(t.unlocked());
  struct Refusal {
    BlockKind kind;
    const BlockInputs* inputs;
    std::string message;
  };
  const BlockInputs plain = BlockInputs::plain();
  // Mass is refused for want of a kernel whatever the inputs are. Geometric and Tangent look at
  // the kind of inputs first, so only the matching geometric inputs get as far as the
  // missing-kernel text.
  const Refusal refusals[] = {
      {BlockKind::Mass, &plain, "no mass kernel — element_mass is undefined for this physics"},
      {BlockKind::Mass, &tangent, "no mass kernel — element_mass is undefined for this physics"},
      {BlockKind::Geometric, &geometric, "no geometric-stiffness kernel — element_geometric is undefined for this physics"},
      {BlockKind::Geometric, &plain, "Radiation: the Geometric matrix was given the wrong inputs"},
      {BlockKind::Geometric, &tangent, "Radiation: the Geometric matrix was given the wrong inputs"},
      {BlockKind::Tangent, &plain, "Radiation: the Tangent matrix was given the wrong inputs"},
  };
  for (const Refusal& f : refusals)
    EXPECT_EQ(error_of([&] { element_block_of(sub, e.space, mat, f.kind, *f.inputs, 2); }), f.message)
        << block_kind_text(f.kind);
  // The tangent at a uniform T is the film with T for T∞; it ignores T∞ and the previous state.
  const std::vector<double> kt = element_block_of(sub, e.space, mat, BlockKind::Tangent, tangent, 2);
  // About 11.61 against 4.899 for the stiffness film.
  const double coefficient = 2.2681497676e-7 * eps * 400.0 * 400.0 * 400.0;
  EXPECT_NEAR(kt[0], coefficient * l / 3, 1e-15 * coefficient * l);
  // The shape functions sum to one at every point, so the four entries add up to the coefficient
  // times the length, however the quadrature spreads them.
  EXPECT_NEAR(kt[0] + kt[1] + kt[2] + kt[3], coefficient * l, 1e-14 * coefficient * l);
  // The stiffness takes nothing from its inputs: given tangent inputs it must reproduce the
  // earlier matrix bit for bit.
  EXPECT_EQ(element_block_of(sub, e.space, mat, BlockKind::Stiffness, tangent, 2), k);
  EXPECT_EQ(error_of([&] { radiation(e.space, model_of({elasticity_sub_model(e.bulk, Kinematics::PlaneStrain,
                                                                             MaterialSymmetry::Isotropic)})); }),
            "Radiation: the model it couples into assembles no `T` paired with `q` — its unknowns are [\"u_x\", "
            "\"u_y\"], paired with the rows [\"f_x\", \"f_y\"]");
}

// A radiating 1-D fin, −k T'' + σε(T⁴ − T∞⁴) = 0, T(0) = T₀, T'(L) = 0: Newton on the conduction
// stiffness plus the radiation tangent, with the residual from the radiation's internal forces.
struct Fin {
  // Giving sigma as a material value allows temperatures of order one. The ratio σε/k is then
  // 5e-4, a mild nonlinearity that Newton can handle from a uniform start.
  static constexpr double kK = 2.0, kEps = 1.0, kSigma = 1e-3, kTInf = 1.0, kT0 = 3.0, kL = 1.0;
  std::size_t n;
  CoordsHandle coords;
  SubSpaceHandle space;
  SubModelHandle heat, rad;
  SubElementFieldHandle mat;

  // Node i sits at i·L/n and cell c joins nodes c and c+1. The assembly loops rely on this
  // numbering to scatter without a connectivity table. The radiation is built last because it
  // resolves its pair against the conduction model.
  explicit Fin(std::size_t cells) : n(cells) {
    std::vector<double> x;
    Ids conn;
    for (std::size_t i = 0; i <= n; ++i) x.push_back(kL * double(i) / double(n));
    for (std::uint32_t i = 0; i < n; ++i) {
      conn.push_back(i);
      conn.push_back(i + 1);
    }
    coords = registry(1, x);
    space = space_on(submesh(coords, ElementType::SEG2, conn));
    heat = heat_conduction(space, MaterialSymmetry::Isotropic);
    rad = radiation(space, model_of({heat}));
    // One zone feeds both physics: each picks its components by name and tolerates the others.
    mat = uniform_material(space, {"k", "emis", "T_inf", "sigma"}, {kK, kEps, kTInf, kSigma});
  }

  // Σ over cells of `kind` blocks of `sub`, n+1 square.
  Eigen::MatrixXd assemble(const SubModelHandle& sub, BlockKind kind, const BlockInputs& in) const {
    Eigen::MatrixXd k = Eigen::MatrixXd::Zero(Eigen::Index(n + 1), Eigen::Index(n + 1));
    auto r = sub.read();
    // The element kernel is the stiffness one even when kind is Tangent; what is specific to the
    // tangent travels in the point kernel held by `in`.
    const ElementKernel ek = r->record().domain()->element_kernel(BlockKind::Stiffness, mat.unlocked(), nullptr);
    for_each_cell(space, {}, [&](std::size_t c, std::span<const CellGeometry> cells) {
      // A fresh zeroed block for each cell, so that nothing from the previous cell is scattered
      // twice.
      std::vector<double> b(4, 0.0);
      r->record().element_block(kind, ElementArgs{cells, mat.unlocked(), ek, in}, b);
      for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t j = 0; j < 2; ++j) k(Eigen::Index(c + i), Eigen::Index(c + j)) += b[i * 2 + j];
    });
    return k;
  }

  // T at the Gauss points from nodal values (node i is id i).
  SubElementFieldHandle at_points(const Eigen::VectorXd& t) const {
    // dofs and values run in parallel: entry i names node i and holds its temperature.
    std::vector<std::pair<std::uint32_t, std::string>> dofs;
    std::vector<double> values;
    for (std::uint32_t i = 0; i <= n; ++i) {
      dofs.emplace_back(i, "T");
      values.push_back(t[i]);
    }
    return rad.read()->record().solution_at_gauss(space, NodeField::from_dof_values(coords, dofs, values));
  }

  // Radiation's internal forces and tangent at nodal T.
  std::pair<Eigen::VectorXd, Eigen::MatrixXd> radiation_terms(const Eigen::VectorXd& t) const {
    const SubElementFieldHandle tg = at_points(t);
    // Each call starts again from the initial state. That loses nothing, since the radiation law
    // does not depend on the previous one.
    const SubElementFieldHandle prev = SubElementFieldHandle::make(rad.read()->initial_state(mat));
    const SubElementFieldHandle flux = SubElementFieldHandle::make(rad.read()->integrate_behavior(tg, prev, mat, 0.0));
    Eigen::VectorXd f = Eigen::VectorXd::Zero(Eigen::Index(n + 1));
    {
      auto r = rad.read();
      // The flux zone has a single component. No material goes along, because ε, σ and T∞ are
      // already contained in the flux.
      const std::uint32_t idx[] = {0};
      for_each_cell(space, std::span<const SubElementFieldHandle>(&flux, 1),
                    [&](std::size_t c, std::span<const CellGeometry> cells) {
                      std::vector<double> v(2, 0.0);
                      r->record().internal_forces(ForceArgs{cells, &flux.unlocked(), idx, nullptr, {}}, v);
                      // Neighbouring cells share a node, so contributions add up: cell c feeds
                      // entries c and c+1.
                      f[Eigen::Index(c)] += v[0];
                      f[Eigen::Index(c + 1)] += v[1];
                    });
    }
    const PointKernel pk = rad.read()->record().behavior()->point_kernel(tg.unlocked(), prev.unlocked(), mat.unlocked());
    const Eigen::MatrixXd kt = assemble(rad, BlockKind::Tangent, BlockInputs::tangent(tg.unlocked(), prev.unlocked(), pk, 0.0));
    return {f, kt};
  }

  // Newton from T = T₀ everywhere; the residual norms, the solution in `t`.
  std::vector<double> solve(Eigen::VectorXd& t) const {
    // The conductivity does not depend on T, so the conduction matrix is assembled once and reused
    // in every iteration.
    const Eigen::MatrixXd kc = assemble(heat, BlockKind::Stiffness, BlockInputs::plain());
    // The start value already satisfies T(0) = T₀, which the constrained row below merely
    // preserves.
    t = Eigen::VectorXd::Constant(Eigen::Index(n + 1), kT0);
    std::vector<double> norms;
    for (int it = 0; it < 20; ++it) {
      auto [f, kt] = radiation_terms(t);
      Eigen::VectorXd r = kc * t + f;
      Eigen::MatrixXd j = kc + kt;
      // The residual at node 0 is the support reaction, which does not go to zero. Left in place,
      // it would keep the norm from ever reaching the stopping value.
      r[0] = 0.0;  // T(0) held
      // With an identity row and a zero right-hand side, the update at node 0 is zero. The column
      // can stay as it is, since it is multiplied by that zero. At x = L nothing is imposed, which
      // is the natural condition T'(L) = 0.
      j.row(0).setZero();
      j(0, 0) = 1.0;
      norms.push_back(r.norm());
      if (r.norm() < 1e-13) break;
      t -= j.lu().solve(r);
    }
    return norms;
  }
};

TEST(Radiation, ElementTangentIsTheDerivativeOfTheInternalForces) {
  const Fin fin(3);
  Eigen::VectorXd t(4);
  // A non-uniform profile, so that T varies within each cell and a tangent taken at one value per
  // cell would fail.
  t << 3.0, 2.2, 1.7, 1.4;
  const auto [f, kt] = fin.radiation_terms(t);
  const double h = 1e-6;
  for (Eigen::Index j = 0; j < 4; ++j) {
    Eigen::VectorXd up = t, down = t;
    up[j] += h;
    down[j] -= h;
    // A central difference, whose truncation error falls with h². Perturbing node j alone gives
    // column j of the matrix.
    const Eigen::VectorXd d = (fin.radiation_terms(up).first - fin.radiation_terms(down).first) / (2 * h);
    // The bound is scaled by the largest entry, so it also covers the pairs of nodes with no
    // common cell, where both sides should be zero.
    for (Eigen::Index i = 0; i < 4; ++i) EXPECT_NEAR(d[i], kt(i, j), 1e-8 * kt.cwiseAbs().maxCoeff()) << i << "," << j;
  }
}

TEST(Radiation, FinConvergesQuadraticallyAndUnderRefinement) {
  // The reference: shooting on T'(0) with RK4 over 20000 steps, T'(L) = 0 by bisection.
  const double a = Fin::kSigma * Fin::kEps / Fin::kK, t_inf4 = std::pow(Fin::kTInf, 4);
  // Integrates (T, T') from x = 0 with the given starting slope and returns T'(L). When a profile
  // is passed, it receives T at x = 0 and after each step, 20001 values in all, so entry s is T at
  // s·dx.
  auto shoot = [&](double slope, std::vector<double>* profile) {
    const int steps = 20000;
    const double dx = Fin::kL / steps;
    std::array<double, 2> y = {Fin::kT0, slope};
    auto rhs = [&](const std::array<double, 2>& v) { return std::array<double, 2>{v[1], a * (std::pow(v[0], 4) - t_inf4)}; };
    if (profile) profile->assign(1, y[0]);
    for (int s = 0; s < steps; ++s) {
      const auto k1 = rhs(y);
      const auto k2 = rhs({y[0] + dx / 2 * k1[0], y[1] + dx / 2 * k1[1]});
      const auto k3 = rhs({y[0] + dx / 2 * k2[0], y[1] + dx / 2 * k2[1]});
      const auto k4 = rhs({y[0] + dx * k3[0], y[1] + dx * k3[1]});
      for (int i = 0; i < 2; ++i) y[i] += dx / 6 * (k1[i] + 2 * k2[i] + 2 * k3[i] + k4[i]);
      if (profile) profile->push_back(y[0]);
    }
    return y[1];
  };
  // The bracket holds the root: with slope 0, T starts above T∞, curves upwards and ends with a
  // positive slope, while with −10 the end slope stays negative.
  double lo = -10.0, hi = 0.0;
  // A positive end slope means the trial slope was too high, so the midpoint replaces hi,
  // otherwise lo. Two hundred halvings shrink the interval to the limit of double precision.
  for (int i = 0; i < 200; ++i) ((shoot(0.5 * (lo + hi), nullptr) > 0) ? hi : lo) = 0.5 * (lo + hi);
  std::vector<double> reference;
  shoot(0.5 * (lo + hi), &reference);
  // Zero means that no coarser mesh has been solved yet, which skips the order check on the first
  // pass.
  double last_error = 0.0;
  // Each cell count divides 20000, so every mesh node falls exactly on a reference step: for 32
  // cells, node 3 is entry 3·20000/32 = 1875, and no interpolation error enters.
  for (std::size_t cells : {4u, 8u, 16u, 32u}) {
    const Fin fin(cells);
    Eigen::VectorXd t;
    const std::vector<double> norms = fin.solve(t);
    // Fatal, because the checks that follow mean nothing for an unconverged solution.
    ASSERT_LT(norms.back(), 1e-13) << cells;
    EXPECT_LE(norms.size(), 8u) << cells;
    // Quadratic decay is tested only near the solution, below 1e-2, and only while the next norm
    // is above the rounding floor of 1e-13. A norm of 1e-3, for instance, must be followed by one
    // below 1e-5.
    for (std::size_t k = 1; k + 1 < norms.size(); ++k)
      if (norms[k] < 1e-2 && norms[k + 1] > 1e-13) {
        EXPECT_LT(norms[k + 1], 10 * norms[k] * norms[k]) << cells;
      }
    double error = 0.0;
    for (std::size_t i = 0; i <= cells; ++i) error = std::max(error, std::abs(t[Eigen::Index(i)] - reference[i * 20000 / cells]));
    if (last_error > 0.0) {
      // Halving the cell size should divide a second-order error by about four; 0.3 leaves some
      // room over 0.25.
      EXPECT_LT(error, 0.3 * last_error) << cells << " cells: second order";
    }
    last_error = error;
  }
  EXPECT_LT(last_error, 1e-4);
}

// ---- interface transfer --------------------------------------------------------------------------

// Two facing SEG2 edges at x = 1 (sides a and b, distinct nodes), the bulk on both sides.
struct Interface {
  // Nodes 1 and 4 coincide at (1,0), and nodes 2 and 7 at (1,1). Only the interface term links the
  // two quads, as they have no node in common.
  CoordsHandle coords = registry(2, {0, 0, 1, 0, 1, 1, 0, 1, 1, 0, 2, 0, 2, 1, 1, 1});
  SubSpaceHandle left = space_on(submesh(coords, ElementType::QUA4, {0, 1, 2, 3}));
  SubSpaceHandle right = space_on(submesh(coords, ElementType::QUA4, {4, 5, 6, 7}));
  SubSpaceHandle side_a = space_on(submesh(coords, ElementType::SEG2, {1, 2}));
  // Listed bottom to top like side a, so that local node k faces local node k. Writing {7, 4}
  // would give the same edge but fail the conformity check.
  SubSpaceHandle side_b = space_on(submesh(coords, ElementType::SEG2, {4, 7}));
  Model heat = model_of({heat_conduction(left, MaterialSymmetry::Isotropic), heat_conduction(right, MaterialSymmetry::Isotropic)});
};

TEST(InterfaceTransfer, BuilderRefusalsInStepOrder) {
  Interface f;
  // Nodes 5 and 6 duplicate nodes 0 and 1, while node 3 sits 0.0025 above node 1. Pairing {0, 1}
  // with {5, 3} therefore matches at slot 0 and misses at slot 1.
  const CoordsHandle far = registry(2, {0, 0, 1, 0, 0, 1, 1, 0.0025, 2, 0, 0, 0, 1, 0});
  const SubSpaceHandle tri = space_on(submesh(far, ElementType::TRI3, {0, 1, 2}));
  const SubSpaceHandle seg_a = space_on(submesh(far, ElementType::SEG2, {0, 1}));
  const SubSpaceHandle seg_b = space_on(submesh(far, ElementType::SEG2, {5, 3}));
  const SubSpaceHandle two = space_on(submesh(far, ElementType::SEG2, {0, 1, 1, 4}));
  const SubSpaceHandle exact = space_on(submesh(far, ElementType::SEG2, {5, 6}));
  const std::vector<TransferPair> tq = {{"T", "q"}};
  struct Case {
    SubSpaceHandle a, b;
    std::vector<TransferPair> pairs;
    double tol;
    std::string message;
  };
  // The early cases break more than one rule at once, which pins the order of the checks: pairs,
  // element type, cell count, then node distance. The first has no pairs and also mismatched
  // types; the third has different types and also one cell against two.
  const Case cases[] = {
      {tri, f.side_b, {}, 1e-9,
       "InterfaceTransfer: nothing to transfer — give at least one (primal, dual) pair, e.g. [(\"T\", \"q\")] for a "
       "thermal exchange or [(\"u_x\", \"f_x\"), …] for an elastic one"},
      {tri, f.side_b, {{"T", "f_x"}}, 1e-9, "InterfaceTransfer: the model it couples into assembles no `T` paired with `f_x`"},
      {tri, two, tq, 1e-9, "InterfaceTransfer: the two sides must carry the same element type — TRI3 facing SEG2"},
      {two, seg_a, tq, 1e-9, "InterfaceTransfer: the two sides must be conforming — 2 cell(s) facing 1"},
      {seg_a, seg_b, tq, 1e-3,
       "InterfaceTransfer: the interface is not node-conforming — the node pair at connectivity slot 1 is 2.500e-3 "
       "apart (tolerance 1.000e-3). Local node `k` of a cell must face local node `k` of its counterpart."},
      {seg_a, seg_b, tq, 0.0025, ""},  // a distance equal to tol passes
      {seg_a, exact, tq, 0.0, ""},
  };
  for (const Case& c : cases) {
    const std::string e = error_of([&] { interface_transfer(c.a, c.b, f.heat, c.pairs, c.tol); });
    // An empty expected message means that the builder must succeed; otherwise only the start of
    // the text is compared.
    EXPECT_TRUE(c.message.empty() ? e.empty() : starts(e, c.message)) << e;
  }
  // The model-level builder takes whole spaces and pairs their subspaces one to one, so unequal
  // counts are refused up front.
  const FiniteElementSpace one({f.side_a}), none;
  EXPECT_EQ(error_of([&] { interface_transfer_model(one, none, f.heat, tq, 1e-9); }),
            "interface_transfer: the two sides must hold the same number of FE subspaces — 1 facing 0");
}

TEST(InterfaceTransfer, BlocksKernelsJumpAndForces) {
  Interface f;
  const SubModelHandle sub = interface_transfer(f.side_a, f.side_b, f.heat, {{"T", "q"}}, 1e-9);
  EXPECT_THAT_PHYSICS_CONFORMS(sub);
  const Physics& p = sub.unlocked().record();
  EXPECT_EQ(p.describe(), "SubModel<InterfaceTransfer>\n  primal var(s): T\n  dual var(s):   q\n  interface: 1 facing cell pair(s)");
  // The exchange is a pure stiffness: the other kinds plan nothing, even with an empty material
  // handle.
  for (BlockKind k : {BlockKind::Mass, BlockKind::Geometric, BlockKind::Tangent}) EXPECT_TRUE(p.build_blocks(k, {}).empty());
  const std::vector<BlockPlan> plans = p.build_blocks(BlockKind::Stiffness, {});
  // The jump couples each side with itself and with the other, giving four blocks in the order aa,
  // bb, ab, ba.
  ASSERT_EQ(plans.size(), 4u);
  EXPECT_TRUE(plans[0].spec.is_single() && plans[0].spec.fespaces[0].same(f.side_a));
  EXPECT_TRUE(plans[1].spec.is_single() && plans[1].spec.fespaces[0].same(f.side_b));
  EXPECT_TRUE(plans[2].spec.is_coupling() && plans[2].spec.fespaces[0].same(f.side_a) &&
              plans[2].spec.col_fespaces[0].same(f.side_b));
  EXPECT_TRUE(plans[3].spec.is_coupling() && plans[3].spec.fespaces[0].same(f.side_b));
  // The two couplings carry the same key apart from its lowest bit, clear for ab and set for ba,
  // so they stay distinguishable while visibly belonging together.
  EXPECT_EQ(plans[2].spec.key | 1u, plans[3].spec.key);
  EXPECT_EQ(plans[2].spec.key & 1u, 0u);
  EXPECT_EQ(error_of([&] { p.build_stiffness_blocks(SubElementFieldHandle{}); }),
            "InterfaceTransfer: build_stiffness_blocks has no default without a stiffness_layout — override it (e.g. a "
            "constraint such as Dirichlet, or a multi-block physics)");
  // The coupling of a cell with itself is minus its element matrix.
  const SubElementFieldHandle mat = uniform_material(f.side_a, {"h_T"}, {4.0});
  const ElementKernel ek = p.domain()->element_kernel(BlockKind::Stiffness, mat.unlocked(), nullptr);
  const BlockInputs plain = BlockInputs::plain();
  std::vector<double> k(4, 0.0), c(4, 0.0);
  for_each_cell(f.side_a, std::span<const SubElementFieldHandle>(&mat, 1), [&](std::size_t, std::span<const CellGeometry> cells) {
    p.element_block(BlockKind::Stiffness, ElementArgs{cells, mat.unlocked(), ek, plain}, k);
    // The coupling kernel takes two geometries, one for the rows and one for the columns. Passing
    // the same cell twice makes its result comparable with the cell's own matrix.
    const CellGeometry pair[] = {cells[0], cells[0]};
    p.domain()->coupling_element(ElementArgs{pair, mat.unlocked(), ek, plain}, c);
  });
  // The exchange is h(u_a − u_b), so the cross terms carry the opposite sign. Exact equality is
  // expected because both go through the same products.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(c[i], -k[i]);
  // The edge has length 1, so hL/3 = 4/3 on the diagonal and hL/6 = 4/6 beside it.
  EXPECT_NEAR(k[0], 4.0 / 3, 1e-15);
  EXPECT_NEAR(k[1], 4.0 / 6, 1e-15);
  const SubElementFieldHandle tangent_zone = uniform_material(f.side_a, {"T"}, {1.0});
  // An empty kernel is enough, since the request is refused for lack of a law.
  const PointKernel pk;
  const BlockInputs tangent = BlockInputs::tangent(tangent_zone.unlocked(), tangent_zone.unlocked(), pk, 0.0);
  // Proper tangent inputs reach the statement that there is no law, whereas plain inputs are
  // already rejected as the wrong kind.
  EXPECT_EQ(error_of([&] { element_block_of(sub, f.side_a, mat, BlockKind::Tangent, tangent, 2); }),
            "InterfaceTransfer: no consistent tangent — this sub-model integrates no law");
  EXPECT_EQ(error_of([&] { element_block_of(sub, f.side_a, mat, BlockKind::Tangent, plain, 2); }),
            "InterfaceTransfer: the Tangent matrix was given the wrong inputs");
  EXPECT_EQ(error_of([&] { element_block_of(sub, f.side_a, mat, BlockKind::Mass, plain, 2); }),
            "no mass kernel — element_mass is undefined for this physics");

  // The jump, signed per side; a third space is refused.
  std::vector<std::pair<std::uint32_t, std::string>> dofs;
  // The jump is 5 − 2 = 3 at the bottom and 7 − 3 = 4 at the top. The remaining nodes lie off the
  // interface and keep zero.
  const std::vector<double> values = {0, 5, 7, 0, 2, 0, 0, 3};  // T at nodes 1, 2 (a) and 4, 7 (b)
  for (std::uint32_t i = 0; i < 8; ++i) dofs.emplace_back(i, "T");
  const NodeField t = NodeField::from_dof_values(f.coords, dofs, values);
  const Physics* s = &p;
  const SubElementFieldHandle on_a = s->solution_at_gauss(f.side_a, t);
  const SubElementFieldHandle on_b = s->solution_at_gauss(f.side_b, t);
  EXPECT_EQ(on_a.read()->components(), (Names{"jump_T"}));
  for (std::size_t g = 0; g < on_a.read()->gauss_count(); ++g) {
    EXPECT_GT(on_a.read()->point_slice(0, g)[0], 2.9);  // u_a − u_b between 3 and 4
    // Side b sees the same jump with its sign reversed, u_b − u_a, so that what leaves one side
    // enters the other.
    EXPECT_EQ(on_b.read()->point_slice(0, g)[0], -on_a.read()->point_slice(0, g)[0]);
  }
  EXPECT_EQ(error_of([&] { s->solution_at_gauss(f.left, t); }),
            "InterfaceTransfer: the jump is taken on one side of the interface — the FE subspace asked for is neither "
            "of its two sides");
  // Internal forces h·jump·N: a zero jump gives zero.
  const SubElementFieldHandle zero = uniform_material(f.side_a, {"jump_T"}, {0.0});
  const SubElementFieldHandle zones[] = {mat, zero};
  std::vector<double> forces(2, 0.0);
  // Shared by state and material, as each zone has its one component at index 0.
  const std::uint32_t idx[] = {0};
  for_each_cell(f.side_a, zones, [&](std::size_t, std::span<const CellGeometry> cells) {
    s->internal_forces(ForceArgs{cells, &zero.unlocked(), idx, &mat.unlocked(), idx}, forces);
  });
  EXPECT_EQ(forces, (std::vector<double>{0.0, 0.0}));
  // A pair given twice: the jump field refuses its duplicate component.
  const SubModelHandle twice = interface_transfer(f.side_a, f.side_b, f.heat, {{"T", "q"}, {"T", "q"}}, 1e-9);
  EXPECT_EQ(error_of([&] { twice.read()->record().solution_at_gauss(f.side_a, t); }), "duplicate component name: jump_T");
}

TEST(InterfaceTransfer, SidesWithDifferentGaussRulesHaveNoJump) {
  Interface f;
  // The same submesh as side b with another quadrature: nodes and connectivity still match, so the
  // builder accepts it and the mismatch surfaces only when the jump is computed.
  const SubSpaceHandle reduced = SubSpaceHandle::make(SubFiniteElementSpace::create(
      f.side_b.read()->submesh(), Interpolation::LAGRANGE1, Quadrature::REDUCED));
  const SubModelHandle sub = interface_transfer(f.side_a, reduced, f.heat, {{"T", "q"}}, 1e-9);
  std::vector<std::pair<std::uint32_t, std::string>> dofs;
  for (std::uint32_t i = 0; i < 8; ++i) dofs.emplace_back(i, "T");
  const NodeField t = NodeField::from_dof_values(f.coords, dofs, std::vector<double>(8, 1.0));
  const std::size_t na = f.side_a.read()->gauss_count(), nb = reduced.read()->gauss_count();
  // Where both rules have as many points as each other there is nothing to refuse, so the test has
  // no case to check.
  if (na == nb) GTEST_SKIP() << "the two rules have the same point count";
  EXPECT_EQ(error_of([&] { sub.read()->record().solution_at_gauss(f.side_a, t); }),
            "InterfaceTransfer: the two sides carry " + std::to_string(na) + " and " + std::to_string(nb) +
                " integration point(s) — a jump needs them point for point");
}

// ---- Fick ----------------------------------------------------------------------------------------

TEST(Fick, NamesTextsAndRefusals) {
  const CoordsHandle c3 = registry(3, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1});
  const SubSpaceHandle tet = space_on(submesh(c3, ElementType::TET4, {0, 1, 2, 3}));
  // The species name becomes part of every diffusion name, from c_salt to D_11_salt.
  const SubModelHandle salt = fick(tet, MaterialSymmetry::Anisotropic, "salt");
  EXPECT_THAT_PHYSICS_CONFORMS(salt);
  const Domain& d = *salt.read()->record().domain();
  // Six entries of the symmetric tensor, upper triangle row by row, then the two material axes
  // with three components each. The axes carry no species name.
  EXPECT_EQ(d.material_components(),
            (Names{"D_11_salt", "D_12_salt", "D_13_salt", "D_22_salt", "D_23_salt", "D_33_salt", "V1X", "V1Y", "V1Z",
                   "V2X", "V2Y", "V2Z"}));
  // The storage coefficient is optional, as it is needed only for the mass matrix, and it has no
  // species suffix.
  EXPECT_EQ(d.optional_material_components(), (Names{"poro"}));
  EXPECT_EQ(salt.read()->record().state_components(), (Names{"j_salt_x", "j_salt_y", "j_salt_z"}));
  EXPECT_EQ(salt.read()->record().behavior()->strain_components(), (Names{"grad_c_salt_x", "grad_c_salt_y", "grad_c_salt_z"}));
  EXPECT_EQ(salt.read()->record().type_label(), "SubModel<Fick>");
  EXPECT_EQ(salt.read()->record().describe(),
            "SubModel<Fick(anisotropic)>\n  primal var(s): c_salt\n  dual var(s):   j_salt\n  support: 4 node(s)");
  EXPECT_EQ(salt.read()->record().physics()[0], PhysicsCategory::Diffusion);
  const SubSpaceHandle bar = space_on(submesh(registry(1, {0, 1}), ElementType::SEG2, {0, 1}));
  const SubModelHandle one = fick(bar, MaterialSymmetry::Orthotropic, "CO2");
  EXPECT_EQ(one.read()->record().primal_vars(), (Names{"c_CO2"}));
  // State components follow the space dimension, one in 1-D, while the orthotropic material list
  // below does not shrink with it.
  EXPECT_EQ(one.read()->record().state_components(), (Names{"j_CO2_x"}));
  EXPECT_EQ(one.read()->record().domain()->material_components().size(), 9u);
  EXPECT_EQ(error_of([&] { fick(bar, MaterialSymmetry::Isotropic, ""); }),
            "Fick: a diffusing species must be named — its concentration, flux and diffusivity all carry the name "
            "(`c_H2`, `j_H2`, `D_H2`), which is what lets two species share a mesh");
  EXPECT_EQ(error_of([&] { one.read()->record().external_force_element(ForceArgs{}, {}); }),
            "Fick: no external kernel — external_force_element is undefined for this physics");
}

// Fick's matrices are the heat ones with D for k and poro for ρ·c_p, in every symmetry.
TEST(Fick, MatricesAreTheHeatOnesAndKernelsResolveByName) {
  // A skewed quad, so the Jacobian varies from point to point and an error in the geometry terms
  // cannot hide behind a constant factor.
  const CoordsHandle c = registry(2, {0, 0, 2, 0.2, 1.8, 1.5, -0.1, 1.1});
  const SubSpaceHandle quad = space_on(submesh(c, ElementType::QUA4, {0, 1, 2, 3}));
  // Indexed by the numeric value of the symmetry, so the rows must stay in the order of the enum:
  // isotropic, orthotropic, anisotropic.
  const std::vector<std::vector<double>> constants = {{2.5}, {2.5, 0.7, 1.2}, {2.5, 0.3, 0.0, 1.1, 0.0, 0.9}};
  for (MaterialSymmetry sym : {MaterialSymmetry::Isotropic, MaterialSymmetry::Orthotropic, MaterialSymmetry::Anisotropic}) {
    std::vector<double> values = constants[static_cast<std::size_t>(sym)];
    // In 2-D a single axis is enough, here the unit vector (0.6, 0.8), since 0.36 + 0.64 = 1.
    // Being oblique, it makes the rotation of the tensor matter.
    if (sym != MaterialSymmetry::Isotropic) values.insert(values.end(), {0.6, 0.8});
    Names heat_names = conductivity_components(sym, 2), fick_names = diffusivity_components(sym, 2, "H2");
    std::vector<double> heat_values = values, fick_values = values;
    heat_names.insert(heat_names.end(), {"rho", "cp"});
    heat_values.insert(heat_values.end(), {3.0, 0.5});
    fick_names.push_back("poro");
    // Equal to ρ·c_p = 3·0.5, which makes the two mass matrices comparable.
    fick_values.push_back(1.5);
    const SubElementFieldHandle hm = uniform_material(quad, heat_names, heat_values);
    const SubElementFieldHandle fm = uniform_material(quad, fick_names, fick_values);
    const SubModelHandle h = heat_conduction(quad, sym), f = fick(quad, sym, "H2");
    for (BlockKind k : {BlockKind::Stiffness, BlockKind::Mass}) {
      const BlockInputs plain = BlockInputs::plain();
      const std::vector<double> a = element_block_of(h, quad, hm, k, plain, 4), b = element_block_of(f, quad, fm, k, plain, 4);
      for (std::size_t i = 0; i < 16; ++i) EXPECT_NEAR(a[i], b[i], 1e-14) << symmetry_text(sym) << " " << i;
    }
  }
  // No poro: the kernel builds and the diffusion matrix assembles; the storage matrix fails.
  const SubModelHandle f = fick(quad, MaterialSymmetry::Isotropic, "salt");
  // Without poro the zone is accepted when the kernel is resolved, so steady diffusion needs no
  // storage value; only the mass matrix insists on it.
  const SubElementFieldHandle dry = uniform_material(quad, {"D_salt"}, {1.0});
  EXPECT_NO_THROW(element_block_of(f, quad, dry, BlockKind::Stiffness, BlockInputs::plain(), 4));
  EXPECT_EQ(error_of([&] { element_block_of(f, quad, dry, BlockKind::Mass, BlockInputs::plain(), 4); }),
            "Fick storage matrix: material component `poro` (storage coefficient) is required");
  // A bare D does not stand in for D_salt: the lookup uses the full species name, so a zone meant
  // for one species is not taken for another.
  const SubElementFieldHandle wrong = uniform_material(quad, {"D", "poro"}, {1.0, 1.0});
  EXPECT_TRUE(starts(error_of([&] { element_block_of(f, quad, wrong, BlockKind::Stiffness, BlockInputs::plain(), 4); }),
                     "material: missing component 'D_salt' — expected [\"D_salt\"]"));
  // A linear concentration through a point update gives a constant flux D ∇c.
  const SubElementFieldHandle grad = uniform_material(quad, {"grad_c_salt_x", "grad_c_salt_y"}, {1.0, -0.5});
  const SubElementFieldHandle mat = uniform_material(quad, {"D_salt"}, {2.0});
  const SubElementField flux = f.read()->integrate_behavior(grad, grad, mat, 0.0);
  EXPECT_EQ(flux.components(), (Names{"j_salt_x", "j_salt_y"}));
  for (std::size_t g = 0; g < flux.gauss_count(); ++g) {
    // 2·1 = 2 and 2·(−0.5) = −1, both exact in binary, hence the strict comparison. The flux is
    // +D∇c, without the minus sign of the usual statement of the law.
    EXPECT_EQ(flux.point_slice(0, g)[0], 2.0);
    EXPECT_EQ(flux.point_slice(0, g)[1], -1.0);
  }
  // A flux load on the dual "q" asks for phi_q.
  const Model heat = model_of({heat_conduction(quad, MaterialSymmetry::Isotropic)});
  // The qualifier is required: the local variable flux above hides the function of that name.
  const SubModelHandle load = pym::flux(quad, heat, "q");
  EXPECT_EQ(load.read()->record().domain()->material_components(), (Names{"phi_q"}));
  // The zone holds only D_salt, so resolving the load's kernel must fail on phi_q.
  EXPECT_TRUE(starts(error_of([&] {
                       load.read()->record().domain()->element_kernel(BlockKind::Stiffness, dry.unlocked(), nullptr);
                     }),
                     "material: missing component 'phi_q'"));
}

}  // namespace
