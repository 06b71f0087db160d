// Improvement of the inside cells' shapes: flips, smoothing of free points, edge removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "meshing/tetrahedralization/smooth.hpp"
#include "meshing/tetrahedralization/thin_solid.hpp"
#include "tet_checks.hpp"
#include "test_support.hpp"

using namespace pym;
using namespace pym::mesh_ops::internal::tet;
using namespace pym::mesh_ops::internal::tet::testing;

namespace {

// Delaunay cells of the unit cube's corners and random points inside it; the cube's corners are
// the fixed envelope points, its hull faces the envelope facets.
struct CubeMesh {
  TetMesh mesh;
  std::vector<Tri> facets;
  std::vector<std::uint8_t> free;
};

CubeMesh cube_mesh(int inner, unsigned seed) {
  CubeMesh r{random_cube(inner, seed), {}, {}};
  r.free.assign(r.mesh.points.size(), 1);
  std::fill(r.free.begin(), r.free.begin() + 8, 0);
  for (std::uint32_t c = 0; c < r.mesh.cells.size(); ++c)
    if (r.mesh.live(c))
      for (int i = 0; i < 4; ++i)
        if (r.mesh.cells[c].neighbors[static_cast<std::size_t>(i)] == NO_CELL) r.facets.push_back(r.mesh.face_vertices(c, i));
  return r;
}

double improve(TetMesh& m, std::span<const std::uint8_t> inside, std::span<const std::uint8_t> free,
               std::span<const Tri> facets, const CancelCheck& cancel = {}) {
  const EnvelopeTables tables(facets);
  return improve_quality(m, inside, free, tables.facet_keys, tables, cancel);
}

}  // namespace

TEST(ImproveQuality, OppositeVertex) {
  TetMesh m;
  m.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  m.alloc_cell({0, 1, 2, 3});
  EXPECT_EQ(opposite_vertex(m.cells, 0, 1, 2, 3), 0u);
  EXPECT_EQ(opposite_vertex(m.cells, 0, 0, 3, 9), 1u);  // the first one in vertex order
  EXPECT_EQ(opposite_vertex(m.cells, 0, 0, 1, 2).value(), 3u);
  EXPECT_FALSE(opposite_vertex(m.cells, 1, 1, 2, 3));  // beyond the slots
  m.cells[0].dead = true;
  EXPECT_FALSE(opposite_vertex(m.cells, 0, 1, 2, 3));
}

TEST(ImproveQuality, WellShapedCellsAreLeftAlone) {
  // A regular tetrahedron: one pass, nothing changes, the result is its dihedral angle.
  TetMesh m;
  const double s = std::sqrt(2.0) / 2;
  m.points = {{1, 0, -s}, {-1, 0, -s}, {0, 1, s}, {0, -1, s}};
  if (m.cell_orient(0, 1, 2, 3) < 0) std::swap(m.points[2], m.points[3]);
  m.alloc_cell({0, 1, 2, 3});
  const auto before = m.points;
  const std::vector<std::uint8_t> inside{1}, free{1, 1, 1, 1};
  const std::vector<Tri> none;
  EXPECT_NEAR(improve(m, inside, free, none), std::acos(1.0 / 3) * 180 / std::acos(-1.0), 1e-9);
  EXPECT_EQ(m.points, before);  // free, but its cell is not below the threshold
  EXPECT_EQ(m.cells.size(), 1u);
  // No inside cell: +inf.
  EXPECT_EQ(improve(m, std::vector<std::uint8_t>{}, free, none), std::numeric_limits<double>::infinity());
}

TEST(ImproveQuality, FlipsAFlatPairOnlyWhereAllowed) {
  // Two squat cells on an equilateral triangle, apexes 0.1 above and below its centre: the three
  // cells around the apexes' segment are better, unless the shared face is an envelope facet or
  // the cells are outside.
  const double h = std::sqrt(3.0) / 2;
  const std::vector<Point3> pts{{0, 0, 0}, {1, 0, 0}, {0.5, h, 0}, {0.5, h / 3, 0.1}, {0.5, h / 3, -0.1}};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> inside;
    bool facet;
    bool flips;
  };
  const Case cases[] = {{"inside", {1, 1}, false, true},
                        {"one side inside", {1, 0}, false, true},
                        {"shared face is a facet", {1, 1}, true, false},
                        {"outside", {0, 0}, false, false}};
  for (const Case& k : cases) {
    TetMesh m;
    m.points = pts;
    Quad up{0, 1, 2, 3}, down{0, 2, 1, 4};
    ASSERT_GT(m.cell_orient(up), 0);
    ASSERT_GT(m.cell_orient(down), 0);
    const auto a = m.alloc_cell(up), b = m.alloc_cell(down);
    m.cells[a].neighbors[3] = b;
    m.cells[b].neighbors[3] = a;
    m.validate();
    const double before = std::fmin(min_dihedral_angle(pts, up), min_dihedral_angle(pts, down));
    ASSERT_LT(before, 25.0);
    const std::vector<Tri> facets = k.facet ? std::vector<Tri>{{0, 1, 2}} : std::vector<Tri>{};
    const std::vector<std::uint8_t> free(5, 0);
    (void)improve(m, k.inside, free, facets);
    m.validate();
    std::size_t live = 0;
    double after = std::numeric_limits<double>::infinity();
    for (std::uint32_t c = 0; c < m.cells.size(); ++c)
      if (m.live(c)) {
        ++live;
        after = std::fmin(after, min_dihedral_angle(m.points, m.cells[c].vertices));
        EXPECT_EQ(m.cells[c].holds(3) && m.cells[c].holds(4), k.flips) << k.name;  // around the new edge
      }
    EXPECT_EQ(live, k.flips ? 3u : 2u) << k.name;
    if (k.flips) {
      EXPECT_GT(after, before) << k.name;
    }
    EXPECT_EQ(m.points, pts) << k.name;  // no free point
  }
}

TEST(ImproveQuality, ALaterCallFlipsWhereAPointMovedSince) {
  // The flat pair of cells with the upper apex off to the side: the segment between the apexes
  // misses their shared face, so no flip. The apex is then put over the face's centre, with no
  // change count touched: a later call sharing the store of the first must flip there.
  const double h = std::sqrt(3.0) / 2;
  TetMesh m;
  m.points = {{0, 0, 0}, {1, 0, 0}, {0.5, h, 0}, {1.5, 0.9, 0.1}, {0.5, h / 3, -0.1}};
  const auto a = m.alloc_cell({0, 1, 2, 3}), b = m.alloc_cell({0, 2, 1, 4});
  m.cells[a].neighbors[3] = b;
  m.cells[b].neighbors[3] = a;
  m.validate();
  const std::vector<std::uint8_t> inside{1, 1}, free(5, 0);
  const EnvelopeTables tables(std::vector<Tri>{});
  FailedRemovals failed;
  const auto live = [&] {
    std::vector<Quad> out;
    for (std::uint32_t c = 0; c < m.cells.size(); ++c)
      if (m.live(c)) out.push_back(m.cells[c].vertices);
    return out;
  };
  (void)improve_quality(m, inside, free, tables.facet_keys, tables, {}, &failed);
  ASSERT_EQ(live().size(), 2u);
  const auto changes = m.vertex_changes;
  m.points[3] = {0.5, h / 3, 0.1};
  ASSERT_EQ(m.vertex_changes, changes);
  (void)improve_quality(m, inside, free, tables.facet_keys, tables, {}, &failed);
  m.validate();
  const std::vector<Quad> after = live();
  EXPECT_EQ(after.size(), 3u);
  for (const Quad& q : after) EXPECT_TRUE(std::count(q.begin(), q.end(), 3u) && std::count(q.begin(), q.end(), 4u));
}

TEST(ImproveQuality, RandomCubesNeverGetWorseAndKeepTheirEnvelope) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    for (const bool movable : {false, true}) {
      CubeMesh c = cube_mesh(60, seed);
      if (!movable) std::fill(c.free.begin(), c.free.end(), 0);
      const std::vector<std::uint8_t> inside(c.mesh.cells.size(), 1);
      const double before = worst_inside(c.mesh, inside);
      const auto hull = hull_keys(c.mesh);
      const std::vector<Point3> pts = c.mesh.points;
      const double result = improve(c.mesh, inside, c.free, c.facets);
      c.mesh.validate();  // every live cell positive, faces linked both ways
      EXPECT_GT(result, before) << seed;  // slivers of a random Delaunay mesh are improved
      // New cells beyond the flag list count as outside, so the result is over the flagged ones.
      EXPECT_EQ(result, worst_inside(c.mesh, inside)) << seed;
      double all = std::numeric_limits<double>::infinity();
      for (std::uint32_t k = 0; k < c.mesh.cells.size(); ++k)
        if (c.mesh.live(k)) all = std::fmin(all, min_dihedral_angle(c.mesh.points, c.mesh.cells[k].vertices));
      EXPECT_GE(all, before) << seed;
      EXPECT_EQ(hull_keys(c.mesh), hull) << seed;
      for (std::size_t v = 0; v < pts.size(); ++v)
        if (!c.free[v]) {
          EXPECT_EQ(c.mesh.points[v], pts[v]) << seed << " point " << v;
        }
      // Every envelope edge is still an edge of the mesh.
      for (const Tri& f : c.facets)
        for (int e = 0; e < 3; ++e) EXPECT_TRUE(c.mesh.has_edge(f[e], f[(e + 1) % 3])) << seed;
      if (movable) {
        EXPECT_TRUE(std::any_of(pts.begin() + 8, pts.end(),
                                [&](const Point3& p) { return c.mesh.points[&p - pts.data()] != p; }))
            << "no free point moved, seed " << seed;
      }
    }
  }
}

TEST(ImproveQuality, AnInterruptLeavesAValidMesh) {
  for (const int n : {1, 2, 40}) {
    CubeMesh c = cube_mesh(60, 7);
    const std::vector<std::uint8_t> inside(c.mesh.cells.size(), 1);
    struct Ctx {
      int calls = 0, n = 0;
    } ctx{0, n};
    const CancelCheck stop([](void* p) {
      auto* x = static_cast<Ctx*>(p);
      if (++x->calls == x->n) throw Error::interrupted();
    }, &ctx);
    try {
      (void)improve(c.mesh, inside, c.free, c.facets, stop);
      FAIL() << n;
    } catch (const Error& err) {
      EXPECT_EQ(err.kind(), Error::Kind::Interrupted);
    }
    c.mesh.validate();
  }
}

TEST(ImproveQuality, OutsideCellsAroundAMovedPointStayPositive) {
  // Only some cells inside: points are smoothed for their inside cells, and a step that would fold
  // any cell of the star, outside ones included, is not taken.
  for (const unsigned seed : {4u, 5u, 6u}) {
    CubeMesh c = cube_mesh(80, seed);
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> inside(c.mesh.cells.size());
    for (auto& f : inside) f = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : 1);
    const auto hull = hull_keys(c.mesh);
    const std::vector<Point3> pts = c.mesh.points;
    (void)improve(c.mesh, inside, c.free, c.facets);
    c.mesh.validate();
    EXPECT_EQ(hull_keys(c.mesh), hull) << seed;
    EXPECT_TRUE(std::equal(pts.begin(), pts.begin() + 8, c.mesh.points.begin())) << seed;
    EXPECT_NE(std::vector<Point3>(c.mesh.points.begin(), c.mesh.points.begin() + pts.size()), pts) << seed;
  }
}

TEST(ImproveQuality, AtMostSixPasses) {
  // Every face and edge an envelope one: no flip and no edge removal, only smoothing, so the cells
  // keep their slots and each pass makes 1 + (slots) checks. Smoothing still moves points after
  // six passes, yet the call stops there.
  CubeMesh c = cube_mesh(40, 11);
  std::vector<Tri> faces;
  for (std::uint32_t t = 0; t < c.mesh.cells.size(); ++t)
    if (c.mesh.live(t))
      for (int i = 0; i < 4; ++i) faces.push_back(c.mesh.face_vertices(t, i));
  const std::vector<std::uint8_t> inside(c.mesh.cells.size(), 1);
  const std::size_t slots = c.mesh.cells.size();
  pym::testing::StopAt count{-1};
  (void)improve(c.mesh, inside, c.free, faces, count.check());
  EXPECT_EQ(c.mesh.cells.size(), slots);
  EXPECT_EQ(count.calls, static_cast<long>(6 * (1 + slots)));
  const std::vector<Point3> after_six = c.mesh.points;
  (void)improve(c.mesh, inside, c.free, faces);
  EXPECT_NE(c.mesh.points, after_six);
  c.mesh.validate();
}

TEST(ImproveQuality, PoorBarFollowsTheMedianCellOfAThinSolid) {
  // angles (shuffled), the stage's bar, the part of the median angle, the bar applied
  struct Case {
    const char* what;
    std::vector<double> angles;
    double bar, share, expected;
  };
  std::vector<double> thin(21), flat_half(20, 10.0), flat_most(20, 10.0);
  for (std::size_t i = 0; i < thin.size(); ++i) thin[i] = 1.0 + 0.5 * static_cast<double>(i);  // 1 .. 11, median 6
  std::fill(flat_half.begin(), flat_half.begin() + 9, 0.0);  // degenerate cells short of half: the median stands
  std::fill(flat_most.begin(), flat_most.begin() + 11, 0.0);
  const Case cases[] = {
      {"no cell", {}, 12.0, 0.9, 12.0},
      {"a few poor cells in a sound mesh", {0.5, 2.0, 5.0, 30.0, 35.0, 40.0, 42.0}, 12.0, 0.9, 12.0},
      {"a thin solid", thin, 12.0, 0.5, 3.0},
      {"a thin solid, its median cell above the bar", thin, 2.0, 0.5, 2.0},
      {"degenerate cells short of half", flat_half, 12.0, 0.9, 9.0},
      {"degenerate cells past half", flat_most, 12.0, 0.9, 0.0},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    std::vector<double> a = c.angles;
    std::shuffle(a.begin(), a.end(), rng);
    EXPECT_EQ(poor_bar(a, c.bar, c.share), c.expected) << c.what;
  }
}

TEST(ImproveQuality, FlipFingerprintSeesEverythingAVisitReads) {
  // A cell with four live neighbours: a one-ulp move of any of its corners or of a neighbour's far
  // corner, a neighbour's corners in another order or a dead neighbour all change the fingerprint
  // (a later sweep must visit it again); a move of any other point does not.
  CubeMesh c = cube_mesh(30, 5);
  TetMesh& m = c.mesh;
  std::uint32_t t = NO_CELL;
  for (std::uint32_t k = 0; k < m.cells.size() && t == NO_CELL; ++k)
    if (m.live(k) && std::all_of(m.cells[k].neighbors.begin(), m.cells[k].neighbors.end(),
                                 [&](std::uint32_t nb) { return m.live(nb); }))
      t = k;
  ASSERT_NE(t, NO_CELL);
  std::set<std::uint32_t> read(m.cells[t].vertices.begin(), m.cells[t].vertices.end());
  for (int i = 0; i < 4; ++i) {
    const auto [a, b, d] = m.face_vertices(t, i);
    read.insert(*opposite_vertex(m.cells, m.cells[t].neighbors[static_cast<std::size_t>(i)], a, b, d));
  }
  ASSERT_EQ(read.size(), 8u);
  const auto print = [&] {
    std::vector<std::uint64_t> points;
    point_fingerprints(m.points, points);
    return flip_visit_fingerprint(m, points, t);
  };
  const std::uint64_t base = print();
  EXPECT_NE(base, 0u);
  for (std::uint32_t u = 0; u < m.points.size(); ++u)
    for (std::size_t k = 0; k < 3; ++k) {
      const double was = m.points[u][k];
      m.points[u][k] = std::nextafter(was, 2.0);
      EXPECT_EQ(print() != base, read.contains(u)) << "vertex " << u << " axis " << k;
      m.points[u][k] = was;
    }
  EXPECT_EQ(print(), base);
  for (std::size_t i = 0; i < 4; ++i) {
    TetCell& nb = m.cells[m.cells[t].neighbors[i]];
    const Quad was = nb.vertices;
    std::rotate(nb.vertices.begin(), nb.vertices.begin() + 1, nb.vertices.begin() + 3);  // same orientation
    EXPECT_NE(print(), base) << "neighbour " << i << " reordered";
    nb.vertices = was;
    nb.dead = true;
    EXPECT_NE(print(), base) << "neighbour " << i << " dead";
    nb.dead = false;
  }
  EXPECT_EQ(print(), base);
}
