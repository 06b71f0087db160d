#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include "meshing/paving/front.hpp"
#include "meshing/paving/proximity.hpp"
#include "meshing/planar.hpp"

namespace {

using pym::Point2;
using pym::paving::FrontStore;
using pym::ProximityGrid;
using Ids = std::vector<std::uint32_t>;
using Points = std::vector<Point2>;

std::vector<Ids> buckets(const ProximityGrid& g) {
  std::vector<Ids> out;
  for (std::size_t c = 0; c < g.nx() * g.ny(); ++c) out.emplace_back(g.bucket(c).begin(), g.bucket(c).end());
  return out;
}

TEST(ProximityGrid, UnitSquarePolygon) {
  const Points sq = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const auto g = ProximityGrid::from_polygon(sq, 0.0);
  EXPECT_EQ(g.cell(), 0.5);
  EXPECT_EQ(g.nx(), 3u);
  EXPECT_EQ(g.ny(), 3u);
  EXPECT_EQ(buckets(g), (std::vector<Ids>{{0, 3}, {0}, {0, 1}, {3}, {}, {1}, {2, 3}, {2}, {1, 2}}));
  EXPECT_EQ(g.candidates_in_box({0, 0}, {1, 0}), (Ids{0, 1, 3}));
  EXPECT_EQ(g.cells_in_box({1, 1}, {0.6, 0.6}), (Ids{4, 5, 7, 8}));
  EXPECT_EQ(g.cells_in_box({0.5, 0.4}, {0.5, 0.4}), (Ids{1}));  // a boundary belongs to the higher cell
  // Outside the items' box: clamped to the border cells.
  EXPECT_EQ(g.candidates_in_box({5, 5}, {6, 7}), (Ids{1, 2}));
  EXPECT_EQ(g.candidates_in_box({-3, 0.5}, {-2, 0.6}), (Ids{3}));
}

TEST(ProximityGrid, EmptyAndSinglePointGrids) {
  struct Case {
    Points points;
    double min_cell;
    Point2 origin;
    double cell;
    std::size_t nx, ny;
  };
  const Case cases[] = {
      {{}, 1.0, {0, 0}, 1.0, 2, 2},
      {{}, 0.0, {0, 0}, 1e-300, 1, 1},
      {{{5, 5}}, 1.0, {5, 5}, 1.0, 2, 2},
  };
  for (const Case& c : cases) {
    const auto g = ProximityGrid::from_points(c.points, c.min_cell);
    EXPECT_EQ(g.origin(), c.origin);
    EXPECT_EQ(g.cell(), c.cell);
    EXPECT_EQ(g.nx(), c.nx);
    EXPECT_EQ(g.ny(), c.ny);
    EXPECT_EQ(g.candidates_in_box({-1e9, -1e9}, {1e9, 1e9}), c.points.empty() ? Ids{} : Ids{0});
    EXPECT_EQ(g.nearest_point(c.points, {5, 5}, 1e9), c.points.empty() ? std::nullopt : std::optional<std::uint32_t>(0));
  }
  EXPECT_EQ(ProximityGrid::from_points(Points{{5, 5}}, 1.0).bucket(0).size(), 1u);
}

TEST(ProximityGrid, NearestPointRadiusAndTies) {
  // Points 0 and 1 at distance 1 from (1, 1) in different cells; 2 and 3 at distance 0.5 in one cell.
  const Points pts = {{0, 1}, {2, 1}, {1, 4.5}, {1, 3.5}, {1, 1}};
  const auto g = ProximityGrid::from_points(pts, 1.0);
  EXPECT_EQ(g.nearest_point(pts, {1, 1}, 0.0), 4u);           // radius 0: the coinciding point only
  EXPECT_EQ(g.nearest_point(pts, {1.5, 1}, 0.0), std::nullopt);
  EXPECT_EQ(g.nearest_point(pts, {1, 2}, 1.0), 4u);           // exactly at the radius
  EXPECT_EQ(g.nearest_point(pts, {1, 2}, 0.999), std::nullopt);
  EXPECT_EQ(g.nearest_point(pts, {1, 0}, 1.0), 4u);
  const Points tie = {{0, 1}, {2, 1}};
  const auto t = ProximityGrid::from_points(tie, 1.0);
  EXPECT_EQ(t.nearest_point(tie, {1, 1}, 5.0), 1u);  // the later cell
  const Points same_cell = {{1, 4.5}, {1, 3.5}};
  const auto s = ProximityGrid::from_points(same_cell, 10.0);
  EXPECT_EQ(s.nearest_point(same_cell, {1, 4}, 5.0), 1u);  // one cell: the later id
  EXPECT_EQ(s.nearest_point(same_cell, {1, 4}, -1.0), std::nullopt);
}

TEST(ProximityGrid, CountsFromNonFiniteSizesAreSaturated) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  const Points pts = {{0, 0}, {1, 1}, {3, 0}};
  for (const double min_cell : {inf, nan}) {
    for (const auto& g : {ProximityGrid::from_points(pts, min_cell), ProximityGrid::from_polygon(pts, min_cell)}) {
      EXPECT_GE(g.nx(), 1u);
      EXPECT_LE(g.nx(), pts.size() + 2);
      EXPECT_GE(g.ny(), 1u);
      EXPECT_LE(g.ny(), pts.size() + 2);
      EXPECT_EQ(g.candidates_in_box({0, 0}, {3, 1}), (Ids{0, 1, 2}));
    }
  }
  const auto g = ProximityGrid::from_points(pts, 0.0);
  EXPECT_EQ(g.nearest_point(pts, {2.9, 0}, inf), 2u);
  EXPECT_EQ(g.nearest_point(pts, {2.9, 0}, nan), std::nullopt);
  EXPECT_EQ(g.nearest_point(pts, {nan, inf}, 1.0), std::nullopt);
  EXPECT_EQ(g.column(inf), g.nx() - 1);
  EXPECT_EQ(g.column(-inf), 0u);
  EXPECT_EQ(g.column(nan), 0u);
}

TEST(ProximityGrid, FrontSegmentsAreTheLiveEntries) {
  const Points pts = {{0, 0}, {4, 0}, {4, 4}, {10, 10}, {11, 10}};
  FrontStore f;
  const auto a = f.add_loop(Ids{0, 1, 2});
  const auto b = f.add_loop(Ids{3, 4});
  f.entries[b].frozen = f.entries[b + 1].frozen = 1;
  const auto c = f.add_loop(Ids{0, 2});
  f.remove_loop(c);
  (void)a;
  const auto g = pym::paving::front_grid(f, pts, 0.0);
  EXPECT_EQ(g.candidates_in_box({-100, -100}, {100, 100}), (Ids{0, 1, 2, 3, 4}));
  EXPECT_EQ(g.origin(), (Point2{0, 0}));
  EXPECT_EQ(g.candidates_in_box({10.5, 10}, {10.6, 10}), (Ids{3, 4}));
}

bool boxes_meet(const Point2& a, const Point2& b, const Point2& c, const Point2& d) {
  return std::min(a[0], b[0]) <= std::max(c[0], d[0]) && std::min(c[0], d[0]) <= std::max(a[0], b[0]) &&
         std::min(a[1], b[1]) <= std::max(c[1], d[1]) && std::min(c[1], d[1]) <= std::max(a[1], b[1]);
}

TEST(ProximityGrid, RandomQueriesAgreeWithBruteForce) {
  std::mt19937 rng(7);
  // Segments: the edges of a random polygon of 10^4 points, some long.
  std::uniform_real_distribution<double> coord(-50.0, 150.0);
  Points poly(10000);
  for (Point2& p : poly) p = {coord(rng), coord(rng) * 0.3};
  const auto g = ProximityGrid::from_polygon(poly, 0.0);
  EXPECT_LE(g.nx() * g.ny(), 5 * poly.size() + 16);
  for (int q = 0; q < 300; ++q) {
    const Point2 a{coord(rng), coord(rng) * 0.3}, b{a[0] + coord(rng) * 0.05, a[1] + coord(rng) * 0.02};
    const Ids got = g.candidates_in_box(a, b);
    ASSERT_TRUE(std::is_sorted(got.begin(), got.end()));
    ASSERT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
    for (std::uint32_t i = 0; i < poly.size(); ++i) {
      if (boxes_meet(a, b, poly[i], poly[(i + 1) % poly.size()])) {
        ASSERT_TRUE(std::binary_search(got.begin(), got.end(), i)) << "edge " << i << " query " << q;
      }
    }
  }
  // Points on small integers, so that distances tie often.
  std::uniform_int_distribution<int> small(0, 60);
  Points pts(10000);
  for (Point2& p : pts) p = {double(small(rng)), double(small(rng)) * 0.5};
  const auto h = ProximityGrid::from_points(pts, 0.0);
  std::uniform_real_distribution<double> radius(0.0, 3.0);
  for (int q = 0; q < 2000; ++q) {
    const Point2 p{double(small(rng)) + 0.5 * (q % 3), double(small(rng)) * 0.5};
    const double r = q % 5 == 0 ? std::floor(radius(rng)) : radius(rng);
    // Brute force: the smallest distance within r; of equals, the later cell, then the later id.
    std::optional<std::uint32_t> want;
    std::tuple<double, std::size_t, std::uint32_t> best{};
    for (std::uint32_t i = 0; i < pts.size(); ++i) {
      const double dx = pts[i][0] - p[0], dy = pts[i][1] - p[1];
      const double d = std::sqrt(dx * dx + dy * dy);
      if (!(d <= r)) continue;
      const std::size_t cell = h.row(pts[i][1]) * h.nx() + h.column(pts[i][0]);
      const auto key = std::make_tuple(d, cell, i);
      if (!want || d < std::get<0>(best) ||
          (d == std::get<0>(best) && std::make_pair(cell, i) > std::make_pair(std::get<1>(best), std::get<2>(best)))) {
        want = i;
        best = key;
      }
    }
    ASSERT_EQ(h.nearest_point(pts, p, r), want) << "query " << q;
  }
}

// All pairs of non-adjacent edges, tested one by one.
bool simple_by_all_pairs(const Points& p) {
  const std::size_t n = p.size();
  if (n <= 3) return true;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = i + 1; c < n; ++c) {
      if (c == i + 1 || (c + 1) % n == i) continue;
      if (pym::segments_intersect(p[i], p[(i + 1) % n], p[c], p[(c + 1) % n])) return false;
    }
  }
  return true;
}

TEST(PolygonIsSimple, CasesAndRandomPolygonsAgreeWithAllPairs) {
  struct Case {
    const char* what;
    Points p;
    bool want;
  };
  const Case cases[] = {
      {"a flat triangle", {{0, 0}, {1, 0}, {2, 0}}, true},
      {"a convex polygon", {{0, 0}, {2, 0}, {3, 1}, {2, 2}, {0, 2}}, true},
      {"a bow-tie", {{0, 0}, {1, 1}, {1, 0}, {0, 1}}, false},
      {"a vertex on a non-adjacent edge", {{0, 0}, {4, 0}, {4, 2}, {2, 0}, {0, 2}}, false},
      {"an L", {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, true},
      {"a repeated vertex", {{0, 0}, {2, 0}, {1, 1}, {2, 2}, {0, 2}, {1, 1}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pym::polygon_is_simple(c.p), c.want) << c.what;
    EXPECT_EQ(simple_by_all_pairs(c.p), c.want) << c.what;
  }
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> coord(0, 6);
  std::uniform_int_distribution<std::size_t> size(4, 14);
  int simple = 0;
  for (int k = 0; k < 4000; ++k) {
    Points p(size(rng));
    for (Point2& q : p) q = {double(coord(rng)), double(coord(rng))};
    const bool want = simple_by_all_pairs(p);
    simple += want ? 1 : 0;
    ASSERT_EQ(pym::polygon_is_simple(p), want) << k;
  }
  // Convex polygons (simple) and jittered circles to cover the simple side too.
  for (int k = 0; k < 200; ++k) {
    const std::size_t n = 4 + static_cast<std::size_t>(k % 60);
    Points p(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double a = 2.0 * 3.141592653589793 * double(i) / double(n);
      const double r = 1.0 + (k % 2 ? 0.3 * std::sin(7.0 * a + k) : 0.0);
      p[i] = {r * std::cos(a), r * std::sin(a)};
    }
    const bool want = simple_by_all_pairs(p);
    simple += want ? 1 : 0;
    ASSERT_EQ(pym::polygon_is_simple(p), want) << k;
  }
  EXPECT_GT(simple, 100);
}

}  // namespace
