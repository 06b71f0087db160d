/*
 * Builds small meshes on fresh node registries, runs the line, arc, circle, barycentre, quadratic,
 * transform and conversion operations on them, and compares the results with ids, positions and
 * error messages worked out by hand or by an independent count. New nodes take consecutive ids, so
 * many tests read the registry's capacity before a call and derive from it the ids that the call
 * must produce or the fact that it added none. Reference counts show who holds a node: its
 * creation, a node handle or the cells that list it. The order of steps therefore matters, since a
 * dropped result leaves nodes that stay counted until the next collection.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include "atoms/element_kind/element_kind.hpp"
#include "atoms/node.hpp"
#include "containers/mesh.hpp"
#include "atoms/coords.hpp"
#include "meshing/barycenter.hpp"
#include "meshing/circle.hpp"
#include "meshing/convert.hpp"
#include "meshing/quadratic.hpp"
#include "meshing/transform.hpp"
#include "mesh_fixtures.hpp"
#include "test_support.hpp"

namespace {

using namespace pym;
using namespace pym::mesh_ops;
using pym::testing::error_of;
using namespace pym::mesh_testing;

// Passed as a radius, angle or vector component to reach the finiteness checks.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- lines, arcs, circles -----------------------------------------------------------------

TEST(MeshLine, NodesAtEvenStepsAndReferencesOnTheEnds) {
  const CoordsHandle c = registry(2, {0, 0, 3, 6});
  const Node a = Node::acquire(c, 0), b = Node::acquire(c, 1);
  // Read after the handles are acquired, so that whatever they hold is part of the baseline and
  // the later + 1 comes from the line's cells.
  const std::uint32_t ra = refs(c, 0), rb = refs(c, 1);
  const Mesh m = line(a, b, 3);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(type_of(m.sub(0)), ElementType::SEG2);
  // The ends keep ids 0 and 1 while the inner nodes take the next free ids, 2 and 3, in order from
  // a to b.
  EXPECT_EQ(conn_of(m.sub(0)), (Ids{0, 2, 2, 3, 3, 1}));
  for (std::uint32_t i = 1; i <= 2; ++i) {
    const double t = double(i) / 3.0;
    // Exact equality works because the expected value is formed from the same t = i / 3. Node 2 is
    // at about (1, 2) and node 3 at about (2, 4).
    EXPECT_EQ(position(c, 1 + i), (Vec{0 + 3 * t, 0 + 6 * t}));
    // Two cells meet at an inner node, and no reference from its creation is left over.
    EXPECT_EQ(refs(c, 1 + i), 2u);
  }
  EXPECT_EQ(refs(c, 0), ra + 1);
  EXPECT_EQ(refs(c, 1), rb + 1);
  // One element: no node, one cell [a, b]; a line from a node to itself is accepted.
  const std::uint32_t before = capacity(c);
  EXPECT_EQ(conn_of(line(a, b, 1).sub(0)), (Ids{0, 1}));
  EXPECT_EQ(capacity(c), before);
  // With equal ends the loop is not collapsed: 4 elements still make 3 new nodes, which all land
  // on a's position, and the last cell returns to node 0.
  const Mesh loop = line(a, a, 4);
  EXPECT_EQ(conn_of(loop.sub(0)), (Ids{0, before, before, before + 1, before + 1, before + 2, before + 2, 0}));
  EXPECT_EQ(position(c, before + 1), (Vec{0, 0}));
}

TEST(MeshLine, Seg3MiddlesAtQuarters) {
  const CoordsHandle c = registry(3, {0, 0, 0, 4, 8, -4});
  const Mesh m = line(Node::acquire(c, 0), Node::acquire(c, 1), 2, ElementType::SEG3);
  ASSERT_EQ(type_of(m.sub(0)), ElementType::SEG3);
  // A SEG3 cell lists its two ends first and its middle third, so slots 2 and 5 are the middles,
  // at 1/4 and 3/4 of the way for two elements.
  const Ids cells = conn_of(m.sub(0));
  ASSERT_EQ(cells.size(), 6u);
  EXPECT_EQ(position(c, cells[2]), (Vec{1, 2, -1}));
  EXPECT_EQ(position(c, cells[5]), (Vec{3, 6, -3}));
  // The SEG2 nodes and the middles are held by the cells alone.
  EXPECT_EQ(refs(c, cells[1]), 2u);
  // A middle belongs to a single cell, whereas the node between the two elements is counted once
  // for each of them.
  EXPECT_EQ(refs(c, cells[2]), 1u);
}

TEST(MeshCircle, FourElementsOnTheAxesAndSeg3MiddlesOnTheChords) {
  const CoordsHandle c = registry(2, {0, 0});
  const Node centre = Node::acquire(c, 0);
  const Mesh m = circle(centre, Vec{0, 0, 1}, 1.0, 4);
  // A closed ring has as many nodes as elements: the fourth cell goes back to node 1 instead of
  // adding a fifth node on top of it.
  EXPECT_EQ(conn_of(m.sub(0)), (Ids{1, 2, 2, 3, 3, 4, 4, 1}));
  const std::vector<Vec> want = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
  for (std::uint32_t i = 0; i < 4; ++i) {
    const Vec p = position(c, 1 + i);
    // The tolerance is needed because cosines and sines of multiples of π/2 do not come out as
    // exact zeros in floating point.
    EXPECT_NEAR(p[0], want[i][0], 1e-15);
    EXPECT_NEAR(p[1], want[i][1], 1e-15);
    EXPECT_EQ(refs(c, 1 + i), 2u);
  }
  for (const std::uint64_t n : {3u, 7u, 12u}) {
    const Mesh q = circle(centre, Vec{0, 0, 1}, 2.5, n, ElementType::SEG3);
    const Ids cells = conn_of(q.sub(0));
    ASSERT_EQ(cells.size(), 3 * n);
    for (std::size_t k = 0; k < n; ++k) {
      const Vec p = position(c, cells[3 * k + 2]);
      // The midpoint of a chord spanning 2π/n lies at r · cos(π/n) from the centre. For n = 3 that
      // is 2.5 · 0.5 = 1.25, far from the 2.5 that a middle on the arc would give.
      EXPECT_NEAR(std::hypot(p[0], p[1]), 2.5 * std::cos(M_PI / double(n)), 1e-14) << n;
    }
  }
  // The basis is right-handed about the normal. Reversing the normal keeps u and flips v, so a
  // circle about −z starts at the same point and runs the other way round.
  const PlaneBasis up = plane_basis({0, 0, 1}), down = plane_basis({0, 0, -1});
  EXPECT_EQ(up.u, (std::array<double, 3>{1, 0, 0}));
  EXPECT_EQ(up.v, (std::array<double, 3>{0, 1, 0}));
  EXPECT_EQ(down.v, (std::array<double, 3>{0, -1, 0}));
}

TEST(MeshArc, NodesOnTheRadiusOfAFromAToB) {
  const CoordsHandle c = registry(3, {1, 1, 1, 3, 1, 1, 1, 3, 1});  // centre, A, B: a quarter turn
  const Mesh m = arc(Node::acquire(c, 1), Node::acquire(c, 0), Node::acquire(c, 2), 6);
  const Ids cells = conn_of(m.sub(0));
  EXPECT_EQ(cells.front(), 1u);
  EXPECT_EQ(cells.back(), 2u);
  double last = 0.0;
  for (std::size_t k = 1; k < 6; ++k) {
    // Slot 2k of the SEG2 connectivity is the first node of cell k, so k = 1 to 5 visits the inner
    // nodes and skips both ends.
    const Vec p = position(c, cells[2 * k]);
    EXPECT_NEAR(std::hypot(p[0] - 1, p[1] - 1, p[2] - 1), 2.0, 1e-14);
    const double angle = std::atan2(p[1] - 1, p[0] - 1);
    // A quarter turn in 6 elements advances π/12 per node. The angles must also grow, which rules
    // out nodes listed from B to A.
    EXPECT_NEAR(angle, k * M_PI / 12, 1e-14);
    EXPECT_GT(angle, last);
    last = angle;
  }
  // Radii 1 and 1 + 1e-10 are equal enough; nodes go at A's radius.
  const CoordsHandle d = registry(2, {0, 0, 1, 0, 0, 1 + 1e-10});
  const Mesh near = arc(Node::acquire(d, 1), Node::acquire(d, 0), Node::acquire(d, 2), 2);
  const Vec mid = position(d, conn_of(near.sub(0))[1]);
  // The tolerance of 1e-15 is far below the 1e-10 gap between the radii, so a node placed at B's
  // radius or at the mean of both would fail.
  EXPECT_NEAR(std::hypot(mid[0], mid[1]), 1.0, 1e-15);
}

TEST(MeshGenerators, RefusalsAddNoNode) {
  const CoordsHandle c = registry(2, {0, 0, 1, 0, -1, 0, 0, 1, 2, 2});
  const CoordsHandle other = registry(2, {0, 0});
  const CoordsHandle flat = registry(1, {0, 1});
  const CoordsHandle three = registry(3, {0, 0, 0});
  const Node o = Node::acquire(c, 0), a = Node::acquire(c, 1), opposite = Node::acquire(c, 2),
             up = Node::acquire(c, 3), far = Node::acquire(c, 4), stranger = Node::acquire(other, 0),
             f0 = Node::acquire(flat, 0), f1 = Node::acquire(flat, 1), t0 = Node::acquire(three, 0);
  const Vec z = {0, 0, 1};
  // The call is stored as a function so that the table can be built first and each refusal
  // triggered later inside error_of.
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // A line reuses its two end nodes, so 2^32 elements need 2^32 − 1 = 4294967295 new ones; a
  // closed circle needs one per element and reaches the same number with 0xffffffff. Both are
  // refused because their registries already hold nodes. The arc from a to opposite spans a half
  // turn and the arc from a to itself spans none: in both, the three points lie on one line and
  // fix no plane. A normal of length 1e-16 counts as zero.
  const Case cases[] = {
      {[&] { line(o, a, 2, ElementType::TRI3); }, "line: unsupported element type TRI3 (expected SEG2 or SEG3)"},
      {[&] { line(o, a, 0); }, "line: n_elems must be ≥ 1"},
      {[&] { line(o, stranger, 2); }, "line: nodes belong to different Coords"},
      {[&] { line(o, a, 0x1'0000'0000ull); }, "line: 4294967295 new node(s) would pass the 4294967295 ids a Coords can hand out"},
      {[&] { arc(a, o, up, 2, ElementType::QUA4); }, "arc: unsupported element type QUA4 (expected SEG2 or SEG3)"},
      {[&] { arc(a, o, up, 0); }, "arc: n_elems must be ≥ 1"},
      {[&] { arc(a, stranger, up, 2); }, "arc: nodeA, center and nodeB belong to different Coords"},
      {[&] { arc(f0, f1, f0, 2); }, "arc: node dimension must be 2 or 3"},
      {[&] { arc(a, a, up, 2); }, "arc: nodeA and nodeB must not coincide with center"},
      {[&] { arc(a, o, far, 2); }, "arc: nodeA and nodeB are not equidistant from center (radii 1 and 2.8284271247461903)"},
      {[&] { arc(a, o, opposite, 2); }, "arc: nodeA, center and nodeB are colinear (arc plane is undefined)"},
      {[&] { arc(a, o, a, 2); }, "arc: nodeA, center and nodeB are colinear (arc plane is undefined)"},
      {[&] { circle(o, z, 1, 3, ElementType::POI1); }, "circle: unsupported element type POI1 (expected SEG2 or SEG3)"},
      {[&] { circle(o, z, 1, 2); }, "circle: n_elems must be ≥ 3"},
      {[&] { circle(o, z, 0, 3); }, "circle: radius must be > 0"},
      {[&] { circle(o, z, kNaN, 3); }, "circle: radius must be finite"},
      {[&] { circle(o, Vec{0, 1}, 1, 3); }, "circle: normal must have exactly 3 components, got 2"},
      {[&] { circle(o, Vec{0, kNaN, 1}, 1, 3); }, "circle: normal must be finite"},
      {[&] { circle(f0, z, 1, 3); }, "circle: node dimension must be 2 or 3"},
      {[&] { circle(o, Vec{0, 0, 1e-16}, 1, 3); }, "circle: normal vector must not be zero"},
      {[&] { circle(t0, z, 1, 0xffff'ffffull); }, "circle: 4294967295 new node(s) would pass the 4294967295 ids a Coords can hand out"},
  };
  // Compared after the whole table has run: a call that created nodes before noticing its bad
  // argument would raise the capacity.
  const std::uint32_t before = capacity(c);
  for (const Case& k : cases) EXPECT_EQ(error_of(k.call), k.message);
  EXPECT_EQ(capacity(c), before);
}

// ---- barycentres and live nodes -------------------------------------------------------------

TEST(MeshBarycenter, CellMeansOnFreshNodes) {
  const CoordsHandle c = registry(2, {0, 0, 2, 0, 2, 2, 0, 2, 5, 5});
  const SubMeshHandle quad = zone(c, ElementType::QUA4, {0, 1, 2, 3});
  const SubMeshHandle points = zone(c, ElementType::POI1, {4, 1});
  const SubMeshHandle none = zone(c, ElementType::SEG2, {});
  const std::uint32_t r4 = refs(c, 4);
  // The quadrangle's mean is (1, 1). A point cell has itself as mean but still gets a fresh node,
  // so nodes 4 and 1 are copied to 6 and 7 in the order of the cells.
  const Mesh m = barycenter(mesh_of({quad, points, none}));
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(conn_of(m.sub(0)), (Ids{5}));
  EXPECT_EQ(position(c, 5), (Vec{1, 1}));
  EXPECT_EQ(conn_of(m.sub(1)), (Ids{6, 7}));
  EXPECT_EQ(position(c, 6), (Vec{5, 5}));
  EXPECT_EQ(position(c, 7), (Vec{2, 0}));
  EXPECT_EQ(refs(c, 6), 1u);
  // The source node gains no reference, as the result points to a new node at the same place.
  EXPECT_EQ(refs(c, 4), r4);
  // An empty submesh keeps its place in the result as an empty POI1 submesh, so submesh indices
  // still match the input.
  EXPECT_EQ(type_of(m.sub(2)), ElementType::POI1);
  EXPECT_TRUE(conn_of(m.sub(2)).empty());
  EXPECT_EQ(barycenter(Mesh()).size(), 0u);
}

TEST(MeshBarycenter, ADeadNodeFailsAndReleasesTheNodesAlreadyMade) {
  const CoordsHandle c = registry(2, {0, 0, 2, 0, 2, 2, 4, 4});
  const Mesh m = mesh_of({zone(c, ElementType::SEG2, {0, 1}), zone(c, ElementType::SEG2, {2, 3})});
  // Gives up the creation references, leaving the four nodes held by the two segments alone.
  c.write()->decref_all(Ids{0, 1, 2, 3});
  {
    // Node 3 collected behind the second submesh's back.
    auto w = c.write();
    // Takes away the last reference to node 3 although a cell still lists it, which lets the
    // collection remove it. The write handle ends with this block, before barycenter needs the
    // registry.
    w->decref(3);
    EXPECT_EQ(w->gc(), 1u);
  }
  EXPECT_EQ(error_of([&] { barycenter(m); }), "node 3 not found or collected");
  // The first submesh's centroid was made, then released with the failed result.
  EXPECT_EQ(capacity(c), 5u);
  // The id stays allotted but has no holder, so the next collection finds exactly this one node.
  EXPECT_EQ(refs(c, 4), 0u);
  EXPECT_EQ(c.write()->gc(), 1u);
}

TEST(MeshBarycenter, FromLiveNodesAfterACollection) {
  const CoordsHandle c = registry(1, {0, 1, 2});
  c.write()->decref(1);
  EXPECT_EQ(c.write()->gc(), 1u);
  const Mesh m = from_live_nodes(c);
  // The collected id 1 leaves a gap: the live nodes keep their ids and are not renumbered.
  EXPECT_EQ(conn_of(m.sub(0)), (Ids{0, 2}));
  // One reference is left from the node's creation and one comes from its new point cell.
  EXPECT_EQ(refs(c, 0), 2u);
  const CoordsHandle empty = registry(2, {});
  const Mesh none = from_live_nodes(empty);
  // A registry without nodes gives a mesh with one empty submesh, unlike a mesh with no submesh at
  // all.
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(conn_of(none.sub(0)).empty());
}

// ---- quadratic meshes -----------------------------------------------------------------------

// Every mid-edge node of a quadratic mesh made from `linear`: at its edge's midpoint, one per
// distinct edge (counted here independently), held once per cell that has the edge.
void expect_shared_midpoints(const Mesh& linear, const CoordsHandle& c) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> edge_cells;
  for (const auto& h : linear.subs()) {
    const ElementKind& kind = element_kind(type_of(h));
    const Ids conn = conn_of(h);
    for (std::size_t cell = 0; cell < conn.size() / kind.node_count(); ++cell) {
      for (const Edge& e : kind.edges()) {
        const std::uint32_t a = conn[cell * kind.node_count() + e[0]], b = conn[cell * kind.node_count() + e[1]];
        // The smaller id goes first, so two cells that run along an edge in opposite directions
        // count for the same edge.
        ++edge_cells[{std::min(a, b), std::max(a, b)}];
      }
    }
  }
  const std::uint32_t before = capacity(c);
  const Mesh q = to_quadratic(linear);
  // One new node per distinct edge over the whole mesh, not per submesh: an edge common to two
  // submeshes counts once.
  EXPECT_EQ(capacity(c) - before, edge_cells.size());
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> mid_of;
  for (std::size_t z = 0; z < q.size(); ++z) {
    const ElementKind& lin = element_kind(type_of(linear.sub(z)));
    EXPECT_EQ(type_of(q.sub(z)), *lin.quadratic_kind());
    // A quadratic cell keeps the nl linear nodes in front and puts the mid-node of edge e in slot
    // nl + e. For a QUA4 source, edge 0 has its node in slot 4.
    const std::size_t nq = nodes_per_cell(*lin.quadratic_kind()), nl = lin.node_count();
    const Ids conn = conn_of(q.sub(z)), src = conn_of(linear.sub(z));
    for (std::size_t cell = 0; cell < conn.size() / nq; ++cell) {
      for (std::size_t k = 0; k < nl; ++k) EXPECT_EQ(conn[cell * nq + k], src[cell * nl + k]);
      for (std::size_t e = 0; e < lin.edges().size(); ++e) {
        const std::uint32_t a = conn[cell * nq + lin.edges()[e][0]], b = conn[cell * nq + lin.edges()[e][1]];
        const std::uint32_t m = conn[cell * nq + nl + e];
        // The first sight of an edge records its mid-node and checks it in full; later sights have
        // only to find the same id.
        const auto [it, fresh] = mid_of.emplace(std::pair(std::min(a, b), std::max(a, b)), m);
        EXPECT_EQ(it->second, m) << "an edge has one mid-node";
        if (!fresh) continue;
        EXPECT_GE(m, before);
        const Vec pa = position(c, a), pb = position(c, b), pm = position(c, m);
        // Exact comparison is possible here because the sum does not depend on the order of a and
        // b.
        for (std::size_t d = 0; d < pa.size(); ++d) EXPECT_EQ(pm[d], (pa[d] + pb[d]) * 0.5);
        EXPECT_EQ(refs(c, m), std::uint32_t(edge_cells[it->first]));
      }
    }
  }
}

TEST(MeshQuadratic, OneSharedMidNodePerDistinctEdge) {
  for (const auto& [type, nz] : {std::pair{ElementType::TRI3, 0u}, std::pair{ElementType::QUA4, 0u},
                                 std::pair{ElementType::TET4, 2u}, std::pair{ElementType::HEX8, 2u}}) {
    SCOPED_TRACE(std::string(element_type_name(type)));
    const Block b(type, 3, 2, nz);
    expect_shared_midpoints(b.mesh(), b.coords);
  }
  // Two cubes side by side have 12 + 12 edges, 4 of them on the common face, hence 20 distinct
  // edges.
  const Block hex(ElementType::HEX8, 2, 1, 1);
  const std::uint32_t before = capacity(hex.coords);
  const Mesh q = to_quadratic(hex.mesh());
  EXPECT_EQ(capacity(hex.coords) - before, 20u);
  // A TRI3 and a QUA4 submesh share their common edge's mid-node; SEG2 gets one node per cell.
  const CoordsHandle c = registry(2, {0, 0, 1, 0, 1, 1, 0, 1, 2, 0});
  const Mesh mixed = mesh_of({zone(c, ElementType::TRI3, {1, 4, 2}), zone(c, ElementType::QUA4, {0, 1, 2, 3}),
                              zone(c, ElementType::SEG2, {0, 1, 1, 4, 4, 0})});
  expect_shared_midpoints(mixed, c);
}

TEST(MeshQuadratic, TwoTrianglesShareTheirDiagonalNode) {
  // Node 0 is used by no cell, which keeps node ids different from local indices and exposes a
  // mix-up of the two.
  const CoordsHandle c = registry(2, {9, 9, 0, 0, 1, 0, 1, 1, 0, 1});
  const Mesh q = to_quadratic(mesh_of({zone(c, ElementType::TRI3, {1, 2, 3, 1, 3, 4})}));
  // The first triangle makes 5, 6 and 7 on edges 1–2, 2–3 and 3–1. The second finds 7 on its edge
  // 1–3 and adds 8 and 9.
  EXPECT_EQ(conn_of(q.sub(0)), (Ids{1, 2, 3, 5, 6, 7, 1, 3, 4, 7, 8, 9}));
  EXPECT_EQ(position(c, 7), (Vec{0.5, 0.5}));
  EXPECT_EQ(position(c, 9), (Vec{0, 0.5}));
}

TEST(MeshQuadratic, RefusalsAndQua9Completion) {
  const CoordsHandle c = registry(2, {0, 0, 2, 0, 2, 2, 0, 2, 1, 0, 2, 1, 1, 2, 0, 1});
  const SubMeshHandle qua8 = zone(c, ElementType::QUA8, {0, 1, 2, 3, 4, 5, 6, 7});
  const std::uint32_t before = capacity(c);
  for (const auto& [type, conn] : {std::pair{ElementType::TRI6, Ids{0, 1, 2, 4, 5, 6}},
                                   std::pair{ElementType::POI1, Ids{0}},
                                   std::pair{ElementType::PYRA5, Ids{0, 1, 2, 3, 4}}}) {
    // The SEG2 submesh comes first and could be converted, so an implementation that adds nodes
    // before checking the remaining submeshes would fail the capacity check below.
    const Mesh m = mesh_of({zone(c, ElementType::SEG2, {0, 1}), zone(c, type, conn)});
    EXPECT_EQ(error_of([&] { to_quadratic(m); }),
              "to_quadratic: " + std::string(element_type_name(type)) + " has no quadratic counterpart");
  }
  EXPECT_EQ(error_of([] { to_quadratic(Mesh()); }), "coords: mesh has no submeshes");
  EXPECT_EQ(capacity(c), before);

  const SubMeshHandle tri6 = zone(c, ElementType::TRI6, {0, 1, 2, 4, 5, 6});
  const Mesh q9 = qua8_mesh_to_qua9(mesh_of({qua8, tri6}));
  // Completion keeps the eight nodes and appends one new centre node, whose id is the old capacity
  // because the refusals above added nothing.
  EXPECT_EQ(conn_of(q9.sub(0)), (Ids{0, 1, 2, 3, 4, 5, 6, 7, before}));
  EXPECT_EQ(position(c, before), (Vec{1, 1}));
  EXPECT_EQ(type_of(q9.sub(1)), ElementType::TRI6);
  // A TRI6 submesh passes through with its connectivity unchanged, while a QUA4 is refused because
  // it lacks the mid-edge nodes.
  EXPECT_EQ(conn_of(q9.sub(1)), conn_of(tri6));
  EXPECT_EQ(error_of([&] { qua8_mesh_to_qua9(mesh_of({zone(c, ElementType::QUA4, {0, 1, 2, 3})})); }),
            "qua8_mesh_to_qua9: cannot complete a QUA4 submesh (expected QUA8 or TRI6)");
}

// ---- node-copying transforms ----------------------------------------------------------------

// One cell of each kind of dimension d, at its reference nodes moved by a shear and a shift, on a
// registry of dimension d with a spare node no cell uses.
struct ReferenceCells {
  CoordsHandle coords;
  Mesh mesh;
  explicit ReferenceCells(std::size_t d) : coords(CoordsHandle::make(Coords::create(std::uint8_t(d)))) {
    coords.write()->add_nodes(Vec(d, 7.0));  // node 0: used by no cell
    for (int t = 1; t < kElementTypeCount; ++t) {
      const ElementKind& kind = element_kind(static_cast<ElementType>(t));
      if (kind.dimension() != d) continue;
      Vec xyz;
      for (std::size_t i = 0; i < kind.node_count(); ++i) {
        const auto r = kind.reference_node(i);
        // Axis a is shifted by 0.5 and sheared by a quarter of the next coordinate; the last axis
        // gets no shear. In 2-D the reference point (1, 1) goes to (1.75, 1.5). The shear has
        // determinant 1, so the cells keep their orientation.
        for (std::size_t a = 0; a < d; ++a) xyz.push_back(0.5 + r[a] + 0.25 * (a + 1 < d ? r[a + 1] : 0.0));
      }
      const auto ids = coords.write()->add_nodes(xyz);
      Ids conn(kind.node_count());
      for (std::size_t i = 0; i < conn.size(); ++i) conn[i] = ids.first + std::uint32_t(i);
      mesh.add_sub(zone(coords, kind.index(), conn));
      std::vector<std::uint32_t> made(conn);
      // Done after the cells have taken their references, so the cells become the sole holders. In
      // the other order the nodes would be unreferenced in between.
      coords.write()->decref_all(made);
    }
  }
};

TEST(MeshTransform, CellsMapThroughABijectionAndKeepTheirOrientation) {
  // The image is a formula written separately from the operation under test. The flag reverses is
  // true when the map has determinant −1: a point symmetry reverses in 1-D and 3-D but not in 2-D,
  // and a line symmetry reverses in 2-D but is a half turn in 3-D.
  struct Transform {
    const char* name;
    std::size_t dim;
    std::function<Mesh(const Mesh&)> apply;
    std::function<Vec(const Vec&)> image;
    bool reverses;
  };
  const double c = std::cos(0.7), s = std::sin(0.7);
  // The 3-D rotation has an axis of length 2, so the expected image (−y, x, z) also requires the
  // axis to be normalised.
  const Transform transforms[] = {
      {"copy", 1, [](const Mesh& m) { return copy(m); }, [](const Vec& x) { return x; }, false},
      {"translate", 2, [](const Mesh& m) { return translate(m, Vec{1.5, -2}); },
       [](const Vec& x) { return Vec{x[0] + 1.5, x[1] - 2}; }, false},
      {"rotate", 2, [](const Mesh& m) { return rotate(m, 0.7, Vec{1, 0}); },
       [&](const Vec& x) { return Vec{1 + c * (x[0] - 1) - s * x[1], s * (x[0] - 1) + c * x[1]}; }, false},
      {"rotate", 3, [](const Mesh& m) { return rotate(m, M_PI / 2, Vec{0, 0, 0}, Vec{0, 0, 2}); },
       [](const Vec& x) { return Vec{-x[1], x[0], x[2]}; }, false},
      {"symmetry_point", 1, [](const Mesh& m) { return symmetry_point(m, Vec{1}); },
       [](const Vec& x) { return Vec{2 - x[0]}; }, true},
      {"symmetry_point", 2, [](const Mesh& m) { return symmetry_point(m, Vec{1, 1}); },
       [](const Vec& x) { return Vec{2 - x[0], 2 - x[1]}; }, false},
      {"symmetry_point", 3, [](const Mesh& m) { return symmetry_point(m, Vec{0, 0, 0}); },
       [](const Vec& x) { return Vec{-x[0], -x[1], -x[2]}; }, true},
      {"symmetry_line", 2, [](const Mesh& m) { return symmetry_line(m, Vec{0, 0}, Vec{0, 3}); },
       [](const Vec& x) { return Vec{-x[0], x[1]}; }, true},
      {"symmetry_line", 3, [](const Mesh& m) { return symmetry_line(m, Vec{0, 0, 0}, Vec{0, 0, 3}); },
       [](const Vec& x) { return Vec{-x[0], -x[1], x[2]}; }, false},
      {"symmetry_plane", 3, [](const Mesh& m) { return symmetry_plane(m, Vec{0, 0, 0}, Vec{0, 1, 0}, Vec{0, 0, 1}); },
       [](const Vec& x) { return Vec{-x[0], x[1], x[2]}; }, true},
  };
  for (const Transform& t : transforms) {
    SCOPED_TRACE(std::string(t.name) + " " + std::to_string(t.dim) + "-D");
    const ReferenceCells ref(t.dim);
    const CoordsHandle& co = ref.coords;
    const std::uint32_t first = capacity(co);
    const Mesh out = t.apply(ref.mesh);
    ASSERT_EQ(out.size(), ref.mesh.size());
    // Used old ids (all but node 0), ascending, onto first, first + 1, ...
    EXPECT_EQ(capacity(co) - first, first - 1);
    for (std::size_t z = 0; z < out.size(); ++z) {
      const ElementType type = type_of(ref.mesh.sub(z));
      SCOPED_TRACE(std::string(element_type_name(type)));
      EXPECT_EQ(type_of(out.sub(z)), type);
      const Ids src = conn_of(ref.mesh.sub(z)), dst = conn_of(out.sub(z));
      // A mirrored cell must list its nodes in reversed order to keep a positive volume, so slot k
      // of the result is then the image of slot perm[k] of the source.
      const auto perm = element_kind(type).reversed_order();
      for (std::size_t k = 0; k < src.size(); ++k) {
        const std::uint32_t old = t.reverses ? src[perm[k]] : src[k];
        // Skipping node 0 shifts the numbering by one: old id 1 maps to first, old id 2 to first +
        // 1.
        EXPECT_EQ(dst[k], first + old - 1);
        const Vec want = t.image(position(co, old)), got = position(co, dst[k]);
        for (std::size_t a = 0; a < want.size(); ++a) EXPECT_NEAR(got[a], want[a], 1e-14);
        EXPECT_EQ(refs(co, dst[k]), 1u);
      }
      const auto before = cell_positions(co, src), after = cell_positions(co, dst);
      const GaussRule& rule = element_kind(type).gauss_rule();
      // The determinant is positive at the integration points before and after the map. A
      // reflection that kept the node order would make it negative afterwards.
      for (std::size_t g = 0; g < rule.size(); ++g) {
        const double j0 = det_jacobian(type, before, rule.point(g)), j1 = det_jacobian(type, after, rule.point(g));
        EXPECT_GT(j0, 0.0);
        EXPECT_GT(j1, 0.0) << "point " << g;
      }
    }
  }
}

TEST(MeshTransform, SharedNodesSealedSourcesAndRepeatedHandles) {
  const CoordsHandle c = registry(2, {0, 0, 1, 0, 1, 1, 0, 1, 9, 9});
  const SubMeshHandle quad = zone(c, ElementType::QUA4, {3, 2, 1, 0});
  const SubMeshHandle seg = zone(c, ElementType::SEG2, {1, 2});
  const SubMeshHandle empty = zone(c, ElementType::TRI3, {});
  SubMesh::seal(quad);
  // Sealing the submesh does not prevent a change of its face colour.
  quad.write()->set_face_color({1, 2, 3});
  const Mesh out = copy(mesh_of({quad, seg, quad, empty}));
  ASSERT_EQ(out.size(), 4u);
  // Used nodes 0 to 3 are copied in ascending order to 5 to 8, whatever order the cell lists them
  // in, so {3, 2, 1, 0} becomes {8, 7, 6, 5}. Node 4 is unused and gets no copy.
  EXPECT_EQ(conn_of(out.sub(0)), (Ids{8, 7, 6, 5}));
  EXPECT_EQ(conn_of(out.sub(1)), (Ids{6, 7}));
  EXPECT_EQ(conn_of(out.sub(2)), conn_of(out.sub(0)));
  // A handle listed twice gives two separate submeshes over the same copied nodes. The colour is
  // carried over, the seal is not.
  EXPECT_FALSE(out.sub(0).same(out.sub(2)));
  EXPECT_FALSE(out.sub(0).read()->sealed());
  EXPECT_EQ(out.sub(0).read()->face_color(), (Rgb{1, 2, 3}));
  EXPECT_TRUE(conn_of(out.sub(3)).empty());
  EXPECT_EQ(refs(c, 6), 3u);  // two quads and the segment
  EXPECT_EQ(position(c, 7), position(c, 2));
  // Empty submeshes alone add no node.
  const std::uint32_t before = capacity(c);
  EXPECT_EQ(copy(mesh_of({empty})).size(), 1u);
  EXPECT_EQ(capacity(c), before);
}

TEST(MeshTransform, RefusalsAddNoNodeAndDroppedResultsAreCollected) {
  const CoordsHandle c = registry(2, {1, 0, 2, 0});
  const Mesh m = mesh_of({zone(c, ElementType::SEG2, {0, 1})});
  const Mesh m3 = ReferenceCells(3).mesh;
  const Mesh m1 = ReferenceCells(1).mesh;
  const CoordsHandle axi = CoordsHandle::make(Coords::axisymmetric());
  axi.write()->add_nodes(Vec{1, 0, 2, 0});
  // Mirroring these nodes about the axis x = 0 sends radius 1 to −1, which the registry itself
  // refuses. That case fails on the computed positions rather than on the arguments.
  const Mesh ma = mesh_of({zone(axi, ElementType::SEG2, {0, 1})});
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // Mesh dimension, component count, finite values and degenerate directions are each refused with
  // the operation's name in front. The last case hands in a function that returns three
  // coordinates for a 2-D mesh, an error that shows up once the function is called.
  const Case cases[] = {
      {[&] { translate(Mesh(), Vec{}); }, "coords: mesh has no submeshes"},
      {[&] { translate(m, Vec{1}); }, "translate: vector has 1 components but the mesh is 2-D"},
      {[&] { translate(m, Vec{1, kNaN}); }, "translate: vector must be finite"},
      {[&] { rotate(m, 1, Vec{0}); }, "rotate: center has 1 components but the mesh is 2-D"},
      {[&] { rotate(m, kNaN, Vec{0, 0}); }, "rotate: angle must be finite"},
      {[&] { rotate(m, 1, Vec{0, INFINITY}); }, "rotate: center must be finite"},
      {[&] { rotate(m3, 1, Vec{0, 0, 0}); }, "rotate: a 3-D mesh needs a rotation axis"},
      {[&] { rotate(m3, 1, Vec{0, 0, 0}, Vec{0, 1}); }, "rotate: axis has 2 components but must be 3-D"},
      {[&] { rotate(m3, 1, Vec{0, 0, 0}, Vec{0, 0, 0}); }, "rotate: axis must be non-zero"},
      {[&] { rotate(m3, 1, Vec{0, 0, 0}, Vec{0, kNaN, 1}); }, "rotate: axis must be finite"},
      {[&] { rotate(m1, 1, Vec{0}); }, "rotate: only 2-D and 3-D meshes are supported (got 1-D)"},
      {[&] { symmetry_point(m, Vec{0, 0, 0}); }, "symmetry_point: center has 3 components but the mesh is 2-D"},
      {[&] { symmetry_point(m, Vec{kNaN, 0}); }, "symmetry_point: center must be finite"},
      {[&] { symmetry_line(m, Vec{0, 0}, Vec{0}); }, "symmetry_line: b has 1 components but the mesh is 2-D"},
      {[&] { symmetry_line(m1, Vec{0}, Vec{1}); }, "symmetry_line: needs a 2-D or 3-D mesh (got 1-D)"},
      {[&] { symmetry_line(m, Vec{1, 1}, Vec{1, 1}); }, "symmetry_line: the direction a → b must be non-zero"},
      {[&] { symmetry_line(m, Vec{kNaN, 1}, Vec{1, 1}); }, "symmetry_line: a must be finite"},
      {[&] { symmetry_line(ma, Vec{0, 0}, Vec{0, 1}); },
       "add_nodes: negative radius x = -1 in an axisymmetric Coords (x = r ≥ 0, y = z along the axis of revolution)"},
      {[&] { symmetry_plane(m, Vec{0, 0}, Vec{0, 1}, Vec{1, 0}); },
       "symmetry_plane: three points span a plane in 3-D only (the mesh is 2-D — use symmetry_line for the mirror "
       "about a line)"},
      {[&] { symmetry_plane(m3, Vec{0, 0, 0}, Vec{1, 1, 1}, Vec{2, 2, 2}); },
       "symmetry_plane: a, b and c are aligned (or coincide) — they span no plane"},
      {[&] { symmetry_plane(m3, Vec{0, 0, 0}, Vec{1, 0, 0}, Vec{0, kNaN, 0}); }, "symmetry_plane: c must be finite"},
      {[&] {
         map_coords(m, PointTransform([](std::span<const double>) { return Vec{1, 2, 3}; }), false);
       },
       "map_coords: the transform returned 3 coordinates in a 2-D mesh"},
  };
  const std::uint32_t before = capacity(c), before_axi = capacity(axi);
  for (const Case& k : cases) EXPECT_EQ(error_of(k.call), k.message);
  EXPECT_EQ(capacity(c), before);
  // Even the refusal raised by add_nodes leaves the axisymmetric registry as it was: no node of
  // the rejected batch remains.
  EXPECT_EQ(capacity(axi), before_axi);
  // A dead used node is refused by id; 1e-100 apart is a direction.
  EXPECT_EQ(symmetry_line(m, Vec{0, 0}, Vec{0, 1e-100}).size(), 1u);
  // Counts 4: the two original nodes and the two copies of the mirrored mesh, whose temporary
  // result is already gone but whose nodes are not yet collected.
  const std::size_t live = c.read()->node_count();
  {
    const Mesh dropped = rotate(m, 2 * M_PI, Vec{0, 0});
    // Read while the result still exists. The last new node is the image of (2, 0) after a full
    // turn, back in place up to rounding.
    EXPECT_NEAR(position(c, capacity(c) - 1)[0], 2.0, 1e-14);
  }
  EXPECT_EQ(c.write()->gc(), 4u);  // the symmetry's copy and the rotation's
  // The rotation raised the count from 4 to 6 and the collection took 4, leaving the two original
  // nodes.
  EXPECT_EQ(c.read()->node_count(), live - 2);
}

// ---- kind conversions -----------------------------------------------------------------------

// Twice the signed area of a triangle, six times the signed volume of a tetrahedron: whole
// numbers on integer coordinates, so sums are exact.
double scaled_measure(ElementType type, const std::vector<Vec>& x) {
  if (type == ElementType::TRI3) return (x[1][0] - x[0][0]) * (x[2][1] - x[0][1]) - (x[2][0] - x[0][0]) * (x[1][1] - x[0][1]);
  std::vector<Vec> e;
  for (int k = 1; k <= 3; ++k) e.push_back({x[k][0] - x[0][0], x[k][1] - x[0][1], x[k][2] - x[0][2]});
  return (e[0][0] * (e[1][1] * e[2][2] - e[1][2] * e[2][1]) - e[0][1] * (e[1][0] * e[2][2] - e[1][2] * e[2][0]) +
          e[0][2] * (e[1][0] * e[2][1] - e[1][1] * e[2][0]));
}

TEST(MeshConvert, SplitsKeepTheMeasureAndConformAndAddNoNode) {
  // The block of 4 × 3 squares has area 12 and the block of 4 × 3 × 2 cubes has volume 24, scaled
  // by 2 and 6 to match scaled_measure.
  for (const auto& [source, target, nz, measure] :
       {std::tuple{ElementType::QUA4, ElementType::TRI3, 0u, 2 * 12.0}, std::tuple{ElementType::HEX8, ElementType::TET4, 2u, 6 * 24.0}}) {
    SCOPED_TRACE(std::string(element_type_name(source)));
    const Block b(source, 4, 3, nz);
    const std::uint32_t before = capacity(b.coords);
    const Mesh out = convert(b.mesh(), target);
    EXPECT_EQ(capacity(b.coords), before);
    ASSERT_EQ(type_of(out.sub(0)), target);
    const std::size_t n = nodes_per_cell(target);
    const Ids conn = conn_of(out.sub(0));
    double total = 0.0;
    std::map<Ids, int> faces;
    const ElementKind& kind = element_kind(target);
    for (std::size_t cell = 0; cell < conn.size() / n; ++cell) {
      const Ids ids(conn.begin() + cell * n, conn.begin() + (cell + 1) * n);
      const double v = scaled_measure(target, cell_positions(b.coords, ids));
      EXPECT_GT(v, 0.0);
      total += v;
      for (const Side& side : kind.sides()) {
        Ids key;
        for (LocalIndex l : side.nodes) key.push_back(ids[l]);
        // Sorted ids identify a side regardless of the direction in which each neighbour lists it.
        std::sort(key.begin(), key.end());
        ++faces[key];
      }
    }
    // Exact, since the terms are whole numbers. Together with the positive sign of each cell, it
    // excludes inverted pieces that would cancel out in the sum.
    EXPECT_EQ(total, measure);
    // Conforming: every side is shared by two cells inside, by one on the boundary.
    for (const auto& [key, count] : faces) {
      std::vector<Vec> x = cell_positions(b.coords, key);
      bool boundary = false;
      for (std::size_t a = 0; a < x[0].size(); ++a) {
        // Extents of the block along x, y and z; a 2-D side looks at the first two.
        const double lim[] = {4.0, 3.0, 2.0};
        bool all_low = true, all_high = true;
        for (const Vec& p : x) {
          all_low = all_low && p[a] == 0.0;
          all_high = all_high && p[a] == lim[a];
        }
        // A side is on the boundary when its nodes all lie on one and the same outer plane, such
        // as x = 0 or x = 4. Nodes that touch different outer planes do not make it a boundary
        // side.
        boundary = boundary || all_low || all_high;
      }
      EXPECT_EQ(count, boundary ? 1 : 2);
    }
  }
}

TEST(MeshConvert, OneCellOrdersIdentityAndRefusals) {
  const CoordsHandle c = registry(3, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1});
  const SubMeshHandle hex = zone(c, ElementType::HEX8, {0, 1, 2, 3, 4, 5, 6, 7});
  // The six tetrahedra share the diagonal 0–6. The other two nodes go round it in a ring, 1, 2, 3,
  // 7, 4, 5 and back to 1.
  EXPECT_EQ(conn_of(convert(mesh_of({hex}), ElementType::TET4).sub(0)),
            (Ids{0, 1, 2, 6, 0, 2, 3, 6, 0, 3, 7, 6, 0, 7, 4, 6, 0, 4, 5, 6, 0, 5, 1, 6}));
  const SubMeshHandle quad = zone(c, ElementType::QUA4, {0, 1, 2, 3});
  const SubMeshHandle tri = zone(c, ElementType::TRI3, {4, 5, 6});
  SubMesh::seal(quad);
  const Mesh split = convert(mesh_of({quad, tri}), ElementType::TRI3);
  // The cut runs from the first node to the third, here 0–2, and both halves start at node 0.
  EXPECT_EQ(conn_of(split.sub(0)), (Ids{0, 1, 2, 0, 2, 3}));
  EXPECT_EQ(conn_of(split.sub(1)), (Ids{4, 5, 6}));
  // A submesh that already has the target kind is copied rather than passed on by handle.
  EXPECT_FALSE(split.sub(1).same(tri));
  const Mesh same = convert(mesh_of({quad}), ElementType::QUA4);
  // The identity conversion also makes a new submesh, which is unsealed although its source was
  // sealed.
  EXPECT_FALSE(same.sub(0).same(quad));
  EXPECT_FALSE(same.sub(0).read()->sealed());
  EXPECT_EQ(error_of([&] { convert(mesh_of({tri}), ElementType::QUA4); }),
            "convert: no TRI3 → QUA4 conversion (supported: identity, QUA4 → TRI3, HEX8 → TET4)");
  EXPECT_EQ(error_of([&] { convert(mesh_of({quad}), ElementType::TRI6); }),
            "convert: no QUA4 → TRI6 conversion (supported: identity, QUA4 → TRI3, HEX8 → TET4)");
  EXPECT_EQ(error_of([] { convert(Mesh(), ElementType::TRI3); }), "coords: mesh has no submeshes");
}

TEST(MeshConvert, QuadMeshToElementTypeDispatchesOnTheSubmeshKind) {
  const CoordsHandle c = registry(2, {0, 0, 2, 0, 2, 2, 0, 2, 3, 1});
  const SubMeshHandle quad = zone(c, ElementType::QUA4, {0, 1, 2, 3});
  const SubMeshHandle left = zone(c, ElementType::TRI3, {1, 4, 2});  // a paver's leftover triangle
  const Mesh paved = mesh_of({quad, left});
  // Asking for QUA4 hands back the same submesh, in contrast to convert, so a change made through
  // the result reaches the input.
  EXPECT_TRUE(quad_mesh_to_element_type(paved, ElementType::QUA4, "sweep").sub(0).same(quad));
  const Mesh tri = quad_mesh_to_element_type(paved, ElementType::TRI3, "pave_surface");
  EXPECT_EQ(conn_of(tri.sub(0)), (Ids{0, 1, 2, 0, 2, 3}));
  EXPECT_EQ(conn_of(tri.sub(1)), (Ids{1, 4, 2}));
  // TRI6: the diagonal's mid-node is shared by the two halves, the leftover promoted with them.
  const Mesh tri6 = quad_mesh_to_element_type(paved, ElementType::TRI6, "pave_surface");
  const Ids t6 = conn_of(tri6.sub(0));
  // Slot 5 of the first half is the middle of its edge 2–0, and slot 3 of the second half is the
  // middle of its edge 0–2: the same diagonal, so the same node.
  EXPECT_EQ(t6[5], t6[6 + 3]);
  EXPECT_EQ(position(c, t6[5]), (Vec{1, 1}));
  EXPECT_EQ(type_of(tri6.sub(1)), ElementType::TRI6);
  const Mesh q9 = quad_mesh_to_element_type(paved, ElementType::QUA9, "grid_surface");
  EXPECT_EQ(type_of(q9.sub(0)), ElementType::QUA9);
  // Triangles left among the quadrangles follow the order of the target: for QUA8 and QUA9 they
  // become TRI6.
  EXPECT_EQ(type_of(q9.sub(1)), ElementType::TRI6);
  // Slot 8 of a QUA9 cell is its centre node, placed at the mean of the corners (0, 0), (2, 0),
  // (2, 2) and (0, 2).
  EXPECT_EQ(position(c, conn_of(q9.sub(0))[8]), (Vec{1, 1}));
  EXPECT_EQ(type_of(quad_mesh_to_element_type(paved, ElementType::QUA8, "sweep").sub(1)), ElementType::TRI6);
  // Taken after the successful promotions, which did add nodes, so the last check covers the
  // refusals and the empty mesh alone.
  const std::uint32_t before = capacity(c);
  // The name passed as third argument opens the message, so an error is reported under the calling
  // operation.
  EXPECT_EQ(error_of([&] { quad_mesh_to_element_type(paved, ElementType::HEX8, "sweep"); }),
            "sweep: unsupported element type HEX8 (expected QUA4, TRI3, QUA8, QUA9, TRI6)");
  EXPECT_EQ(error_of([&] { split_quads_into_triangles(mesh_of({zone(c, ElementType::SEG2, {0, 1})})); }),
            "split_quads_into_triangles: cannot split a SEG2 submesh (expected QUA4 or TRI3)");
  EXPECT_EQ(error_of([] { quad_mesh_to_element_type(Mesh(), ElementType::TRI6, "transfinite"); }),
            "coords: mesh has no submeshes");
  // An empty mesh passes when QUA4 is requested, whereas the TRI6 request above has to look for a
  // registry and fails without submeshes.
  EXPECT_EQ(quad_mesh_to_element_type(Mesh(), ElementType::QUA4, "transfinite").size(), 0u);
  EXPECT_EQ(capacity(c), before);
}

}  // namespace
