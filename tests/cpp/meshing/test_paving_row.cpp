#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "meshing/paving/coarsen.hpp"
#include "meshing/paving/front.hpp"
#include "meshing/paving/row.hpp"
#include "meshing/planar.hpp"
#include "meshing/quad_mesh/paving_mesh.hpp"

namespace {

using pym::Point2;
using pym::paving::FrontStore;
using pym::paving::PavingMesh;
using pym::paving::internal::Row;
using pym::paving::internal::RowCorner;
using Points = std::vector<Point2>;
using Positions = std::vector<std::uint64_t>;
using Ids = std::vector<std::uint32_t>;

// A ring of the points' nodes 0 … n-1 in a store, with a row laid at constant or per-position sizes.
struct Ring {
  Points points;
  FrontStore front;
  std::uint32_t head = 0;
  explicit Ring(Points p) : points(std::move(p)) {
    std::vector<std::uint32_t> ids(points.size());
    for (std::uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
    head = front.add_loop(ids);
  }
  std::variant<Row, Positions> row(const pym::paving::internal::PositionLength& h, const pym::paving::internal::PositionLength& w) const {
    return pym::paving::internal::generate_row(front, head, points, h, w);
  }
  std::variant<Row, Positions> row(double h, double w) const {
    return row([h](std::uint64_t) { return h; }, [w](std::uint64_t) { return w; });
  }
};

// A counter-clockwise square ring [0, side]² with `per_side` edges of equal length on each side,
// starting at the origin.
Points square_ring(double side, int per_side) {
  Points p;
  const double s = side / per_side;
  for (int i = 0; i < per_side; ++i) p.push_back({s * i, 0});
  for (int i = 0; i < per_side; ++i) p.push_back({side, s * i});
  for (int i = per_side; i > 0; --i) p.push_back({s * i, side});
  for (int i = per_side; i > 0; --i) p.push_back({0, s * i});
  return p;
}

Point2 at(const Ring& r, const Row& row, const RowCorner& c) {
  return c.kind == 0 ? r.points[c.value] : row.new_points[c.value];
}

void expect_near(const Point2& got, const Point2& want, const char* what) {
  EXPECT_NEAR(got[0], want[0], 1e-12) << what;
  EXPECT_NEAR(got[1], want[1], 1e-12) << what;
}

TEST(GenerateRow, StraightSidesAndRightAngledEnds) {
  // Sides lay their point at the row height along the left normal; each corner (an end) joins its
  // neighbours' points on the bisector: at the square's fourth corner when the edges are as long as
  // the height (t = 1), at 0.6 of the diagonal when they are much longer.
  struct Case {
    double h;
    Point2 corner_point;  // the joined point of the end at (5, 0)
  };
  for (const Case& c : {Case{1.0, {4, 1}}, Case{0.5, {4.4, 0.6}}}) {
    const Ring r(square_ring(5, 5));
    const auto result = r.row(c.h, 1.0);
    ASSERT_TRUE(std::holds_alternative<Row>(result)) << c.h;
    const Row& row = std::get<Row>(result);
    EXPECT_EQ(row.ring.size(), 12u);  // 16 sides, 4 joins
    EXPECT_EQ(row.cells.size(), 16u);
    double area = 0.0;
    for (std::size_t k = 0; k < row.cells.size(); ++k) {
      const auto& q = row.cells[k];
      const Point2 p[4] = {at(r, row, q[0]), at(r, row, q[1]), at(r, row, q[2]), at(r, row, q[3])};
      EXPECT_TRUE(pym::quad_is_convex(p[0], p[1], p[2], p[3]));
      for (int j = 0; j < 4; ++j) area += 0.5 * (p[j][0] * p[(j + 1) % 4][1] - p[(j + 1) % 4][0] * p[j][1]);
    }
    // The side (2, 0) emits the rectangle to (3, 0); the corner (5, 0) is an end.
    const auto find = [&](std::uint64_t origin) {
      return std::find(row.origins.begin(), row.origins.end(), origin) - row.origins.begin();
    };
    const auto& side = row.cells[find(2)];
    EXPECT_EQ((std::vector<RowCorner>{side[0], side[1]}), (std::vector<RowCorner>{{0, 2}, {0, 3}}));
    expect_near(at(r, row, side[2]), {3, c.h}, "side point of (3, 0)");
    expect_near(at(r, row, side[3]), {2, c.h}, "side point of (2, 0)");
    const auto& end = row.cells[find(5)];
    EXPECT_EQ((std::vector<RowCorner>{end[0], end[1], end[2]}), (std::vector<RowCorner>{{0, 4}, {0, 5}, {0, 6}}));
    expect_near(at(r, row, end[3]), c.corner_point, "joined point of the end");
    if (c.h == 1.0) {
      EXPECT_NEAR(area, 25.0 - 9.0, 1e-12);  // the inner square [1, 4]² is left
    }
  }
}

TEST(GenerateRow, LongEdgesTurnASideIntoACorner) {
  // The ring node (4, 0) of a square of side 8 with edges of 2, given a target size of 1 there: its
  // points lie at 120°, 90° and 60° from the next edge, the middle one at h / cos 30°.
  const Ring r(square_ring(8, 4));
  const double h = 0.5;
  const auto plain = r.row(h, 10.0);
  const auto refined = r.row([h](std::uint64_t) { return h; }, [](std::uint64_t i) { return i == 2 ? 1.0 : 10.0; });
  ASSERT_TRUE(std::holds_alternative<Row>(plain));
  ASSERT_TRUE(std::holds_alternative<Row>(refined));
  const Row& a = std::get<Row>(plain);
  const Row& b = std::get<Row>(refined);
  EXPECT_EQ(b.ring.size(), a.ring.size() + 2);
  EXPECT_EQ(b.cells.size(), a.cells.size() + 1);
  // Position 2's cells: one around the node, then one to the next node.
  std::vector<std::size_t> mine;
  for (std::size_t k = 0; k < b.cells.size(); ++k) {
    if (b.origins[k] == 2) mine.push_back(k);
  }
  ASSERT_EQ(mine.size(), 2u);
  const auto& around = b.cells[mine[0]];
  EXPECT_EQ(around[0], (RowCorner{0, 2}));
  const double c30 = std::cos(std::numbers::pi / 6);
  expect_near(at(r, b, around[1]), {4 + h * 0.5, h * c30}, "Q1 at 60°");
  expect_near(at(r, b, around[2]), {4, h / c30}, "D1 at 90°");
  expect_near(at(r, b, around[3]), {4 - h * 0.5, h * c30}, "Q2 at 120°");
}

// A regular heptagon of radius 3 (every corner below 0.75π: ends) whose positions 3 … 6 are made
// sides by a small target size.
TEST(GenerateRow, EndsNeverSitSideBySideAndAJoinedPointAveragesItsOverrides) {
  Points hept;
  for (int k = 0; k < 7; ++k) hept.push_back({3 * std::cos(2 * std::numbers::pi * k / 7), 3 * std::sin(2 * std::numbers::pi * k / 7)});
  const Ring r(hept);
  const double h = 0.5;
  const auto result = r.row([h](std::uint64_t) { return h; }, [](std::uint64_t i) { return i >= 3 ? 0.5 : 10.0; });
  ASSERT_TRUE(std::holds_alternative<Row>(result));
  const Row& row = std::get<Row>(result);
  // Ends 0, 1, 2 become end, side, end: position 1 emits no cell (its next is an end), and the end
  // cells of 0 and 2 span both their edges.
  EXPECT_EQ(row.origins, (Positions{0, 2, 3, 4, 5}));
  EXPECT_EQ((std::vector<RowCorner>{row.cells[0][0], row.cells[0][1], row.cells[0][2]}),
            (std::vector<RowCorner>{{0, 6}, {0, 0}, {0, 1}}));
  EXPECT_EQ((std::vector<RowCorner>{row.cells[1][0], row.cells[1][1], row.cells[1][2]}),
            (std::vector<RowCorner>{{0, 1}, {0, 2}, {0, 3}}));
  // Position 1's point is joined with 6's (by end 0) and 3's (by end 2); its position is the mean of
  // three overrides: end 0's once (on 6's point), end 2's twice (it overwrote 1's).
  const auto override_of = [&](int i) {
    const Point2& p = hept[i];
    const Point2& a = hept[(i + 6) % 7];
    const Point2& b = hept[(i + 1) % 7];
    const Point2 v{(a[0] - p[0]) + (b[0] - p[0]), (a[1] - p[1]) + (b[1] - p[1])};
    const double t = std::min(1.0, std::max(0.6, h * std::sqrt(2.0) / std::hypot(v[0], v[1])));
    return Point2{p[0] + t * v[0], p[1] + t * v[1]};
  };
  const Point2 o0 = override_of(0), o2 = override_of(2);
  expect_near(at(r, row, row.cells[0][3]), {(o0[0] + 2 * o2[0]) / 3, (o0[1] + 2 * o2[1]) / 3}, "joined point");
  EXPECT_EQ(row.cells[0][3], row.cells[1][3]);
  EXPECT_EQ(row.ring.size(), 3u);  // 5 raw points, 2 joins: odd stays odd
}

TEST(GenerateRow, AnEndBesideAWideAngleBecomesASide) {
  // The corner (6, 0) of a square [0, 6]² follows the node (5, lift): with lift 0.1 the angle there
  // is about 1.06π and the corner stays an end; with lift 0.3 it is about 1.19π (> 1.15π) and the
  // corner becomes a side, laying a cell towards its next node instead of one over both edges.
  for (const double lift : {0.1, 0.3}) {
    Points p = square_ring(6, 6);
    p[5] = {5, lift};
    const Ring r(p);
    const auto result = r.row(0.4, 1.0);
    ASSERT_TRUE(std::holds_alternative<Row>(result)) << lift;
    const Row& row = std::get<Row>(result);
    const auto k = std::find(row.origins.begin(), row.origins.end(), 6u) - row.origins.begin();
    ASSERT_LT(static_cast<std::size_t>(k), row.cells.size());
    const auto& c = row.cells[k];
    if (lift == 0.1) {
      EXPECT_EQ((std::vector<RowCorner>{c[0], c[1], c[2]}), (std::vector<RowCorner>{{0, 5}, {0, 6}, {0, 7}}));
    } else {
      EXPECT_EQ((std::vector<RowCorner>{c[0], c[1]}), (std::vector<RowCorner>{{0, 6}, {0, 7}}));
      EXPECT_EQ(c[2].kind + c[3].kind, 2u);
    }
  }
}

TEST(GenerateRow, FailingPositions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Ring square(square_ring(4, 4));
  // A duplicated node: position 3 of this ring has a zero-length edge to its next node; a small
  // target size there makes it a side.
  Points dup = square_ring(4, 4);
  dup.insert(dup.begin() + 4, dup[3]);
  const Ring doubled(dup);
  // An L whose rows, at this coarseness, meet in one point around the inner corner.
  const Ring coarse_l(Points{{0, 0}, {1, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}, {0, 1}});
  struct Case {
    const char* what;
    const Ring* ring;
    pym::paving::internal::PositionLength h, w;
    Positions want;
  };
  const Case cases[] = {
      {"w = 0 at 2", &square, [](std::uint64_t) { return 1.0; }, [](std::uint64_t i) { return i == 2 ? 0.0 : 1.0; },
       {2}},
      {"h NaN at 1 before w < 0 at 3", &square, [&](std::uint64_t i) { return i == 1 ? nan : 1.0; },
       [](std::uint64_t i) { return i == 3 ? -1.0 : 1.0; }, {1}},
      {"h < 0 at the last", &square, [](std::uint64_t i) { return i == 15 ? -0.5 : 1.0; },
       [](std::uint64_t) { return 1.0; }, {15}},
      {"a zero-length edge", &doubled, [](std::uint64_t) { return 0.5; },
       [](std::uint64_t i) { return i == 3 ? 0.1 : 1.0; }, {3}},
      {"cells not convex", &coarse_l, [](std::uint64_t) { return 0.3; }, [](std::uint64_t) { return 1.0; }, {3, 4}},
  };
  for (const Case& c : cases) {
    const auto result = c.ring->row(c.h, c.w);
    ASSERT_TRUE(std::holds_alternative<Positions>(result)) << c.what;
    EXPECT_EQ(std::get<Positions>(result), c.want) << c.what;
  }
  // Fewer than three positions.
  const Ring two(Points{{0, 0}, {1, 0}});
  const auto result = two.row(1.0, 1.0);
  ASSERT_TRUE(std::holds_alternative<Positions>(result));
  EXPECT_TRUE(std::get<Positions>(result).empty());
}

TEST(GenerateRow, OneFrameGivesWhatAFreshRowGivesAfterRowsOfOtherHeights) {
  // The row step's attempts on one frame: heights lowered at a few positions and their neighbours,
  // then all of them, then back; each answer must be the one a fresh row of those heights gives.
  std::vector<Points> rings{square_ring(4, 4), Points{{0, 0}, {1, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}, {0, 1}}};
  Points hept;
  for (int k = 0; k < 7; ++k) hept.push_back({3 * std::cos(2 * std::numbers::pi * k / 7), 3 * std::sin(2 * std::numbers::pi * k / 7)});
  rings.push_back(hept);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> jitter(-0.3, 0.3);
  for (const int n : {9, 24, 61}) {
    Points p;
    for (int i = 0; i < n; ++i) {
      const double a = 2 * std::numbers::pi * i / n;
      const double r = n / (2 * std::numbers::pi) * (1 + jitter(rng));
      p.push_back({r * std::cos(a), r * std::sin(a)});
    }
    rings.push_back(p);
  }
  for (std::size_t k = 0; k < rings.size(); ++k) {
    const Ring ring(rings[k]);
    const std::size_t n = rings[k].size();
    const pym::paving::internal::PositionLength w = [](std::uint64_t i) { return i % 5 == 2 ? 0.4 : 1.0; };
    const pym::paving::internal::RowFrame frame(ring.front, ring.head, ring.points, w);
    std::vector<double> f(n, 1.0);
    const pym::paving::internal::PositionLength h = [&](std::uint64_t i) { return 0.9 * f[i]; };
    const auto lower = [&](std::size_t p) {
      f[p] *= 0.55;
      f[(p + 1) % n] *= 0.8;
      f[(p + n - 1) % n] *= 0.8;
    };
    const std::vector<std::function<void()>> steps{
        [] {},
        [&] { lower(0); },
        [&] { lower(n / 2); lower(n / 2 + 2); },
        [&] { lower(n - 1); lower(1); },
        [&] { for (double& x : f) x *= 0.55; },
        [&] { std::fill(f.begin(), f.end(), 1.0); },
    };
    for (std::size_t s = 0; s < steps.size(); ++s) {
      steps[s]();
      const auto got = frame.row(ring.points, h);
      const auto want = ring.row(h, w);
      ASSERT_EQ(got.index(), want.index()) << "ring " << k << " step " << s;
      if (const auto* failed = std::get_if<Positions>(&want)) {
        EXPECT_EQ(std::get<Positions>(got), *failed) << "ring " << k << " step " << s;
      } else {
        const Row& a = *std::get<const Row*>(got);
        const Row& b = std::get<Row>(want);
        EXPECT_EQ(a.new_points, b.new_points) << "ring " << k << " step " << s;
        EXPECT_EQ(a.ring, b.ring) << "ring " << k << " step " << s;
        EXPECT_EQ(a.cells, b.cells) << "ring " << k << " step " << s;
        EXPECT_EQ(a.origins, b.origins) << "ring " << k << " step " << s;
      }
    }
  }
}

TEST(GenerateRow, NewRingKeepsTheParityAndRowsNeverTouchTheStore) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> jitter(-0.25, 0.25);
  int laid = 0;
  for (int k = 0; k < 300; ++k) {
    const int n = 5 + k % 40;
    Points p;
    for (int i = 0; i < n; ++i) {
      const double a = 2 * std::numbers::pi * i / n;
      const double r = n / (2 * std::numbers::pi) * (1 + jitter(rng));
      p.push_back({r * std::cos(a), r * std::sin(a)});
    }
    const Ring ring(p);
    const FrontStore before = ring.front;
    const auto result = ring.row(0.5 + 0.1 * (k % 5), 1.0);
    ASSERT_EQ(ring.front.entries.size(), before.entries.size());
    if (const Row* row = std::get_if<Row>(&result)) {
      ++laid;
      if (row->ring.size() >= 3) {
        EXPECT_EQ(row->ring.size() % 2, p.size() % 2) << k;
      }
      ASSERT_EQ(row->cells.size(), row->origins.size());
      EXPECT_TRUE(std::is_sorted(row->origins.begin(), row->origins.end()));
    } else {
      const Positions& f = std::get<Positions>(result);
      ASSERT_FALSE(f.empty());
      EXPECT_TRUE(std::adjacent_find(f.begin(), f.end(), std::greater_equal<>()) == f.end()) << k;
    }
  }
  EXPECT_GT(laid, 100);
}

// The counter-clockwise unit circle through n evenly spaced points, from (1, 0).
Points unit_circle(int n) {
  Points p;
  for (int k = 0; k < n; ++k) p.push_back({std::cos(2 * std::numbers::pi * k / n), std::sin(2 * std::numbers::pi * k / n)});
  return p;
}

// A contour loop of the points in a working mesh, and its front.
struct Contour {
  PavingMesh mesh;
  FrontStore store;
  Ids loop, nodes;
  explicit Contour(const Points& p) {
    for (std::uint32_t i = 0; i < p.size(); ++i) nodes.push_back(i);
    mesh.add_contour_loop(Ids(nodes.begin(), nodes.end()), p);
    loop = store.walk(store.add_loop(nodes));
  }
  std::optional<Row> row(double size) const {
    const std::vector<double> sizes(nodes.size(), size);
    return pym::paving::internal::coarsening_row(mesh, store, loop, nodes, mesh.points, sizes, 1.0);
  }
  Point2 at(const Row& row, const RowCorner& c) const {
    return c.kind == 0 ? mesh.points[c.value] : row.new_points[c.value];
  }
};

// Every cell strictly convex, each contour edge in exactly one cell in its direction, every other
// edge in one cell each way or on the new ring (against it), and the cells' area the one between
// the contour and the new ring.
void expect_sound_band(const Contour& c, const Row& row) {
  std::map<std::pair<std::uint64_t, std::uint64_t>, int> directed;
  const auto id = [&](const RowCorner& k) { return k.kind == 0 ? std::uint64_t{k.value} : (1ull << 32) + k.value; };
  double area = 0;
  for (const auto& cell : row.cells) {
    std::array<Point2, 4> p;
    for (int k = 0; k < 4; ++k) p[k] = c.at(row, cell[k]);
    EXPECT_TRUE(pym::quad_is_convex(p[0], p[1], p[2], p[3]));
    area += pym::polygon_signed_area(p);
    for (int k = 0; k < 4; ++k) ++directed[{id(cell[k]), id(cell[(k + 1) % 4])}];
  }
  const std::size_t n = c.nodes.size();
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ((directed[{c.nodes[i], c.nodes[(i + 1) % n]}]), 1) << i;
  const std::size_t m = row.ring.size();
  for (std::size_t k = 0; k < m; ++k) {
    const std::uint64_t a = (1ull << 32) + row.ring[k], b = (1ull << 32) + row.ring[(k + 1) % m];
    EXPECT_EQ((directed[{b, a}]), 1) << k;
  }
  Points inner;
  for (const std::uint32_t k : row.ring) inner.push_back(row.new_points[k]);
  EXPECT_NEAR(area, pym::polygon_signed_area(c.mesh.points) - pym::polygon_signed_area(inner), 1e-12);
}

TEST(CoarseningRow, ACircleOfShortEdgesLosesTwoNodesInThreeToFourQuadranglesPerRun) {
  const Contour c(unit_circle(60));  // edges 0.105, size 1
  const std::optional<Row> row = c.row(1.0);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ring.size(), 20u);
  EXPECT_EQ(row->cells.size(), 80u);
  EXPECT_EQ(row->new_points.size(), 60u);  // one outer and two inner points per run
  expect_sound_band(c, *row);
  // The new ring's edges are three old ones long; its points lie about two old edges in.
  for (const std::uint32_t k : row->ring) EXPECT_NEAR(std::hypot(row->new_points[k][0], row->new_points[k][1]), 1 - 2 * 0.1045, 0.01);
}

TEST(CoarseningRow, EdgesNearTheSizeAreLeftToTheRows) {
  EXPECT_FALSE(Contour(unit_circle(60)).row(0.2));    // 0.105 > 0.4 · 0.2
  EXPECT_TRUE(Contour(unit_circle(60)).row(0.27));    // 0.105 ≤ 0.4 · 0.27
  // A run of short edges among many at the size is left to the rows too: 12 short edges in the
  // middle of a side of a 19.2 × 1 rectangle of 92 edges.
  Points mixed;
  for (int k = 0; k < 18; ++k) mixed.push_back({0.5 * k, 0});
  for (int k = 0; k < 12; ++k) mixed.push_back({9 + 0.1 * k, 0});
  for (int k = 0; k < 18; ++k) mixed.push_back({10.2 + 0.5 * k, 0});
  for (int k = 0; k < 2; ++k) mixed.push_back({19.2, 0.5 * k});
  for (int k = 0; k < 40; ++k) mixed.push_back({19.2 - 0.48 * k, 1.0});
  for (int k = 0; k < 2; ++k) mixed.push_back({0, 1.0 - 0.5 * k});
  EXPECT_FALSE(Contour(mixed).row(0.5));
  for (Point2& p : mixed) p = {0.2 * p[0], 0.2 * p[1]};  // every edge short
  EXPECT_TRUE(Contour(mixed).row(0.5));
}

TEST(CoarseningRow, RunsStayClearOfTheCornersOfASquare) {
  const Contour c(square_ring(1.0, 30));  // edges 1/30, size 1
  const std::optional<Row> row = c.row(1.0);
  ASSERT_TRUE(row);
  expect_sound_band(c, *row);
  EXPECT_LT(row->ring.size(), 120u / 2);
  EXPECT_EQ(row->ring.size() % 2, 0u);  // parity kept
}

TEST(CoarseningRow, OnlyContourNodesAndThoseOfACoarseningRowCoarsen) {
  Contour c(unit_circle(60));
  PavingMesh free;
  Ids nodes;
  for (const Point2& p : unit_circle(60)) nodes.push_back(free.add_node(p, 1, 0));
  EXPECT_FALSE(pym::paving::internal::coarsens(free, 0));
  free.fine_front.assign(free.node_count(), 1);
  EXPECT_TRUE(pym::paving::internal::coarsens(free, 0));
  EXPECT_TRUE(pym::paving::internal::coarsens(c.mesh, 0));
  // A mesh paved again with its fronts coarsened inside: any node.
  free.fine_front.clear();
  free.coarsen_inside = true;
  EXPECT_TRUE(pym::paving::internal::coarsens(free, 0));
  const std::vector<double> sizes(nodes.size(), 1.0);
  FrontStore store;
  const Ids loop = store.walk(store.add_loop(nodes));
  EXPECT_TRUE(pym::paving::internal::coarsening_row(free, store, loop, nodes, free.points, sizes, 1.0));
  bool passed_over = false;
  EXPECT_TRUE(pym::paving::internal::coarsening_row(free, store, loop, nodes, free.points, sizes, 1.0, &passed_over));
  EXPECT_FALSE(passed_over);  // nothing left out: the same row whatever the mesh coarsens
  free.coarsen_inside = false;
  EXPECT_FALSE(pym::paving::internal::coarsening_row(free, store, loop, nodes, free.points, sizes, 1.0, &passed_over));
  EXPECT_TRUE(passed_over);  // short edges left out for their ends: coarsening inside would differ
  passed_over = false;
  EXPECT_TRUE(pym::paving::internal::coarsening_row(c.mesh, c.store, c.loop, c.nodes, c.mesh.points, sizes, 1.0,
                                                    &passed_over));
  EXPECT_FALSE(passed_over);  // contour nodes coarsen in any mesh
}

}  // namespace

TEST(GenerateRow, FramesSharingACacheGiveWhatFreshFramesGive) {
  // Frames on one front with a cache of corners between them: each answer must be the bits a fresh
  // row gives, whatever the cache kept from frames over other positions, sizes, heads or nodes.
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> jitter(-0.2, 0.2);
  Points p;
  for (int i = 0; i < 40; ++i) {
    const double a = 2 * std::numbers::pi * i / 40;
    p.push_back({7 * (1 + jitter(rng)) * std::cos(a), 7 * (1 + jitter(rng)) * std::sin(a)});
  }
  Ring ring(p);
  pym::paving::internal::RowFrameCache cache;
  double size = 1.0;
  const std::vector<std::pair<const char*, std::function<void()>>> edits{
      {"first frame", [] {}},
      {"the same front again", [] {}},
      {"one node moved", [&] { ring.points[7][0] += 0.3; }},
      {"a corner turned reflex", [&] { ring.points[12] = {0.2 * ring.points[12][0], 0.2 * ring.points[12][1]}; }},
      {"larger sizes, other sector counts", [&] { size = 0.5; }},
      {"another head", [&] { ring.head = ring.front.entries[ring.head].next; }},
      {"entries naming other nodes", [&] { std::rotate(ring.points.begin(), ring.points.begin() + 5, ring.points.end()); }},
  };
  for (const auto& [what, edit] : edits) {
    edit();
    const pym::paving::internal::PositionLength w = [&](std::uint64_t) { return size; };
    const pym::paving::internal::PositionLength h = [&](std::uint64_t i) { return i % 3 == 0 ? 0.4 : 0.6; };
    const pym::paving::internal::RowFrame frame(ring.front, std::span<const std::uint32_t>(ring.front.walk(ring.head)),
                                                ring.points, w, &cache);
    const auto got = frame.row(ring.points, h);
    const auto want = ring.row(h, w);
    ASSERT_EQ(got.index(), want.index()) << what;
    if (const auto* failed = std::get_if<Positions>(&want)) {
      EXPECT_EQ(std::get<Positions>(got), *failed) << what;
    } else {
      const Row& a = *std::get<const Row*>(got);
      const Row& b = std::get<Row>(want);
      EXPECT_EQ(a.new_points, b.new_points) << what;
      EXPECT_EQ(a.cells, b.cells) << what;
    }
  }
}
