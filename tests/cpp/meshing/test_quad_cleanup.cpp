// Cleanup and smoothing of quadrangle-dominant planar meshes: the per-node measures, cell quality
// and ring relaxation, each move on a small fixture, and validity of the whole chain (cleanup then
// smoothing) on the triangulator's output and on jittered grids, for any thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "meshing/contour.hpp"
#include "meshing/planar.hpp"
#include "meshing/quad_mesh/cleanup.hpp"
#include "meshing/quad_mesh/collapse.hpp"
#include "meshing/quad_mesh/smooth.hpp"
#include "meshing/triangulate_surface/triangulate_surface.hpp"

namespace {

using namespace pym;
using namespace pym::paving;
using mesh_ops::ContourDomain;
using mesh_ops::ContourLoop;
using Points = std::vector<Point2>;
using Quads = std::vector<Quad>;
using Tris = std::vector<Tri>;
using Flags = std::vector<std::uint8_t>;
constexpr double kPi = std::numbers::pi;

// A planar mesh with its contour: the first `boundary` nodes are fixed, `segments` are the
// contour edges in their direction (counter-clockwise outer, clockwise holes).
struct PlanarMesh {
  Points points;
  Quads quads;
  Tris triangles;
  Flags movable;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> segments;
};

double signed_area(const PlanarMesh& m) {
  double a = 0.0;
  const auto add = [&](std::span<const std::uint32_t> c) {
    for (std::size_t i = 0; i < c.size(); ++i) {
      const Point2& p = m.points[c[i]];
      const Point2& q = m.points[c[(i + 1) % c.size()]];
      a += 0.5 * (p[0] * q[1] - q[0] * p[1]);
    }
  };
  for (const Quad& q : m.quads) add(q);
  for (const Tri& t : m.triangles) add(t);
  return a;
}

// Every cell valid, each contour segment in one cell in its direction, every other edge in two
// cells running opposite ways.
void expect_valid(const PlanarMesh& m) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> directed;
  const auto& p = m.points;
  for (const Quad& q : m.quads) {
    ASSERT_TRUE(quad_is_convex(p[q[0]], p[q[1]], p[q[2]], p[q[3]]))
        << q[0] << " " << q[1] << " " << q[2] << " " << q[3];
    for (std::size_t k = 0; k < 4; ++k) ++directed[{q[k], q[(k + 1) % 4]}];
  }
  for (const Tri& t : m.triangles) {
    ASSERT_GT(orient2d(p[t[0]], p[t[1]], p[t[2]]), 0.0);
    for (std::size_t k = 0; k < 3; ++k) ++directed[{t[k], t[(k + 1) % 3]}];
  }
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> contour;
  for (const auto& s : m.segments) contour[s] = 1;
  for (const auto& [e, count] : directed) {
    ASSERT_EQ(count, 1) << "edge " << e.first << "-" << e.second << " used twice in one direction";
    const bool twin = directed.count({e.second, e.first}) != 0;
    if (contour.count(e)) {
      EXPECT_FALSE(twin) << "contour edge " << e.first << "-" << e.second << " inside";
    } else {
      EXPECT_TRUE(twin) << "edge " << e.first << "-" << e.second << " open but not on the contour";
    }
  }
  for (const auto& s : m.segments) EXPECT_TRUE(directed.count(s)) << "contour edge lost";
}

PlanarMesh from_triangulator(const ContourDomain& domain, ElementType type, double size) {
  const mesh_ops::internal::DomainTriangulation t = mesh_ops::internal::triangulate_domain(domain, type, size, CancelCheck{});
  PlanarMesh m;
  m.points = t.points;
  const auto& cells = type == ElementType::QUA4 ? t.quads : t.triangles;
  if (type == ElementType::QUA4)
    for (std::size_t i = 0; i < cells.size(); i += 4) m.quads.push_back({cells[i], cells[i + 1], cells[i + 2], cells[i + 3]});
  const auto& tris = type == ElementType::QUA4 ? t.quad_triangles : t.triangles;
  for (std::size_t i = 0; i < tris.size(); i += 3) m.triangles.push_back({tris[i], tris[i + 1], tris[i + 2]});
  m.movable.assign(m.points.size(), 1);
  std::fill(m.movable.begin(), m.movable.begin() + static_cast<std::ptrdiff_t>(t.boundary_count), 0);
  std::uint32_t start = 0;
  const auto loop = [&](const ContourLoop& l) {
    const auto n = static_cast<std::uint32_t>(l.points.size());
    for (std::uint32_t i = 0; i < n; ++i) m.segments.emplace_back(start + i, start + (i + 1) % n);
    start += n;
  };
  loop(domain.outer);
  for (const ContourLoop& h : domain.holes) loop(h);
  return m;
}

ContourLoop polygon_loop(const std::vector<Point2>& corners, int pieces, std::uint32_t first_id) {
  ContourLoop l;
  for (std::size_t i = 0; i < corners.size(); ++i) {
    const Point2& a = corners[i];
    const Point2& b = corners[(i + 1) % corners.size()];
    for (int k = 0; k < pieces; ++k) {
      l.nodes.push_back(first_id + static_cast<std::uint32_t>(l.nodes.size()));
      l.points.push_back({a[0] + (b[0] - a[0]) * k / pieces, a[1] + (b[1] - a[1]) * k / pieces});
    }
  }
  return l;
}

ContourDomain disc(int n, double r) {
  ContourDomain d;
  for (int i = 0; i < n; ++i) {
    d.outer.nodes.push_back(static_cast<std::uint32_t>(i));
    d.outer.points.push_back({r * std::cos(2 * kPi * i / n), r * std::sin(2 * kPi * i / n)});
  }
  return d;
}

ContourDomain plate_with_hole() {
  ContourDomain d;
  d.outer = polygon_loop({{0, 0}, {4, 0}, {4, 2}, {0, 2}}, 12, 0);
  ContourLoop h = polygon_loop({{1, 0.5}, {1, 1.5}, {2, 1.5}, {2, 0.5}}, 5, 48);  // clockwise
  d.holes.push_back(h);
  return d;
}

ContourDomain comb() {
  ContourDomain d;
  d.outer = polygon_loop({{0, 0}, {5, 0}, {5, 3}, {4.5, 3}, {4.5, 1}, {3.5, 1}, {3.5, 3}, {3, 3}, {3, 1}, {2, 1},
                          {2, 3}, {1.5, 3}, {1.5, 1}, {0.5, 1}, {0.5, 3}, {0, 3}},
                         3, 0);
  return d;
}

// An nx × ny grid of unit-size cells over [0, nx] × [0, ny], interior nodes jittered by up to
// `jitter`; quadrangles, or each split along a diagonal into two triangles.
PlanarMesh jittered_grid(int nx, int ny, double jitter, bool triangles, unsigned seed) {
  PlanarMesh m;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(-jitter, jitter);
  const auto id = [&](int i, int j) { return static_cast<std::uint32_t>(j * (nx + 1) + i); };
  for (int j = 0; j <= ny; ++j)
    for (int i = 0; i <= nx; ++i) {
      const bool inner = i > 0 && j > 0 && i < nx && j < ny;
      const double dx = d(rng), dy = d(rng);
      m.points.push_back({i + (inner ? dx : 0.0), j + (inner ? dy : 0.0)});
      m.movable.push_back(inner ? 1 : 0);
    }
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) {
      const Quad q{id(i, j), id(i + 1, j), id(i + 1, j + 1), id(i, j + 1)};
      if (!triangles) {
        m.quads.push_back(q);
      } else if ((i + j) % 2 == 0) {
        m.triangles.push_back({q[0], q[1], q[2]});
        m.triangles.push_back({q[0], q[2], q[3]});
      } else {
        m.triangles.push_back({q[0], q[1], q[3]});
        m.triangles.push_back({q[1], q[2], q[3]});
      }
    }
  for (int i = 0; i < nx; ++i) {
    m.segments.emplace_back(id(i, 0), id(i + 1, 0));
    m.segments.emplace_back(id(i + 1, ny), id(i, ny));
  }
  for (int j = 0; j < ny; ++j) {
    m.segments.emplace_back(id(nx, j), id(nx, j + 1));
    m.segments.emplace_back(id(0, j + 1), id(0, j));
  }
  return m;
}

CleanupStats cleanup(PlanarMesh& m, const CancelCheck& check = {}) {
  return run_cleanup_passes(m.points, m.movable, m.quads, m.triangles, check);
}

void smooth(PlanarMesh& m, std::size_t sweeps, bool angular, const CancelCheck& check = {}) {
  const NodeRings rings = build_node_rings(m.quads, m.triangles, m.points.size());
  smooth_interior_nodes(m.points, m.quads, m.triangles, m.movable, rings, sweeps, angular, check);
}

// ---------------------------------------------------------------------------------------------
// Per-node measures and cell quality

TEST(QuadCleanup, IdealValenceRoundsAndClamps) {
  const double h = kPi / 2;
  const std::vector<std::pair<double, std::int64_t>> cases{
      {-0.0, 1}, {0.0, 1}, {-3.0, 1}, {std::nan(""), 1}, {h, 1}, {1.49 * h, 1}, {kPi, 2},       {2.5 * h, 3},
      {3 * h, 3}, {2 * kPi, 4}, {4.49 * h, 4},          {5.49 * h, 5}, {5.51 * h, 6}, {100.0, 6}, {INFINITY, 6}};
  for (const auto& [sum, ideal] : cases) EXPECT_EQ(ideal_valence(sum), ideal) << sum;
}

TEST(QuadCleanup, AngleSumsOfAGridAndAnUnusedNode) {
  // 2 × 2 unit squares (nodes 0..8), node 9 unused, node 10 on a zero-length edge of a triangle.
  PlanarMesh g = jittered_grid(2, 2, 0.0, false, 1);
  g.points.push_back({5, 5});
  g.points.push_back({3, 0});
  g.points.push_back({3, 0});  // 11 coincides with 10
  g.points.push_back({4, 1});
  g.triangles.push_back({10, 11, 12});
  g.movable.resize(g.points.size(), 1);
  CleanupMesh mesh(g.points, g.movable, g.quads, g.triangles);
  NodeCells cells;
  rebuild_node_cells(mesh, cells);
  EXPECT_EQ(cells[4], (std::vector<std::uint32_t>{0, 2, 4, 6}));
  EXPECT_EQ(cells[10], (std::vector<std::uint32_t>{1}));
  const std::vector<double> sums = node_angle_sums(mesh, cells);
  EXPECT_NEAR(sums[4], 2 * kPi, 1e-12);
  EXPECT_NEAR(sums[1], kPi, 1e-12);
  EXPECT_NEAR(sums[0], kPi / 2, 1e-12);
  EXPECT_EQ(sums[9], 0.0);
  EXPECT_TRUE(std::signbit(sums[9]));
  EXPECT_EQ(ideal_valence(sums[9]), 1);
  EXPECT_EQ(sums[10], 0.0);  // a zero-length edge gives angle 0
  EXPECT_NEAR(sums[12], 0.0, 1e-7);  // both edges point the same way
}

TEST(QuadCleanup, CellQualityOfTypicalCells) {
  const double s = std::sqrt(3.0) / 2;
  const Points p{{0, 0}, {1, 0}, {0.5, s}, {1, 1}, {0, 1}, {2, 2}, {2, 2}, {2, 2}};
  const Quads quads{{0, 1, 3, 4}, {0, 4, 3, 1}, {0, 1, 1, 4}};
  const Tris tris{{0, 1, 2}, {0, 2, 1}, {5, 6, 7}, {0, 1, 3}};
  const std::vector<std::pair<std::uint32_t, double>> cases{
      {0, 1.0}, {2, -1.0}, {4, 0.0}, {1, 1.0}, {3, -1.0}, {5, 0.0}, {7, std::sqrt(3.0) / 3}};
  for (const auto& [tag, q] : cases) EXPECT_NEAR(cell_quality(tag, p, quads, tris), q, 1e-12) << tag;
}

// ---------------------------------------------------------------------------------------------
// Ring relaxation

TEST(QuadCleanup, RelaxRingMovesOnlyMovableRingNodesAndKeepsCellsValid) {
  // A 3 × 3 grid of unit squares with the two middle nodes 5 and 6 pulled aside.
  PlanarMesh g = jittered_grid(3, 3, 0.0, false, 1);
  g.points[5] = {1.4, 1.3};
  g.points[6] = {2.3, 1.2};
  std::vector<std::uint32_t> tags;
  for (std::uint32_t i = 0; i < g.quads.size(); ++i) tags.push_back(2 * i);
  const std::vector<std::uint32_t> ring{5, 6}, reversed{6, 5};

  // All ring nodes fixed, or a ring node in no listed cell: nothing moves.
  Points p = g.points;
  const Flags fixed(p.size(), 0);
  relax_ring(p, fixed, ring, tags, g.quads, g.triangles);
  EXPECT_EQ(p, g.points);
  relax_ring(p, g.movable, ring, std::vector<std::uint32_t>{16}, g.quads, g.triangles);
  EXPECT_EQ(p, g.points);

  relax_ring(p, g.movable, ring, tags, g.quads, g.triangles);
  EXPECT_LT(std::hypot(p[5][0] - 1, p[5][1] - 1), 0.05);
  EXPECT_LT(std::hypot(p[6][0] - 2, p[6][1] - 1), 0.05);
  for (const auto& q : g.quads) EXPECT_GT(quad_quality(p[q[0]], p[q[1]], p[q[2]], p[q[3]]), 0.0);
  for (std::size_t v = 0; v < p.size(); ++v) {
    if (v != 5 && v != 6) {
      EXPECT_EQ(p[v], g.points[v]);
    }
  }
  // Moves apply at once: a later ring node sees the earlier one moved, so the order matters.
  Points r = g.points;
  relax_ring(r, g.movable, reversed, tags, g.quads, g.triangles);
  EXPECT_NE(r[5], p[5]);
}

TEST(QuadCleanup, RelaxRingTakesBackMovesThatFlattenACell) {
  // Node 3 just above the segment 0-1; its neighbours in the listed cells average to (1, −5), so
  // every damped step folds triangle (0, 1, 3) and is taken back.
  const Points start{{0, 0}, {2, 0}, {2, -10}, {1, 0.1}, {0, -10}};
  const Flags movable{0, 0, 0, 1, 0};
  const Tris tris{{0, 1, 3}, {3, 4, 2}};
  Points p = start;
  relax_ring(p, movable, std::vector<std::uint32_t>{3}, std::vector<std::uint32_t>{1, 3}, Quads{}, tris);
  EXPECT_EQ(p, start);
  // With the lower triangle not listed, the node relaxes towards (1, 0) and stays above it.
  relax_ring(p, movable, std::vector<std::uint32_t>{3}, std::vector<std::uint32_t>{1}, Quads{}, tris);
  EXPECT_LT(p[3][1], 0.1);
  EXPECT_GT(orient2d(p[0], p[1], p[3]), 0.0);
}

// ---------------------------------------------------------------------------------------------
// The moves on small fixtures

TEST(QuadCleanup, DoubletMergedOnlyWhenMovableAndConvex) {
  // Square x y z w (0..3) split through m (4) into (m, x, y, z) and (m, z, w, x).
  struct Case {
    Point2 m;
    Point2 w;
    std::uint8_t movable;
    bool merged;
  };
  const std::vector<Case> cases{{{0.8, 1.2}, {0, 2}, 1, true},
                                {{0.8, 1.2}, {0, 2}, 0, false},
                                {{0.8, 1.2}, {1.5, 1.5}, 1, false}};  // w pulled in: merged quad reflex
  for (const Case& c : cases) {
    Points p{{0, 0}, {2, 0}, {2, 2}, c.w, c.m};
    const Flags movable{0, 0, 0, 0, c.movable};
    Quads quads{{4, 0, 1, 2}, {4, 2, 3, 0}};
    Tris tris;
    const Points before = p;
    const CleanupStats s = run_cleanup_passes(p, movable, quads, tris, CancelCheck{});
    EXPECT_EQ(p, before);
    if (c.merged) {
      EXPECT_EQ(s.doublets, 1u);
      EXPECT_EQ(quads, (Quads{{0, 1, 2, 3}}));
    } else {
      EXPECT_EQ(s.total(), 0u);
      EXPECT_EQ(quads, (Quads{{4, 0, 1, 2}, {4, 2, 3, 0}}));
    }
  }
}

TEST(QuadCleanup, DiagonalSwitchLowersTheValenceErrorOnly) {
  // Two quadrangles (h0 h1 h2 h3) and (h3 h4 h5 h0) over a hexagon, every node on the boundary;
  // h0 and h3 carry two cells. The pass walks the hexagon from the shared edge's first corner
  // in quadrangle 0 (node 3), so r = 1 is the diagonal 4-1 and r = 2 the diagonal 5-2.
  struct Case {
    const char* name;
    Points hexagon;
    bool switched;
  };
  const std::vector<Case> cases{
      // h1, h4 flat (ideal 2, one cell), h0, h3 ideal 1 with two: r = 1 drops the error 4 -> 0.
      {"flat sides", {{0, 0}, {1, -0.1}, {2, 0}, {2, 1}, {1, 1.1}, {0, 1}}, true},
      // h1, h2, h4, h5 all ideal 2: r = 1 and r = 2 both give 2 < 6; the earlier r wins.
      {"tie", {{0, 0}, {1, -0.8}, {3, -0.8}, {4, 0}, {3, 0.8}, {1, 0.8}}, true},
      // Regular hexagon: every other diagonal has E' = E = 2, not made.
      {"equal error",
       {{2, 0}, {1, std::sqrt(3.0)}, {-1, std::sqrt(3.0)}, {-2, 0}, {-1, -std::sqrt(3.0)}, {1, -std::sqrt(3.0)}},
       false},
  };
  for (const Case& c : cases) {
    Points p = c.hexagon;
    const Flags movable(6, 0);
    Quads quads{{0, 1, 2, 3}, {3, 4, 5, 0}};
    Tris tris;
    CleanupMesh mesh(p, movable, quads, tris);
    const std::uint64_t n = switch_diagonals(mesh);
    EXPECT_EQ(n, c.switched ? 1u : 0u) << c.name;
    if (c.switched) {
      EXPECT_EQ(quads, (Quads{{4, 5, 0, 1}, {1, 2, 3, 4}})) << c.name;
    } else {
      EXPECT_EQ(quads, (Quads{{0, 1, 2, 3}, {3, 4, 5, 0}})) << c.name;
    }
    EXPECT_EQ(p, c.hexagon);
  }
  // An edge between a quadrangle and a triangle is never switched.
  Points p{{0, 0}, {1, -0.1}, {2, 0}, {2, 1}, {1, 1.1}};
  const Flags movable(5, 0);
  Quads quads{{0, 1, 2, 3}};
  Tris tris{{3, 4, 0}};
  CleanupMesh mesh(p, movable, quads, tris);
  EXPECT_EQ(switch_diagonals(mesh), 0u);
}

// A regular hexagon of radius 2 (nodes 0..5, fixed) around interior nodes.
Points hexagon_ring() {
  const double s = std::sqrt(3.0);
  return {{2, 0}, {1, s}, {-1, s}, {-2, 0}, {-1, -s}, {1, -s}};
}

bool node_used(const Quads& quads, const Tris& tris, std::uint32_t v) {
  for (const Quad& q : quads)
    if (std::find(q.begin(), q.end(), v) != q.end()) return true;
  for (const Tri& t : tris)
    if (std::find(t.begin(), t.end(), v) != t.end()) return true;
  return false;
}

TEST(QuadCleanup, SingleNodeCollapseRecutsItsStar) {
  struct Case {
    const char* name;
    Points points;  // ring first, centre last
    Quads quads;
    Tris tris;
    std::size_t quads_after;
    std::size_t tris_after;
  };
  const double s = std::sqrt(3.0);
  const std::vector<Case> cases{
      {"three triangles", {{0, 0}, {4, 0}, {2, 2 * s}, {0.5, 0.4}}, {}, {{3, 0, 1}, {3, 1, 2}, {3, 2, 0}}, 0, 1},
      {"quad and two triangles", {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.3, 0.7}}, {{4, 0, 1, 2}}, {{4, 2, 3}, {4, 3, 0}}, 1, 0},
      {"three quads, off centre",
       [&] {
         Points p = hexagon_ring();
         p.push_back({1.2, 0.3});
         return p;
       }(),
       {{6, 0, 1, 2}, {6, 2, 3, 4}, {6, 4, 5, 0}},
       {},
       2,
       0},
  };
  for (const Case& c : cases) {
    PlanarMesh m;
    m.points = c.points;
    m.quads = c.quads;
    m.triangles = c.tris;
    m.movable.assign(m.points.size(), 0);
    m.movable.back() = 1;
    const auto ring = static_cast<std::uint32_t>(m.points.size() - 1);
    for (std::uint32_t i = 0; i < ring; ++i) m.segments.emplace_back(i, (i + 1) % ring);
    const double area = signed_area(m);
    const Points before = m.points;
    const CleanupStats st = cleanup(m);
    EXPECT_EQ(st.collapses, 1u) << c.name;
    EXPECT_EQ(m.quads.size(), c.quads_after) << c.name;
    EXPECT_EQ(m.triangles.size(), c.tris_after) << c.name;
    EXPECT_FALSE(node_used(m.quads, m.triangles, ring)) << c.name;
    EXPECT_EQ(m.points, before) << c.name;  // every ring node fixed
    EXPECT_NEAR(signed_area(m), area, 1e-12) << c.name;
    expect_valid(m);

    // The same star with its centre fixed is left alone.
    PlanarMesh f;
    f.points = c.points;
    f.quads = c.quads;
    f.triangles = c.tris;
    f.movable.assign(f.points.size(), 0);
    EXPECT_EQ(cleanup(f).total(), 0u) << c.name;
    EXPECT_EQ(f.quads, c.quads);
    EXPECT_EQ(f.triangles, c.tris);
  }
}

TEST(QuadCleanup, CollapseUndoneExactlyWhenTheWorstCellGetsWorse) {
  // Centred: rhombi of quality sin 60° beat every half-hexagon (0.69): the re-cut is undone.
  Points p = hexagon_ring();
  p.push_back({0, 0});
  const Flags movable{0, 0, 0, 0, 0, 0, 1};
  Quads quads{{6, 0, 1, 2}, {6, 2, 3, 4}, {6, 4, 5, 0}};
  Tris tris;
  const Quads quads_before = quads;
  const Points points_before = p;
  CleanupMesh mesh(p, movable, quads, tris);
  EXPECT_EQ(collapse_single_nodes(mesh), 0u);
  EXPECT_EQ(quads, quads_before);
  EXPECT_EQ(p, points_before);
  EXPECT_EQ(mesh.quad_alive, (Flags{1, 1, 1}));
}

TEST(QuadCleanup, PairCollapseOfTwoValenceThreeNodes) {
  // Interior nodes a = 6 and b = 7 of three quadrangles each inside a fixed regular hexagon: the
  // four cells become two across a long diagonal.
  PlanarMesh m;
  m.points = hexagon_ring();
  m.points.push_back({-0.7, 0});
  m.points.push_back({0.7, 0});
  m.movable = {0, 0, 0, 0, 0, 0, 1, 1};
  m.quads = {{7, 5, 0, 1}, {6, 2, 3, 4}, {6, 7, 1, 2}, {6, 4, 5, 7}};
  for (std::uint32_t i = 0; i < 6; ++i) m.segments.emplace_back(i, (i + 1) % 6);
  {
    PlanarMesh copy = m;
    CleanupMesh mesh(copy.points, copy.movable, copy.quads, copy.triangles);
    NodeCells cells;
    rebuild_node_cells(mesh, cells);
    const std::vector<std::uint32_t> star{0, 2, 4, 6};
    const auto ring = pair_star_ring(mesh, star);
    ASSERT_TRUE(ring);
    EXPECT_EQ(*ring, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  }
  const double area = signed_area(m);
  const CleanupStats st = cleanup(m);
  EXPECT_EQ(st.pair_collapses, 1u);
  EXPECT_EQ(st.collapses, 0u);
  ASSERT_EQ(m.quads.size(), 2u);
  EXPECT_FALSE(node_used(m.quads, m.triangles, 6));
  EXPECT_FALSE(node_used(m.quads, m.triangles, 7));
  EXPECT_NEAR(signed_area(m), area, 1e-12);
  expect_valid(m);
  // The new diagonal is a long one: its ends are opposite ring nodes.
  const Quad& q = m.quads[0];
  EXPECT_EQ((q[3] + 6 - q[0]) % 6, 3u);

  // A fixed node c = 8 inside the pair's star (a doublet of a and b's cells that cannot merge)
  // would vanish with the star: the pair is not collapsed and c keeps its cells.
  PlanarMesh e;
  e.points = hexagon_ring();
  e.points.push_back({-0.7, 0});
  e.points.push_back({0.7, 0});
  e.points.push_back({0.3, 0.9});
  e.movable = {0, 0, 0, 0, 0, 0, 1, 1, 0};
  e.quads = {{7, 5, 0, 1}, {6, 2, 3, 4}, {6, 7, 8, 2}, {7, 1, 2, 8}, {6, 4, 5, 7}};
  const CleanupStats enclosed = cleanup(e);
  EXPECT_EQ(enclosed.pair_collapses, 0u);
  EXPECT_TRUE(node_used(e.quads, e.triangles, 8));
  EXPECT_EQ(e.points[8], (Point2{0.3, 0.9}));

  // A star whose boundary is not one closed walk (two cells touching at a corner) has no ring.
  Points p{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {2, 1}, {2, 2}, {1, 2}};
  const Flags movable(7, 1);
  Quads quads{{0, 1, 2, 3}, {2, 4, 5, 6}};
  Tris tris;
  CleanupMesh mesh(p, movable, quads, tris);
  EXPECT_FALSE(pair_star_ring(mesh, std::vector<std::uint32_t>{0, 2}));
}

TEST(QuadCleanup, PairCollapseSkipsTheDiagonalThatRaisesTheError) {
  // The hexagon pair inside a fixed outer layer that gives every ring node four cells (ideal 4):
  // the long diagonal r0-r3 between the ring nodes of one star cell scores -4, r1-r4 and r2-r5
  // score 0, so the gate lets a zero-score cut through only when its worst cell beats the star's.
  // Regular hexagon: the halves (0.69) beat the star, a zero-score cut is made. Hexagon squeezed
  // along r0-r3: only the -4 cut has good halves, and nothing is made.
  struct Case {
    const char* name;
    double tip;     // |x| of r0 and r3
    double centre;  // |x| of a and b
    bool collapsed;
  };
  for (const Case& c : {Case{"regular", 2.0, 0.7, true}, Case{"squeezed", 1.4, 0.45, false}}) {
    PlanarMesh m;
    m.points = hexagon_ring();
    m.points[0] = {c.tip, 0};
    m.points[3] = {-c.tip, 0};
    m.points.push_back({-c.centre, 0});  // a = 6
    m.points.push_back({c.centre, 0});   // b = 7
    const auto polar = [](double r, double deg) {
      return Point2{r * std::cos(deg * kPi / 180), r * std::sin(deg * kPi / 180)};
    };
    for (const double deg : {60.0, 120.0, 240.0, 300.0}) m.points.push_back(polar(4, deg));  // o1 o2 o4 o5: 8..11
    for (const double deg : {0.0, 180.0}) {  // o_a, o_b, corner: 12..14 at r0, 15..17 at r3
      m.points.push_back(polar(4, deg - 20));
      m.points.push_back(polar(4, deg + 20));
      m.points.push_back(polar(5, deg));
    }
    m.movable.assign(m.points.size(), 0);
    m.movable[6] = m.movable[7] = 1;
    m.quads = {{7, 5, 0, 1}, {6, 2, 3, 4}, {6, 7, 1, 2}, {6, 4, 5, 7}};
    // Outer points beside each ring node: (before it, after it) going counter-clockwise.
    const std::array<std::pair<std::uint32_t, std::uint32_t>, 6> out{
        {{12, 13}, {8, 8}, {9, 9}, {15, 16}, {10, 10}, {11, 11}}};
    for (std::uint32_t i = 0; i < 6; ++i) {
      const std::uint32_t j = (i + 1) % 6;
      m.quads.push_back({j, i, out[i].second, out[j].first});
    }
    m.quads.push_back({0, 12, 14, 13});
    m.quads.push_back({3, 15, 17, 16});
    {
      CleanupMesh mesh(m.points, m.movable, m.quads, m.triangles);
      NodeCells cells;
      rebuild_node_cells(mesh, cells);
      const std::vector<double> sums = node_angle_sums(mesh, cells);
      for (std::uint32_t r = 0; r < 6; ++r) {
        EXPECT_EQ(cells[r].size(), 4u) << c.name << " " << r;
        EXPECT_EQ(ideal_valence(sums[r]), 4) << c.name << " " << r;
      }
    }
    const Quads before = m.quads;
    CleanupMesh mesh(m.points, m.movable, m.quads, m.triangles);
    EXPECT_EQ(collapse_node_pairs(mesh), c.collapsed ? 1u : 0u) << c.name;
    mesh.compact();
    if (!c.collapsed) {
      EXPECT_EQ(m.quads, before) << c.name;
      continue;
    }
    ASSERT_EQ(m.quads.size(), before.size() - 2);
    // The two new cells share a long diagonal other than r0-r3.
    std::vector<std::uint32_t> corners;
    for (const Quad& q : m.quads) {
      if (std::find(before.begin(), before.end(), q) != before.end()) continue;
      corners.insert(corners.end(), q.begin(), q.end());
    }
    ASSERT_EQ(corners.size(), 8u);
    std::sort(corners.begin(), corners.end());
    std::vector<std::uint32_t> twice;
    for (std::size_t i = 1; i < corners.size(); ++i)
      if (corners[i] == corners[i - 1]) twice.push_back(corners[i]);
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_EQ(twice[1] - twice[0], 3u);
    EXPECT_NE(twice[0], 0u);
  }
}

TEST(QuadCleanup, ThreeFourPairOfFiveCellsOctagonOrHeptagon) {
  // a = 8 (three cells) and b = 9 (four) inside a regular octagon r0..r7 of radius 2.
  Points p;
  for (int k = 0; k < 8; ++k) p.push_back({2 * std::cos(k * kPi / 4), 2 * std::sin(k * kPi / 4)});
  p.push_back({-0.5, 0});
  p.push_back({0.5, 0});
  const Flags movable{0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
  // Five quadrangles: the star polygon is an octagon, which has no re-cut.
  Quads quads{{8, 9, 2, 3}, {8, 5, 6, 9}, {9, 6, 7, 0}, {9, 0, 1, 2}, {8, 3, 4, 5}};
  Tris tris;
  const Quads octagon = quads;
  {
    CleanupMesh mesh(p, movable, quads, tris);
    EXPECT_EQ(collapse_node_pairs(mesh), 0u);
    EXPECT_EQ(quads, octagon);
  }
  // The cell left of a as a triangle (r4 dropped): a heptagon, re-cut into two quadrangles and the
  // triangle carried across.
  quads.pop_back();
  tris.push_back({8, 3, 5});
  CleanupMesh mesh(p, movable, quads, tris);
  EXPECT_EQ(collapse_node_pairs(mesh), 1u);
  mesh.compact();
  EXPECT_EQ(quads.size(), 2u);
  EXPECT_EQ(tris.size(), 1u);
  EXPECT_FALSE(node_used(quads, tris, 8));
  EXPECT_FALSE(node_used(quads, tris, 9));
  for (const Quad& q : quads) EXPECT_TRUE(quad_is_convex(p[q[0]], p[q[1]], p[q[2]], p[q[3]]));
  EXPECT_GT(orient2d(p[tris[0][0]], p[tris[0][1]], p[tris[0][2]]), 0.0);
}

TEST(QuadCleanup, RecutCandidatesOfEachPolygonSize) {
  const std::vector<std::uint32_t> ring{10, 11, 12, 13, 14, 15, 16};
  const std::vector<std::pair<std::size_t, std::size_t>> counts{{2, 0}, {3, 1}, {4, 1}, {5, 5}, {6, 3}, {7, 7}, {8, 0}};
  for (const auto& [n, count] : counts) {
    std::vector<std::uint32_t> r(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(n, 7)));
    while (r.size() < n) r.push_back(static_cast<std::uint32_t>(20 + r.size()));
    EXPECT_EQ(recut_candidates(r).size(), count) << n;
  }
  // The heptagon carries two quadrangles and a triangle; the pentagon one of each.
  const auto c7 = recut_candidates(ring);
  EXPECT_EQ(c7[1].quads[0], (Quad{11, 12, 13, 14}));
  EXPECT_EQ(c7[1].quads[1], (Quad{14, 15, 16, 10}));
  EXPECT_EQ(c7[1].triangle, (Tri{10, 11, 14}));
  const auto c5 = recut_candidates(std::vector<std::uint32_t>{0, 1, 2, 3, 4});
  EXPECT_EQ(c5[2].quad_count, 1u);
  EXPECT_EQ(c5[2].triangle, (Tri{2, 0, 1}));
  // A reflex quadrangle scores 0 whatever the triangle.
  const Points p{{0, 0}, {2, 0}, {0.5, 0.5}, {0, 2}};
  RecutCandidate reflex;
  reflex.quads[0] = {0, 1, 2, 3};
  reflex.quad_count = 1;
  EXPECT_EQ(recut_quality(reflex, p), 0.0);
}

// ---------------------------------------------------------------------------------------------
// Smoothing

TEST(QuadSmoothing, NodeRingsOfOneCell) {
  const NodeRings q = build_node_rings(Quads{{0, 1, 2, 3}}, Tris{}, 4);
  EXPECT_EQ(std::vector<std::uint32_t>(q.neighbours_of(0).begin(), q.neighbours_of(0).end()),
            (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(std::vector<std::uint32_t>(q.cells_of(0).begin(), q.cells_of(0).end()), (std::vector<std::uint32_t>{0}));
  const NodeRings t = build_node_rings(Quads{}, Tris{{0, 1, 2}}, 4);
  EXPECT_EQ(std::vector<std::uint32_t>(t.neighbours_of(0).begin(), t.neighbours_of(0).end()),
            (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(std::vector<std::uint32_t>(t.cells_of(0).begin(), t.cells_of(0).end()), (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(t.cells_of(3).empty());
}

TEST(QuadSmoothing, TargetsOfTheTwoByTwoBlock) {
  PlanarMesh g = jittered_grid(2, 2, 0.0, false, 1);
  g.points[4] = {1.2, 1.1};
  const NodeRings rings = build_node_rings(g.quads, g.triangles, g.points.size());
  const SmoothingMesh mesh{g.quads, g.triangles, g.movable, rings};
  const auto lap = laplacian_target(mesh, g.points, 4);
  ASSERT_TRUE(lap);
  EXPECT_NEAR((*lap)[0], 1.08, 1e-15);
  EXPECT_NEAR((*lap)[1], 1.04, 1e-15);
  const auto ang = angle_based_target(mesh, g.points, 4);
  ASSERT_TRUE(ang);
  EXPECT_NEAR((*ang)[0], 1.1396900524574063, 1e-14);
  EXPECT_NEAR((*ang)[1], 1.069411931453091, 1e-14);
  const double now = worst_incident_quality(mesh, g.points, 4, g.points[4]);
  EXPECT_GT(worst_incident_quality(mesh, g.points, 4, *lap), now);
  EXPECT_EQ(propose_node_move(mesh, g.points, 4, false), lap);
  EXPECT_EQ(propose_node_move(mesh, g.points, 4, true), ang);
  // A boundary node has no closed fan: the angle rule gives none; a fixed node never proposes.
  EXPECT_FALSE(angle_based_target(mesh, g.points, 1));
  EXPECT_FALSE(propose_node_move(mesh, g.points, 1, true));

  // At the centre of the square block the target is the node itself: the tie is accepted.
  Points centred = g.points;
  centred[4] = {1, 1};
  EXPECT_EQ(propose_node_move(mesh, centred, 4, false), (Point2{1, 1}));
}

TEST(QuadSmoothing, MoveOntoANeighbourIsRefused) {
  // Node 0 at (5, 0) with neighbours (2, 0), (−1, 1), (−1, −1): the Laplacian target is (2, 0)
  // exactly, a zero-length edge (quality 0).
  const Points p{{5, 0}, {2, 0}, {-1, 1}, {-1, -1}};
  const Tris tris{{1, 0, 2}, {3, 0, 1}};
  const Flags movable{1, 0, 0, 0};
  const NodeRings rings = build_node_rings(Quads{}, tris, 4);
  const SmoothingMesh mesh{Quads{}, tris, movable, rings};
  EXPECT_EQ(laplacian_target(mesh, p, 0), (Point2{2, 0}));
  EXPECT_EQ(worst_incident_quality(mesh, p, 0, {2, 0}), 0.0);
  EXPECT_FALSE(propose_node_move(mesh, p, 0, false));
}

TEST(QuadSmoothing, NoSweepsOrNoFreeNodeChangesNothing) {
  PlanarMesh g = jittered_grid(6, 5, 0.3, false, 7);
  const Points before = g.points;
  smooth(g, 0, true);
  EXPECT_EQ(g.points, before);
  std::fill(g.movable.begin(), g.movable.end(), 0);
  smooth(g, 20, true);
  EXPECT_EQ(g.points, before);
}

// ---------------------------------------------------------------------------------------------
// The whole chain on meshes from the triangulator and on jittered grids

double min_quality(const PlanarMesh& m) {
  double q = std::numeric_limits<double>::infinity();
  for (std::uint32_t i = 0; i < m.quads.size(); ++i) q = std::min(q, cell_quality(2 * i, m.points, m.quads, m.triangles));
  for (std::uint32_t i = 0; i < m.triangles.size(); ++i)
    q = std::min(q, cell_quality(2 * i + 1, m.points, m.quads, m.triangles));
  return q;
}

struct ChainCase {
  const char* name;
  std::function<PlanarMesh()> make;
};

std::vector<ChainCase> chain_cases() {
  return {
      {"disc QUA4", [] { return from_triangulator(disc(64, 1.0), ElementType::QUA4, 0.07); }},
      {"plate with hole QUA4", [] { return from_triangulator(plate_with_hole(), ElementType::QUA4, 0.09); }},
      {"comb QUA4", [] { return from_triangulator(comb(), ElementType::QUA4, 0.1); }},
      {"disc TRI3", [] { return from_triangulator(disc(40, 1.0), ElementType::TRI3, 0.1); }},
      {"jittered QUA4 grid", [] { return jittered_grid(24, 17, 0.3, false, 3); }},
      {"jittered TRI3 grid", [] { return jittered_grid(19, 13, 0.3, true, 5); }},
  };
}

TEST(QuadCleanup, ChainKeepsEveryCellValidAndTheBoundaryFixed) {
  for (const ChainCase& c : chain_cases()) {
    SCOPED_TRACE(c.name);
    PlanarMesh m = c.make();
    expect_valid(m);
    const PlanarMesh input = m;
    const double area = signed_area(m);
    const std::size_t cells = m.quads.size() + m.triangles.size();
    const std::size_t triangles = m.triangles.size();
    const std::size_t weight = 2 * m.quads.size() + m.triangles.size();

    const CleanupStats st = cleanup(m);
    expect_valid(m);
    // 2q + t falls by two per node given up (the cell angles sum to 2π per interior node); a
    // single collapse of three triangles drops two cells, of three quadrangles one.
    EXPECT_EQ(2 * m.quads.size() + m.triangles.size(),
              weight - 2 * (st.doublets + st.collapses + 2 * st.pair_collapses));
    EXPECT_LE(m.quads.size() + m.triangles.size(), cells - st.doublets - st.collapses - 2 * st.pair_collapses);
    EXPECT_EQ(m.triangles.size() % 2, triangles % 2);
    EXPECT_NEAR(signed_area(m), area, 1e-12 * std::abs(area));
    for (std::size_t v = 0; v < m.points.size(); ++v) {
      if (!m.movable[v]) {
        EXPECT_EQ(m.points[v], input.points[v]);
      }
    }

    for (const bool angular : {false, true}) {
      PlanarMesh s = m;
      const double q0 = min_quality(s);
      smooth(s, angular ? 20 : 12, angular);
      expect_valid(s);
      EXPECT_GE(min_quality(s), q0) << (angular ? "angle-based" : "Laplacian");
      EXPECT_NEAR(signed_area(s), area, 1e-12 * std::abs(area));
      for (std::size_t v = 0; v < s.points.size(); ++v) {
        if (!s.movable[v]) {
          EXPECT_EQ(s.points[v], input.points[v]);
        }
      }
    }
  }
}

TEST(QuadCleanup, SameResultForAnyThreadCount) {
  const auto run = [](std::size_t threads) {
    par::ThreadLimit limit(threads);
    PlanarMesh m = jittered_grid(320, 313, 0.35, false, 11);
    // Diagonal pairs of triangles scattered in, to give the collapses work.
    for (std::size_t i = 0; i < m.quads.size(); i += 97) {
      const Quad q = m.quads[i];
      m.quads[i] = m.quads.back();
      m.quads.pop_back();
      m.triangles.push_back({q[0], q[1], q[2]});
      m.triangles.push_back({q[0], q[2], q[3]});
    }
    cleanup(m);
    smooth(m, 20, true);
    return m;
  };
  const PlanarMesh one = run(1);
  const PlanarMesh many = run(std::max<std::size_t>(par::max_threads(), 4));
  EXPECT_GT(one.quads.size(), 90000u);
  EXPECT_EQ(one.points, many.points);
  EXPECT_EQ(one.quads, many.quads);
  EXPECT_EQ(one.triangles, many.triangles);
  expect_valid(one);
}

TEST(QuadCleanup, InterruptStopsAtTheCheckedCycleOrSweep) {
  struct Counter {
    int calls = 0;
    int stop_at = 0;
  };
  const auto check_of = [](Counter& c) {
    return CancelCheck(
        [](void* p) {
          auto* c = static_cast<Counter*>(p);
          if (++c->calls == c->stop_at) throw Error::interrupted();
        },
        &c);
  };
  // Smoothing: the third check stops it after two sweeps (one check a sweep on a small mesh).
  PlanarMesh g = jittered_grid(12, 9, 0.3, false, 2);
  PlanarMesh two = g;
  smooth(two, 2, true);
  Counter c{0, 3};
  EXPECT_THROW(smooth(g, 1000, true, check_of(c)), Error);
  EXPECT_EQ(c.calls, 3);
  EXPECT_EQ(g.points, two.points);
  // A sweep over 40401 nodes checks while it proposes the moves; stopped there, it has moved none.
  PlanarMesh big = jittered_grid(200, 200, 0.3, false, 3);
  const Points before = big.points;
  Counter mid{0, 2};
  EXPECT_THROW(smooth(big, 1, true, check_of(mid)), Error);
  EXPECT_EQ(mid.calls, 2);
  EXPECT_EQ(big.points, before);

  // Cleanup: a check stops it within a cycle.
  PlanarMesh m = from_triangulator(disc(48, 1.0), ElementType::QUA4, 0.08);
  Counter all{0, 0};
  cleanup(m, check_of(all));
  ASSERT_GE(all.calls, 2);
  PlanarMesh n = from_triangulator(disc(48, 1.0), ElementType::QUA4, 0.08);
  Counter stop{0, 2};
  EXPECT_THROW(cleanup(n, check_of(stop)), Error);
  EXPECT_EQ(stop.calls, 2);
  // Its five passes check every 4096 cells or nodes, not only once a cycle.
  PlanarMesh grid = jittered_grid(200, 200, 0.3, false, 3);
  Counter many{0, 0};
  cleanup(grid, check_of(many));
  EXPECT_GE(many.calls, 5 * (40000 / 4096));
}

}  // namespace
