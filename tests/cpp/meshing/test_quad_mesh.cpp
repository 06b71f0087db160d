#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "meshing/planar.hpp"
#include "meshing/quad_mesh/paving_mesh.hpp"

namespace {

using pym::Point2;
using pym::paving::PavingMesh;
using pym::paving::Quad;
using pym::paving::Tri;
using Ids = std::vector<std::uint32_t>;

// The unit square as a contour (nodes 0–3), then free nodes.
PavingMesh square_mesh(const std::vector<Point2>& more = {}) {
  PavingMesh m;
  const std::vector<Point2> sq = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  m.add_contour_loop(Ids{100, 101, 102, 103}, sq);
  for (const Point2& p : more) m.add_node(p, 1, 0);
  return m;
}

TEST(PavingMesh, ContourNodesComeFirstWithTheirEdges) {
  PavingMesh m = square_mesh({{0.5, 0.5}});
  EXPECT_EQ(m.contour_ids, (Ids{100, 101, 102, 103}));
  EXPECT_EQ(m.movable, (std::vector<std::uint8_t>{0, 0, 0, 0, 1}));
  EXPECT_EQ(m.on_contour, (std::vector<std::uint8_t>{1, 1, 1, 1, 0}));
  int edges = 0;
  for (std::uint32_t u = 0; u < 5; ++u)
    for (std::uint32_t v = u + 1; v < 5; ++v) edges += m.is_contour_edge(u, v) ? 1 : 0;
  EXPECT_EQ(edges, 4);
  EXPECT_TRUE(m.is_contour_edge(3, 0) && m.is_contour_edge(0, 3));
  EXPECT_FALSE(m.is_contour_edge(0, 2));
}

TEST(PavingMesh, EdgeCountsAndFullEdges) {
  // Contour square 0–3, free nodes 4 (2, 0), 5 (2, 1), 6 (0.5, 0.5).
  PavingMesh m = square_mesh({{2, 0}, {2, 1}, {0.5, 0.5}});
  m.add_quad({1, 4, 5, 2});
  EXPECT_EQ(m.edge_cell_count(1, 2), 1u);
  EXPECT_TRUE(m.edge_is_full(1, 2));   // contour edge, one cell
  EXPECT_FALSE(m.edge_is_full(4, 5));  // interior edge, one cell
  EXPECT_EQ(m.edge_cell_count(1, 5), 1u);  // a diagonal counts
  m.add_triangle({5, 4, 6});  // any shape: the counts only read corners
  EXPECT_TRUE(m.edge_is_full(4, 5));  // two cells, a quadrangle and a triangle
  EXPECT_FALSE(m.edge_is_full(2, 3));
  EXPECT_TRUE(m.edge_is_full(3, 3));  // a node to itself
  EXPECT_FALSE(m.path_has_full_edge(Ids{3, 2}));
  EXPECT_TRUE(m.path_has_full_edge(Ids{3, 2, 1}));
  EXPECT_FALSE(m.path_has_full_edge(Ids{1}));
  m.add_quad({2, 5, 6, 3});
  EXPECT_EQ(m.node_quads[2], (Ids{0, 1}));
  m.remove_quad(0);
  EXPECT_EQ(m.quad_removed, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(m.node_quads[2], (Ids{1}));
  EXPECT_EQ(m.node_quads[4], Ids{});
  EXPECT_EQ(m.edge_cell_count(1, 2), 0u);
  EXPECT_EQ(m.edge_cell_count(4, 5), 1u);  // the triangle only
  EXPECT_EQ(m.edge_cell_count(2, 5), 1u);
}

TEST(PavingMesh, TriangleIndexFollowsEveryWrite) {
  PavingMesh m = square_mesh({{0.5, 0.5}});
  m.add_triangle({0, 1, 4});
  m.add_triangle({1, 2, 4});
  m.add_triangle({2, 3, 4});
  m.delete_triangle(0);  // the last moves into slot 0
  EXPECT_EQ(m.triangles(), (std::vector<Tri>{{2, 3, 4}, {1, 2, 4}}));
  EXPECT_EQ(m.node_triangles(0), Ids{});
  EXPECT_EQ(m.node_triangles(3), Ids{0});
  EXPECT_EQ(m.edge_cell_count(2, 4), 2u);
  m.set_triangle(1, {3, 0, 4});
  EXPECT_EQ(m.node_triangles(1), Ids{});
  EXPECT_EQ(m.edge_cell_count(3, 4), 2u);
  m.delete_triangle(1);
  EXPECT_EQ(m.triangles(), (std::vector<Tri>{{2, 3, 4}}));
  EXPECT_EQ(m.edge_cell_count(0, 4), 0u);
  EXPECT_THROW(m.delete_triangle(1), pym::Panic);
  EXPECT_THROW(m.add_triangle({0, 1, 9}), pym::Panic);
}

// Everything a merge may write, to compare before and after a refusal.
auto snapshot(const PavingMesh& m) {
  std::vector<Ids> node_tris;
  for (std::uint32_t v = 0; v < m.node_count(); ++v) node_tris.push_back(m.node_triangles(v));
  return std::make_tuple(m.quads, m.quad_removed, m.triangles(), m.node_quads, node_tris);
}

// A (k + 1) × (k + 1) grid of unit quadrangles: the boundary as the contour loop first, then
// the inner nodes; id(i, j) maps grid indices to working ids.
struct Grid {
  PavingMesh mesh;
  std::map<std::pair<int, int>, std::uint32_t> ids;
  std::uint32_t id(int i, int j) const { return ids.at({i, j}); }
};
Grid grid(int k) {
  Grid g;
  std::vector<std::pair<int, int>> ring;
  for (int i = 0; i < k; ++i) ring.push_back({i, 0});
  for (int j = 0; j < k; ++j) ring.push_back({k, j});
  for (int i = k; i > 0; --i) ring.push_back({i, k});
  for (int j = k; j > 0; --j) ring.push_back({0, j});
  Ids coords_ids;
  std::vector<Point2> pts;
  for (std::size_t n = 0; n < ring.size(); ++n) {
    g.ids[ring[n]] = static_cast<std::uint32_t>(n);
    coords_ids.push_back(static_cast<std::uint32_t>(n));
    pts.push_back({double(ring[n].first), double(ring[n].second)});
  }
  g.mesh.add_contour_loop(coords_ids, pts);
  for (int j = 1; j < k; ++j)
    for (int i = 1; i < k; ++i) g.ids[{i, j}] = g.mesh.add_node({double(i), double(j)}, 1, 0);
  for (int j = 0; j < k; ++j)
    for (int i = 0; i < k; ++i) g.mesh.add_quad({g.id(i, j), g.id(i + 1, j), g.id(i + 1, j + 1), g.id(i, j + 1)});
  return g;
}

TEST(MergeNodes, RefusalsLeaveTheMeshAsItWas) {
  struct Case {
    const char* what;
    std::pair<int, int> keep, drop;
    bool collapse;
  };
  const Case cases[] = {
      {"a node into itself", {1, 1}, {1, 1}, true},
      {"a contour node away", {1, 1}, {1, 0}, true},
      {"opposite corners of a quadrangle", {1, 1}, {2, 2}, true},
      {"neighbours without collapse", {1, 1}, {2, 1}, false},
      {"rewritten quadrangles turned", {1, 1}, {3, 3}, false},
  };
  for (const Case& c : cases) {
    Grid g = grid(4);
    g.mesh.add_triangle({g.id(0, 0), g.id(1, 0), g.id(1, 1)});  // a triangle stacked on the grid: never touched
    const auto before = snapshot(g.mesh);
    EXPECT_FALSE(g.mesh.merge_nodes(g.id(c.keep.first, c.keep.second), g.id(c.drop.first, c.drop.second), c.collapse))
        << c.what;
    EXPECT_EQ(snapshot(g.mesh), before) << c.what;
  }
}

TEST(MergeNodes, RefusesStackedAndTurnedCells) {
  // Free nodes only: 0 (0, 0), 1 (1, 0), 2 (1, 1), 3 (0, 1), 4 (0.05, −0.05), 5 (1.1, 0.9), 6 (0.1, 1),
  // 7 (0.5, −1); node 4 merges into node 0.
  struct Case {
    const char* what;
    std::vector<Quad> quads;
    std::vector<Tri> triangles;
  };
  const Case cases[] = {
      // The rewritten (0, 1, 5, 6) overlaps (0, 1, 2, 3): the directed edge 0 → 1 would run twice
      // while the edge 0–1 carries only two cells, so counting undirected edges against 2 lets it
      // through.
      {"a directed edge in two cells", {{0, 1, 2, 3}, {4, 1, 5, 6}}, {}},
      {"a third cell on an edge", {{0, 1, 2, 3}}, {{0, 7, 1}, {4, 1, 2}}},
      {"a triangle turned clockwise", {}, {{4, 2, 1}}},
      {"a triangle made flat", {}, {{4, 1, 5}, {0, 1, 2}}},
  };
  for (const Case& c : cases) {
    PavingMesh m;
    for (const Point2& p :
         std::vector<Point2>{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.05, -0.05}, {1.1, 0.9}, {0.1, 1}, {0.5, -1}})
      m.add_node(p, 1, 0);
    if (std::string(c.what) == "a triangle made flat") m.points[5] = {2, 0};
    for (const Quad& q : c.quads) m.add_quad(q);
    for (const Tri& t : c.triangles) m.add_triangle(t);
    const auto before = snapshot(m);
    EXPECT_FALSE(m.merge_nodes(0, 4, true)) << c.what;
    EXPECT_EQ(snapshot(m), before) << c.what;
  }
}

TEST(MergeNodes, RefusesASecondCellOnAContourEdge) {
  // Contour square 0–3 holding one quadrangle; below the edge 0–1 a quadrangle of free nodes 4, 5, 6
  // whose node 6 merged into 0 would lay it on the other side of that contour edge.
  PavingMesh m = square_mesh({{0, -1}, {1, -1}, {0.1, -0.1}});
  m.add_quad({0, 1, 2, 3});
  m.add_quad({4, 5, 1, 6});
  const auto before = snapshot(m);
  EXPECT_FALSE(m.merge_nodes(0, 6, false));
  EXPECT_EQ(snapshot(m), before);
  // The same cell on an interior edge merges.
  PavingMesh inner;
  for (const Point2& p : std::vector<Point2>{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, -1}, {1, -1}, {0.1, -0.1}})
    inner.add_node(p, 1, 0);
  inner.add_quad({0, 1, 2, 3});
  inner.add_quad({4, 5, 1, 6});
  EXPECT_TRUE(inner.merge_nodes(0, 6, false));
  EXPECT_EQ(inner.quads[1], (Quad{4, 5, 1, 0}));
  EXPECT_EQ(inner.node_quads[0], (Ids{0, 1}));
  EXPECT_EQ(inner.node_quads[6], Ids{});
}

TEST(MergeNodes, NeighboursCollapseTheirSharedQuadrangles) {
  Grid g = grid(3);
  const std::uint32_t keep = g.id(2, 1), drop = g.id(1, 1);
  // A triangle holding both nodes is deleted; another of drop's is rewritten.
  g.mesh.points.push_back({1.5, 1.5});  // a free node written directly, as the driver may
  g.mesh.movable.push_back(1);
  g.mesh.on_contour.push_back(0);
  g.mesh.node_quads.emplace_back();
  const std::uint32_t far = static_cast<std::uint32_t>(g.mesh.node_count() - 1);
  ASSERT_TRUE(g.mesh.merge_nodes(keep, drop, true));
  std::size_t live = 0;
  for (std::size_t q = 0; q < g.mesh.quads.size(); ++q) live += g.mesh.quad_removed[q] == 0 ? 1 : 0;
  EXPECT_EQ(live, 7u);
  EXPECT_EQ(g.mesh.triangles(), (std::vector<Tri>{{g.id(1, 0), g.id(2, 0), keep}, {keep, g.id(2, 2), g.id(1, 2)}}));
  EXPECT_EQ(g.mesh.node_quads[drop], Ids{});
  for (const std::uint32_t q : g.mesh.node_quads[keep]) EXPECT_EQ(g.mesh.quad_removed[q], 0);
  EXPECT_EQ(g.mesh.node_quads[keep].size(), 4u);  // two of its own, two rewritten
  EXPECT_EQ(g.mesh.node_triangles(far), Ids{});

  // With triangles: the one holding both goes, the other is rewritten.
  PavingMesh m;
  for (const Point2& p : std::vector<Point2>{{0, 0}, {1, 0}, {0.5, 1}, {0.5, -1}, {1.5, 0.5}}) m.add_node(p, 1, 0);
  m.add_triangle({0, 1, 2});  // both: deleted
  m.add_triangle({0, 3, 1});  // both: deleted
  m.add_triangle({1, 4, 2});  // drop 1 only: rewritten to (0, 4, 2)
  ASSERT_TRUE(m.merge_nodes(0, 1, false));
  EXPECT_EQ(m.triangles(), (std::vector<Tri>{{0, 4, 2}}));
  EXPECT_EQ(m.node_triangles(1), Ids{});
  EXPECT_EQ(m.node_triangles(0), Ids{0});
}

// Every live cell turns counter-clockwise, no directed edge is in two cells, no contour edge in two
// cells, and the per-node lists hold exactly the live cells at each node.
void expect_valid(const PavingMesh& m) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> directed;
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> undirected;
  const auto count = [&](std::span<const std::uint32_t> c) {
    for (std::size_t k = 0; k < c.size(); ++k) {
      const std::uint32_t a = c[k], b = c[(k + 1) % c.size()];
      ++directed[{a, b}];
      ++undirected[{std::min(a, b), std::max(a, b)}];
    }
  };
  std::vector<Ids> quads_at(m.node_count()), tris_at(m.node_count());
  for (std::uint32_t q = 0; q < m.quads.size(); ++q) {
    if (m.quad_removed[q]) continue;
    const Quad& c = m.quads[q];
    ASSERT_TRUE(pym::quad_is_convex(m.points[c[0]], m.points[c[1]], m.points[c[2]], m.points[c[3]]));
    count(c);
    for (const std::uint32_t v : c) quads_at[v].push_back(q);
  }
  for (std::uint32_t t = 0; t < m.triangles().size(); ++t) {
    const Tri& c = m.triangles()[t];
    ASSERT_GT(pym::orient2d(m.points[c[0]], m.points[c[1]], m.points[c[2]]), 0.0);
    count(c);
    for (const std::uint32_t v : c) tris_at[v].push_back(t);
  }
  for (const auto& [e, n] : directed) ASSERT_EQ(n, 1) << e.first << " → " << e.second;
  for (const auto& [e, n] : undirected) {
    if (m.is_contour_edge(e.first, e.second)) {
      ASSERT_EQ(n, 1) << e.first << " – " << e.second;
    }
  }
  for (std::uint32_t v = 0; v < m.node_count(); ++v) {
    Ids have = m.node_quads[v];
    std::sort(have.begin(), have.end());
    ASSERT_EQ(have, quads_at[v]);
    have = m.node_triangles(v);
    std::sort(have.begin(), have.end());
    ASSERT_EQ(have, tris_at[v]);
  }
}

TEST(MergeNodes, RandomSequencesKeepTheMeshValid) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    Grid g = grid(6);
    std::mt19937 rng(seed);
    // Jiggle the free nodes a little so that shapes differ.
    std::uniform_real_distribution<double> jiggle(-0.2, 0.2);
    for (std::uint32_t v = 0; v < g.mesh.node_count(); ++v)
      if (!g.mesh.on_contour[v]) g.mesh.points[v] = {g.mesh.points[v][0] + jiggle(rng), g.mesh.points[v][1] + jiggle(rng)};
    std::uniform_int_distribution<std::uint32_t> node(0, static_cast<std::uint32_t>(g.mesh.node_count() - 1));
    int merged = 0;
    for (int step = 0; step < 300; ++step) {
      // Mostly neighbours (corners of one live quadrangle), sometimes any pair.
      std::uint32_t keep = node(rng), drop = node(rng);
      if (step % 4 != 0 && !g.mesh.node_quads[keep].empty()) {
        const auto& list = g.mesh.node_quads[keep];
        const Quad& q = g.mesh.quads[list[rng() % list.size()]];
        drop = q[rng() % 4];
      }
      const bool ok = g.mesh.merge_nodes(keep, drop, rng() % 2 == 0);
      merged += ok ? 1 : 0;
      ASSERT_NO_FATAL_FAILURE(expect_valid(g.mesh)) << "seed " << seed << " step " << step;
    }
    EXPECT_GT(merged, 5) << "seed " << seed;
  }
}

}  // namespace
