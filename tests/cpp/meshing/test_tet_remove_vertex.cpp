// Taking a vertex out of the working tetrahedralization, and added edge nodes out of the envelope.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "meshing/tetrahedralization/classify.hpp"
#include "meshing/tetrahedralization/fill.hpp"
#include "meshing/tetrahedralization/recovery.hpp"
#include "meshing/tetrahedralization/remove_vertex.hpp"
#include "meshing/triangulate_volume.hpp"
#include "tet_checks.hpp"
#include "test_support.hpp"

using namespace pym;
using namespace pym::mesh_ops::internal::tet;
using pym::testing::error_of;
using pym::mesh_ops::internal::tet::testing::hull_keys;
using pym::mesh_ops::internal::tet::testing::volume6;

namespace {

Quad sorted(Quad q) {
  std::sort(q.begin(), q.end());
  return q;
}

std::set<Quad> live_cells(const TetMesh& m) {
  std::set<Quad> out;
  for (const TetCell& c : m.cells)
    if (!c.dead) out.insert(sorted(c.vertices));
  return out;
}

bool holds_vertex(const TetMesh& m, std::uint32_t v) {
  return std::any_of(m.cells.begin(), m.cells.end(), [&](const TetCell& c) { return !c.dead && c.holds(v); });
}

bool same_cells(const TetMesh& a, const TetMesh& b) {
  if (a.cells.size() != b.cells.size()) return false;
  for (std::size_t i = 0; i < a.cells.size(); ++i)
    if (a.cells[i].dead != b.cells[i].dead || (!a.cells[i].dead && (a.cells[i].vertices != b.cells[i].vertices ||
                                                                     a.cells[i].neighbors != b.cells[i].neighbors)))
      return false;
  return true;
}

// An irregular octahedron (no four corners on a circle) around a box-shaped cavity wound into
// its hole; box corners i = x + 2y + 4z from point 6. Integer corners put edge midpoints exactly
// on their edges.
Envelope hollow_octahedron() {
  Envelope e;
  e.points = {{5, 0, 0}, {-4, 0, 0}, {0, 6, 0}, {0, -3, 0}, {0, 0, 3}, {0, 0, -5}};
  e.facets = {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4}, {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}};
  for (int i = 0; i < 8; ++i)  // a box, skewed so that no four corners lie on a sphere
    e.points.push_back({-0.5 + (i & 1) + 0.0625 * ((i * 5) % 7 - 3), -0.5 + ((i >> 1) & 1) + 0.0625 * ((i * 3) % 5 - 2),
                        -1.0 + 2.0 * ((i >> 2) & 1) + 0.03125 * ((i * 7) % 3 - 1)});
  const std::uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (const auto& q : quads) {
    e.facets.push_back({6 + q[0], 6 + q[2], 6 + q[1]});
    e.facets.push_back({6 + q[0], 6 + q[3], 6 + q[2]});
  }
  e.node_ids.resize(e.points.size());
  for (std::uint32_t i = 0; i < e.node_ids.size(); ++i) e.node_ids[i] = i;
  e.volume = e.signed_volume();
  return e;
}

// The facets of `e` that hold both a and b.
std::vector<Tri> facets_on(const Envelope& e, std::uint32_t a, std::uint32_t b) {
  std::vector<Tri> out;
  for (const Tri& f : e.facets)
    if (std::count(f.begin(), f.end(), a) + std::count(f.begin(), f.end(), b) == 2) out.push_back(f);
  return out;
}

TetMesh recovered(const Envelope& e) {
  TetMesh m = TetMesh::bowyer_watson(e.points, CancelCheck{});
  const auto missing = recover_boundary(m, e, RecoveryEffort{}, CancelCheck{});
  EXPECT_TRUE(missing.empty());
  return m;
}

}  // namespace

TEST(RemoveVertex, InnerVerticesOfRandomDelaunayMeshes) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Point3> pts(60);
    for (Point3& p : pts) p = {u(rng), u(rng), u(rng)};
    const TetMesh delaunay = TetMesh::bowyer_watson(pts, CancelCheck{});
    const double v6 = volume6(delaunay);
    const auto hull = hull_keys(delaunay);
    const std::vector<Tri> facets(hull.begin(), hull.end());
    const EnvelopeTables tables(facets);
    // Each point off the hull: the cells away from it stay as they were.
    int removed = 0;
    for (std::uint32_t v = 0; v < pts.size(); ++v) {
      if (tables.node_facets.contains(v)) continue;
      TetMesh m = delaunay;
      ASSERT_TRUE(remove_vertex(m, v, {}, tables)) << v;
      ++removed;
      ASSERT_EQ(error_of([&] { m.validate(); }), "") << v;
      EXPECT_FALSE(holds_vertex(m, v));
      EXPECT_NEAR(volume6(m), v6, 1e-12 * v6);
      EXPECT_EQ(hull_keys(m), hull);
      for (std::size_t c = 0; c < delaunay.cells.size(); ++c)
        if (!delaunay.cells[c].dead && !delaunay.cells[c].holds(v)) {
          EXPECT_TRUE(!m.cells[c].dead && m.cells[c].vertices == delaunay.cells[c].vertices) << v << " cell " << c;
        }
      // The star is re-filled at once, so the result is the Delaunay mesh of the other points.
      std::vector<Point3> others = pts;
      others.erase(others.begin() + v);
      const TetMesh reference = TetMesh::bowyer_watson(others, CancelCheck{});
      std::set<Quad> expected;
      for (const TetCell& c : reference.cells)
        if (!c.dead) {
          Quad q = c.vertices;
          for (std::uint32_t& x : q) x += x >= v ? 1 : 0;
          expected.insert(sorted(q));
        }
      EXPECT_EQ(live_cells(m), expected) << v;
    }
    EXPECT_GT(removed, 30);
  }
}

TEST(RemoveVertex, RefusalsLeaveTheMeshAsItWas) {
  std::vector<Point3> pts;
  for (int k = 0; k < 8; ++k) pts.push_back({double(k & 1), double((k >> 1) & 1), double((k >> 2) & 1)});
  pts.push_back({0.4, 0.55, 0.45});
  TetMesh m = TetMesh::bowyer_watson(pts, CancelCheck{});
  m.points.push_back({0.5, 0.5, 2.0});  // a point no cell holds
  // Every face at the corner 0 an envelope facet, so every edge at it is an envelope edge; with
  // no replacement faces its hull faces leave the star's boundary open.
  std::vector<Tri> around;
  for (const std::uint32_t c : m.star(0))
    for (int f = 0; f < 4; ++f) {
      const Tri t = m.face_vertices(c, f);
      if (std::count(t.begin(), t.end(), 0u) == 1) around.push_back(t);
    }
  const EnvelopeTables tables(around);
  struct Case {
    const char* name;
    std::uint32_t vertex;
  };
  for (const Case c : {Case{"in no cell", 9}, Case{"only envelope edges, open star", 0}}) {
    SCOPED_TRACE(c.name);
    const TetMesh before = m;
    EXPECT_FALSE(remove_vertex(m, c.vertex, {}, tables));
    EXPECT_TRUE(same_cells(m, before));
  }
}

TEST(RemoveVertex, EdgeMidpointsOfAnEnvelope) {
  // Node 14 cuts an edge of the octahedron (on the hull of the mesh) or of the cavity (inside the
  // mesh); taking it out leaves the two facets of the edge as faces.
  struct Case {
    const char* name;
    std::uint32_t a, b;
    bool hull, reversed;
  };
  for (const Case c : {Case{"octahedron edge", 0, 2, true, false},
                       Case{"octahedron edge, faces given wound inward", 0, 2, true, true},
                       Case{"cavity edge", 6, 7, false, false}, Case{"cavity face diagonal", 6, 9, false, false}}) {
    SCOPED_TRACE(c.name);
    Envelope e = hollow_octahedron();
    std::vector<Tri> merged = facets_on(e, c.a, c.b);
    ASSERT_EQ(merged.size(), 2u);
    if (c.reversed)  // on the hull they take the winding of the faces they replace
      for (Tri& f : merged) std::swap(f[1], f[2]);
    e.subdivide(std::vector<SurfaceSplit>{{SurfaceSplit::Edge, {c.a, c.b, 0}}});
    const std::uint32_t n = 14;
    ASSERT_EQ(e.points.size(), 15u);
    TetMesh m = recovered(e);
    const double v6 = volume6(m);
    const auto hull = hull_keys(m);
    const EnvelopeTables tables(e.facets);
    ASSERT_TRUE(remove_vertex(m, n, merged, tables));
    ASSERT_EQ(error_of([&] { m.validate(); }), "");
    EXPECT_FALSE(holds_vertex(m, n));
    EXPECT_NEAR(volume6(m), v6, 1e-9 * v6);
    for (const Tri& f : merged) EXPECT_FALSE(cells_on_face(m, f[0], f[1], f[2]).empty());
    for (const Tri& f : e.facets)
      if (std::find(f.begin(), f.end(), n) == f.end()) {
        EXPECT_FALSE(cells_on_face(m, f[0], f[1], f[2]).empty());
      }
    // On the hull the four facets there give way to the two.
    std::set<FaceKey> expected = hull;
    if (c.hull) {
      std::erase_if(expected, [&](const FaceKey& k) { return std::find(k.begin(), k.end(), n) != k.end(); });
      for (const Tri& f : merged) expected.insert(face_key(f));
    }
    EXPECT_EQ(hull_keys(m), expected);
  }
}

TEST(RemoveVertex, ABigStarShrinksByEdgeRemovalsFirst) {
  // The centre of a ball of points holds more than 40 cells: edges at it go one by one until its
  // star can be re-filled, or 64 are gone and it stays.
  struct Case {
    int around;
    bool removed;
  };
  for (const Case c : {Case{30, true}, Case{70, true}, Case{120, false}}) {
    SCOPED_TRACE(c.around);
    std::mt19937 rng(5);
    std::normal_distribution<double> g(0.0, 1.0);
    std::uniform_real_distribution<double> r(0.95, 1.05);
    std::vector<Point3> pts{{0, 0, 0}};
    for (int k = 0; k < c.around; ++k) {
      const Point3 d{g(rng), g(rng), g(rng)};
      const double s = r(rng) / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      pts.push_back({s * d[0], s * d[1], s * d[2]});
    }
    TetMesh m = TetMesh::bowyer_watson(pts, CancelCheck{});
    const double v6 = volume6(m);
    const auto hull = hull_keys(m);
    const std::vector<Tri> facets(hull.begin(), hull.end());
    const EnvelopeTables tables(facets);
    const std::size_t star = m.star(0).size();
    ASSERT_GT(star, 40u);
    EXPECT_EQ(remove_vertex(m, 0, {}, tables), c.removed);
    EXPECT_EQ(holds_vertex(m, 0), !c.removed);
    if (!c.removed) {
      EXPECT_LT(m.star(0).size(), star);  // the edges removed stay removed
    }
    EXPECT_EQ(error_of([&] { m.validate(); }), "");
    EXPECT_NEAR(volume6(m), v6, 1e-12 * v6);
    EXPECT_EQ(hull_keys(m), hull);
  }
}

namespace {

std::set<FaceKey> keys(const Envelope& e) {
  std::set<FaceKey> k;
  for (const Tri& f : e.facets) k.insert(face_key(f));
  return k;
}

// The hollow octahedron cut at the centroid of facet (1, 3, 4), node 14; then node 15 on an edge
// of the octahedron (the hull), 16 on a diagonal of the cavity, 17 between 0 and 15: 15 has four
// facets again only once 17 is out.
Envelope cut_octahedron() {
  Envelope cut = hollow_octahedron();
  cut.subdivide(std::vector<SurfaceSplit>{{SurfaceSplit::Facet, {1, 3, 4}}});
  cut.subdivide(std::vector<SurfaceSplit>{{SurfaceSplit::Edge, {0, 2, 0}}, {SurfaceSplit::Edge, {9, 6, 0}}});
  cut.subdivide(std::vector<SurfaceSplit>{{SurfaceSplit::Edge, {0, 15, 0}}});
  return cut;
}

}  // namespace

TEST(UncutEnvelope, TakesEdgeNodesOutNewestFirst) {
  const Envelope cut = cut_octahedron();  // the centroid, node 14, stays
  Envelope facet_cut = hollow_octahedron();
  facet_cut.subdivide(std::vector<SurfaceSplit>{{SurfaceSplit::Facet, {1, 3, 4}}});
  ASSERT_EQ(cut.points.size(), 18u);

  Envelope e = cut;
  TetMesh m = recovered(e);
  EXPECT_EQ(uncut_envelope(m, e, 0, CancelCheck{}), (std::vector<std::uint32_t>{17, 16, 15}));
  ASSERT_EQ(error_of([&] { m.validate(); }), "");
  EXPECT_EQ(keys(e), keys(facet_cut));
  EXPECT_NEAR(e.volume, facet_cut.volume, 1e-12 * facet_cut.volume);
  EXPECT_EQ(e.points.size(), 18u);  // the points and their log stay
  EXPECT_EQ(e.added.size(), 4u);
  // The output takes the cells over the merged facets; only the centroid is used.
  const auto inside = classify_cells(m, e, e.facet_keys(), CancelCheck{});
  std::set<std::uint32_t> used;
  for (const Quad& q : collect_output_cells(m, e, inside)) used.insert(q.begin(), q.end());
  EXPECT_TRUE(used.contains(14));
  EXPECT_FALSE(used.contains(15) || used.contains(16) || used.contains(17));

  // Nodes below `first` stay.
  Envelope kept = cut;
  TetMesh km = recovered(kept);
  EXPECT_EQ(uncut_envelope(km, kept, 16, CancelCheck{}), (std::vector<std::uint32_t>{17, 16}));
  EXPECT_TRUE(holds_vertex(km, 15));
  EXPECT_EQ(keys(kept).size(), keys(cut).size() - 4);

  // An interrupt before the first node leaves both as they were.
  Envelope stopped = cut;
  TetMesh sm = recovered(stopped);
  const TetMesh before = sm;
  const CancelCheck stop([](void*) { throw Error::interrupted(); }, nullptr);
  try {
    (void)uncut_envelope(sm, stopped, 0, stop);
    FAIL();
  } catch (const Error& err) {
    EXPECT_EQ(err.kind(), Error::Kind::Interrupted);
  }
  EXPECT_TRUE(same_cells(sm, before));
  EXPECT_EQ(stopped.facets, cut.facets);
}

TEST(RestoreEnvelope, EveryCutNodeComesOutOrMovesStrictlyInside) {
  const Envelope as_read = hollow_octahedron();
  Envelope e = cut_octahedron();
  TetMesh m = recovered(e);
  const auto inside = classify_cells(m, e, e.facet_keys(), CancelCheck{});
  ASSERT_TRUE(restore_envelope(m, e, inside, CancelCheck{}));
  ASSERT_EQ(error_of([&] { m.validate(); }), "");
  EXPECT_EQ(keys(e), keys(as_read));
  EXPECT_EQ(e.points.size(), 14u);
  EXPECT_TRUE(e.added.empty());
  EXPECT_NEAR(e.volume, as_read.volume, 1e-12 * as_read.volume);
  // The envelope as read bounds the cells with their volume (the output's checks); a cut node
  // still used lies behind the octahedron's facets, so off the surface.
  const auto now_inside = classify_cells(m, e, e.facet_keys(), CancelCheck{});
  std::set<std::uint32_t> used;
  for (const Quad& q : collect_output_cells(m, e, now_inside)) used.insert(q.begin(), q.end());
  for (std::uint32_t v = 14; v < 18; ++v) {
    if (!used.contains(v) || v == 16) continue;  // 16 was on the cavity
    for (std::size_t k = 0; k < 8; ++k) {
      const Tri& f = as_read.facets[k];
      EXPECT_LT(orient3d(m.points[f[0]], m.points[f[1]], m.points[f[2]], m.points[v]), 0) << v;
    }
  }

  // The centroid of a hull facet moved inside directly: the facet is whole again, the node keeps
  // its id and lies strictly behind it.
  Envelope f = as_read;
  f.subdivide(std::vector<SurfaceSplit>{{SurfaceSplit::Facet, {1, 3, 4}}});
  TetMesh fm = recovered(f);
  drop_outside_cells(fm, classify_cells(fm, f, f.facet_keys(), CancelCheck{}));
  ASSERT_TRUE(move_node_inside(fm, 14, std::vector<Tri>{{1, 3, 4}}));
  ASSERT_EQ(error_of([&] { fm.validate(); }), "");
  EXPECT_EQ(fm.points.size(), 15u);
  EXPECT_LT(orient3d(fm.points[1], fm.points[3], fm.points[4], fm.points[14]), 0);
  EXPECT_FALSE(cells_on_face(fm, 1, 3, 4).empty());
  EXPECT_TRUE(holds_vertex(fm, 14));
}
