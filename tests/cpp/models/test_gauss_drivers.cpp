/*
 * Checks how fields are carried to and between the Gauss points of finite-element spaces. Node
 * fields go through nodal_pointwise, which interpolates them or hands values and cell geometry to
 * a closure; element fields go through gauss_pointwise, which calls a closure point by point with
 * deformation, previous state and material. The expected values come from closed forms: linear or
 * quadratic fields on mapped cells, constants, and small hand-computed laws. The later tests pin
 * the order and wording of refusals, bitwise equality between thread counts, and the walk of a
 * Model over its behaviours, for which Spring is a minimal law.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "assembly_kernels.hpp"
#include "model_fixtures.hpp"
#include "atoms/element_kind/element_kind.hpp"
#include "base/parallel.hpp"
#include "models/drivers.hpp"
#include "models/naming.hpp"
#include "models/point_closures.hpp"

namespace {

using namespace pym;
using namespace model_fixtures;
using assembly_kernels::uniform_material;

// ---- one-cell meshes over every kind of the table ------------------------------------------

struct OneKind {
  // The registry that owns the node coordinates; cells, space and support are all built on it,
  // directly or through one another.
  CoordsHandle coords;
  SubMeshHandle cells;
  SubSpaceHandle space;
  SubMeshHandle support;
  std::size_t dim = 0;
  // Kept beside the registry so that expected values are computed from plain numbers. Indexed by
  // node id times dim, which holds because cells_of numbers the nodes in the order it inserts
  // them.
  std::vector<double> x;  // node positions, node-major
};

using Map = std::function<void(std::span<const double> xi, double* x)>;

// Two cells of `type`: the reference cell mapped by `map`, and a copy shifted along axis 0 by
// 3 sharing no node (so that the loops run more than one cell).
OneKind cells_of(ElementType type, const Map& map) {
  const ElementKind& kind = element_kind(type);
  OneKind k;
  k.dim = kind.dimension();
  for (std::size_t copy = 0; copy < 2; ++copy) {
    for (std::size_t a = 0; a < kind.node_count(); ++a) {
      // Zeroed at full size because the map writes only as many entries as the kind has
      // dimensions; only the first dim entries are then stored.
      double x[3] = {};
      map(kind.reference_node(a), x);
      x[0] += 3.0 * copy;
      k.x.insert(k.x.end(), x, x + k.dim);
    }
  }
  k.coords = registry(static_cast<std::uint8_t>(k.dim), k.x);
  Ids conn(2 * kind.node_count());
  // Consecutive numbering makes local node a of cell c the node c·m + a, with m nodes per cell.
  // gauss_position relies on this instead of reading the connectivity.
  for (std::size_t i = 0; i < conn.size(); ++i) conn[i] = static_cast<std::uint32_t>(i);
  k.cells = submesh(k.coords, type, conn);
  // The interpolation order must follow the kind: a quadratic kind has mid-side nodes that the
  // linear functions would not use.
  k.space = SubSpaceHandle::make(SubFiniteElementSpace::create(
      k.cells, kind.is_quadratic() ? Interpolation::LAGRANGE2 : Interpolation::LAGRANGE1, Quadrature::GAUSS));
  k.support = k.cells.read()->to_poi1();
  return k;
}

// A node field on the support: component j at node a is f(j, x_a).
NodeField field_of(const OneKind& k, const Names& names, const std::function<double(std::size_t, const double*)>& f) {
  SubNodeField z = SubNodeField::create(k.support, names);
  const auto nodes = z.support_nodes();
  // r is the row in the zone and nodes[r] the node it stands for. Values are written by row but
  // positions are looked up by node, so the support may list its nodes in another order than the
  // registry.
  for (std::size_t r = 0; r < nodes.size(); ++r)
    for (std::size_t j = 0; j < names.size(); ++j) z.set(r, j, f(j, &k.x[nodes[r] * k.dim]));
  return NodeField::from_sub(std::move(z));
}

// Physical position of Gauss point g of cell c.
std::array<double, 3> gauss_position(const OneKind& k, std::size_t c, std::size_t g) {
  auto s = k.space.read();
  // The position is the sum of shape value times node position, the same functions that
  // interpolate the field. Axes beyond dim stay 0, so callers may pass the array to functions of
  // the first dim coordinates.
  const auto n = s->n_at_g(g);
  std::array<double, 3> x{};
  const std::size_t m = s->nodes_per_cell();
  for (std::size_t a = 0; a < m; ++a)
    for (std::size_t i = 0; i < k.dim; ++i) x[i] += n[a] * k.x[(c * m + a) * k.dim + i];
  return x;
}

struct KindCase {
  const char* name;
  ElementType type;
  // Set only for QUA4 and HEX8 in the table, whose reference coordinates run from −1 to 1, as the
  // bump formula in map_for needs.
  bool distorted;
};

// Holds no state of its own; each run builds its mesh from the KindCase it is given.
class GaussKinds : public ::testing::TestWithParam<KindCase> {};

// An affine map of full rank, or for QUA4/HEX8 one that moves the first corner off the affine
// image.
Map map_for(const KindCase& c) {
  // The case is captured by value, so the returned map does not depend on how long the caller's
  // reference lives.
  return [c](std::span<const double> xi, double* x) {
    // In the plane only the leading 2×2 block is used, with determinant 1.3·0.9 − 0.2·0.3 = 1.11;
    // the full matrix has 1.1575. Both are positive, so the map keeps the orientation of the
    // reference cell. Changing an entry must keep both blocks regular.
    const double A[3][3] = {{1.3, 0.2, -0.1}, {0.3, 0.9, 0.25}, {-0.2, 0.1, 1.1}};
    const std::size_t d = xi.size();
    for (std::size_t i = 0; i < d; ++i) {
      x[i] = 0.5 + 0.1 * i;
      for (std::size_t j = 0; j < d; ++j) x[i] += A[i][j] * xi[j];
    }
    if (c.distorted) {
      double bump = 0.15;
      // One factor per axis, 1 at xi = −1 and 0 at xi = +1. On a QUA4 the corner (−1, −1) keeps
      // 0.15 and (1, −1) gets 0.15·0·1 = 0, so a single corner moves, by (0.15, 0.075), and the
      // Jacobian is no longer constant over the cell.
      for (std::size_t j = 0; j < d; ++j) bump *= (1.0 - xi[j]) / 2.0;  // 0.15 at the first corner, 0 elsewhere
      x[0] += bump;
      x[1] += 0.5 * bump;
    }
  };
}

TEST_P(GaussKinds, InterpolationDeformationAndGradientAreExact) {
  const KindCase& c = GetParam();
  // Geometry and field share the same shape functions, so linear fields are reproduced even on the
  // distorted cells. The quadratic kinds appear only with affine maps, where a quadratic field of
  // x is still quadratic in xi; a distorted quadratic kind would break the exactness expected
  // below.
  const OneKind k = cells_of(c.type, map_for(c));
  const bool quadratic = element_kind(c.type).is_quadratic();
  const std::size_t d = k.dim;
  // Linear fields (quadratic ones on the quadratic kinds) to interpolate.
  auto f = [&](std::size_t j, const double* x) {
    // The coefficients differ by component so that swapped columns show. In the plane component 0
    // is 1 + 0.5x + 1.5y and component 1 is 2 − 0.2x + 0.8y.
    double v = 1.0 + j;
    for (std::size_t i = 0; i < d; ++i) v += (0.5 + i - 0.7 * j) * x[i];
    // The product pairs the first axis with the last one: xy in the plane, xz in space.
    if (quadratic) v += 0.3 * x[0] * x[d - 1] - 0.2 * x[0] * x[0];
    return v;
  };
  const Names comps = {"a", "b"};
  const NodeField fa = field_of(k, comps, f);
  const SubSpaceHandle spaces[] = {k.space};
  // This overload takes a list of spaces and returns one zone per space, carrying the field's own
  // component names.
  const auto zones = nodal_pointwise(fa, spaces);
  ASSERT_EQ(zones.size(), 1u);
  const auto interp = zones[0].read();
  EXPECT_EQ(interp->components(), comps);
  for (std::size_t cell = 0; cell < 2; ++cell)
    for (std::size_t g = 0; g < interp->gauss_count(); ++g) {
      const auto x = gauss_position(k, cell, g);
      // The expected value is the field evaluated at the physical position of the Gauss point, so
      // a wrong point order or a wrong cell offset fails here.
      for (std::size_t j = 0; j < 2; ++j) EXPECT_NEAR(interp->get(cell, g, j), f(j, x.data()), 1e-12) << c.name;
    }

  // u = A·x + c: the strains are sym(A) at every point; the gradient of a linear field is A.
  const double A[3][3] = {{0.1, 0.4, -0.3}, {0.2, -0.5, 0.6}, {0.7, 0.05, 0.3}};
  // A[i][j] is the derivative of u_i along x_j. It is not symmetric on purpose: a transposed
  // gradient or a strain that skips the symmetrisation gives different numbers.
  Names u_names, strain_names;
  std::vector<StrainPair> pairs;
  for (std::size_t i = 0; i < d; ++i) u_names.push_back(std::string("u") + "xyz"[i]);
  for (std::size_t i = 0; i < d; ++i)
    for (std::size_t j = i; j < d; ++j) {
      // The upper triangle row by row. In the plane this gives (0,0), (0,1), (1,1), named eps_xx,
      // eps_xy, eps_yy, so output column p of the closure belongs to pairs[p].
      pairs.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)});
      strain_names.push_back(std::string("eps_") + "xyz"[i] + "xyz"[j]);
    }
  const NodeField u = field_of(k, u_names, [&](std::size_t i, const double* x) {
    // A translation that differs by component; it must vanish from the strains and from the
    // gradient.
    double v = 0.25 * i;
    for (std::size_t j = 0; j < d; ++j) v += A[i][j] * x[j];
    return v;
  });
  const SubElementField eps = nodal_pointwise(k.space, u, u_names, strain_names, deformation_closure(pairs, d, false));
  Names grad_names;
  // Row-major names: derivative j of component i lands in column i·d + j, the index the check
  // below uses.
  for (std::size_t i = 0; i < d; ++i)
    for (std::size_t j = 0; j < d; ++j) grad_names.push_back(u_names[i] + "_" + "xyz"[j]);
  const SubElementField grad = nodal_pointwise(k.space, u, u_names, grad_names, gradient_closure(d));
  for (std::size_t cell = 0; cell < 2; ++cell)
    for (std::size_t g = 0; g < eps.gauss_count(); ++g) {
      for (std::size_t p = 0; p < pairs.size(); ++p) {
        const auto [i, j] = pairs[p];
        // The shear is the tensor component, not the engineering one: for the pair (0, 1) it is
        // 0.5·(0.4 + 0.2) = 0.3 and not 0.6.
        EXPECT_NEAR(eps.get(cell, g, p), 0.5 * (A[i][j] + A[j][i]), 1e-12) << c.name << " " << strain_names[p];
      }
      for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j) EXPECT_NEAR(grad.get(cell, g, i * d + j), A[i][j], 1e-12) << c.name;
    }
}

// The name of each case becomes part of the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, GaussKinds,
                         ::testing::Values(KindCase{"TRI3", ElementType::TRI3, false},
                                           KindCase{"QUA4", ElementType::QUA4, false},
                                           KindCase{"QUA4_distorted", ElementType::QUA4, true},
                                           KindCase{"TET4", ElementType::TET4, false},
                                           KindCase{"HEX8", ElementType::HEX8, false},
                                           KindCase{"HEX8_distorted", ElementType::HEX8, true},
                                           KindCase{"TRI6", ElementType::TRI6, false},
                                           KindCase{"TET10", ElementType::TET10, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- closures ----------------------------------------------------------------------------------

TEST(GaussClosures, HoopStrainThermalStrainAndRadiativeFlux) {
  // u_r = r in the axisymmetric frame: hoop strain 1, eps_rr 1.
  auto coords = CoordsHandle::make(Coords::axisymmetric());
  {
    // The block ends the write access before submesh and the later reads use the same registry.
    auto w = coords.write();
    // Four (r, z) positions, with r at least 1 at the nodes and hence inside the cell: the hoop
    // strain divides by r and needs to stay away from the axis.
    const auto r = w->add_nodes(std::vector<double>{1, 0, 2, 0, 2.5, 1, 1, 1.5});
    Ids ids;
    for (std::uint32_t i = r.first; i < r.end; ++i) ids.push_back(i);
    w->decref_all(ids);
  }
  auto cells = submesh(coords, ElementType::QUA4, {0, 1, 2, 3});
  auto space = space_on(cells);
  auto support = cells.read()->to_poi1();
  SubNodeField z = SubNodeField::create(support, {"u_x", "u_y"});
  {
    const auto nodes = z.support_nodes();
    auto c = coords.read();
    // Only u_x is set, to the radius; u_y keeps its initial 0.0, which is what makes eps_yy vanish
    // below.
    for (std::size_t r = 0; r < nodes.size(); ++r) z.set(r, 0, c->position(nodes[r])[0]);
  }
  const NodeField u = NodeField::from_sub(std::move(z));
  const Names names = {"u_x", "u_y"};
  const SubElementField eps =
      nodal_pointwise(space, u, names, {"eps_xx", "eps_yy", "eps_xy", "eps_zz"},
                      deformation_closure({{0, 0}, {1, 1}, {0, 1}}, 2, true));
  for (std::size_t g = 0; g < eps.gauss_count(); ++g) {
    EXPECT_NEAR(eps.get(0, g, 0), 1.0, 1e-12);
    EXPECT_NEAR(eps.get(0, g, 1), 0.0, 1e-12);
    // The hoop strain u_r / r is r / r = 1. It follows the three listed pairs, hence column 3.
    EXPECT_NEAR(eps.get(0, g, 3), 1.0, 1e-12) << "hoop strain";
  }

  // Thermal strain: 0 at T_ref; α(T − T_ref) on xx and yy only.
  auto temp = uniform_material(space, {"T"}, {20.0});
  // alpha sits in column 1 behind E on purpose. Reading column 0 by mistake would give 1·10
  // instead of 1e-5·10 = 1e-4.
  auto mat = uniform_material(space, {"E", "alpha"}, {1, 1e-5});
  auto thermal = [&](double t_ref) {
    // The temperature field fills both the deformation and the previous-state slot, since the
    // driver wants three fields of matching shape. The trailing arguments of the closure switch
    // the hoop term on and put it in column 3.
    return gauss_pointwise(space, temp, temp, mat, {"eps_xx", "eps_yy", "eps_xy", "eps_zz"},
                           thermal_strain_closure(0, 1, t_ref, {{0, 0}, {1, 1}, {0, 1}}, true, 3));
  };
  const SubElementField at_ref = thermal(20.0);
  // The equality is exact because T − T_ref is exactly 0 before anything is multiplied.
  for (double v : at_ref.values()) EXPECT_EQ(v, 0.0);
  const SubElementField th = thermal(10.0);
  for (std::size_t g = 0; g < th.gauss_count(); ++g) {
    EXPECT_DOUBLE_EQ(th.get(0, g, 0), 1e-4);
    EXPECT_DOUBLE_EQ(th.get(0, g, 1), 1e-4);
    // The shear pair gets no expansion, while the hoop column checked next gets the same 1e-4 as
    // xx and yy.
    EXPECT_EQ(th.get(0, g, 2), 0.0);
    EXPECT_DOUBLE_EQ(th.get(0, g, 3), 1e-4);
  }

  // Radiative flux: 0 at T = T∞; the constant without σ, the material's σ with one.
  auto rad = uniform_material(space, {"emis", "T_inf", "sigma"}, {0.5, 10.0, 2.0});
  // ambient_t is the temperature of the point field itself; the surroundings stay at the
  // material's T_inf = 10. The optional sigma is a column index into rad, not a value.
  auto flux = [&](double ambient_t, std::optional<std::uint32_t> sigma) {
    auto t = uniform_material(space, {"T"}, {ambient_t});
    return gauss_pointwise(space, t, t, rad, {"flux"}, radiative_flux_closure(0, 0, 1, sigma)).get(0, 0, 0);
  };
  EXPECT_EQ(flux(10.0, std::nullopt), 0.0);
  EXPECT_DOUBLE_EQ(flux(20.0, std::nullopt), kStefanBoltzmann * 0.5 * (160000.0 - 10000.0));
  // Column 2 holds sigma = 2, so the flux is 2·0.5·(20⁴ − 10⁴) = 150000. A constant used in place
  // of the column would be off by orders of magnitude.
  EXPECT_DOUBLE_EQ(flux(20.0, 2), 2.0 * 0.5 * (160000.0 - 10000.0));
}

TEST(GaussClosures, ZonesGiveEachComponentAndHermiteKeepsConstants) {
  // Zone A carries u_x, u_y on every node, zone B carries T on the same nodes.
  const OneKind k = cells_of(ElementType::TRI3, [](std::span<const double> xi, double* x) {
    x[0] = xi[0];
    x[1] = xi[1];
  });
  SubNodeField a = SubNodeField::create(k.support, {"u_x", "u_y"});
  SubNodeField b = SubNodeField::create(k.support, {"T"});
  // Both zones lie on the same support, so row r means the same node in each and one loop can fill
  // both.
  for (std::size_t r = 0; r < a.node_count(); ++r) {
    a.set(r, 0, 1.0);
    a.set(r, 1, 2.0);
    b.set(r, 0, 7.0);
  }
  const NodeField ab = NodeField::from_subs({SubNodeFieldHandle::make(std::move(a)), SubNodeFieldHandle::make(std::move(b))});
  const SubSpaceHandle spaces[] = {k.space};
  const auto zones = nodal_pointwise(ab, spaces);
  const auto zone = zones[0].read();
  // Components are listed in the order of the zones and of the names inside them, so T, column 0
  // of its own zone, becomes column 2 here.
  EXPECT_EQ(zone->components(), (Names{"u_x", "u_y", "T"}));
  for (std::size_t g = 0; g < zone->gauss_count(); ++g) {
    EXPECT_NEAR(zone->get(0, g, 0), 1.0, 1e-14);
    EXPECT_NEAR(zone->get(0, g, 2), 7.0, 1e-14) << "T from the second zone";
  }

  // A constant field on a HERMITE3 segment stays constant.
  auto coords = registry(1, {0.0, 2.0});
  auto seg = submesh(coords, ElementType::SEG2, {0, 1});
  // Cubic Hermite functions come in value and slope pairs per node, and only the value functions
  // sum to 1. The constant 3.0 survives only if the nodal values are weighted by those and not by
  // the slope functions.
  auto hermite = SubSpaceHandle::make(SubFiniteElementSpace::create(seg, Interpolation::HERMITE3, Quadrature::GAUSS));
  SubNodeField c = SubNodeField::create(seg.read()->to_poi1(), {"w"});
  c.set(0, 0, 3.0);
  c.set(1, 0, 3.0);
  const SubSpaceHandle hs[] = {hermite};
  const auto hzones = nodal_pointwise(NodeField::from_sub(std::move(c)), hs);
  const auto hz = hzones[0].read();
  for (double v : hz->values()) EXPECT_NEAR(v, 3.0, 1e-14);
}

// ---- driver checks ---------------------------------------------------------------------------

TEST(GaussDrivers, RefusalsInTheirOrder) {
  Plate p;
  auto mat = uniform_material(p.space, {"k"}, {1.0});
  auto other_rule = SubSpaceHandle::make(SubFiniteElementSpace::create(p.cells, Interpolation::LAGRANGE1,
                                                                       Quadrature::REDUCED));
  // Same cells as p.space but another quadrature, so only the number of Gauss points can differ.
  auto reduced = SubElementFieldHandle::make(SubElementField::create(other_rule, {"k"}));
  auto one_cell = SubElementFieldHandle::make(
      SubElementField::create(space_on(submesh(p.coords, ElementType::TRI3, {0, 1, 2})), {"k"}));
  // Writes nothing: the refusals below have to come from the driver's checks, not from the point
  // function.
  auto nothing = [](const CellGeometry&, std::size_t, std::span<const double>, std::span<const double>,
                    std::span<const double>, std::span<double>) {};
  const std::string ng = std::to_string(p.space.read()->gauss_count());
  const std::string deformation_shape =
      "deformation: 1 cells × " + ng + " Gauss points, but this FE subspace has 2 × " + ng;
  // If both rules had the same number of points for this kind there would be no mismatch to
  // refuse, so the check runs only when they differ.
  if (other_rule.read()->gauss_count() != p.space.read()->gauss_count()) {
    EXPECT_EQ(error_of([&] { gauss_pointwise(p.space, mat, mat, reduced, {"s"}, nothing); }).rfind("material: ", 0),
              0u);
  }
  // All three fields have the wrong cell count; the message names the deformation, which shows it
  // is checked first. The next call passes a good deformation so that the previous state is the
  // first to fail.
  EXPECT_EQ(error_of([&] { gauss_pointwise(p.space, one_cell, one_cell, one_cell, {"s"}, nothing); }),
            deformation_shape);
  EXPECT_EQ(error_of([&] { gauss_pointwise(p.space, mat, one_cell, mat, {"s"}, nothing); })
                .rfind("previous state: 1 cells", 0),
            0u);
  EXPECT_EQ(error_of([&] { gauss_pointwise(p.space, mat, mat, mat, {}, nothing); }),
            "SubElementField requires at least one component");
  // A failing point: its error, no zone.
  EXPECT_EQ(error_of([&] {
              gauss_pointwise(p.space, mat, mat, mat, {"s"},
                              [](const CellGeometry& c, std::size_t, std::span<const double>, std::span<const double>,
                                 std::span<const double>, std::span<double>) {
                                // Only the second cell fails, so the error has to surface even
                                // though the first cell has gone through.
                                if (c.cell() == 1) fail("bad point");
                              });
            }),
            "bad point");
  // An empty space gives an empty zone and no call.
  auto empty = space_on(submesh(p.coords, ElementType::TRI3, {}));
  auto ez = SubElementFieldHandle::make(SubElementField::create(empty, {"k"}));
  int calls = 0;
  // Component names come from the call and not from any cell, so the result still carries s and t
  // with no values at all.
  const SubElementField e = gauss_pointwise(
      empty, ez, ez, ez, {"s", "t"},
      [&](const CellGeometry&, std::size_t, std::span<const double>, std::span<const double>, std::span<const double>,
          std::span<double>) { ++calls; });
  EXPECT_EQ(e.components(), (Names{"s", "t"}));
  EXPECT_TRUE(e.values().empty());
  EXPECT_EQ(calls, 0);
  // The node check comes before the shapes.
  {
    auto w = p.coords.write();
    while (w->refcount(3) > 0) w->decref(3);
    w->gc();
  }
  // one_cell would also be refused for its shape, as above; getting the node message instead
  // proves the order of the two checks.
  EXPECT_EQ(error_of([&] { gauss_pointwise(p.space, one_cell, one_cell, one_cell, {"s"}, nothing); }),
            "node 3 not found or collected");
}

// A (node, component) pair no zone holds reads as 0.0, or is refused naming the first such node in
// cell order; a field of another registry is refused.
TEST(GaussDrivers, AbsentPairsAndForeignFields) {
  Plate p;
  // T is missing at node 3, a node of cell 1, and q at node 1, a node of cell 0. Each component
  // thus has its gap in a different cell.
  SubNodeField t = SubNodeField::create(submesh(p.coords, ElementType::POI1, {0, 1, 2}), {"T"});
  SubNodeField q = SubNodeField::create(submesh(p.coords, ElementType::POI1, {0, 2, 3}), {"q"});
  for (std::size_t r = 0; r < 3; ++r) {
    t.set(r, 0, 5.0);
    q.set(r, 0, 2.0);
  }
  const NodeField field = NodeField::from_subs({SubNodeFieldHandle::make(std::move(t)), SubNodeFieldHandle::make(std::move(q))});
  const SubSpaceHandle spaces[] = {p.space};
  const auto zones = nodal_pointwise(field, spaces);
  const auto zone = zones[0].read();
  double sum = 0.0;  // of T over the points of cell 1
  for (std::size_t g = 0; g < zone->gauss_count(); ++g) {
    EXPECT_NEAR(zone->get(0, g, 0), 5.0, 1e-14);
    sum += zone->get(1, g, 0);
  }
  // Over the points of a triangle each shape function sums to a third of the point count. Two of
  // the three nodes hold 5.0 and node 3 counts as 0.0, so with 3 points the sum would be 5·2/3·3 =
  // 10.
  EXPECT_NEAR(sum, 5.0 * 2.0 / 3.0 * double(zone->gauss_count()), 1e-13) << "node 3 reads T as 0.0";
  // Passing a name turns gaps into refusals, and the name starts the message. The gap of q in cell
  // 0 is met before that of T in cell 1.
  EXPECT_EQ(error_of([&] { nodal_pointwise(field, spaces, "interp_to_gauss"); }),
            "interp_to_gauss: no subfield defines (node 1, component q) of cell 0 of the FE subspace");
  const Names only_t = {"T"};
  // Only T is asked for here, so the gap of q in cell 0 does not count and the first one reported
  // is in cell 1.
  EXPECT_EQ(error_of([&] { nodal_pointwise(p.space, field, only_t, {"grad_T_x", "grad_T_y"}, gradient_closure(1),
                                           "gradient"); }),
            "gradient: no subfield defines (node 3, component T) of cell 1 of the FE subspace");
  // The refusal narrowed to some columns: the others still read 0.0 where missing.
  const Names t_only = {"T"}, q_only = {"q"};
  EXPECT_EQ(error_of([&] { nodal_pointwise(field, spaces, AbsentPairs("Physics", t_only)); }),
            "Physics: no subfield defines (node 3, component T) of cell 1 of the FE subspace");
  EXPECT_EQ(error_of([&] { nodal_pointwise(field, spaces, AbsentPairs("Physics", q_only)); }),
            "Physics: no subfield defines (node 1, component q) of cell 0 of the FE subspace");
  // A T zone on the whole support is paired with the q zone that still has its gap. With the
  // refusal limited to T the call succeeds, and q remains among the components.
  const NodeField t_everywhere =
      NodeField::from_subs({SubNodeFieldHandle::make(SubNodeField::create(p.support, {"T"})), field.subs()[1]});
  const auto held = nodal_pointwise(t_everywhere, spaces, AbsentPairs("Physics", t_only));
  EXPECT_EQ(held[0].read()->components(), (Names{"T", "q"}));
  const Plate elsewhere;
  const NodeField foreign = NodeField::from_sub(SubNodeField::create(elsewhere.support, {"T"}));
  // The registry check does not depend on the choice between zeros and refusals, so both modes
  // must give the same message. The cast gives the two list elements one type, without which the
  // list cannot be deduced.
  for (const char* refusing : {static_cast<const char*>(nullptr), "interp_to_gauss"})
    EXPECT_EQ(error_of([&] { nodal_pointwise(foreign, spaces, refusing); }), "mismatched Coords");
}

TEST(GaussDrivers, GatherLimitAndModelEmbedded) {
  const OneKind hex = cells_of(ElementType::HEX20, [](std::span<const double> xi, double* x) {
    for (std::size_t i = 0; i < 3; ++i) x[i] = xi[i];
  });
  const Names five = {"a", "b", "c", "d", "e"};
  const NodeField f5 = field_of(hex, five, [](std::size_t, const double*) { return 1.0; });
  const SubSpaceHandle spaces[] = {hex.space};
  // 20 nodes × 5 components make 100 values, above the limit of 96; the four-component field below
  // makes 80 and passes. The product counts, not the number of components alone.
  EXPECT_EQ(error_of([&] { nodal_pointwise(f5, spaces); }),
            "nodal_pointwise: 20 nodes × 5 components exceeds the 96 values a cell's gather buffer holds");
  const NodeField f4 = field_of(hex, {"a", "b", "c", "d"}, [](std::size_t, const double*) { return 1.0; });
  EXPECT_EQ(error_of([&] { nodal_pointwise(f4, spaces); }), "");

  Plate p;
  auto embedded =
      SubSpaceHandle::make(SubFiniteElementSpace::create(p.cells, Interpolation::MODEL_EMBEDDED, Quadrature::GAUSS));
  // The usable space comes first, so the refusal must also look past the first entry of the list.
  const SubSpaceHandle both[] = {p.space, embedded};
  SubNodeField z = SubNodeField::create(p.support, {"T"});
  const NodeField t = NodeField::from_sub(std::move(z));
  EXPECT_NE(error_of([&] { nodal_pointwise(t, both); }).find("MODEL_EMBEDDED"), std::string::npos);
}

TEST(GaussDrivers, BitwiseTheSameForOneAndManyThreads) {
  // 600 distorted triangles, three components: interpolation and gradients.
  std::vector<double> xy;
  // 30 × 10 squares cut in two give the 600 triangles, on 31 × 11 = 341 nodes.
  const std::size_t n = 30;
  for (std::size_t j = 0; j <= n / 3; ++j)
    for (std::size_t i = 0; i <= n; ++i) xy.insert(xy.end(), {i + 0.3 * std::sin(i * j * 1.0), j + 0.2 * std::cos(double(i))});
  Ids conn;
  for (std::size_t j = 0; j < n / 3; ++j)
    for (std::size_t i = 0; i < n; ++i) {
      // Must match the insertion order of the positions above, where i runs fastest: id(2, 1) is
      // 31 + 2 = 33.
      const auto id = [&](std::size_t a, std::size_t b) { return static_cast<std::uint32_t>(b * (n + 1) + a); };
      conn.insert(conn.end(), {id(i, j), id(i + 1, j), id(i + 1, j + 1), id(i, j), id(i + 1, j + 1), id(i, j + 1)});
    }
  auto coords = registry(2, xy);
  auto cells = submesh(coords, ElementType::TRI3, conn);
  auto space = space_on(cells);
  SubNodeField z = SubNodeField::create(cells.read()->to_poi1(), {"a", "b", "c"});
  // Values without a pattern in their low bits, so that a sum taken in another order is likely to
  // round differently and show up in the comparison.
  for (std::size_t i = 0; i < z.values_mut().size(); ++i) z.values_mut()[i] = std::sin(0.37 * i);
  const NodeField f = NodeField::from_sub(std::move(z));
  auto run = [&](std::size_t threads) {
    // The limit lives as long as this call of run, so it covers both the interpolation and the
    // gradient.
    par::ThreadLimit limit(threads);
    const SubSpaceHandle spaces[] = {space};
    const auto zones = nodal_pointwise(f, spaces);
    const auto zone = zones[0].read();
    std::vector<std::uint64_t> bits;
    // Comparing bit patterns is stricter than comparing doubles: 0.0 and −0.0 differ, and equal
    // NaN patterns match.
    for (double v : zone->values()) bits.push_back(std::bit_cast<std::uint64_t>(v));
    const Names names = {"a", "b", "c"};
    const SubElementField grad =
        nodal_pointwise(space, f, names, {"a_x", "a_y", "b_x", "b_y", "c_x", "c_y"}, gradient_closure(3));
    for (double v : grad.values()) bits.push_back(std::bit_cast<std::uint64_t>(v));
    return bits;
  };
  EXPECT_EQ(run(1), run(8));
}

// ---- behaviour integration --------------------------------------------------------------------

std::atomic<int> g_initial_states{0};

// s = s_prev + E·eps at every point; rate dependence chosen at construction.
class Spring final : public Physics, public Behavior {
 public:
  // The kind given to Physics is what the messages below print: they say Truss although describe
  // returns Spring.
  Spring(SubSpaceHandle space, bool rate_dependent)
      : Physics(kTrussKind), space_(std::move(space)), rate_dependent_(rate_dependent) {}
  std::vector<std::string> primal_vars() const override { return {"u"}; }
  std::vector<std::string> dual_vars() const override { return {"f"}; }
  std::span<const PhysicsCategory> physics() const override { return own_category_list(PhysicsCategory::Mechanical); }
  // One object plays both roles, so domain and behavior return the object itself and are valid
  // only while it lives.
  const Domain* domain() const override { return this; }
  const Behavior* behavior() const override { return this; }
  std::string describe() const override { return "Spring"; }
  SubSpaceHandle fespace() const override { return space_; }
  std::vector<std::string> material_components() const override { return {"E"}; }
  ElementKernel element_kernel(BlockKind kind, const SubElementField& m, const SubElementField* s) const override {
    return standard_element_kernel(*this, kind, m, s);
  }
  std::vector<std::string> stress_components() const override { return {"s"}; }
  std::vector<std::string> strain_components() const override { return {"eps"}; }
  PointKernel point_kernel(const SubElementField& d, const SubElementField& p, const SubElementField& m) const override {
    // Lists the component names looked up in each field: eps, s and E. integrate_point reads its
    // columns through the indices of this kernel, never by fixed position, so the fields may hold
    // further components.
    return build_point_kernel({{"eps"}, {"s"}, {"E"}, {}}, d, p, m);
  }
  SubElementField initial_state(const SubElementField&) const override {
    // The counter is global because this method is const and the model hides the object; a test
    // that reads it has to reset it first.
    ++g_initial_states;
    return SubElementField::create(space_, {"s"});
  }
  bool is_rate_dependent() const override { return rate_dependent_; }
  void integrate_point(const PointArgs& a, std::span<double> out) const override {
    // dt is added as a bare term so that a passed increment is visible in the result: from s = 2,
    // E·eps = 2 and dt = 0.25 comes 4.25. Without an increment the term is 0, as the first
    // integration of the test expects.
    out[0] = a.previous_state[a.kernel.previous_state[0]] +
             a.material[a.kernel.material[0]] * a.deformation[a.kernel.deformation[0]] + a.dt;
  }

 private:
  // Returned by fespace. The model looks for input zones on this very handle, so an equal space
  // built separately does not count.
  SubSpaceHandle space_;
  bool rate_dependent_;
};

TEST(BehaviorIntegration, ModelWalksItsBehaviours) {
  Plate p;
  auto spring = SubModel::make<Spring>(p.space, false);
  auto dirichlet = dirichlet_on(p.coords, {0}, {4});
  auto uniform = [&](const SubSpaceHandle& s, Names names, std::vector<double> v) {
    return uniform_material(s, std::move(names), std::move(v));
  };
  const ElementField eps = ElementField::from_subs({uniform(p.space, {"eps"}, {0.5})});
  const ElementField mat = ElementField::from_subs({uniform(p.space, {"E"}, {4.0})});

  // Constraints only: nothing.
  const Model constraints = Model::from_subs(std::vector<SubModelHandle>{dirichlet});
  // Dirichlet sub-models have no behaviour to integrate, so the walk skips them and returns no
  // zones instead of refusing.
  EXPECT_TRUE(constraints.integrate_behavior(eps, nullptr, mat, std::nullopt).empty());

  // A behaviour and a Dirichlet: one zone; the initial state only without a previous state.
  const Model model = Model::from_subs(std::vector<SubModelHandle>{spring, dirichlet});
  g_initial_states = 0;
  const auto first = model.integrate_behavior(eps, nullptr, mat, std::nullopt);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(g_initial_states, 1);
  EXPECT_TRUE(first[0].read()->support().same(p.space));
  // The initial state is zero, so s = 0 + 4·0.5 = 2. These numbers are exact in binary, which
  // allows the exact comparison.
  for (double v : first[0].read()->values()) EXPECT_EQ(v, 2.0);
  const ElementField state = ElementField::from_subs(first);
  // Feeding the first result back gives 2 + 4·0.5 + 0.25 = 4.25, and the counter stays at 1
  // because a given state replaces the initial one.
  const auto second = model.integrate_behavior(eps, &state, mat, 0.25);
  EXPECT_EQ(g_initial_states, 1);
  for (double v : second[0].read()->values()) EXPECT_EQ(v, 4.25);

  // A deformation on another space handle of the same mesh is not matched, and that comes
  // before the rate-dependence refusal.
  auto rated = Model::from_subs(std::vector<SubModelHandle>{SubModel::make<Spring>(p.space, true)});
  // Same cells, but a new space handle. No dt is passed either, so the rate-dependent law has two
  // reasons to refuse and the message tells which one is checked first.
  const ElementField elsewhere = ElementField::from_subs({uniform(space_on(p.cells), {"eps"}, {0.5})});
  EXPECT_EQ(error_of([&] { rated.integrate_behavior(elsewhere, nullptr, mat, std::nullopt); }),
            "integrate_behavior: sub-model 0 (Truss) expects a zone of `deformation` on its space (" +
                space_words(p.space) + ") with the components eps; none of the 1 zone(s) lies on it. Build each "
                "behaviour's input on its own space and compose them with |, e.g. gradient(T, body space) | "
                "interp_to_gauss(T, boundary space) for heat_conduction with radiation");
  // Two matching zones are ambiguous and are refused, not resolved by taking the first. dt is
  // given here so that the rate check cannot be the cause.
  const ElementField twice = ElementField::from_subs({uniform(p.space, {"eps"}, {0.5}), uniform(p.space, {"eps"}, {0.5})});
  EXPECT_EQ(error_of([&] { rated.integrate_behavior(twice, nullptr, mat, 1.0); }),
            "integrate_behavior: sub-model 0 (Truss) expects one zone of `deformation` on its space (" +
                space_words(p.space) + "), found 2 (fuse them with consolidate_element)");
  EXPECT_EQ(error_of([&] { rated.integrate_behavior(eps, nullptr, mat, std::nullopt); }),
            "Truss: this law is rate-dependent and needs a time increment — pass `dt` to integrate_behavior");
  EXPECT_EQ(error_of([&] { rated.integrate_behavior(eps, nullptr, mat, 1.0); }), "");
  // A material zone lacking E.
  const ElementField no_e = ElementField::from_subs({uniform(p.space, {"nu"}, {0.3})});
  EXPECT_NE(error_of([&] { model.integrate_behavior(eps, nullptr, no_e, std::nullopt); }).find("supply it via material_field"),
            std::string::npos);
  // Sub-models without a behaviour.
  EXPECT_EQ(error_of([&] { dirichlet.read()->initial_state(mat.subs()[0]); }),
            "Dirichlet: no behaviour — initial_state is undefined");
}

TEST(SolutionAtGauss, ConstantsAndUnionOrder) {
  Plate p;
  auto heat_sub = heat(p.space, p.support);
  // u_y appears in both zones and is listed once, at its first place. T therefore moves from
  // column 1 of its zone to column 2 of the result.
  SubNodeField a = SubNodeField::create(p.support, {"u_x", "u_y"});
  SubNodeField b = SubNodeField::create(p.support, {"u_y", "T"});
  for (std::size_t r = 0; r < a.node_count(); ++r) {
    a.set(r, 0, 1.5);
    b.set(r, 1, -2.0);
  }
  const NodeField sol =
      NodeField::from_subs({SubNodeFieldHandle::make(std::move(a)), SubNodeFieldHandle::make(std::move(b))});
  // The sub-model's own record does the interpolation, and the result carries the components of
  // the whole solution, including ones that are no unknowns of heat conduction.
  const SubElementFieldHandle z = heat_sub.read()->record().solution_at_gauss(p.space, sol);
  auto r = z.read();
  EXPECT_EQ(r->components(), (Names{"u_x", "u_y", "T"}));
  for (std::size_t c = 0; c < r->cell_count(); ++c)
    for (std::size_t g = 0; g < r->gauss_count(); ++g) {
      EXPECT_NEAR(r->get(c, g, 0), 1.5, 1e-14);
      EXPECT_NEAR(r->get(c, g, 2), -2.0, 1e-14);
    }
}

}  // namespace
