/*
 * Checks the operations that sweep lines and surfaces into higher-dimensional cells, fill a
 * four-sided contour with quadrangles, put line cells in order and extract surface boundaries. The
 * tests build a registry of nodes and zones of connectivity over it, run an operation, then
 * compare the resulting ids, positions and measures. New nodes are appended after the existing
 * ones, so the capacity read just before a call gives the first new id, and its growth gives the
 * number of nodes added. Shape checks go through a Gauss integration that yields both the total
 * area or volume and the smallest Jacobian determinant. Refusal tables compare the exact message,
 * and most of them also check that the registry has not grown.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "atoms/element_kind/element_kind.hpp"
#include "atoms/node.hpp"
#include "containers/mesh.hpp"
#include "atoms/coords.hpp"
#include "mesh_fixtures.hpp"
#include "meshing/border.hpp"
#include "meshing/chain.hpp"
#include "meshing/circle.hpp"
#include "meshing/sweep_kernel.hpp"
#include "meshing/transfinite.hpp"
#include "meshing/transform.hpp"
#include "test_support.hpp"

namespace {

using namespace pym;
using namespace pym::mesh_ops;
using namespace pym::mesh_testing;
using pym::testing::error_of;

constexpr double kPi = std::numbers::pi;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Σ det J · w over every Gauss point of every cell, and the smallest det J met.
struct Measure {
  double total = 0.0;
  // Starts at infinity so that the first determinant replaces it. A zone without cells leaves it
  // there, and a check for a positive minimum then passes without having tested anything.
  double min_det = kInf;
};
// Cuts the flat connectivity into runs of n ids and integrates the Jacobian determinant over each
// cell. The total alone can't reveal a folded cell, because negative parts cancel against positive
// ones, so the minimum is kept next to it. The determinant is sampled at Gauss points and not at
// the corners.
Measure measure_of(const SubMeshHandle& zone) {
  const CoordsHandle c = SubMesh::coords_of(zone);
  const ElementType type = type_of(zone);
  const std::size_t n = nodes_per_cell(type);
  const GaussRule& rule = element_kind(type).gauss_rule();
  const Ids conn = conn_of(zone);
  Measure m;
  for (std::size_t k = 0; k < conn.size(); k += n) {
    // The ids of one cell are k to k + n − 1; for HEX8 the second cell takes entries 8 to 15.
    const std::vector<Vec> x = cell_positions(c, Ids(conn.begin() + k, conn.begin() + k + n));
    for (std::size_t g = 0; g < rule.size(); ++g) {
      const double det = det_jacobian(type, x, rule.point(g));
      m.total += det * rule.weights[g];
      m.min_det = std::min(m.min_det, det);
    }
  }
  return m;
}

// An nx × ny grid of counter-clockwise QUA4 (or TRI3) cells over [x0, x1] × [y0, y1], in 2-D or
// in the plane z = 0 of a 3-D registry; node (i, j) has id base + j(nx + 1) + i.
SubMeshHandle grid(const CoordsHandle& c, ElementType type, std::uint32_t nx, std::uint32_t ny, double x0, double x1,
                   double y0, double y1) {
  const std::size_t dim = c.read()->dim();
  // Read before any node is added, so that a grid can be appended to a registry already in use.
  // With nx = 2 and base = 0, node (1, 2) has id 0 + 2·3 + 1 = 7.
  const std::uint32_t base = capacity(c);
  Vec xyz;
  for (std::uint32_t j = 0; j <= ny; ++j)
    for (std::uint32_t i = 0; i <= nx; ++i) {
      // The multiplication by i happens in double before the division, so i / nx is not truncated
      // as an integer quotient would be. Index i runs fastest, which is the order the id formula
      // relies on.
      xyz.insert(xyz.end(), {x0 + (x1 - x0) * i / nx, y0 + (y1 - y0) * j / ny});
      if (dim == 3) xyz.push_back(0.0);
    }
  c.write()->add_nodes(xyz);
  const auto id = [&](std::uint32_t i, std::uint32_t j) { return base + j * (nx + 1) + i; };
  Ids conn;
  for (std::uint32_t j = 0; j < ny; ++j)
    for (std::uint32_t i = 0; i < nx; ++i) {
      const Ids q = {id(i, j), id(i + 1, j), id(i + 1, j + 1), id(i, j + 1)};
      if (type == ElementType::TRI3) {
        // Splits along the diagonal from q[0] to q[2]; both halves keep the turning sense of the
        // quadrangle. For one cell with base 0, q is (0, 1, 3, 2) and the triangles are (0, 1, 3)
        // and (0, 3, 2).
        conn.insert(conn.end(), {q[0], q[1], q[2], q[0], q[2], q[3]});
      } else {
        conn.insert(conn.end(), q.begin(), q.end());
      }
    }
  SubMeshHandle z = zone(c, type, conn);
  Ids all;
  for (std::uint32_t k = base; k < capacity(c); ++k) all.push_back(k);
  // Gives up one reference on each node just added. This has to follow the creation of the zone,
  // since a node released earlier could be left without a holder while the zone still needs it.
  c.write()->decref_all(all);
  return z;
}

// A SEG2 chain through the given node ids.
SubMeshHandle polyline(const CoordsHandle& c, const Ids& ids) {
  Ids conn;
  // N ids give N − 1 cells, the inner ids being written twice: {0, 1, 2} becomes 0, 1, 1, 2.
  // Testing k + 1 < size instead of k < size − 1 keeps an empty list from wrapping around.
  for (std::size_t k = 0; k + 1 < ids.size(); ++k) conn.insert(conn.end(), {ids[k], ids[k + 1]});
  return zone(c, ElementType::SEG2, conn);
}

// ---- extrude ----------------------------------------------------------------------------------

TEST(Extrude, UnitSquareGivesHexahedraOfVolumeHWithPositiveJacobians) {
  // One layer has no intermediate level, three layers have two, so both the direct join from
  // source to top and the stacking of layers are covered.
  for (const std::uint64_t n : {1u, 3u}) {
    const CoordsHandle c = registry(3, {});
    const SubMeshHandle square = grid(c, ElementType::QUA4, 2, 3, 0, 1, 0, 1);
    const std::uint32_t before = capacity(c);
    const double h = 0.75;
    const Mesh out = extrude(mesh_of({square}), Vec{0, 0, h}, n);
    // The 2 × 3 grid has 3·4 = 12 nodes. The source serves as level 0, and each of the n layers
    // adds one level of 12, so three layers add 36.
    EXPECT_EQ(capacity(c) - before, n * 12);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(type_of(out.sub(0)), ElementType::HEX8);
    EXPECT_EQ(out.sub(0).read()->cell_count(), 6 * n);
    const Measure m = measure_of(out.sub(0));
    // The source has unit area, so the volume equals the height h whatever the number of layers:
    // the direction vector is the whole sweep and not the step of one layer.
    EXPECT_NEAR(m.total, h, 1e-14);
    EXPECT_GT(m.min_det, 0.0);
    // Each new node must have a holder once the call has returned; one without a reference would
    // be open to collection while the result's cells still use it.
    for (std::uint32_t id = before; id < capacity(c); ++id) EXPECT_GE(refs(c, id), 1u);
  }
}

TEST(Extrude, LineOfTwoCellsInTwoLayers) {
  const CoordsHandle c = registry(2, {0, 0, 1, 0, 2, 0});
  const Mesh out = extrude(mesh_of({zone(c, ElementType::SEG2, {0, 1, 1, 2})}), Vec{0, 1}, 2);
  EXPECT_EQ(capacity(c), 9u);
  for (std::uint32_t k = 0; k < 6; ++k) {
    // Level 1 holds nodes 3 to 5 at y = 0.5 and level 2 holds nodes 6 to 8 at y = 1, so k % 3
    // recovers the source node and k < 3 tells the level.
    EXPECT_EQ(position(c, 3 + k), (Vec{double(k % 3), k < 3 ? 0.5 : 1.0}));
  }
  // Cells come layer by layer, in source order within a layer. Each one lists the lower edge
  // forwards and the upper edge backwards, as in 0, 1, 4, 3, so that it turns counter-clockwise.
  EXPECT_EQ(conn_of(out.sub(0)), (Ids{0, 1, 4, 3, 1, 2, 5, 4, 3, 4, 7, 6, 4, 5, 8, 7}));
}

TEST(Extrude, NodesSharedBySubmeshesAreSweptOnce) {
  const CoordsHandle c = registry(3, {0, 0, 0, 1, 0, 0, 1, 1, 0, 2, 0, 0});
  const SubMeshHandle tri = zone(c, ElementType::TRI3, {0, 1, 2});
  const SubMeshHandle seg = zone(c, ElementType::SEG2, {1, 3, 0, 1});
  // The segments are given first although the triangle was built first: numbering follows the
  // order of zones in the mesh and then first appearance in their connectivity.
  const Mesh out = extrude(mesh_of({seg, tri}), Vec{0, 0, 2}, 1);
  // Distinct nodes in zone order: 1, 3, 0, then 2: four new nodes 4 … 7.
  EXPECT_EQ(capacity(c), 8u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(type_of(out.sub(0)), ElementType::QUA4);
  EXPECT_EQ(type_of(out.sub(1)), ElementType::PENTA6);
  // Sources 1, 3, 0 and 2 get the images 4, 5, 6 and 7, so segment (1, 3) becomes (1, 3, 5, 4).
  // The prism below reuses images 6 and 4, which keeps the two submeshes joined along the swept
  // edge.
  EXPECT_EQ(conn_of(out.sub(0)), (Ids{1, 3, 5, 4, 0, 1, 4, 6}));
  EXPECT_EQ(conn_of(out.sub(1)), (Ids{0, 1, 2, 6, 4, 7}));
  EXPECT_EQ(position(c, 6), (Vec{0, 0, 2}));
  // The triangle has area 0.5 and is swept over a height of 2, hence a volume of 1.
  EXPECT_NEAR(measure_of(out.sub(1)).total, 1.0, 1e-14);
}

TEST(Extrude, ZeroDirectionAndEmptyZones) {
  const CoordsHandle c = registry(2, {0, 0, 1, 0});
  // A zero vector is accepted, as is an empty zone next to a filled one. The empty zone still
  // yields a submesh of the swept type, so output positions match input positions.
  const Mesh out = extrude(mesh_of({zone(c, ElementType::SEG2, {}), zone(c, ElementType::SEG2, {0, 1})}), Vec{0, 0}, 1);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(type_of(out.sub(0)), ElementType::QUA4);
  EXPECT_TRUE(conn_of(out.sub(0)).empty());
  EXPECT_EQ(position(c, 3), (Vec{1, 0}));  // on top of its source
}

TEST(Extrude, RefusalsAddNoNode) {
  const CoordsHandle c2 = registry(2, {0, 0, 1, 0, 0, 1});
  const CoordsHandle c1 = registry(1, {0, 1});
  const CoordsHandle c3 = registry(3, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1});
  const SubMeshHandle seg = zone(c2, ElementType::SEG2, {0, 1});
  const SubMeshHandle tri2 = zone(c2, ElementType::TRI3, {0, 1, 2});
  const SubMeshHandle tet = zone(c3, ElementType::TET4, {0, 1, 2, 3});
  // Used in two ways. Alone, the empty zone is refused because the mesh has no cells; beside a
  // filled TRI3 zone it is refused for its type, so the type rule applies to empty zones too.
  const SubMeshHandle empty_tet = zone(c3, ElementType::TET4, {});
  const SubMeshHandle tri3 = zone(c3, ElementType::TRI3, {0, 1, 2});
  // Two source nodes times 2^40 layers make 2^41 = 2199023255552 new nodes. The count has to be
  // rejected before memory is reserved, since that many nodes could not be stored.
  const std::uint64_t huge = std::uint64_t{1} << 40;
  const std::vector<std::tuple<Mesh, Vec, std::uint64_t, std::string>> cases = {
      {mesh_of({seg}), {0, 1}, 0, "extrude: n_layers must be ≥ 1"},
      {Mesh(), {0, 1}, 1, "coords: mesh has no submeshes"},
      {mesh_of({seg}), {0, 1, 0}, 1, "extrude: direction has 3 components but node dimension is 2"},
      {mesh_of({seg}), {0, kNaN}, 1, "extrude: direction must be finite"},
      {mesh_of({empty_tet}), {0, 0, 1}, 1, "extrude: mesh has no cells"},
      {mesh_of({tet}), {0, 0, 1}, 1, "extrude: cannot sweep TET4 elements (supported: SEG2, TRI3, QUA4)"},
      {mesh_of({tri3, empty_tet}), {0, 0, 1}, 1, "extrude: cannot sweep TET4 elements (supported: SEG2, TRI3, QUA4)"},
      {mesh_of({zone(c1, ElementType::SEG2, {0, 1})}), {1}, 1,
       "extrude: sweeping SEG2 elements produces QUA4, which needs 3-D coordinates (the mesh is 1-D)"},
      {mesh_of({seg, tri2}), {0, 1}, 1,
       "extrude: sweeping TRI3 elements produces PENTA6, which needs 3-D coordinates (the mesh is 2-D)"},
      {mesh_of({seg}), {0, 1}, huge,
       "extrude: 2199023255552 new node(s) would pass the 4294967295 ids a Coords can hand out"},
  };
  for (const auto& [mesh, direction, n, message] : cases) {
    SCOPED_TRACE(message);
    // The rows use three different registries, so all three capacities are read before each call
    // and compared after it. A refusal that came after nodes had been appended would show up here.
    const std::uint32_t before[3] = {capacity(c1), capacity(c2), capacity(c3)};
    EXPECT_EQ(error_of([&] { extrude(mesh, direction, n); }), message);
    EXPECT_EQ(capacity(c1), before[0]);
    EXPECT_EQ(capacity(c2), before[1]);
    EXPECT_EQ(capacity(c3), before[2]);
  }
}

// ---- revolve ----------------------------------------------------------------------------------

// The cross-section area of a ring of N straight-sided sectors between radii r1 and r2.
double polygonal_ring(std::uint64_t n, double r1, double r2) {
  // A regular n-gon with circumradius r has area n/2 · r² · sin(2π/n), and the ring is the
  // difference of two of them. For n = 4, r1 = 1 and r2 = 2 this gives 2 · 1 · (4 − 1) = 6,
  // against about 9.42 for the round ring.
  return 0.5 * static_cast<double>(n) * std::sin(2 * kPi / static_cast<double>(n)) * (r2 * r2 - r1 * r1);
}

TEST(Revolve, FullTurnOfARectangleClosesOntoTheSource) {
  const double r1 = 1.0, r2 = 2.5, h = 0.8;
  for (const std::uint64_t n : {3u, 4u, 7u, 64u}) {
    SCOPED_TRACE(n);
    // The rectangle in the meridian plane y = 0, cells turning so that their normal is +y.
    const CoordsHandle c = registry(3, {});
    const SubMeshHandle flat = grid(c, ElementType::QUA4, 2, 3, 0, h, r1, r2);  // (z, x) in the plane
    for (std::uint32_t k = 0; k < capacity(c); ++k) {
      const Vec p = position(c, k);
      // Sends the grid's first axis to z and its second to x, and z × x = +y. A positive turn
      // about z moves these points towards +y, along the cell normals, so the sweep keeps the
      // source order of the nodes. The face comparison further down depends on that.
      c.write()->set_position(k, Vec{p[1], 0.0, p[0]});
    }
    const std::uint32_t m = capacity(c);
    const Mesh out = revolve(mesh_of({flat}), 2 * kPi, n, Vec{0, 0, 0}, Vec{0, 0, 1});
    // A closed ring has n distinct levels, and the source is one of them, so n − 1 levels of m
    // nodes are new.
    EXPECT_EQ(capacity(c) - m, (n - 1) * m);
    const Ids conn = conn_of(out.sub(0));
    const Ids source = conn_of(flat);
    // The last layer's top faces are the source faces.
    const std::size_t last = (n - 1) * 6;
    for (std::size_t cell = 0; cell < 6; ++cell) {
      for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(conn[(last + cell) * 8 + 4 + k], source[cell * 4 + k]);
    }
    const Measure v = measure_of(out.sub(0));
    EXPECT_GT(v.min_det, 0.0);
    EXPECT_NEAR(v.total, polygonal_ring(n, r1, r2) * h, 1e-12);
    if (n == 64) {
      // With 64 sectors the polygonal volume falls short of the round one by about 0.16 %, well
      // inside the 1 % allowed. Coarser rings would not pass: with 4 sectors the shortfall is
      // about 36 %.
      EXPECT_NEAR(v.total, kPi * (r2 * r2 - r1 * r1) * h, 1e-2 * v.total);
    }
  }
}

TEST(Revolve, SegmentInThePlaneGivesTheRingArea) {
  for (const double angle : {2 * kPi, -2 * kPi}) {
    const std::uint64_t n = 5;
    const CoordsHandle c = registry(2, {1, 0, 1.5, 0, 3, 0});
    // The segment is reversed along with the angle. Outward with a positive turn and inward with a
    // negative one both give counter-clockwise cells directly, so both signs of a full turn are
    // tested on the same ring.
    const SubMeshHandle seg = zone(c, ElementType::SEG2, angle > 0 ? Ids{0, 1, 1, 2} : Ids{1, 0, 2, 1});
    const Mesh out = revolve(mesh_of({seg}), angle, n, Vec{0, 0}, std::nullopt);
    EXPECT_EQ(capacity(c), 3 + (n - 1) * 3);
    const Measure a = measure_of(out.sub(0));
    EXPECT_GT(a.min_det, 0.0);
    EXPECT_NEAR(a.total, polygonal_ring(n, 1, 3), 1e-13);
  }
}

TEST(Revolve, WhichAnglesCloseTheRing) {
  // Counts new nodes to tell whether the ring was closed. With two source nodes and four layers, a
  // closed ring adds 3·2 = 6 nodes and an open one adds 4·2 = 8.
  const auto new_nodes = [](double angle, std::uint64_t n) {
    const CoordsHandle c = registry(2, {1, 0, 2, 0});
    revolve(mesh_of({zone(c, ElementType::SEG2, {0, 1})}), angle, n, Vec{0, 0}, std::nullopt);
    return capacity(c) - 2;
  };
  EXPECT_EQ(new_nodes(2 * kPi, 4), 6u);
  EXPECT_EQ(new_nodes(-2 * kPi, 4), 6u);
  EXPECT_EQ(new_nodes(kPi, 4), 8u);
  // An angle slightly past 2π still closes the ring, so a full turn computed with rounding error
  // does not leave a seam of doubled nodes.
  EXPECT_EQ(new_nodes(2 * kPi + 3e-9, 4), 6u);
  // This angle is about 6.28e-9 above 2π, that is 2π(1 + 1e-9), whereas the 3e-9 excess of the
  // previous check still closes.
  EXPECT_EQ(new_nodes(6.283185313462772, 4), 8u);  // the bound itself: accepted, left open
  EXPECT_EQ(new_nodes(2 * kPi, 1), 0u);
  // One layer of a full turn joins each cell to itself.
  const CoordsHandle c = registry(2, {1, 0, 2, 0});
  const Mesh out = revolve(mesh_of({zone(c, ElementType::SEG2, {0, 1})}), 2 * kPi, 1, Vec{0, 0}, std::nullopt);
  // With n = 1 the levels 0 and 1 are both the source, so no node is added and the cell has no
  // area. It is returned and not refused.
  EXPECT_EQ(conn_of(out.sub(0)), (Ids{0, 1, 1, 0}));
}

TEST(Revolve, QuarterTurnAboutZPutsTheTopFaceInThePlaneYEqualsOne) {
  const CoordsHandle c = registry(3, {1, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1});
  // The axis has length 2, yet the result is that of a plain quarter turn: the length of the axis
  // does not scale the rotation.
  const Mesh out = revolve(mesh_of({zone(c, ElementType::QUA4, {0, 1, 2, 3})}), kPi / 2, 1, Vec{0, 0, 0}, Vec{0, 0, 2});
  const Ids conn = conn_of(out.sub(0));
  ASSERT_EQ(conn.size(), 8u);
  // The sweep turns against the face's normal (+x): the cell comes in the reversed order, its top
  // face the rotated face read backwards. The quarter turn in one layer folds the cell (the top
  // face's node (0, 1, z) lies on the edge from (1, 1, z)), so only its net volume is positive.
  const Vec want[4] = {{0, 1, 0}, {0, 1, 1}, {-1, 1, 1}, {-1, 1, 0}};
  for (std::size_t k = 0; k < 4; ++k) {
    const Vec p = position(c, conn[4 + k]);
    for (std::size_t d = 0; d < 3; ++d) EXPECT_NEAR(p[d], want[k][d], 1e-15);
  }
  // Seen along z, the cell is (1, 0), (1, 1), (−1, 1), (0, 1). The cross products sum to 1 + 2 − 1
  // − 1 = 1, so the net area is 0.5, and the height is 1.
  EXPECT_NEAR(measure_of(out.sub(0)).total, 0.5, 1e-15);
}

// Sweeps in either direction, of sources numbered either way: every cell right-handed, and the
// measure of the swept region.
struct SweepCase {
  const char* name;
  std::size_t dim;
  ElementType type;
  Vec xyz;
  Ids conn;
  bool revolve;
  Vec vector;  // the direction, or (angle, n_layers)
  // Expected area in 2-D or volume in 3-D of the straight-sided cells. For a revolved source this
  // is the polygonal value and not that of the round region.
  double measure;
};

class SweepOrientation : public ::testing::TestWithParam<SweepCase> {};

TEST_P(SweepOrientation, CellsAreRightHandedWhicheverWayTheSweepGoes) {
  const SweepCase& t = GetParam();
  const CoordsHandle c = registry(t.dim, t.xyz);
  const Mesh source = mesh_of({zone(c, t.type, t.conn)});
  // The axis span points into a temporary Vec that lives until the end of this full statement, so
  // the call has to stay in the same expression. Moving the span to a variable of its own would
  // leave it dangling.
  const Mesh out = t.revolve ? revolve(source, t.vector[0], static_cast<std::uint64_t>(t.vector[1]),
                                       Vec(t.dim, 0.0), t.dim == 3 ? std::optional<std::span<const double>>(Vec{0, 0, 1})
                                                                   : std::nullopt)
                             : extrude(source, t.vector, 2);
  const Measure m = measure_of(out.sub(0));
  // A cell numbered the wrong way would give a negative determinant, even where the size of its
  // measure is right.
  EXPECT_GT(m.min_det, 0.0) << t.name;
  EXPECT_NEAR(m.total, t.measure, 1e-12 * t.measure) << t.name;
}

// The whole ring of four sectors has area 6, so one sector has 1.5. The same number serves as a
// volume for the revolved quadrangles, whose height is 1.
const double kRing = polygonal_ring(4, 1, 2) / 4;  // a quarter of the ring 1 ≤ r ≤ 2 in one layer
// Cases come in pairs that flip the sweep or the source numbering while the expected measure stays
// the same. The slanted triangle has area 1 and moves 3 along z, so its volume is 3 whatever the
// sideways shift. The names become test names and must therefore be unique and limited to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, SweepOrientation,
    ::testing::Values(
        SweepCase{"quad_up", 3, ElementType::QUA4, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {0, 1, 2, 3}, false, {0, 0, 2}, 2},
        SweepCase{"quad_down", 3, ElementType::QUA4, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {0, 1, 2, 3}, false, {0, 0, -2}, 2},
        SweepCase{"clockwise_quad_up", 3, ElementType::QUA4, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {0, 3, 2, 1}, false,
                  {0, 0, 2}, 2},
        SweepCase{"triangle_down_slanted", 3, ElementType::TRI3, {0, 0, 0, 2, 0, 0, 0, 1, 0}, {0, 1, 2}, false,
                  {1, 1, -3}, 3},
        SweepCase{"segment_down", 2, ElementType::SEG2, {0, 0, 2, 0}, {0, 1}, false, {0, -1}, 2},
        SweepCase{"segment_up", 2, ElementType::SEG2, {0, 0, 2, 0}, {0, 1}, false, {0, 1}, 2},
        SweepCase{"segment_ccw", 2, ElementType::SEG2, {1, 0, 2, 0}, {0, 1}, true, {kPi / 2, 1}, kRing},
        SweepCase{"segment_cw", 2, ElementType::SEG2, {1, 0, 2, 0}, {0, 1}, true, {-kPi / 2, 1}, kRing},
        SweepCase{"reversed_segment_ccw_full_turn", 2, ElementType::SEG2, {1, 0, 2, 0}, {1, 0}, true, {2 * kPi, 4},
                  polygonal_ring(4, 1, 2)},
        SweepCase{"quad_plus_quarter_turn", 3, ElementType::QUA4, {1, 0, 0, 2, 0, 0, 2, 0, 1, 1, 0, 1}, {0, 1, 2, 3},
                  true, {kPi / 2, 1}, kRing},
        SweepCase{"quad_minus_quarter_turn", 3, ElementType::QUA4, {1, 0, 0, 2, 0, 0, 2, 0, 1, 1, 0, 1}, {0, 1, 2, 3},
                  true, {-kPi / 2, 1}, kRing}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Revolve, AxisIsNotReadInTwoDimensions) {
  // Covers a missing axis, an empty one and one with four components including a NaN. The last two
  // would be refused in 3-D, so their acceptance shows that the value is ignored.
  for (const std::optional<Vec>& axis : {std::optional<Vec>(), std::optional<Vec>(Vec{}), std::optional<Vec>(Vec{kNaN, 0, 0, 0})}) {
    const CoordsHandle c = registry(2, {1, 0, 2, 0});
    std::optional<std::span<const double>> a;
    if (axis) a = std::span<const double>(*axis);
    const Mesh out = revolve(mesh_of({zone(c, ElementType::SEG2, {0, 1})}), kPi / 2, 1, Vec{0, 0}, a);
    // The quarter turn sends node 1 at (2, 0) to node 3 at (0, 2), and the cell closes through 3
    // and then 2 to stay counter-clockwise.
    EXPECT_EQ(conn_of(out.sub(0)), (Ids{0, 1, 3, 2}));
    EXPECT_NEAR(position(c, 3)[1], 2.0, 1e-15);
  }
}

TEST(Revolve, RefusalsAddNoNode) {
  const CoordsHandle c1 = registry(1, {1, 2});
  // Node 3 lies exactly on the centre and node 4 is 1e-11 away from it. Both must count as lying
  // on the axis, so the test for it needs a tolerance and not an equality.
  const CoordsHandle c2 = registry(2, {1, 0, 2, 0, 1, 1, 0, 0, 1e-11, 0});
  // Node 4 is at (0, 0, 5), far from the centre but on the z axis: what matters is the distance to
  // the axis line and not to the centre point.
  const CoordsHandle c3 = registry(3, {1, 0, 0, 2, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 5});
  const SubMeshHandle seg2 = zone(c2, ElementType::SEG2, {0, 1});
  const SubMeshHandle seg3 = zone(c3, ElementType::SEG2, {0, 1});
  const Vec o2 = {0, 0}, o3 = {0, 0, 0}, z = {0, 0, 1};
  struct Case {
    Mesh mesh;
    double angle;
    std::uint64_t n;
    Vec center;
    std::optional<Vec> axis;
    std::string message;
  };
  const std::string full = "revolve: angle must be a non-zero, finite number of radians";
  // The last row asks for 2^33 layers of two nodes. At 1 rad the ring stays open, so all the
  // levels after the source are new: 2^34 = 17179869184 nodes.
  const std::vector<Case> cases = {
      {mesh_of({seg2}), 1.0, 0, o2, {}, "revolve: n_layers must be ≥ 1"},
      {mesh_of({seg2}), 0.0, 1, o2, {}, full},
      {mesh_of({seg2}), kNaN, 1, o2, {}, full},
      {mesh_of({seg2}), -kInf, 1, o2, {}, full},
      {mesh_of({seg2}), 6.3, 1, o2, {},
       "revolve: angle 6.3 rad exceeds a full turn (|angle| ≤ 2π); revolve by 2π to close the ring"},
      {Mesh(), 1.0, 1, o2, {}, "coords: mesh has no submeshes"},
      {mesh_of({seg2}), 1.0, 1, o3, {}, "revolve: center has 3 components but the mesh is 2-D"},
      {mesh_of({seg2}), 1.0, 1, {0, kInf}, {}, "revolve: center must be finite"},
      {mesh_of({seg3}), 1.0, 1, o3, {}, "revolve: a 3-D mesh needs a rotation axis"},
      {mesh_of({seg3}), 1.0, 1, o3, Vec{0, 1}, "revolve: axis has 2 components but must be 3-D"},
      {mesh_of({seg3}), 1.0, 1, o3, Vec{0, kNaN, 1}, "revolve: axis must be finite"},
      {mesh_of({seg3}), 1.0, 1, o3, Vec{0, 0, 0}, "revolve: axis must be non-zero"},
      {mesh_of({zone(c1, ElementType::SEG2, {0, 1})}), 1.0, 1, {0}, {},
       "revolve: only 2-D and 3-D meshes are supported (got 1-D)"},
      {mesh_of({zone(c2, ElementType::SEG2, {})}), 1.0, 1, o2, {}, "revolve: mesh has no cells"},
      {mesh_of({zone(c2, ElementType::SEG2, {3, 0})}), 1.0, 1, o2, {},
       "revolve: some node lies on the rotation axis, which would collapse the cells touching it (move the source "
       "off the axis)"},
      {mesh_of({zone(c2, ElementType::SEG2, {4, 1})}), 1.0, 1, o2, {},
       "revolve: some node lies on the rotation axis, which would collapse the cells touching it (move the source "
       "off the axis)"},
      {mesh_of({zone(c3, ElementType::SEG2, {0, 4})}), 1.0, 1, o3, z,
       "revolve: some node lies on the rotation axis, which would collapse the cells touching it (move the source "
       "off the axis)"},
      {mesh_of({zone(c3, ElementType::SEG2, {3, 4})}), 1.0, 1, o3, z,
       "revolve: some node lies on the rotation axis, which would collapse the cells touching it (move the source "
       "off the axis)"},
      {mesh_of({zone(c2, ElementType::POI1, {0})}), 1.0, 1, o2, {},
       "revolve: cannot sweep POI1 elements (supported: SEG2, TRI3, QUA4)"},
      {mesh_of({zone(c2, ElementType::TRI3, {0, 1, 2})}), 1.0, 1, o2, {},
       "revolve: sweeping TRI3 elements produces PENTA6, which needs 3-D coordinates (the mesh is 2-D)"},
      {mesh_of({seg2}), 1.0, std::uint64_t{1} << 33, o2, {},
       "revolve: 17179869184 new node(s) would pass the 4294967295 ids a Coords can hand out"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    const std::uint32_t before[3] = {capacity(c1), capacity(c2), capacity(c3)};
    std::optional<std::span<const double>> axis;
    // The span refers to the vector stored in the table row, which outlives the call. A row
    // without an axis leaves the optional empty, which differs from passing an axis of no
    // components.
    if (k.axis) axis = std::span<const double>(*k.axis);
    EXPECT_EQ(error_of([&] { revolve(k.mesh, k.angle, k.n, k.center, axis); }), k.message);
    EXPECT_EQ(capacity(c1), before[0]);
    EXPECT_EQ(capacity(c2), before[1]);
    EXPECT_EQ(capacity(c3), before[2]);
  }
}

TEST(LayerNode, SourceAtTheEndsOfAClosedRingNewNodesElsewhere) {
  const CoordsHandle c = registry(2, {1, 0, 2, 0, 3, 0});
  const LayerSource src = layer_source(mesh_of({zone(c, ElementType::SEG2, {2, 0, 0, 1})}), "extrude");
  // Ids are kept once, in order of first appearance: 2, 0, 0, 1 becomes 2, 0, 1. The positions
  // follow this same order and not the order of the ids.
  EXPECT_EQ(src.nodes, (Ids{2, 0, 1}));
  EXPECT_EQ(src.positions, (Vec{3, 0, 1, 0, 2, 0}));
  for (const auto& [level, closed, want] : {std::tuple{0u, false, 0u}, std::tuple{1u, false, 101u},
                                            std::tuple{2u, false, 104u}, std::tuple{4u, false, 110u},
                                            std::tuple{4u, true, 0u}, std::tuple{3u, true, 107u}}) {
    // Node 0 sits at index 1 of the three source nodes, so level L of the new nodes gives 100 +
    // 3(L − 1) + 1, that is 101, 104, 107 and 110. Level 0 and the last level of a closed ring
    // give back node 0 itself.
    EXPECT_EQ(layer_node(src, level, closed, 4, 100, 0), want) << level << closed;
  }
}

// ---- sweeps -----------------------------------------------------------------------------------

TEST(Sweep, ThreeSegmentsInTwoLayers) {
  const CoordsHandle c = registry(2, {0, 0, 1, 0, 2, 0, 3, 0, 0, 2, 1, 2, 2, 2, 3, 2});
  const Mesh a = mesh_of({polyline(c, {0, 1, 2, 3})}), b = mesh_of({polyline(c, {4, 5, 6, 7})});
  const Mesh out = sweep(a, b, 2);
  // Both ends exist already, so two layers need one intermediate level of four nodes, ids 8 to 11,
  // halfway between y = 0 and y = 2.
  EXPECT_EQ(capacity(c), 12u);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(position(c, 8 + i), (Vec{double(i), 1}));
  EXPECT_EQ(conn_of(out.sub(0)), (Ids{0, 1, 9, 8, 1, 2, 10, 9, 2, 3, 11, 10, 8, 9, 5, 4, 9, 10, 6, 5, 10, 11, 7, 6}));
  EXPECT_GT(measure_of(out.sub(0)).min_det, 0.0);
  // One layer: no node, [a_i, a_i+1, b_i+1, b_i].
  EXPECT_EQ(conn_of(sweep(a, b, 1).sub(0)), (Ids{0, 1, 5, 4, 1, 2, 6, 5, 2, 3, 7, 6}));
  // Still 12 after the second sweep, because a single layer joins the two lines directly.
  EXPECT_EQ(capacity(c), 12u);
}

// Both arguments hold the same submesh, so handling the two sides independently would lock it
// twice within one call.
TEST(Sweep, OneSubmeshOnBothSidesIsLockedOnce) {
  const CoordsHandle c = registry(3, {0, 0, 0, 1, 0, 0, 0, 1, 0});
  const Mesh line = mesh_of({zone(c, ElementType::SEG2, {0, 1})});
  EXPECT_EQ(conn_of(sweep(line, line, 1).sub(0)), (Ids{0, 1, 1, 0}));
  const Mesh tri = mesh_of({zone(c, ElementType::TRI3, {0, 1, 2})});
  // The middle level is made of new nodes 3 to 5, which lie on top of the source. The second layer
  // then ends on the source ids again, since the target face is the source face.
  EXPECT_EQ(conn_of(sweep_solid(tri, tri, 2).sub(0)), (Ids{0, 1, 2, 3, 4, 5, 3, 4, 5, 0, 1, 2}));
}

TEST(Sweep, EmptyLinesGiveAnEmptyMesh) {
  const CoordsHandle c = registry(2, {0, 0});
  const Mesh out = sweep(mesh_of({zone(c, ElementType::SEG2, {})}), mesh_of({zone(c, ElementType::SEG2, {})}), 3);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(type_of(out.sub(0)), ElementType::QUA4);
  EXPECT_EQ(out.cell_count(), 0u);
  // Three layers would normally add two levels, but a level of an empty line has no nodes.
  EXPECT_EQ(capacity(c), 1u);
}

TEST(Sweep, Refusals) {
  const CoordsHandle c = registry(2, {0, 0, 1, 0, 0, 1, 1, 1, 2, 1});
  const CoordsHandle other = registry(2, {0, 0, 1, 0});
  const SubMeshHandle a = zone(c, ElementType::SEG2, {0, 1}), b = zone(c, ElementType::SEG2, {2, 3});
  const SubMeshHandle b2 = zone(c, ElementType::SEG2, {2, 3, 3, 4});
  const SubMeshHandle tri = zone(c, ElementType::TRI3, {0, 1, 2});
  // The overflow row has 2^62 − 1 intermediate levels of two nodes, 2^63 − 2 in all, which still
  // fits in 64 bits and can be printed exactly. When both sides have the wrong type, mesh_a is the
  // one reported.
  const std::vector<std::tuple<Mesh, Mesh, std::uint64_t, std::string>> cases = {
      {mesh_of({a}), mesh_of({b}), 0, "sweep: n_layers must be ≥ 1"},
      {mesh_of({a, b}), mesh_of({b}), 1, "sweep: mesh_a must have exactly one submesh"},
      {mesh_of({a}), Mesh(), 1, "sweep: mesh_b must have exactly one submesh"},
      {mesh_of({a}), mesh_of({zone(other, ElementType::SEG2, {0, 1})}), 1, "sweep: meshes are attached to different Coords"},
      {mesh_of({tri}), mesh_of({tri}), 1, "sweep: mesh_a must be a SEG2 mesh"},
      {mesh_of({a}), mesh_of({tri}), 1, "sweep: mesh_b must be a SEG2 mesh"},
      {mesh_of({a}), mesh_of({b2}), 1, "sweep: mesh_a has 1 elements but mesh_b has 2"},
      {mesh_of({a}), mesh_of({b}), std::uint64_t{1} << 62,
       "sweep: 9223372036854775806 new node(s) would pass the 4294967295 ids a Coords can hand out"},
  };
  for (const auto& [ma, mb, n, message] : cases) {
    EXPECT_EQ(error_of([&] { sweep(ma, mb, n); }), message);
    EXPECT_EQ(capacity(c), 5u);
  }
}

TEST(SweepSolid, BetweenASurfaceAndItsTranslateTheVolumeIsAreaTimesDistance) {
  for (const auto& [face, solid] : {std::pair{ElementType::QUA4, ElementType::HEX8}, std::pair{ElementType::TRI3, ElementType::PENTA6}}) {
    SCOPED_TRACE(std::string(element_type_name(face)));
    const CoordsHandle c = registry(3, {});
    const Mesh bottom = mesh_of({grid(c, face, 3, 2, 0, 1.5, 0, 2)});
    const Mesh top = translate(bottom, Vec{0, 0, 0.4});
    // Read after the translation, which adds 12 nodes of its own for the top surface. The
    // difference then counts just the three intermediate levels made by the sweep.
    const std::uint32_t before = capacity(c);
    const Mesh out = sweep_solid(bottom, top, 4);
    EXPECT_EQ(capacity(c) - before, 3u * 12);
    EXPECT_EQ(type_of(out.sub(0)), solid);
    const Measure v = measure_of(out.sub(0));
    // The surface measures 1.5 × 2 = 3 and the translate is 0.4 away.
    EXPECT_NEAR(v.total, 3.0 * 0.4, 1e-14);
    EXPECT_GT(v.min_det, 0.0);
  }
}

TEST(SweepSolid, CorrespondenceAndEdgeCases) {
  const CoordsHandle c = registry(3, {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1});
  const Mesh a = mesh_of({zone(c, ElementType::TRI3, {0, 1, 2, 1, 3, 2})});
  // One node of mesh_b may partner two of mesh_a.
  const Mesh out = sweep_solid(a, mesh_of({zone(c, ElementType::TRI3, {4, 5, 6, 5, 5, 6})}), 1);
  EXPECT_EQ(conn_of(out.sub(0)), (Ids{0, 1, 2, 4, 5, 6, 1, 3, 2, 5, 5, 6}));
  EXPECT_EQ(capacity(c), 7u);
  const Mesh empty = sweep_solid(mesh_of({zone(c, ElementType::QUA4, {})}), mesh_of({zone(c, ElementType::QUA4, {})}), 9);
  EXPECT_EQ(type_of(empty.sub(0)), ElementType::HEX8);
  EXPECT_EQ(empty.cell_count(), 0u);
  const CoordsHandle other = registry(3, {0, 0, 0, 1, 0, 0, 0, 1, 0});
  const SubMeshHandle seg = zone(c, ElementType::SEG2, {0, 1});
  // In the last row the cells (0, 1, 2) and (1, 3, 2) face (4, 5, 6) and (6, 5, 4). Node 1 is
  // paired first with 5 and then with 6, and one node with two partners is what gets refused.
  const std::vector<std::tuple<Mesh, Mesh, std::uint64_t, std::string>> cases = {
      {a, a, 0, "sweep_solid: n_layers must be ≥ 1"},
      {mesh_of({seg, seg}), a, 1, "sweep_solid: both meshes must have exactly one submesh"},
      {a, Mesh(), 1, "sweep_solid: both meshes must have exactly one submesh"},
      {a, mesh_of({zone(other, ElementType::TRI3, {0, 1, 2})}), 1, "sweep_solid: meshes are attached to different Coords"},
      {a, mesh_of({zone(c, ElementType::QUA4, {0, 1, 3, 2})}), 1, "sweep_solid: element types differ (TRI3 vs QUA4)"},
      {mesh_of({seg}), mesh_of({seg}), 1, "sweep_solid: unsupported surface type SEG2 (supported: TRI3, QUA4)"},
      {a, mesh_of({zone(c, ElementType::TRI3, {4, 5, 6})}), 1, "sweep_solid: mesh_a has 2 cells but mesh_b has 1"},
      {a, mesh_of({zone(c, ElementType::TRI3, {4, 5, 6, 6, 5, 4})}), 1,
       "sweep_solid: inconsistent node correspondence between the two meshes"},
  };
  for (const auto& [ma, mb, n, message] : cases) {
    EXPECT_EQ(error_of([&] { sweep_solid(ma, mb, n); }), message);
    EXPECT_EQ(capacity(c), 7u);
  }
}

// The chain is read as the first node of the first cell, then the second node of each cell. For
// (0, 1) and (3, 2) this gives 0, 1, 2: node 3 is dropped silently, so callers must pass cells
// already in order.
TEST(SweepKernel, ChainAndPositions) {
  const CoordsHandle c = registry(2, {0, 0, 1, 0, 2, 0, 3, 0});
  // Cells that do not follow each other are read as they stand.
  EXPECT_EQ(seg2_chain(zone(c, ElementType::SEG2, {0, 1, 3, 2}).unlocked()), (Ids{0, 1, 2}));
  // Positions come back in the order of the requested ids, 3 before 1, and not sorted.
  EXPECT_EQ(gather_positions(c, Ids{3, 1}), (Vec{3, 0, 1, 0}));
  c.write()->decref_all(Ids{1});
  // Releasing node 1 and collecting empties its slot, so a later read has to fail instead of
  // returning old coordinates.
  c.write()->gc();
  EXPECT_EQ(error_of([&] { gather_positions(c, Ids{1}); }), "node 1 not found or collected");
}

// ---- transfinite ------------------------------------------------------------------------------

// Four straight sides from corner to corner (counter-clockwise), n1 and n2 elements each way.
struct Contour {
  CoordsHandle coords;
  Mesh sides[4];
  // The corners take ids 0 to 3, then the sides append their inner nodes in turn. With two
  // elements on each side the midpoints are 4, 5, 6 and 7, which tests on small patches rely on.
  Contour(const std::vector<Vec>& corners, std::uint64_t n1, std::uint64_t n2) {
    Vec xyz;
    for (const Vec& p : corners) xyz.insert(xyz.end(), p.begin(), p.end());
    coords = registry(static_cast<std::uint8_t>(corners[0].size()), xyz);
    // Opposite sides get equal counts, as the transfinite fill requires.
    const std::uint64_t n[4] = {n1, n2, n1, n2};
    for (std::uint32_t k = 0; k < 4; ++k) {
      // Each side starts at the node where the previous one ends, and the modulo brings the fourth
      // side back to corner 0. The sides share corner nodes by id, not merely by position.
      sides[k] = line(Node::acquire(coords, k), Node::acquire(coords, (k + 1) % 4), n[k], ElementType::SEG2);
    }
  }
};

TEST(Transfinite, StraightSidesReproduceTheBilinearMap) {
  const std::vector<Vec> p = {{0.1, -0.2}, {3.0, 0.4}, {2.2, 2.9}, {-0.5, 1.7}};
  const Contour q(p, 3, 4);
  const std::uint32_t before = capacity(q.coords);
  const Mesh out = transfinite(q.sides[0], q.sides[1], q.sides[2], q.sides[3], ElementType::QUA4);
  // A 3 × 4 patch has (3 − 1)·(4 − 1) = 6 interior nodes; those on the contour are reused.
  EXPECT_EQ(capacity(q.coords) - before, 2u * 3);
  for (std::uint32_t i = 1; i < 3; ++i)
    for (std::uint32_t j = 1; j < 4; ++j) {
      const double u = i / 3.0, v = j / 4.0;
      // Interior nodes are numbered with j running fastest, 4 − 1 = 3 to each i. Node (2, 3) is
      // therefore before + 3 + 2, the last of the six.
      const Vec x = position(q.coords, before + (i - 1) * 3 + (j - 1));
      for (std::size_t d = 0; d < 2; ++d) {
        // u follows side 1 and v follows side 2, so each corner's weight is 1 at that corner and 0
        // at the others. With straight, evenly divided sides the blended interpolation reduces to
        // this formula.
        const double want = (1 - u) * (1 - v) * p[0][d] + u * (1 - v) * p[1][d] + u * v * p[2][d] + (1 - u) * v * p[3][d];
        EXPECT_NEAR(x[d], want, 1e-14);
      }
    }
  EXPECT_EQ(out.cell_count(), 12u);
  EXPECT_GT(measure_of(out.sub(0)).min_det, 0.0);
}

TEST(Transfinite, QuarterAnnulusPutsInteriorNodesOnThePolarGrid) {
  const double r1 = 1.0, r2 = 3.0;
  // Node 0 is the centre of both arcs and is not part of the contour. Nodes 1 to 4 are the
  // corners: inner and outer on the x axis, then outer and inner on the y axis.
  const CoordsHandle c = registry(2, {0, 0, r1, 0, r2, 0, 0, r2, 0, r1});
  const auto node = [&](std::uint32_t id) { return Node::acquire(c, id); };
  const std::uint64_t n1 = 4, n2 = 6;
  const Mesh s1 = line(node(1), node(2), n1, ElementType::SEG2);
  const Mesh s2 = arc(node(2), node(0), node(3), n2, ElementType::SEG2);
  const Mesh s3 = line(node(3), node(4), n1, ElementType::SEG2);
  // The inner arc runs backwards, from the y axis down to the x axis, so that the four sides form
  // one closed circuit.
  const Mesh s4 = arc(node(4), node(0), node(1), n2, ElementType::SEG2);
  const std::uint32_t before = capacity(c);
  const Mesh out = transfinite(s1, s2, s3, s4, ElementType::QUA4);
  for (std::uint32_t i = 1; i < n1; ++i)
    for (std::uint32_t j = 1; j < n2; ++j) {
      // Opposite arcs share their angles and opposite straight sides share their radii, so
      // blending them gives r(u) times the unit vector at φ(v), an exact polar grid. Blending the
      // corners alone would cut across the arc.
      const double r = r1 + (r2 - r1) * i / n1, phi = kPi / 2 * j / n2;
      const Vec x = position(c, before + (i - 1) * (n2 - 1) + (j - 1));
      EXPECT_NEAR(x[0], r * std::cos(phi), 1e-13);
      EXPECT_NEAR(x[1], r * std::sin(phi), 1e-13);
    }
  EXPECT_GT(measure_of(out.sub(0)).min_det, 0.0);
}

TEST(Transfinite, SmallPatches) {
  // One element per side: no node, one cell [c1[0], c1[1], c3[0], c3[1]].
  const Contour one({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 1, 1);
  EXPECT_EQ(conn_of(transfinite(one.sides[0], one.sides[1], one.sides[2], one.sides[3], ElementType::QUA4).sub(0)),
            (Ids{0, 1, 2, 3}));
  // With one element on each side there are no interior nodes, and the cell is made of the four
  // corners.
  EXPECT_EQ(capacity(one.coords), 4u);
  // The unit square of two elements a side: one interior node at the centre, the cell at (0, 0) first.
  const Contour two({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 2, 2);
  const std::uint32_t centre = capacity(two.coords);
  const Mesh out = transfinite(two.sides[0], two.sides[1], two.sides[2], two.sides[3], ElementType::QUA4);
  EXPECT_EQ(position(two.coords, centre), (Vec{0.5, 0.5}));
  const Ids conn = conn_of(out.sub(0));
  // The first cell joins corner 0, the midpoint of side 1 (node 4), the centre and the midpoint of
  // side 4 (node 7).
  EXPECT_EQ(Ids(conn.begin(), conn.begin() + 4), (Ids{0, 4, centre, 7}));
  EXPECT_GT(measure_of(out.sub(0)).min_det, 0.0);
  // Retyped on request.
  const Mesh tri = transfinite(two.sides[0], two.sides[1], two.sides[2], two.sides[3], ElementType::TRI3);
  EXPECT_EQ(type_of(tri.sub(0)), ElementType::TRI3);
  // The patch has 2 × 2 quadrangles, and each becomes two triangles.
  EXPECT_EQ(tri.cell_count(), 8u);
}

TEST(Transfinite, Refusals) {
  const Contour q({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 3, 2);
  const Contour p({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 2, 2);
  const Mesh* s = q.sides;
  const SubMeshHandle empty = zone(q.coords, ElementType::SEG2, {});
  const Mesh tri = mesh_of({zone(q.coords, ElementType::TRI3, {0, 1, 2})});
  const Mesh short_side = mesh_of({zone(q.coords, ElementType::SEG2, {0, 1})});
  // Rows are built so that the checks before the expected one pass. Swapping sides 2 and 4 keeps
  // two elements on both, so the counts agree and the failure is the joint: side 1 ends at corner
  // 1 while the swapped side starts at corner 3.
  const std::vector<std::tuple<std::array<Mesh, 4>, ElementType, std::string>> cases = {
      {{Mesh(), s[1], s[2], s[3]}, ElementType::QUA4, "transfinite: side1 must have exactly one submesh"},
      {{s[0], tri, s[2], s[3]}, ElementType::QUA4, "transfinite: side2 must be a SEG2 mesh"},
      {{s[0], s[1], p.sides[2], s[3]}, ElementType::QUA4, "transfinite: side1 and side3 belong to different Coords"},
      {{mesh_of({empty}), s[1], s[2], s[3]}, ElementType::QUA4, "transfinite: every side must have at least 1 element"},
      {{s[0], s[1], mesh_of({empty}), s[3]}, ElementType::QUA4,
       "transfinite: side1 has 3 elements but side3 (opposite) has 0"},
      {{s[0], s[1], s[2], s[0]}, ElementType::QUA4, "transfinite: side2 has 2 elements but side4 (opposite) has 3"},
      {{s[0], s[3], s[2], s[1]}, ElementType::QUA4, "transfinite: last node of side1 must equal first node of side2"},
      {{s[0], s[1], s[2], short_side}, ElementType::QUA4,
       "transfinite: side2 has 2 elements but side4 (opposite) has 1"},
      {{s[0], s[1], s[0], s[3]}, ElementType::QUA4, "transfinite: last node of side2 must equal first node of side3"},
      {{s[0], s[1], s[2], mesh_of({zone(q.coords, ElementType::SEG2, {2, 3, 3, 0})})}, ElementType::QUA4,
       "transfinite: last node of side3 must equal first node of side4"},
      {{s[0], s[1], s[2], mesh_of({zone(q.coords, ElementType::SEG2, {3, 2, 2, 1})})}, ElementType::QUA4,
       "transfinite: last node of side4 must equal first node of side1"},
      {{s[0], s[1], s[2], s[3]}, ElementType::TET4,
       "transfinite: unsupported element type TET4 (expected QUA4, TRI3, QUA8, QUA9, TRI6)"},
  };
  for (const auto& [sides, type, message] : cases) {
    const std::uint32_t before = capacity(q.coords);
    EXPECT_EQ(error_of([&] { transfinite(sides[0], sides[1], sides[2], sides[3], type); }), message);
    // The capacity is compared for the QUA4 rows; for the unsupported element type just the
    // message is checked.
    if (type == ElementType::QUA4) {
      EXPECT_EQ(capacity(q.coords), before) << message;
    }
  }
}

// ---- chain ------------------------------------------------------------------------------------

Ids chained(const CoordsHandle& c, ElementType type, const Ids& conn) {
  return conn_of(chain(mesh_of({zone(c, type, conn)})).sub(0));
}

TEST(Chain, StartAndWalkCases) {
  const CoordsHandle c = pym::testing::registry(8);
  // An open chain starts at a free end that a cell leaves: (2, 1), (1, 0) starts at 2 although 0
  // is lower. If neither end or both ends qualify, the lower node wins. A closed chain starts at
  // its lowest node, so 5-6-4 begins at 4 even though 5 comes first in the input.
  const std::vector<std::pair<Ids, Ids>> cases = {
      {{2, 3, 0, 1, 1, 2}, {0, 1, 1, 2, 2, 3}},
      {{1, 0, 1, 2}, {0, 1, 1, 2}},
      {{2, 1, 1, 0}, {2, 1, 1, 0}},
      {{5, 6, 6, 4, 4, 5}, {4, 5, 5, 6, 6, 4}},
      {{7, 6}, {7, 6}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(chained(c, ElementType::SEG2, in), want);
  // Turning a SEG3 cell swaps its two ends and leaves the middle node in third place: (1, 0, 5)
  // becomes (0, 1, 5).
  EXPECT_EQ(chained(c, ElementType::SEG3, {1, 0, 5, 1, 2, 6}), (Ids{0, 1, 5, 1, 2, 6}));
  EXPECT_EQ(chained(c, ElementType::SEG3, {3, 2, 7, 0, 2, 6}), (Ids{0, 2, 6, 2, 3, 7}));
}

TEST(Chain, ShuffledPolylinesComeBackInOrder) {
  std::mt19937 rng(7);
  for (const bool closed : {false, true}) {
    const std::uint32_t n = 60;
    const CoordsHandle c = pym::testing::registry(n + 1);
    std::vector<Ids> cells;
    for (std::uint32_t k = 0; k < n; ++k) {
      // With n = 60 the last cell is (59, 0) for the ring and (59, 60) for the open line, so the
      // open case uses one node more.
      Ids cell = {k, closed && k + 1 == n ? 0 : k + 1};
      if (rng() % 2) std::swap(cell[0], cell[1]);
      cells.push_back(cell);
    }
    std::shuffle(cells.begin(), cells.end(), rng);
    Ids conn;
    for (const Ids& cell : cells) conn.insert(conn.end(), cell.begin(), cell.end());
    const Ids out = chained(c, ElementType::SEG2, conn);
    ASSERT_EQ(out.size(), conn.size());
    // Each cell must start on the node where the previous one ends. This is checked on node ids,
    // so cells that were flipped before the shuffle must have been turned back where needed.
    for (std::size_t k = 0; k + 1 < n; ++k) EXPECT_EQ(out[2 * k + 1], out[2 * k + 2]);
    // The starting node is fixed for the ring alone. In the open line the random flips decide
    // whether a cell leaves end 0 or end 60, so either may come first.
    if (closed) {
      EXPECT_EQ(out.back(), out.front());
      EXPECT_EQ(out.front(), 0u);
    }
    Ids sorted_in = conn, sorted_out = out;
    std::sort(sorted_in.begin(), sorted_in.end());
    std::sort(sorted_out.begin(), sorted_out.end());
    // Each node must appear as often as in the input. Together with the continuity check this
    // catches a cell that was dropped or repeated.
    EXPECT_EQ(sorted_in, sorted_out);
  }
}

TEST(Chain, KeepsKindAndColourPerSubmesh) {
  const CoordsHandle c = pym::testing::registry(6);
  const SubMeshHandle a = zone(c, ElementType::SEG2, {1, 0});
  a.write()->set_face_color(Rgb{1, 2, 3});
  // The output has one submesh for each input, in the same order, and the empty one is kept.
  // Continuity is asked within a submesh, so the separate pieces (1, 0) and (3, 4) are fine here.
  const Mesh out = chain(mesh_of({a, zone(c, ElementType::SEG3, {}), zone(c, ElementType::SEG2, {3, 4})}));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out.sub(0).read()->face_color(), (Rgb{1, 2, 3}));
  EXPECT_EQ(type_of(out.sub(1)), ElementType::SEG3);
  EXPECT_EQ(out.sub(1).read()->cell_count(), 0u);
}

TEST(Chain, Refusals) {
  const CoordsHandle c = pym::testing::registry(9);
  // The last row needs the walk itself to be refused: the segment (0, 1) has two free ends, as a
  // good chain does, and the ring 5-6-7 adds none. Just counting free ends would let it through,
  // while the row before it already fails with four.
  const std::vector<std::pair<Mesh, std::string>> cases = {
      {Mesh(), "coords: mesh has no submeshes"},
      {mesh_of({zone(c, ElementType::SEG2, {0, 1}), zone(c, ElementType::TRI3, {0, 1, 2})}),
       "chain: expects a line mesh (SEG2 or SEG3), got TRI3"},
      {mesh_of({zone(c, ElementType::SEG2, {0, 1, 2, 2})}), "chain: cell 1 starts and ends on node 2"},
      {mesh_of({zone(c, ElementType::SEG2, {0, 4, 1, 4, 4, 2})}),
       "chain: node 4 carries 3 segments; a chain admits at most 2 (split the branches into separate submeshes)"},
      {mesh_of({zone(c, ElementType::SEG2, {0, 1, 2, 3})}),
       "chain: 4 free ends found; the submesh is not one continuous chain (disjoint pieces)"},
      {mesh_of({zone(c, ElementType::SEG2, {0, 1, 5, 6, 6, 7, 7, 5})}),
       "chain: only 1 of the 4 cells are reachable from the chain's start; the submesh is not one continuous "
       "chain (disjoint pieces)"},
  };
  for (const auto& [mesh, message] : cases) EXPECT_EQ(error_of([&] { chain(mesh); }), message);
}

// The flat list holds the cells (3, 1), (1, 2), (1, 4) and (5, 1), all touching node 1. A
// candidate pairs a flag, true when the cell does not start at the node, with the cell index; the
// smaller pair wins, false coming before true.
TEST(Chain, FoldPrefersCellsLeavingTheNodeThenLowerIndices) {
  const Ids cells = {3, 1, 1, 2, 1, 4, 5, 1};
  const auto first_node = [&](std::uint32_t c) { return cells[2 * c]; };
  const std::vector<std::uint8_t> visited = {0, 0, 1, 0};
  const Ids rest = {1, 2, 3};
  // Cell 1 starts at node 1 and beats the entering cell 0 in spite of its higher index. Cell 2 is
  // skipped as visited, and cell 3 enters the node.
  EXPECT_EQ(chain_fold_unvisited(rest, {true, 0}, visited, first_node, 1), (ChainCandidate{false, 1}));
  // Cells 0 and 3 both enter node 1, so the index decides and the candidate passed in is kept.
  // With an empty list it comes back unchanged as well.
  EXPECT_EQ(chain_fold_unvisited(Ids{3}, {true, 0}, visited, first_node, 1), (ChainCandidate{true, 0}));
  EXPECT_EQ(chain_fold_unvisited(Ids{}, {false, 2}, visited, first_node, 1), (ChainCandidate{false, 2}));
}

// ---- border -----------------------------------------------------------------------------------

// Twice the signed area enclosed by a loop of SEG2 cells, and its length.
std::pair<double, double> shoelace(const SubMeshHandle& loop) {
  const CoordsHandle c = SubMesh::coords_of(loop);
  const Ids conn = conn_of(loop);
  double area = 0.0, length = 0.0;
  for (std::size_t k = 0; k < conn.size(); k += 2) {
    const Vec a = position(c, conn[k]), b = position(c, conn[k + 1]);
    // Each cross product is twice the signed area of the triangle formed with the origin. The sum
    // is positive for a counter-clockwise loop and negative for a clockwise one, and means an area
    // only if the loop is closed.
    area += a[0] * b[1] - b[0] * a[1];
    length += std::hypot(b[0] - a[0], b[1] - a[1]);
  }
  return {area, length};
}

TEST(Border, SquareWithAHoleGivesAnOuterAndAHoleLoop) {
  const CoordsHandle c = registry(2, {});
  const SubMeshHandle full = grid(c, ElementType::QUA4, 4, 4, 0, 4, 0, 4);
  const Ids conn = conn_of(full);
  Ids holed;
  for (std::size_t cell = 0; cell < 16; ++cell) {
    const std::size_t i = cell % 4, j = cell / 4;
    // Drops the four middle cells, 5, 6, 9 and 10, which leaves a ring of twelve cells around a 2
    // × 2 hole.
    if (i >= 1 && i <= 2 && j >= 1 && j <= 2) continue;
    holed.insert(holed.end(), conn.begin() + 4 * cell, conn.begin() + 4 * cell + 4);
  }
  const Mesh out = border(mesh_of({zone(c, ElementType::QUA4, holed)}), std::nullopt);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(shoelace(out.sub(0)), (std::pair{2 * 16.0, 16.0}));
  // Boundary edges keep the direction of the cell they belong to, so the hole runs clockwise and
  // its area is negative. The coordinates are whole numbers, which allows exact comparison.
  EXPECT_EQ(shoelace(out.sub(1)), (std::pair{-2 * 4.0, 8.0}));
  for (std::size_t s = 0; s < 2; ++s) {
    const Ids loop = conn_of(out.sub(s));
    EXPECT_EQ(loop.back(), loop.front());
  }
}

TEST(Border, CornersSplitLoopsIntoAretes) {
  const CoordsHandle c = registry(2, {});
  const Mesh square = mesh_of({grid(c, ElementType::TRI3, 3, 3, 0, 1, 0, 1)});
  // The boundary turns by 90° at each corner of the square and by 0° elsewhere. A limit of 45°
  // therefore cuts it into four sides, whereas the limit of 120° used further down leaves one
  // closed loop.
  const Mesh sides = border(square, 45.0);
  ASSERT_EQ(sides.size(), 4u);
  for (std::size_t s = 0; s < 4; ++s) {
    const Ids a = conn_of(sides.sub(s));
    // Three cells with two ids each: the nodes between cells are written twice.
    ASSERT_EQ(a.size(), 6u);
    const Vec start = position(c, a.front()), end = position(c, a.back());
    EXPECT_TRUE((start[0] == 0 || start[0] == 1) && (start[1] == 0 || start[1] == 1));
    EXPECT_TRUE((end[0] == 0 || end[0] == 1) && (end[1] == 0 || end[1] == 1));
    if (s > 0) {
      // Successive sides meet at the same node id, so the pieces come in the order of the loop.
      EXPECT_EQ(conn_of(sides.sub(s - 1)).back(), a.front());
    }
  }
  const Mesh loop = border(square, 120.0);
  ASSERT_EQ(loop.size(), 1u);
  const auto [area, length] = shoelace(loop.sub(0));
  EXPECT_NEAR(area, 2.0, 1e-14);
  EXPECT_NEAR(length, 4.0, 1e-14);
}

TEST(Border, CasesAndRefusals) {
  const CoordsHandle c = registry(2, {0, 0, 1, 0, 1, 1, 0, 1});
  // The point zone is passed over. The diagonal is listed as 2→0 by one triangle and 0→2 by the
  // other, which marks it as interior, and the four outer edges remain.
  EXPECT_EQ(conn_of(border(mesh_of({zone(c, ElementType::POI1, {3}), zone(c, ElementType::TRI3, {0, 1, 2, 0, 2, 3})}),
                           std::nullopt)
                        .sub(0)),
            (Ids{0, 1, 1, 2, 2, 3, 3, 0}));
  // A thin triangle turns sharply at two corners: two arêtes, the second wrapping past the end.
  const CoordsHandle d = registry(2, {0, 0, 2, 0, 1, 0.2});
  // The angles at nodes 0 and 1 are about 11°, so the boundary turns by about 169° there, above
  // the limit of 100°. At node 2 it turns by about 23°, so edges 1–2 and 2–0 stay together.
  const Mesh two = border(mesh_of({zone(d, ElementType::TRI3, {0, 1, 2})}), 100.0);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(conn_of(two.sub(0)), (Ids{0, 1}));
  EXPECT_EQ(conn_of(two.sub(1)), (Ids{1, 2, 2, 0}));
  // A surface zone without cells gives a mesh without submeshes, whereas a mesh holding just
  // points is refused in the table below.
  EXPECT_EQ(border(mesh_of({zone(c, ElementType::TRI3, {})}), std::nullopt).size(), 0u);
  const std::vector<std::pair<Mesh, std::string>> cases = {
      {Mesh(), "coords: mesh has no submeshes"},
      {mesh_of({zone(c, ElementType::TRI3, {0, 1, 2}), zone(c, ElementType::SEG2, {0, 1})}),
       "border: only surface meshes (TRI3/QUA4) are supported, got SEG2"},
      {mesh_of({zone(c, ElementType::POI1, {0, 1})}), "border: mesh has no surface cells (TRI3/QUA4)"},
      // Two triangles listing their shared edge the same way: the boundary runs into node 2 and stops.
      {mesh_of({zone(c, ElementType::TRI3, {0, 1, 2, 0, 3, 2})}),
       "border: boundary is not a closed loop (open or non-manifold at node 2)"},
  };
  for (const auto& [mesh, message] : cases) EXPECT_EQ(error_of([&] { border(mesh, std::nullopt); }), message);
}

}  // namespace
