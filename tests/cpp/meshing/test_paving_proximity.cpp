/*
 * Checks which front segments the proximity grid reports for a query box, and whether the polygon
 * simplicity test gives the right verdict. The simplicity half compares the library's answer with
 * a brute-force check of edge pairs, first on hand-made shapes with known answers, then on seeded
 * random and near-circular polygons. Both halves rest on the same notion of a closed ring, where
 * the last node links back to the first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "meshing/paving/front.hpp"
#include "meshing/paving/proximity.hpp"
#include "meshing/planar.hpp"

namespace {

using pym::Point2;
using pym::paving::FrontStore;
using Ids = std::vector<std::uint32_t>;
using Points = std::vector<Point2>;

TEST(FrontGrid, HoldsTheLiveSegmentsFrozenLoopsIncluded) {
  const Points pts = {{0, 0}, {4, 0}, {4, 4}, {10, 10}, {11, 10}};
  FrontStore f;
  const auto a = f.add_loop(Ids{0, 1, 2});
  const auto b = f.add_loop(Ids{3, 4});
  f.entries[b].frozen = f.entries[b + 1].frozen = 1;
  // This loop takes entries 5 and 6, so either index in the results below would mean a removed
  // segment was kept.
  const auto c = f.add_loop(Ids{0, 2});
  f.remove_loop(c);
  (void)a;
  const auto g = pym::paving::front_grid(f, pts, 0.0);
  EXPECT_EQ(g.candidates_in_box({-100, -100}, {100, 100}), (Ids{0, 1, 2, 3, 4}));
  EXPECT_EQ(g.origin(), (Point2{0, 0}));
  // A loop of two nodes holds the same segment twice, once each way, so both entries must come
  // back.
  EXPECT_EQ(g.candidates_in_box({10.5, 10}, {10.6, 10}), (Ids{3, 4}));
}

// All pairs of non-adjacent edges, tested one by one.
bool simple_by_all_pairs(const Points& p) {
  const std::size_t n = p.size();
  if (n <= 3) return true;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = i + 1; c < n; ++c) {
      // Neighbouring edges share a vertex and would count as crossing. With n = 5 and i = 0, edges
      // 1 and 4 are skipped and 2 and 3 tested.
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
    // Whole coordinates from 0 to 6 make repeated vertices, touching edges and collinear overlaps
    // common.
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
      // Odd k varies the radius between 0.7 and 1.3, while the angle still increases steadily, so
      // the outline cannot cross itself.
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
