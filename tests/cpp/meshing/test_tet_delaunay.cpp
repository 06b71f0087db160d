// The working tetrahedralization: cell store queries, checked cell replacement and Bowyer-Watson.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "meshing/tetrahedralization/delaunay.hpp"
#include "tet_checks.hpp"
#include "test_support.hpp"

using namespace pym;
using namespace pym::mesh_ops::internal::tet;
using pym::testing::error_of;

namespace {

// a, b, c, d a unit corner tetrahedron; e beyond its face bcd, so segment ae crosses bcd.
const std::vector<Point3> kFive{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};

// Cell 0 = (a, b, c, d) and cell 1 = (b, c, d, e) sharing face bcd.
TetMesh two_cells() {
  TetMesh m;
  m.points = kFive;
  const auto c0 = m.alloc_cell({0, 1, 2, 3});
  const auto c1 = m.alloc_cell({1, 2, 3, 4});
  m.cells[c0].neighbors[0] = c1;
  m.cells[c1].neighbors[3] = c0;  // face 3 of (b, c, d, e) is (b, d, c)
  return m;
}

Quad positive(const TetMesh& m, Quad q) {
  if (m.cell_orient(q) < 0) std::swap(q[2], q[3]);
  return q;
}

// The three cells around edge ae that replace the two cells of two_cells().
std::vector<Quad> flip_cells(const TetMesh& m) {
  return {positive(m, {0, 4, 1, 2}), positive(m, {0, 4, 2, 3}), positive(m, {0, 4, 3, 1})};
}

// The state the operations read, and the marks and location hint too.
bool same_state(const TetMesh& a, const TetMesh& b) {
  return pym::mesh_ops::internal::tet::testing::same_state(a, b) && a.stamps == b.stamps && a.last_cell == b.last_cell &&
         a.stamp == b.stamp;
}

double volume6(const TetMesh& m) {
  double v = 0.0;
  for (const TetCell& c : m.cells)
    if (!c.dead) v += m.cell_orient(c.vertices);
  return v;
}

std::size_t live_count(const TetMesh& m) {
  return static_cast<std::size_t>(std::count_if(m.cells.begin(), m.cells.end(), [](const TetCell& c) { return !c.dead; }));
}

// Every live cell passes the local Delaunay test across each face, and no sampled point lies
// strictly inside a circumsphere (exact signs).
void expect_delaunay(const TetMesh& m, std::size_t samples) {
  ASSERT_EQ(error_of([&] { m.validate(); }), "");
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, m.points.size() - 1);
  for (std::uint32_t c = 0; c < m.cells.size(); ++c) {
    const TetCell& cell = m.cells[c];
    if (cell.dead) continue;
    const auto& v = cell.vertices;
    const auto in = [&](std::size_t p) {
      return insphere(m.points[v[0]], m.points[v[1]], m.points[v[2]], m.points[v[3]], m.points[p]);
    };
    for (const std::uint32_t nb : cell.neighbors) {
      if (nb == NO_CELL) continue;
      for (const std::uint32_t w : m.cells[nb].vertices)
        if (!cell.holds(w)) {
          ASSERT_LE(in(w), 0.0) << "cell " << c << " holds vertex " << w;
        }
    }
    for (std::size_t s = 0; s < samples; ++s) {
      const std::size_t p = pick(rng);
      ASSERT_LE(in(p), 0.0) << "cell " << c << " holds point " << p;
    }
  }
}

std::string refusal(std::string_view label, const std::string& tail) {
  return "triangulate_volume: replacing " + std::string(label) + tail;
}

}  // namespace

TEST(TetMesh, SlotsAreReusedLastFreedFirstAndFacesPointOut) {
  TetMesh m;
  m.points = kFive;
  const auto a = m.alloc_cell({0, 1, 2, 3});
  const auto b = m.alloc_cell({1, 2, 3, 4});
  m.cells[a].dead = m.cells[b].dead = true;
  m.free_cells = {a, b};
  EXPECT_EQ(m.alloc_cell({0, 1, 2, 3}), b);
  EXPECT_EQ(m.alloc_cell({1, 2, 3, 4}), a);
  EXPECT_EQ(m.alloc_cell({0, 1, 2, 3}), 2u);
  EXPECT_EQ(m.stamps.size(), 3u);
  EXPECT_EQ(m.vertex_cell[4], a);
  for (int f = 0; f < 4; ++f) {
    const Tri t = m.face_vertices(b, f);
    EXPECT_LT(orient3d(m.points[t[0]], m.points[t[1]], m.points[t[2]], m.points[m.cells[b].vertices[f]]), 0.0);
  }
  const auto faces = m.region_boundary_faces(std::vector<std::uint32_t>{b});
  ASSERT_EQ(faces.size(), 4u);
  for (int f = 0; f < 4; ++f) EXPECT_EQ(faces[f], m.face_vertices(b, f));
  EXPECT_TRUE(m.is_hull_face(b, {3, 1, 2}));
  EXPECT_EQ(m.face_index(b, face_key(3, 2, 0)), 1);  // opposite vertex 1
  EXPECT_FALSE(m.face_index(b, face_key(1, 2, 4)).has_value());
}

TEST(TetMesh, StarsAndEdgeShells) {
  // An octahedron around its centre: eight cells, one per octant.
  std::vector<Point3> pts{{0, 0, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  TetMesh m = TetMesh::bowyer_watson(pts, CancelCheck{});
  ASSERT_EQ(live_count(m), 8u);
  EXPECT_EQ(m.star(0).size(), 8u);
  EXPECT_EQ(m.star(1).size(), 4u);

  // A stale hint (pointing at a cell without the vertex) is repaired by the scan.
  const auto cells_of_1 = m.star(1);
  std::uint32_t other = 0;
  while (m.cells[other].dead || m.cells[other].holds(1)) ++other;
  m.vertex_cell[1] = other;
  auto again = m.star(1);
  EXPECT_EQ(std::set(again.begin(), again.end()), std::set(cells_of_1.begin(), cells_of_1.end()));
  EXPECT_TRUE(m.live(m.vertex_cell[1]) && m.cells[m.vertex_cell[1]].holds(1));
  EXPECT_EQ(m.vertex_cell[1], *std::min_element(cells_of_1.begin(), cells_of_1.end()));

  const auto inner = m.edge_shell(0, 1);  // through the centre: closed
  ASSERT_TRUE(inner.has_value());
  EXPECT_TRUE(inner->closed);
  EXPECT_EQ(std::set(inner->cells.begin(), inner->cells.end()).size(), 4u);
  EXPECT_EQ(inner->cells.size(), 4u);

  const auto hull = m.edge_shell(1, 3);  // a hull edge: the octants +z and -z
  ASSERT_TRUE(hull.has_value());
  EXPECT_FALSE(hull->closed);
  ASSERT_EQ(hull->cells.size(), 2u);
  ASSERT_EQ(hull->link.size(), 3u);
  EXPECT_EQ(std::set({hull->link.front(), hull->link.back()}), std::set<std::uint32_t>({5, 6}));
  EXPECT_EQ(hull->link[1], 0u);

  EXPECT_FALSE(m.edge_shell(1, 2).has_value());  // opposite corners share no cell
  EXPECT_FALSE(m.has_edge(1, 2));
  EXPECT_TRUE(m.has_edge(1, 0));

  // Shells of every edge of a random set: distinct cells each sharing a face with the next, the
  // link vertex between two cells in both, an open shell from hull face to hull face.
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Point3> cloud(300);
  for (auto& p : cloud) p = {u(rng), u(rng), u(rng)};
  TetMesh r = TetMesh::bowyer_watson(cloud, CancelCheck{});
  std::size_t open_shells = 0, long_open = 0;
  for (std::uint32_t c = 0; c < r.cells.size(); ++c) {
    if (r.cells[c].dead) continue;
    const Quad q = r.cells[c].vertices;
    for (const auto& [a, b] : {std::pair{0, 1}, std::pair{1, 2}, std::pair{2, 3}, std::pair{0, 3}}) {
      const auto sh = r.edge_shell(q[a], q[b]);
      ASSERT_TRUE(sh.has_value());
      const std::size_t k = sh->cells.size();
      ASSERT_EQ(std::set(sh->cells.begin(), sh->cells.end()).size(), k);
      for (std::size_t i = 0; i + 1 < (sh->closed ? k + 1 : k); ++i) {
        const auto& next = r.cells[sh->cells[(i + 1) % k]].neighbors;
        ASSERT_NE(std::find(next.begin(), next.end(), sh->cells[i]), next.end());
      }
      if (sh->closed) continue;
      ++open_shells;
      long_open += k >= 3;
      ASSERT_EQ(sh->link.size(), k + 1);
      for (std::size_t i = 0; i < k; ++i) {
        EXPECT_TRUE(r.cells[sh->cells[i]].holds(sh->link[i]) && r.cells[sh->cells[i]].holds(sh->link[i + 1]));
      }
      EXPECT_TRUE(r.is_hull_face(sh->cells.front(), {q[a], q[b], sh->link.front()}));
      EXPECT_TRUE(r.is_hull_face(sh->cells.back(), {q[a], q[b], sh->link.back()}));
    }
  }
  EXPECT_GT(long_open, 20u);
  EXPECT_GT(open_shells, long_open);

  // One cell: every edge has a one-cell shell whose link is the two other vertices.
  TetMesh one = TetMesh::bowyer_watson(std::vector<Point3>(kFive.begin(), kFive.begin() + 4), CancelCheck{});
  const auto single = one.edge_shell(0, 2);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->cells.size(), 1u);
  EXPECT_EQ(std::set(single->link.begin(), single->link.end()), std::set<std::uint32_t>({1, 3}));

  // A vertex no live cell holds: empty star, no edge, no shell.
  one.points.push_back({5, 5, 5});
  EXPECT_TRUE(one.star(4).empty());
  EXPECT_FALSE(one.has_edge(4, 0));
  EXPECT_FALSE(one.edge_shell(4, 0).has_value());
}

TEST(TetMesh, ValidateReportsTheFirstBrokenInvariant) {
  struct Case {
    const char* name;
    void (*spoil)(TetMesh&);
    const char* message;
  };
  const Case cases[] = {
      {"inverted", [](TetMesh& m) { std::swap(m.cells[1].vertices[0], m.cells[1].vertices[1]); },
       "tetrahedron 1 is inverted or flat"},
      {"flat", [](TetMesh& m) { m.points[4] = {0.5, 0.5, 0.0}; }, "tetrahedron 1 is inverted or flat"},
      {"not a number", [](TetMesh& m) { m.points[4] = {NAN, 1, 1}; }, "tetrahedron 1 is inverted or flat"},
      {"dead neighbour", [](TetMesh& m) { m.cells[1].dead = true; }, "tetrahedron 0 points at dead slot 1"},
      {"out of range", [](TetMesh& m) { m.cells[0].neighbors[0] = 7; }, "tetrahedron 0 points at dead slot 7"},
      {"one way", [](TetMesh& m) { m.cells[1].neighbors[3] = NO_CELL; }, "tetrahedron 1 does not point back at 0"},
      {"wrong face", [](TetMesh& m) { std::swap(m.cells[0].neighbors[0], m.cells[0].neighbors[1]); },
       "tetrahedra 0 and 1 disagree on their shared face"},
  };
  ASSERT_EQ(error_of([] { two_cells().validate(); }), "");
  for (const Case& c : cases) {
    TetMesh m = two_cells();
    c.spoil(m);
    EXPECT_EQ(error_of([&] { m.validate(); }), c.message) << c.name;
  }
}

// A mesh large enough to be checked in many runs at once: with faults in several runs (each fault
// also shows at its neighbours), the one reported is the first of a scan in slot order.
TEST(TetMesh, ValidateReportsTheLowestBrokenSlotOfALargeMesh) {
  const TetMesh clean = pym::mesh_ops::internal::tet::testing::random_cube(6000, 3);
  ASSERT_EQ(error_of([&] { clean.validate(); }), "");
  std::vector<std::uint32_t> live;
  for (std::uint32_t c = 0; c < clean.cells.size(); ++c)
    if (!clean.cells[c].dead) live.push_back(c);
  ASSERT_GT(live.size(), 20000u);
  const std::uint32_t low = live[live.size() / 3], high = live[live.size() - 5];
  for (const bool both : {false, true}) {
    TetMesh m = clean;
    std::swap(m.cells[high].vertices[0], m.cells[high].vertices[1]);  // inverted
    if (both) m.cells[low].neighbors[0] = m.cells[low].neighbors[1];  // one way or a wrong face
    std::string expected;  // the first fault of a scan in slot order
    for (std::size_t i = 0; i < m.cells.size() && expected.empty(); ++i) expected = error_of([&] { m.check_cell(i); });
    ASSERT_EQ(expected.rfind("tetrahedr", 0), 0u);
    EXPECT_EQ(error_of([&] { m.validate(); }), expected);
  }
}

TEST(ReplaceCells, AFlipReusesTheOldSlotsAndRelinks) {
  TetMesh m = two_cells();
  const auto fresh = flip_cells(m);
  const auto ids = m.replace_cells(std::vector<std::uint32_t>{0, 1}, fresh, "a 2-3 flip", false);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 0, 2}));
  EXPECT_EQ(error_of([&] { m.validate(); }), "");
  EXPECT_TRUE(m.free_cells.empty());
  EXPECT_DOUBLE_EQ(volume6(m), 3.0);  // six times the volume of abcd (1/6) and bcde (2/6)
  for (const std::uint32_t id : ids) {
    int inner = 0;
    for (const std::uint32_t nb : m.cells[id].neighbors) inner += nb != NO_CELL;
    EXPECT_EQ(inner, 2);  // each new cell meets the two others across the faces through ae
  }

  // Back to two cells (a 3-2 flip), then the last slot stays free; adjacency with an outside
  // cell survives a replacement of its neighbour.
  const auto back = m.replace_cells(ids, std::vector<Quad>{{0, 1, 2, 3}, {1, 2, 3, 4}}, "an edge removal", false);
  EXPECT_EQ(error_of([&] { m.validate(); }), "");
  EXPECT_EQ(m.free_cells.size(), 1u);
  const auto again = m.replace_cells(std::vector<std::uint32_t>{back[0]}, std::vector<Quad>{{0, 1, 2, 3}}, "x", false);
  EXPECT_EQ(error_of([&] { m.validate(); }), "");
  EXPECT_EQ(m.cells[again[0]].neighbors[0], back[1]);
}

TEST(ReplaceCells, RefusalsLeaveTheMeshAsItWas) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> old;
    std::vector<Quad> (*fresh)(const TetMesh&);
    bool allow;
    std::string message;
  };
  const std::string inverted = " would create an inverted or flat tetrahedron (internal error)";
  const auto unmatched = [](int n) {
    return " would leave " + std::to_string(n) + " unmatched face(s) — the new cells do not tile the same region (internal error)";
  };
  const Case cases[] = {
      {"second cell inverted", {0, 1},
       [](const TetMesh& m) { auto f = flip_cells(m); std::swap(f[1][0], f[1][1]); return f; }, false,
       refusal("a 2-3 flip", inverted)},
      {"flat cell", {0}, [](const TetMesh&) { return std::vector<Quad>{{0, 1, 2, 2}}; }, false,
       refusal("a 2-3 flip", inverted)},
      {"part of the region", {0, 1},
       [](const TetMesh& m) { auto f = flip_cells(m); f.pop_back(); return f; }, false,
       refusal("a 2-3 flip", unmatched(2))},
      {"part of the region, hull change allowed", {0, 1},
       [](const TetMesh& m) { auto f = flip_cells(m); f.pop_back(); return f; }, true,
       refusal("a 2-3 flip", unmatched(2))},
      {"a cell twice", {0}, [](const TetMesh&) { return std::vector<Quad>{{0, 1, 2, 3}, {0, 1, 2, 3}}; }, true,
       refusal("a 2-3 flip", unmatched(8))},
      {"a cell twice, hull fixed", {0}, [](const TetMesh&) { return std::vector<Quad>{{0, 1, 2, 3}, {0, 1, 2, 3}}; },
       false, refusal("a 2-3 flip", unmatched(8))},
      {"a cell beside its neighbour's copy", {0},
       [](const TetMesh&) { return std::vector<Quad>{{0, 1, 2, 3}, {1, 2, 3, 4}}; }, true,
       refusal("a 2-3 flip", unmatched(5))},
      {"nothing in place of a cell with a neighbour", {0}, [](const TetMesh&) { return std::vector<Quad>{}; },
       true, refusal("a 2-3 flip", unmatched(1))},
      {"hull split without permission", {0},
       [](const TetMesh& m) { return std::vector<Quad>{positive(m, {0, 5, 2, 3}), positive(m, {5, 1, 2, 3})}; },
       false, refusal("a 2-3 flip", unmatched(4))},
      {"split of a face with an outside cell", {0},
       [](const TetMesh&) { return std::vector<Quad>{{0, 1, 6, 3}, {0, 6, 2, 3}}; }, true,
       refusal("a 2-3 flip", unmatched(5))},
  };
  for (const Case& c : cases) {
    TetMesh m = two_cells();
    m.points.push_back({0.5, 0.0, 0.0});  // 5: midpoint of ab, whose faces are hull faces
    m.points.push_back({0.5, 0.5, 0.0});  // 6: midpoint of bc, on the shared face bcd too
    const TetMesh before = m;
    const auto fresh = c.fresh(m);
    EXPECT_EQ(error_of([&] { (void)m.replace_cells(c.old, fresh, "a 2-3 flip", c.allow); }), c.message) << c.name;
    EXPECT_TRUE(same_state(m, before)) << c.name;
  }
}

TEST(ReplaceCells, HullChangesPassOnlyWhenAllowedAndTheVolumeAgrees) {
  TetMesh m = two_cells();
  m.points.push_back({0.5, 0.0, 0.0});  // 5: midpoint of ab, whose two faces are hull faces
  const std::vector<Quad> split{positive(m, {0, 5, 2, 3}), positive(m, {5, 1, 2, 3})};
  TetMesh refused = m;
  EXPECT_NE(error_of([&] { (void)refused.replace_cells(std::vector<std::uint32_t>{0}, split, "a surface re-cut", false); }), "");
  const auto ids = m.replace_cells(std::vector<std::uint32_t>{0}, split, "a surface re-cut", true);
  EXPECT_EQ(error_of([&] { m.validate(); }), "");
  EXPECT_DOUBLE_EQ(volume6(m), 3.0);
  // The cell holding b, c, d still meets cell 1 across bcd.
  const std::uint32_t bcd = m.cells[ids[0]].holds(1) ? ids[0] : ids[1];
  EXPECT_EQ(m.cells[bcd].neighbors[*m.face_index(bcd, face_key(1, 2, 3))], 1u);

  // A new point off the old cell changes the volume: refused even with the hull allowed to change.
  TetMesh grown = two_cells();
  grown.points.push_back({-0.5, 0.0, 0.0});
  const std::vector<Quad> bigger{positive(grown, {5, 1, 2, 3})};
  EXPECT_NE(error_of([&] { (void)grown.replace_cells(std::vector<std::uint32_t>{0}, bigger, "x", true); }), "");
}

// A cone over a cavity against replace_cells over the same cells: the same ids and state, or the
// same refusal with the mesh as it was. The cavities: the cells whose circumsphere holds a new
// point (a ball, linked along its boundary), two cells meeting at a vertex only, the star of the
// apex (its own cone, left to replace_cells), and a cell whose cone would hold a flat cell.
TEST(ReplaceCells, AConeOverACavityIsReplaceCellsOverItsFaces) {
  const TetMesh base = pym::mesh_ops::internal::tet::testing::random_delaunay(11, 40);
  const auto live_cells = [](const TetMesh& m) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t c = 0; c < m.cells.size(); ++c)
      if (!m.cells[c].dead) ids.push_back(c);
    return ids;
  };
  struct Case {
    const char* name;
    Point3 apex_point;  // added to the points unless `apex` names an old vertex
    std::uint32_t apex;
    std::vector<std::uint32_t> (*cavity)(const TetMesh&, std::uint32_t apex);
    bool refused;
  };
  const auto circumspheres = [](const TetMesh& m, std::uint32_t apex) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t c = 0; c < m.cells.size(); ++c) {
      const Quad& q = m.cells[c].vertices;
      if (!m.cells[c].dead &&
          insphere_sign(m.points[q[0]], m.points[q[1]], m.points[q[2]], m.points[q[3]], m.points[apex]) > 0)
        ids.push_back(c);
    }
    return ids;
  };
  // Two cells sharing one vertex and nothing else.
  const auto at_a_vertex = [](const TetMesh& m, std::uint32_t) {
    for (const std::uint32_t a : std::vector<std::uint32_t>{0, 1, 2, 3}) {
      std::vector<std::uint32_t> star;
      for (std::uint32_t c = 0; c < m.cells.size(); ++c)
        if (!m.cells[c].dead && m.cells[c].holds(a)) star.push_back(c);
      for (const std::uint32_t x : star)
        for (const std::uint32_t y : star) {
          int shared = 0;
          for (const std::uint32_t w : m.cells[x].vertices) shared += m.cells[y].holds(w);
          if (shared == 1) return std::vector<std::uint32_t>{x, y};
        }
    }
    return std::vector<std::uint32_t>{};
  };
  const auto star_of_apex = [](const TetMesh& m, std::uint32_t v) {
    std::vector<std::uint32_t> star;
    for (std::uint32_t x = 0; x < m.cells.size(); ++x)
      if (!m.cells[x].dead && m.cells[x].holds(v)) star.push_back(x);
    return star;
  };
  const std::uint32_t added = 40;
  // A vertex off the hull: no cell holding it has a hull face through it.
  std::uint32_t inner = 0;
  for (bool on_hull = true; on_hull; on_hull && ++inner) {
    on_hull = false;
    for (const std::uint32_t c : live_cells(base))
      for (int f = 0; f < 4; ++f)
        if (base.cells[c].neighbors[static_cast<std::size_t>(f)] == NO_CELL && base.cells[c].holds(inner) &&
            base.cells[c].vertices[static_cast<std::size_t>(f)] != inner)
          on_hull = true;
  }
  const Case cases[] = {
      {"a Delaunay cavity", {0.5, 0.5, 0.5}, added, circumspheres, false},
      {"another one", {0.21, 0.7, 0.33}, added, circumspheres, false},
      {"two cells at a vertex", {0.5, 0.5, 0.5}, added, at_a_vertex, true},
      {"the star of the apex", {}, inner, star_of_apex, false},
      {"a flat cone cell", {}, inner, [](const TetMesh& m, std::uint32_t v) {
         std::uint32_t c = 0;
         while (m.cells[c].dead || !m.cells[c].holds(v)) ++c;
         return std::vector<std::uint32_t>{c};
       }, true},
  };
  for (const Case& c : cases) {
    TetMesh cone = base;
    if (c.apex == added) cone.points.push_back(c.apex_point);
    std::vector<std::uint32_t> cavity = c.cavity(cone, c.apex);
    ASSERT_FALSE(cavity.empty()) << c.name;
    cone.next_stamp();
    for (const std::uint32_t x : cavity) cone.mark(x);
    TetMesh tables = cone;
    const TetMesh before = cone;
    std::vector<Quad> fresh;
    for (const Tri& f : tables.stamped_boundary_faces(cavity)) fresh.push_back({f[0], f[2], f[1], c.apex});
    std::vector<std::uint32_t> by_cone, by_tables;
    const std::string cone_error = error_of([&] { by_cone = cone.replace_by_cone(cavity, c.apex, "a cavity"); });
    const std::string tables_error = error_of([&] { by_tables = tables.replace_cells(cavity, fresh, "a cavity", false); });
    EXPECT_EQ(cone_error, tables_error) << c.name;
    EXPECT_EQ(!cone_error.empty(), c.refused) << c.name << ": " << cone_error;
    EXPECT_EQ(by_cone, by_tables) << c.name;
    EXPECT_TRUE(same_state(cone, tables)) << c.name;
    if (c.refused) {
      EXPECT_TRUE(same_state(cone, before)) << c.name;
    } else {
      EXPECT_EQ(error_of([&] { cone.validate(); }), "") << c.name;
    }
  }
}

TEST(BowyerWatson, SmallAndDegenerateInputs) {
  EXPECT_EQ(error_of([] { (void)TetMesh::bowyer_watson(std::vector<Point3>(3), CancelCheck{}); }),
            "triangulate_volume: a tetrahedralization needs at least 4 points, got 3");

  const TetMesh one = TetMesh::bowyer_watson(std::vector<Point3>(kFive.begin(), kFive.begin() + 4), CancelCheck{});
  ASSERT_EQ(live_count(one), 1u);
  EXPECT_EQ(one.points.size(), 4u);
  EXPECT_EQ(one.stamp, 4u);
  EXPECT_EQ(one.free_cells.size(), one.cells.size() - 1);
  for (std::uint32_t v = 0; v < 4; ++v) EXPECT_TRUE(one.cells[one.vertex_cell[v]].holds(v));

  const std::vector<Point3> flat{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0.3, 0.6, 0}};
  const TetMesh none = TetMesh::bowyer_watson(flat, CancelCheck{});
  EXPECT_EQ(live_count(none), 0u);
  EXPECT_EQ(none.last_cell, 0u);
  EXPECT_TRUE(std::all_of(none.vertex_cell.begin(), none.vertex_cell.end(), [](auto c) { return c == NO_CELL; }));

  std::vector<Point3> twice(kFive);
  twice.push_back(kFive[2]);
  EXPECT_EQ(error_of([&] { (void)TetMesh::bowyer_watson(twice, CancelCheck{}); }),
            "triangulate_volume: replacing the Bowyer-Watson cavity would create an inverted or flat tetrahedron (internal error)");

  int calls = 0;
  const CancelCheck stop([](void* n) {
    if (++*static_cast<int*>(n) == 3) throw Error::interrupted();
  }, &calls);
  try {
    (void)TetMesh::bowyer_watson(kFive, stop);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Interrupted);
  }
  EXPECT_EQ(calls, 3);
}

TEST(BowyerWatson, DelaunayOnRandomAndCosphericalSets) {
  struct Case {
    const char* name;
    std::vector<Point3> points;
    double volume6;  // of the convex hull, when known (0 otherwise)
  };
  std::vector<Case> cases;
  {
    std::vector<Point3> cube;  // the eight corners: cospherical
    for (int i = 0; i < 8; ++i) cube.push_back({double(i & 1), double((i >> 1) & 1), double((i >> 2) & 1)});
    cases.push_back({"cube corners", cube, 6.0});
  }
  {
    std::vector<Point3> lattice;  // 6 × 5 × 4 grid: every cell of the grid is cospherical
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 5; ++j)
        for (int k = 0; k < 4; ++k) lattice.push_back({0.5 * i, 0.25 * j, 2.0 * k});
    cases.push_back({"lattice", lattice, 6.0 * 2.5 * 1.0 * 6.0});
  }
  {
    std::vector<Point3> sphere;  // every integer point at distance 9 from the origin, plus the centre
    for (int x = -9; x <= 9; ++x)
      for (int y = -9; y <= 9; ++y)
        for (int z = -9; z <= 9; ++z)
          if (x * x + y * y + z * z == 81) sphere.push_back({double(x), double(y), double(z)});
    sphere.push_back({0, 0, 0});
    cases.push_back({"integer sphere", sphere, 0.0});
  }
  {
    std::mt19937_64 rng(51);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Point3> cloud(20000);
    for (auto& p : cloud) p = {u(rng), u(rng), u(rng)};
    cases.push_back({"random", cloud, 0.0});
    std::vector<Point3> far = cloud;  // the same cloud far from the origin
    for (auto& p : far) p = {p[0] + 1e6, p[1] - 3e6, p[2] + 2e6};
    far.resize(3000);
    cases.push_back({"random, moved 1e6 away", far, 0.0});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TetMesh m = TetMesh::bowyer_watson(c.points, CancelCheck{});
    EXPECT_EQ(m.points.size(), c.points.size());
    EXPECT_EQ(m.stamp, c.points.size());
    expect_delaunay(m, c.points.size() > 1000 ? 8 : c.points.size());
    if (c.volume6 > 0) {
      EXPECT_NEAR(volume6(m), c.volume6, 1e-9 * c.volume6);
    }
    // Every point is a vertex of some live cell, and its hint names one.
    for (std::uint32_t v = 0; v < c.points.size(); ++v)
      ASSERT_TRUE(m.live(m.vertex_cell[v]) && m.cells[m.vertex_cell[v]].holds(v)) << v;
  }
}

namespace {

// Cell c split at its centroid into four cells around a new point.
void split_at_centroid(TetMesh& m, std::uint32_t c) {
  const Quad q = m.cells[c].vertices;
  Point3 x{0, 0, 0};
  for (const std::uint32_t u : q)
    for (int a = 0; a < 3; ++a) x[a] += 0.25 * m.points[u][a];
  const auto b = static_cast<std::uint32_t>(m.points.size());
  m.points.push_back(x);
  std::vector<Quad> fresh;
  for (int f = 0; f < 4; ++f) {
    const Tri t = m.face_vertices(c, f);
    fresh.push_back({t[0], t[2], t[1], b});
  }
  (void)m.replace_cells(std::vector<std::uint32_t>{c}, fresh, "x", false);
}

}  // namespace

TEST(TetWatch, PutsBackWhatChangedAndNamesIt) {
  // Splits of an old cell, of its neighbour and of a cell made since: slots freed and reused,
  // slots and hints beyond the sizes at the start. The cells gone and made must tile the same
  // volume, and a restore must give back every slot, hint and free slot, with the counts of
  // the cells put back raised so that nothing keyed on them mistakes the old cells for unchanged.
  for (const unsigned seed : {3u, 8u}) {
    TetMesh m = pym::mesh_ops::internal::tet::testing::random_cube(40, seed);
    std::uint32_t c = 0;
    while (m.cells[c].dead) ++c;
    const std::uint32_t nb = m.cells[c].neighbors[0] != NO_CELL ? m.cells[c].neighbors[0] : m.cells[c].neighbors[1];
    const TetMesh before = m;
    TetWatch watch;
    watch.begin(m);
    split_at_centroid(m, c);
    split_at_centroid(m, nb);
    split_at_centroid(m, m.vertex_cell[m.points.size() - 1]);  // a cell made since
    std::vector<Quad> gone;
    std::vector<std::uint32_t> made;
    watch.changes(gone, made);
    EXPECT_EQ(gone.size(), 2u);
    EXPECT_EQ(made.size(), 11u);
    EXPECT_TRUE(std::is_sorted(made.begin(), made.end()));
    double v_gone = 0, v_made = 0;
    for (const Quad& q : gone) v_gone += m.cell_orient(q);
    for (const std::uint32_t id : made) {
      ASSERT_TRUE(m.live(id));
      v_made += m.cell_orient(m.cells[id].vertices);
    }
    EXPECT_NEAR(v_made, v_gone, 1e-12);
    watch.restore();
    m.points.resize(before.points.size());
    EXPECT_TRUE(pym::mesh_ops::internal::tet::testing::same_state(m, before));
    EXPECT_NO_THROW(m.validate());
    for (const std::uint32_t u : before.cells[c].vertices) EXPECT_GT(m.vertex_changes[u], before.vertex_changes[u]);
    EXPECT_TRUE(watch.unchanged());  // it watches on from the restored state
  }
}

TEST(TetWatch, TellsWhetherTheMeshIsAsWhenItBegan) {
  // A cell replaced by itself comes back in its own slot; the mesh is then as before unless a
  // vertex hint moved to it. The watch must say so exactly as a comparison of everything does.
  TetMesh m = pym::mesh_ops::internal::tet::testing::random_cube(300, 11);
  int kept = 0, moved = 0;
  TetWatch watch;
  for (std::uint32_t c = 0; c < m.cells.size() && c < 400; ++c) {
    if (m.cells[c].dead) continue;
    for (int twice = 0; twice < 2; ++twice) {  // the second time the hints point at c already
      const TetMesh before = m;
      watch.begin(m);
      ASSERT_TRUE(watch.unchanged());
      const Quad q = m.cells[c].vertices;
      (void)m.replace_cells(std::vector<std::uint32_t>{c}, std::vector<Quad>{q}, "x", false);
      const bool now = pym::mesh_ops::internal::tet::testing::same_state(m, before);
      ASSERT_EQ(watch.unchanged(), now) << "cell " << c;
      (now ? kept : moved)++;
    }
    const TetMesh copy = m;  // not watched
    ASSERT_EQ(copy.watched.by, nullptr);
  }
  EXPECT_GT(kept, 0);
  EXPECT_GT(moved, 0);
  watch.stop();
  EXPECT_EQ(m.watched.by, nullptr);
}
