/*
 * Checks the load that `flux` builds on a target model by computing element load vectors and
 * comparing them with values worked by hand. Most numeric checks go through `loads_of`, which
 * samples a density at the Gauss points, stores it as the load's material field and runs the
 * element force cell by cell; `loads` is its uniform case. The target model matters only for the
 * dual rows it declares, while the load's own space decides how the density is spread: linear
 * shares on one row, or beam shares on all the beam's rows. The last tests cover names, categories
 * and refusal messages.
 */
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
#include "models/bernoulli.hpp"
#include "models/timoshenko.hpp"
#include "models/truss.hpp"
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

// Positions are flat with `dim` values per point, so {0.0, 0.4, 1.4} makes three points in 1D,
// while nine values make three points in 3D.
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

// Each cell's load vector (nodes × rows of the load's layout), the density φ(x) at each Gauss point x.
template <class Density>
std::vector<Vec> loads_of(const SubModelHandle& load, const SubSpaceHandle& space, Density density) {
  // The cast is unchecked, so `load` must be a handle returned by `flux`.
  const Flux& f = static_cast<const Flux&>(load.unlocked().record());
  // One row for a load on a Lagrange space; on a Hermite beam it is 2 in 1D, 3 in the plane and 6
  // in space.
  const std::size_t rows = f.external_layouts()[0].dual_vars.size();
  // The field holds the density alone, under the name the load lists in `material_components`
  // ("phi_q" for "q"). Loads that also read section properties, such as the Timoshenko ones, need
  // more components than this helper supplies.
  auto field = SubElementField::create(space, {"phi_" + f.dual()});
  {
    // The braces end these read guards before the same space is handed to `CellSide::lock` further
    // down.
    const auto s = space.read();
    const auto mesh = s->submesh().read();
    const auto coords = mesh->coords().read();
    for (std::size_t c = 0; c < s->cell_count(); ++c) {
      const auto nodes = mesh->cell(c);
      for (std::size_t g = 0; g < s->gauss_count(); ++g) {
        const auto n = s->n_at_g(g);
        Vec x(s->space_dim(), 0.0);
        // The Gauss point is the nodal positions weighted by the shape values: with both weights
        // at 0.5, nodes at 0.4 and 1.4 give x = 0.9.
        for (std::size_t a = 0; a < nodes.size(); ++a)
          for (std::size_t k = 0; k < x.size(); ++k) x[k] += n[a] * coords->position(nodes[a])[k];
        field.point_slice_mut(c, g)[0] = density(x);
      }
    }
  }
  const auto mat = SubElementFieldHandle::make(std::move(field));
  // The kernel serves only to carry the material into `ForceArgs`. The load has no stiffness
  // blocks of its own, so the block kind adds no matrix here.
  const ElementKernel kernel = f.element_kernel(BlockKind::Stiffness, *mat.read(), nullptr);
  const SubSpaceHandle spaces[] = {space};
  LockSet locks;
  // `locks` stays in scope until the function returns, which covers the loop below where the field
  // is reached through `unlocked()`.
  CellSide::lock(locks, {spaces}, {}, std::span<const SubElementFieldHandle>(&mat, 1));
  const CellSide side = CellSide::collect(spaces, "test");
  std::vector<Vec> out;
  std::vector<CellGeometry> cells;
  for (std::size_t k = 0; k < side.n_cells; ++k) {
    side.geometries(k, cells);
    // Entries run node by node, so row r of node n sits at n * rows + r. A fresh zero vector for
    // each cell keeps one cell's load out of the next.
    Vec v(side.nodes_per_cell * rows, 0.0);
    f.external_force_element(ForceArgs{cells, nullptr, {}, &mat.unlocked(), kernel.material}, v);
    out.push_back(v);
  }
  return out;
}

// Each cell's load vector, from a uniform density.
std::vector<Vec> loads(const SubModelHandle& load, const SubSpaceHandle& space, double phi) {
  return loads_of(load, space, [&](const Vec&) { return phi; });
}

// Linear shape functions add up to one at every point, so summing the nodal loads gives back the
// integral of the density over the mesh.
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
  // The sloped segment spans 1.2 by 0.5, so l = 1.3, and the flat one after it adds 0.5. In the
  // axisymmetric row the first coordinate is the radius: the mean of 0.3 and 1.5 is 0.9, hence 2π
  // · 0.9 · l.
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
    // The heat model sits on a Lagrange space in both passes and declares only `q`. Even over the
    // Hermite space the load therefore keeps one entry per node, with no moments.
    const auto target_space = space_of(mesh);
    const SubModelHandle load = flux(space, heat_target(target_space), "q");
    const auto v = loads(load, space, 2.0);
    ASSERT_EQ(v.size(), 2u);
    // Each end takes φL/2: 2 · 0.4 / 2 = 0.4 on the first cell and 2 · 1.0 / 2 = 1.0 on the
    // second.
    EXPECT_NEAR(v[0][0], 0.4, 1e-15);
    EXPECT_NEAR(v[0][1], 0.4, 1e-15);
    EXPECT_NEAR(v[1][0], 1.0, 1e-15);
    EXPECT_NEAR(v[1][1], 1.0, 1e-15);
  }
}

Model beam_target(const SubSpaceHandle& space) {
  Model m;
  m.add_sub(bernoulli(space));
  return m;
}

// The work-equivalent loads of a density running linearly from p0 at node 0 to p1 at node 1 along a
// cell of length L: the Hermite (f₀, m₀, f₁, m₁) and the linear (ℓ₀, ℓ₁) shares, worked by hand.
struct Consistent {
  double f[2], m[2], l[2];
};
Consistent consistent(double length, double p0, double p1) {
  const double L = length;
  // These are the shape functions integrated against the linear density. Both force pairs add up
  // to L(p0 + p1)/2, and a uniform p reduces them to pL/2 at each end with moments ±pL²/12.
  return {{L * (7 * p0 + 3 * p1) / 20, L * (3 * p0 + 7 * p1) / 20},
          {L * L * (3 * p0 + 2 * p1) / 60, -L * L * (2 * p0 + 3 * p1) / 60},
          {L * (2 * p0 + p1) / 6, L * (p0 + 2 * p1) / 6}};
}

TEST(Flux, BeamLoadsAreTheConsistentLoadsOfTheBeamInEveryOrientation) {
  // φ(x) linear in position, so the two node orders load the same segment the same way.
  const auto density = [](const Vec& x) { return 2.0 - 1.5 * x[0] + (x.size() > 1 ? 0.7 * x[1] : 0.0); };
  // Planar: θ = dw/dx along the global axis, so the end moments follow the position, not the order.
  for (const Ids& conn : {Ids{0, 1}, Ids{1, 0}}) {
    const auto coords = coords_of(1, false, {0.4, 1.4});
    const auto space = space_of(submesh(coords, ElementType::SEG2, conn), Interpolation::HERMITE3);
    const SubModelHandle load = flux(space, beam_target(space), "f_w");
    const Flux& f = static_cast<const Flux&>(load.unlocked().record());
    EXPECT_EQ(f.external_layouts()[0].dual_vars, (std::vector<std::string>{"f_w", "m_theta"}));
    // The density is 1.4 at x = 0.4 and -0.1 at x = 1.4, so the end forces are 0.475 and 0.175,
    // which add up to the integral 0.65.
    const Consistent c = consistent(1.0, density({0.4}), density({1.4}));
    const Vec v = loads_of(load, space, density)[0];
    // The load vector follows the order of `conn`, not of position. For {1, 0} the point at 0.4 is
    // the cell's second node, so its force and moment are v[2] and v[3].
    const std::size_t left = conn[0] == 0 ? 0 : 1;  // the node at x = 0.4
    EXPECT_NEAR(v[2 * left], c.f[0], 1e-14);
    EXPECT_NEAR(v[2 * left + 1], c.m[0], 1e-14);
    EXPECT_NEAR(v[2 * (1 - left)], c.f[1], 1e-14);
    EXPECT_NEAR(v[2 * (1 - left) + 1], c.m[1], 1e-14);
  }
  // Frame: the part across the cell through the Hermite functions, along it through the linear ones,
  // written on e1 = (c, s) and e2 = (−s, c); the moment is the Hermite one of the part across.
  const double x[2][2] = {{0.3, 0.2}, {1.5, 1.1}}, L = 1.5, cs = 1.2 / L, sn = 0.9 / L;
  for (const Ids& conn : {Ids{0, 1}, Ids{1, 0}}) {
    const auto coords = coords_of(2, false, {x[0][0], x[0][1], x[1][0], x[1][1]});
    const auto space = space_of(submesh(coords, ElementType::SEG2, conn), Interpolation::HERMITE3);
    for (std::size_t k = 0; k < 2; ++k) {
      const SubModelHandle load = flux(space, beam_target(space), k == 0 ? "f_x" : "f_y");
      const Vec v = loads_of(load, space, density)[0];
      ASSERT_EQ(v.size(), 6u);
      const std::size_t a = conn[0], b = conn[1];  // the nodes at either end of the cell's axis
      const double sign = a == 0 ? 1.0 : -1.0;     // the axis of the cell runs from node 0 to node 1
      // Reversing the cell turns both axes round: e1 goes from (0.8, 0.6) to (-0.8, -0.6) and e2
      // from (-0.6, 0.8) to (0.6, -0.8).
      const double e1[2] = {sign * cs, sign * sn}, e2[2] = {-e1[1], e1[0]};
      // Components of the global unit direction k on the cell axes. For `f_x` and order {0, 1}
      // they are 0.8 along and -0.6 across.
      const double along = e1[k], across = e2[k];
      // The end densities are taken in cell order, so index n of the shares matches node n of the
      // vector without the `left` swap used above.
      const Consistent c = consistent(L, density({x[a][0], x[a][1]}), density({x[b][0], x[b][1]}));
      for (std::size_t n = 0; n < 2; ++n) {
        // The two parts are turned back to global rows. The sloping density is what tells them
        // apart: under a uniform one the linear and Hermite force shares are both pL/2.
        for (std::size_t j = 0; j < 2; ++j)
          EXPECT_NEAR(v[3 * n + j], c.l[n] * along * e1[j] + c.f[n] * across * e2[j], 1e-14) << k << n << j;
        EXPECT_NEAR(v[3 * n + 2], c.m[n] * across, 1e-14) << k << n;
      }
    }
  }
}

TEST(Flux, SpaceFrameEndMomentsAreTheAxisCrossTheLoad) {
  // e1 × p times L²/12 at the first node and its opposite at the second, whatever the local axes.
  const Vec x0 = {0.1, 0.2, 0.3}, x1 = {0.9, -0.4, 1.1};
  const auto coords = coords_of(3, false, {x0[0], x0[1], x0[2], x1[0], x1[1], x1[2]});
  const auto space = space_of(submesh(coords, ElementType::SEG2, {0, 1}), Interpolation::HERMITE3);
  const double L = std::sqrt(0.64 + 0.36 + 0.64), e[3] = {0.8 / L, -0.6 / L, 0.8 / L};
  const char* rows[3] = {"f_x", "f_y", "f_z"};
  for (std::size_t k = 0; k < 3; ++k) {
    const Vec v = loads(flux(space, beam_target(space), rows[k]), space, 1.5)[0];
    ASSERT_EQ(v.size(), 12u);
    double p[3] = {}, cross[3];
    p[k] = 1.5;
    // For k = 0, p = (1.5, 0, 0) and the product is (0, 1.2/L, 0.9/L), so the first node's moments
    // are 0, 0.1L and 0.075L.
    cross[0] = e[1] * p[2] - e[2] * p[1];
    cross[1] = e[2] * p[0] - e[0] * p[2];
    cross[2] = e[0] * p[1] - e[1] * p[0];
    for (std::size_t n = 0; n < 2; ++n) {
      for (std::size_t j = 0; j < 3; ++j) {
        // Each node holds three forces, then three moments, in global axes. A uniform load puts
        // pL/2 at both ends for the parts along and across alike, so no projection is needed.
        EXPECT_NEAR(v[6 * n + j], p[j] * L / 2, 1e-14) << k << n << j;
        EXPECT_NEAR(v[6 * n + 3 + j], (n == 0 ? 1 : -1) * cross[j] * L * L / 12, 1e-14) << k << n << j;
      }
    }
  }
}

TEST(Flux, BeamLoadsNeedEveryRowOfTheBeamAndLeaveOtherLoadsAlone) {
  const auto coords = coords_of(2, false, {0.0, 0.0, 2.0, 0.0});
  const auto mesh = submesh(coords, ElementType::SEG2, {0, 1});
  const auto hermite = space_of(mesh, Interpolation::HERMITE3), lagrange = space_of(mesh);
  Model bars;
  bars.add_sub(truss(lagrange));
  // The truss declares both force rows but no `m_z`, so the end moments of a Hermite load would
  // have no row to go to.
  EXPECT_EQ(error_of([&] { flux(hermite, bars, "f_y"); }),
            "Flux: over a HERMITE3 subspace a load on `f_y` is a beam's, on all its rows, so the model it loads "
            "must declare [\"f_x\", \"f_y\", \"m_z\"] \u2014 it declares [\"f_x\", \"f_y\"]; load a LAGRANGE1 "
            "subspace to spread it on `f_y` alone");
  // Over a Lagrange space the load stays on its row with the linear functions.
  const Model beams = beam_target(hermite);
  // The target is the Hermite beam, yet the load's Lagrange space makes it a single-row load: 3 ·
  // 2 / 2 = 3 at each end, for a force or a moment row.
  for (const auto& [space, row] : {std::pair{lagrange, "f_y"}, std::pair{lagrange, "m_z"}}) {
    const SubModelHandle load = flux(space, beams, row);
    const Flux& f = static_cast<const Flux&>(load.unlocked().record());
    EXPECT_FALSE(f.beam_load().has_value());
    EXPECT_EQ(f.external_layouts()[0].dual_vars, std::vector<std::string>{row});
    const Vec v = loads(load, space, 3.0)[0];
    ASSERT_EQ(v.size(), 2u);
    EXPECT_NEAR(v[0], 3.0, 1e-14);
    EXPECT_NEAR(v[1], 3.0, 1e-14);
  }
  // A uniform moment on the Hermite cell works on the rotations θ = dw/dx: −m and m across, nothing on m_z.
  const SubModelHandle moment = flux(hermite, beams, "m_z");
  // The row is the position of `m_z` in ["f_x", "f_y", "m_z"].
  EXPECT_EQ(static_cast<const Flux&>(moment.unlocked().record()).beam_load()->row, 2u);
  const Vec v = loads(moment, hermite, 3.0)[0];
  // The moment works on the slope of the deflection. The first node's deflection function falls
  // from 1 to 0, so its slope integrates to -1 and gives -3; the second gives +3. The rotation
  // functions vanish at both ends, so they integrate to zero. The cell length cancels out.
  const Vec want = {0.0, -3.0, 0.0, 0.0, 3.0, 0.0};
  for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(v[k], want[k], 1e-14) << k;
  // A zero-length cell carries nothing.
  const auto point = space_of(submesh(coords_of(2, false, {1.0, 1.0, 1.0, 1.0}), ElementType::SEG2, {0, 1}),
                              Interpolation::HERMITE3);
  // The comparison is exact, so a NaN from dividing by the zero length would fail it.
  EXPECT_EQ(loads(flux(point, beam_target(hermite), "f_x"), point, 3.0), (std::vector<Vec>{Vec(6, 0.0)}));
}

TEST(Flux, ATimoshenkoLoadIsOverTheBeamsOwnSpaceAndReadsItsSection) {
  struct Row {
    std::uint8_t dim;
    Vec xyz;
    const char* dual;
    std::size_t row;
    // Expected names in order, density first. In 3D the inertia and the shear area each split into
    // two components, one per local axis.
    std::vector<std::string> material;
  };
  const std::vector<Row> rows = {
      {1, {0.0, 2.0}, "m_theta", 1, {"phi_m_theta", "E", "I", "G", "A_s"}},
      {2, {0.0, 0.0, 2.0, 1.0}, "f_y", 1, {"phi_f_y", "E", "I", "G", "A_s"}},
      {3, {0, 0, 0, 2, 1, 0}, "m_y", 4, {"phi_m_y", "E", "I_y", "I_z", "G", "A_sy", "A_sz"}},
  };
  for (const Row& r : rows) {
    // The same MODEL_EMBEDDED space goes to the beam and to the load, as the test name requires.
    const auto space = space_of(submesh(coords_of(r.dim, false, r.xyz), ElementType::SEG2, {0, 1}),
                                Interpolation::MODEL_EMBEDDED);
    Model beam;
    beam.add_sub(timoshenko(space));
    const SubModelHandle load = flux(space, beam, r.dual);
    const Flux& f = static_cast<const Flux&>(load.unlocked().record());
    ASSERT_TRUE(f.beam_load().has_value()) << r.dual;
    EXPECT_TRUE(f.beam_load()->timoshenko);
    EXPECT_EQ(f.beam_load()->row, r.row);
    EXPECT_EQ(f.material_components(), r.material);
  }
  // Any other MODEL_EMBEDDED space has no shape functions to load through.
  const auto coords = coords_of(2, false, {0, 0, 1, 0, 0, 1});
  const auto triangle = space_of(submesh(coords, ElementType::TRI3, {0, 1, 2}), Interpolation::MODEL_EMBEDDED);
  // The heat model gets a valid Lagrange space, so the refusal can only come from the space of the
  // load.
  EXPECT_NE(error_of([&] { flux(triangle, heat_target(space_of(submesh(coords, ElementType::TRI3, {0, 1, 2}))), "q"); })
                .find("MODEL_EMBEDDED \u2014 it declares no field basis, so it has no shape values"),
            std::string::npos);
}

TEST(Flux, RowsCategoriesTextsAndRefusals) {
  const auto coords = coords_of(2, false, {0, 0, 1, 0, 1, 1, 5, 5, 6, 6});
  const auto mesh = submesh(coords, ElementType::TRI3, {0, 1, 2});
  // Two edges of the triangle on the same coordinates, so the load lives on a segment mesh while
  // its target is a surface model.
  const auto skin = submesh(coords, ElementType::SEG2, {0, 1, 1, 2});
  const auto space = space_of(mesh);
  const auto skin_space = space_of(skin);
  Model target = heat_target(space);
  EXPECT_EQ(error_of([&] { flux(skin_space, target, "T"); }),
            "Flux: `T` is not a dual row of the model it loads \u2014 it declares [\"q\"]");
  // With an empty name and an empty model both refusals could apply; this pins that the missing
  // name is reported first.
  EXPECT_EQ(error_of([&] { flux(skin_space, Model(), ""); }),
            "Flux: name the dual row this load feeds, e.g. \"q\" for a heat source or \"f_x\" for a traction");
  EXPECT_EQ(error_of([&] { flux(skin_space, Model(), "q"); }),
            "Flux: `q` is not a dual row of the model it loads \u2014 it declares []");
  const SubModelHandle load = flux(skin_space, target, "q");
  const Flux& f = static_cast<const Flux&>(load.unlocked().record());
  EXPECT_EQ(f.category(), PhysicsCategory::Thermal);
  EXPECT_EQ(f.describe(), "Flux<thermal> sur 2 maille(s) \u2192 q");
  EXPECT_EQ(f.type_label(), "SubModel<Flux>");
  // The load contributes to the right-hand side alone: no unknowns, no matrix blocks, and a single
  // external layout that has dual rows but no primal ones.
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
  // The constraint joins the target only now, because it adds the row `imposed_T`, which would
  // otherwise show in the list of declared rows checked above.
  target.add_sub(dirichlet(target, "T", imposed, mults, RelationSense::Equal));
  EXPECT_EQ(static_cast<const Flux&>(flux(skin_space, target, "imposed_T").unlocked().record()).category(),
            PhysicsCategory::Constraint);
  // A zero density adds nothing; a matrix request fails.
  EXPECT_EQ(loads(load, skin_space, 0.0), (std::vector<Vec>{{0.0, 0.0}, {0.0, 0.0}}));
}

}  // namespace
