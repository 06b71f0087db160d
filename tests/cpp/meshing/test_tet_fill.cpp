// Cavity fills: by Delaunay tetrahedralization of the cavity's vertices and by bounded search.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "meshing/tetrahedralization/fill.hpp"

using namespace pym;
using namespace pym::mesh_ops::internal::tet;

namespace {

// a, b, c, d the unit corner tetrahedron; e beyond face bcd.
std::vector<Point3> five(const Point3& e) { return {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, e}; }

// The outward faces of the cells (a, b, c, d) and (b, c, d, e), without the shared one.
const std::vector<Tri> kTwoCellFaces{{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 4}, {1, 4, 3}, {2, 3, 4}};
const std::vector<Tri> kOneCellFaces{{1, 2, 3}, {0, 3, 2}, {0, 1, 3}, {0, 2, 1}};

// New cells are positive, tile the cavity (each input face a face of exactly one cell, other faces
// of exactly two, opposite windings) and use only the cavity's vertices.
void expect_tiling(std::span<const Point3> pts, std::span<const Tri> faces, std::span<const Quad> cells) {
  ASSERT_FALSE(cells.empty());
  std::map<FaceKey, std::vector<Tri>> seen;
  std::set<std::uint32_t> vertices;
  for (const Tri& f : faces) vertices.insert(f.begin(), f.end());
  for (const Quad& c : cells) {
    ASSERT_GT(orient3d(pts[c[0]], pts[c[1]], pts[c[2]], pts[c[3]]), 0.0);
    for (const auto& l : FACE_VERTICES) {
      const Tri t{c[l[0]], c[l[1]], c[l[2]]};
      seen[face_key(t)].push_back(t);
    }
    for (const auto v : c) ASSERT_TRUE(vertices.contains(v));
  }
  std::set<FaceKey> boundary;
  for (const Tri& f : faces) {
    const auto& s = seen[face_key(f)];
    ASSERT_EQ(s.size(), 1u);
    const Tri& t = s[0];  // wound out of its cell, so as the face out of the cavity
    EXPECT_TRUE((t == f || t == Tri{f[1], f[2], f[0]} || t == Tri{f[2], f[0], f[1]}));
    boundary.insert(face_key(f));
  }
  for (const auto& [key, s] : seen)
    if (!boundary.contains(key)) {
      ASSERT_EQ(s.size(), 2u);
    }
  EXPECT_NEAR(cells_volume(pts, cells), cavity_volume(pts, faces), 1e-9 * cavity_volume(pts, faces));
}

std::vector<Tri> inward(std::vector<Tri> faces) {
  for (Tri& f : faces) std::swap(f[1], f[2]);
  return faces;
}

}  // namespace

TEST(Fill, OneTetrahedronBothWays) {
  const auto pts = five({1.2, 1.2, 1.2});
  const FillOutcome d = fill_by_delaunay(pts, kOneCellFaces, {});
  ASSERT_TRUE(d.filled);
  ASSERT_EQ(d.cells.size(), 1u);
  expect_tiling(pts, kOneCellFaces, d.cells);
  std::uint32_t budget = 3000;
  const auto s = fill_by_search(pts, kOneCellFaces, {}, budget);
  ASSERT_TRUE(s.has_value());
  // The smallest open face, stored (0, 2, 1), closed by the remaining vertex: (f0, f2, f1, w).
  EXPECT_EQ(*s, (std::vector<Quad>{{0, 1, 2, 3}}));
  EXPECT_EQ(budget, 2999u);

  const auto in = inward(kOneCellFaces);
  const FillOutcome di = fill_by_delaunay(pts, in, {});
  EXPECT_FALSE(di.filled);
  EXPECT_TRUE(di.missing.empty());
  EXPECT_FALSE(fill_by_search(pts, in, {}, budget).has_value());
}

TEST(Fill, ConstraintsAndRefusals) {
  // Five points in convex position, Delaunay = the two cells sharing bcd (e outside abcd's sphere).
  const auto pts = five({1.2, 1.2, 1.2});
  struct Case {
    const char* name;
    std::vector<Tri> faces;
    FillConstraints constraints;
    std::uint32_t budget;
    std::size_t delaunay_cells;  // 0: fails
    std::size_t search_cells;    // 0: nothing
  };
  const Case cases[] = {
      {"free", kTwoCellFaces, {}, 3000, 2, 2},
      {"a forbidden edge every tiling needs", kOneCellFaces, {{{0, 1}}, {}, {}}, 3000, 0, 0},
      {"the shared face forbidden by a required edge", kTwoCellFaces, {{}, {}, {{0, 4}}}, 3000, 0, 3},
      {"the shared face required", kTwoCellFaces, {{}, {{1, 2, 3}}, {}}, 3000, 2, 2},
      {"an edge across the shared face forbidden", kTwoCellFaces, {{{0, 4}}, {}, {}}, 3000, 2, 2},
      {"budget 0", kTwoCellFaces, {}, 0, 2, 0},
      {"three faces", {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}}, {}, 3000, 0, 0},
      {"a face twice", {{1, 2, 3}, {0, 3, 2}, {0, 1, 3}, {0, 2, 1}, {2, 3, 1}}, {}, 3000, 0, 0},
      {"a two-sided wall", {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 3, 2}, {1, 2, 3}, {1, 2, 4}, {1, 4, 3}, {2, 3, 4}},
       {}, 3000, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FillOutcome d = fill_by_delaunay(pts, c.faces, c.constraints);
    EXPECT_EQ(d.filled, c.delaunay_cells > 0);
    if (d.filled) {
      EXPECT_EQ(d.cells.size(), c.delaunay_cells);
      if (std::string(c.name) != "a two-sided wall") expect_tiling(pts, c.faces, d.cells);
    }
    std::uint32_t budget = c.budget;
    const auto s = fill_by_search(pts, c.faces, c.constraints, budget);
    EXPECT_EQ(s.has_value(), c.search_cells > 0);
    if (s) {
      EXPECT_EQ(s->size(), c.search_cells);
      expect_tiling(pts, c.faces, *s);
    }
    EXPECT_LE(budget, c.budget);
  }
}

TEST(Fill, NonConvexCavityMissesDelaunayFacesButTheSearchFillsIt) {
  // The segment ae misses bcd, so the union is not convex; the Delaunay cells of the five
  // points have no edge cd, hence neither of the cavity's faces acd and cde.
  const auto pts = five({-0.16, 0.88, 0.82});
  const FillOutcome d = fill_by_delaunay(pts, kTwoCellFaces, {});
  EXPECT_FALSE(d.filled);
  // The missing faces come back in input order, with their winding.
  EXPECT_EQ(d.missing, (std::vector<Tri>{{0, 3, 2}, {2, 3, 4}}));
  std::uint32_t budget = 3000;
  const auto s = fill_by_search(pts, kTwoCellFaces, {}, budget);
  ASSERT_TRUE(s.has_value());
  expect_tiling(pts, kTwoCellFaces, *s);
}

TEST(Fill, RepeatsAnswerAsBeforeAndFollowThePoints) {
  // The same cavity again: the same cells, the same placements charged, the same missing faces.
  auto pts = five({-0.16, 0.88, 0.82});
  std::uint32_t first = 3000, again = 3000;
  const auto s1 = fill_by_search(pts, kTwoCellFaces, {}, first);
  const auto s2 = fill_by_search(pts, kTwoCellFaces, {}, again);
  ASSERT_TRUE(s1.has_value() && s2.has_value());
  EXPECT_EQ(*s1, *s2);
  EXPECT_EQ(first, again);
  EXPECT_LT(first, 3000u);
  EXPECT_EQ(fill_by_delaunay(pts, kTwoCellFaces, {}).missing, (std::vector<Tri>{{0, 3, 2}, {2, 3, 4}}));
  EXPECT_EQ(fill_by_delaunay(pts, kTwoCellFaces, {}).missing, (std::vector<Tri>{{0, 3, 2}, {2, 3, 4}}));
  // The same ids over moved points: the answers of the new geometry.
  pts[4] = {1.2, 1.2, 1.2};
  const FillOutcome convex = fill_by_delaunay(pts, kTwoCellFaces, {});
  ASSERT_TRUE(convex.filled);
  expect_tiling(pts, kTwoCellFaces, convex.cells);
  pts[0] = {0.5, 0.5, 0.5};  // a beyond bcd: the faces at a now face into the cavity
  EXPECT_FALSE(fill_by_delaunay(pts, kOneCellFaces, {}).filled);
  std::uint32_t budget = 3000;
  EXPECT_FALSE(fill_by_search(pts, kOneCellFaces, {}, budget).has_value());
  // The same cavity and points under another budget or constraint.
  pts = five({1.2, 1.2, 1.2});
  budget = 3000;
  EXPECT_TRUE(fill_by_search(pts, kTwoCellFaces, {}, budget).has_value());
  budget = 1;
  EXPECT_FALSE(fill_by_search(pts, kTwoCellFaces, {}, budget).has_value());
  EXPECT_EQ(budget, 0u);
  budget = 3000;
  EXPECT_EQ(fill_by_search(pts, kTwoCellFaces, {{}, {}, {{0, 4}}}, budget)->size(), 3u);
}

TEST(Fill, CellsOnFace) {
  TetMesh m = TetMesh::bowyer_watson(five({1.2, 1.2, 1.2}), CancelCheck{});
  const auto inner = cells_on_face(m, 3, 1, 2);
  ASSERT_EQ(inner.size(), 2u);
  for (const auto& [cell, position] : inner) {
    EXPECT_EQ(face_key(m.face_vertices(cell, position)), face_key(1, 2, 3));
    const std::uint32_t off = m.cells[cell].vertices[static_cast<std::size_t>(position)];
    EXPECT_TRUE(off == 0 || off == 4);
  }
  EXPECT_NE(m.cells[inner[0].first].vertices[inner[0].second], m.cells[inner[1].first].vertices[inner[1].second]);
  EXPECT_EQ(cells_on_face(m, 0, 1, 2).size(), 1u);
  EXPECT_TRUE(cells_on_face(m, 0, 1, 4).empty());
}

TEST(Fill, CavitiesCutFromADelaunayMeshNearAndFar) {
  std::mt19937_64 rng(150);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Point3> cloud(1500);
  for (auto& p : cloud) p = {u(rng), u(rng), u(rng)};
  for (const double shift : {0.0, 1e3 * 0.1, 1e6 * 0.1}) {  // cell sizes are about 0.1
    SCOPED_TRACE(shift);
    std::vector<Point3> pts = cloud;
    for (auto& p : pts) p = {p[0] + shift, p[1] - shift, p[2] + 0.5 * shift};
    TetMesh m = TetMesh::bowyer_watson(pts, CancelCheck{});
    std::vector<std::uint32_t> live;
    for (std::uint32_t c = 0; c < m.cells.size(); ++c)
      if (!m.cells[c].dead) live.push_back(c);
    int tried = 0;
    for (int k = 0; k < 60 && tried < 20; ++k) {
      // Every other cavity: the shell of cells around an edge; else a few cells grown across faces.
      std::vector<std::uint32_t> region{live[rng() % live.size()]};
      if (k % 2 == 0) {
        const Quad& q = m.cells[region[0]].vertices;
        const auto shell = m.edge_shell(q[0], q[1]);
        if (!shell) continue;
        region = shell->cells;

      }
      const std::size_t want = 2 + rng() % 5;
      for (std::size_t guard = 0; region.size() < want && guard < 50; ++guard) {
        const std::uint32_t from = region[rng() % region.size()];
        const std::uint32_t n = m.cells[from].neighbors[rng() % 4];
        if (n != NO_CELL && std::find(region.begin(), region.end(), n) == region.end()) region.push_back(n);
      }
      const auto faces = m.region_boundary_faces(region);
      std::set<std::uint32_t> on_boundary, used;
      for (const Tri& f : faces) on_boundary.insert(f.begin(), f.end());
      for (const auto c : region) used.insert(m.cells[c].vertices.begin(), m.cells[c].vertices.end());
      if (on_boundary != used) continue;  // a vertex enclosed by the region
      ++tried;
      const FillOutcome d = fill_by_delaunay(pts, faces, {});
      ASSERT_TRUE(d.filled);
      expect_tiling(pts, faces, d.cells);
      // The search is exponential: a shell of six cells can take a few thousand placements.
      std::uint32_t budget = 100000;
      const auto s = fill_by_search(pts, faces, {}, budget);
      ASSERT_TRUE(s.has_value()) << region.size() << " cells";
      expect_tiling(pts, faces, *s);
      // The cells go back into the mesh through replace_cells.
      TetMesh copy = m;
      (void)copy.replace_cells(region, *s, "a facet recovery", false);
      ASSERT_NO_THROW(copy.validate());
    }
    EXPECT_GE(tried, 10);
  }
}
