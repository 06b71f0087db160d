#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "meshing/paving/close.hpp"
#include "meshing/paving/front.hpp"
#include "meshing/paving/row.hpp"
#include "meshing/planar.hpp"

namespace {

using pym::Point2;
using pym::paving::internal::ClosedCells;
using pym::paving::Quad;
using pym::paving::Tri;
using Ids = std::vector<std::uint32_t>;
using Points = std::vector<Point2>;

Ids iota(std::size_t n, std::uint32_t first = 0) {
  Ids ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = first + static_cast<std::uint32_t>(i);
  return ids;
}

ClosedCells close(const Points& p, const Ids& loop) {
  ClosedCells out;
  pym::paving::internal::close_loop(p, loop, static_cast<std::uint32_t>(p.size()), out);
  return out;
}

Points regular(int n, double radius = 1.0) {
  Points p;
  for (int k = 0; k < n; ++k) {
    const double a = 2 * std::numbers::pi * k / n;
    p.push_back({radius * std::cos(a), radius * std::sin(a)});
  }
  return p;
}

TEST(CloseLoop, SmallLoops) {
  const Points p = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  EXPECT_TRUE(close(p, Ids{0, 1}).triangles.empty());
  EXPECT_EQ(close(p, Ids{1, 2, 3}).triangles, (std::vector<Tri>{{1, 2, 3}}));
  const ClosedCells quad = close(p, Ids{2, 3, 0, 1});
  EXPECT_EQ(quad.quads, (std::vector<Quad>{{2, 3, 0, 1}}));
  EXPECT_TRUE(quad.triangles.empty() && quad.new_points.empty());
}

TEST(CloseLoop, DartsBecomeTwoTriangles) {
  // Two quadrangles around one new node would share both its edges, so the angles at that node add
  // up to a full turn and one of them is never strictly convex: no candidate of the search passes
  // and every dart ends as two triangles, split at corner 0 or 1 when both turn counter-clockwise
  // there, else at the reflex corner.
  struct Case {
    const char* what;
    Points p;
    std::vector<Tri> want;
  };
  const Case cases[] = {
      {"reflex corner 1", {{0, 0}, {2, 0.8}, {4, 0}, {2, 3}}, {{1, 2, 3}, {1, 3, 0}}},
      {"reflex corner 2", {{2, 3}, {0, 0}, {2, 0.8}, {4, 0}}, {{0, 1, 2}, {0, 2, 3}}},
      {"reflex corner 3", {{0, 0}, {4, 0}, {2, 3}, {2, 0.8}}, {{1, 2, 3}, {1, 3, 0}}},
      {"thin, reflex corner 0", {{2, 0.01}, {4, 0}, {2, 3}, {0, 0}}, {{0, 1, 2}, {0, 2, 3}}},
  };
  for (const Case& c : cases) {
    const ClosedCells out = close(c.p, iota(4));
    EXPECT_TRUE(out.quads.empty() && out.new_points.empty()) << c.what;
    EXPECT_EQ(out.triangles, c.want) << c.what;
    for (const Tri& t : out.triangles) {
      EXPECT_GT(pym::orient2d(c.p[t[0]], c.p[t[1]], c.p[t[2]]), 0.0) << c.what;
    }
  }
}

TEST(CloseLoop, FourNodeLoopReadsNewNodesFromTheCollector) {
  // Ids at or above the point count name new points already in the collector.
  const Points p = {{0, 0}, {1, 0}, {1, 1}};
  ClosedCells out;
  out.new_points.push_back({0, 1});
  pym::paving::internal::close_loop(p, Ids{0, 1, 2, 3}, 3, out);
  EXPECT_EQ(out.quads, (std::vector<Quad>{{0, 1, 2, 3}}));
}

TEST(CloseLoop, PentagonGivesUpItsBestEar) {
  // Ears at 0 and 1 tie (right isosceles, score 0.577); the earlier wins; a convex quadrangle is left.
  const Points p = {{0, 0}, {2, 0}, {2, 2}, {1, 2.9}, {0, 2}};
  const ClosedCells out = close(p, iota(5));
  EXPECT_EQ(out.triangles, (std::vector<Tri>{{4, 0, 1}}));
  EXPECT_EQ(out.quads, (std::vector<Quad>{{1, 2, 3, 4}}));
  EXPECT_NEAR(pym::paving::internal::triangle_shape(p[4], p[0], p[1]), 2.0 / std::sqrt(3.0) / 2.0, 1e-15);
  EXPECT_NEAR(pym::paving::internal::triangle_shape({0, 0}, {1, 0}, {0.5, std::sqrt(3.0) / 2}), 1.0, 1e-15);
  EXPECT_EQ(pym::paving::internal::triangle_shape({1, 1}, {1, 1}, {1, 1}), 0.0);
}

TEST(CloseLoop, EvenLoopsSplitForTheBestWorstQuadrangle) {
  // A convex hexagon: the split whose worse quadrangle has the higher quality, earliest on a tie.
  const Points hex = {{0, 0}, {2, 0}, {3, 1}, {2.5, 2.2}, {0.5, 2}, {-1, 1}};
  double best = -1;
  std::pair<std::uint32_t, std::uint32_t> want{};
  for (const auto& [w, i] : {std::pair<std::uint32_t, std::uint32_t>{0, 3}, {1, 4}, {2, 5}}) {
    const auto q = [&](std::uint32_t a) { return hex[a % 6]; };
    const double s = std::min(pym::quad_quality(q(w), q(w + 1), q(w + 2), q(w + 3)),
                              pym::quad_quality(q(i), q(i + 1), q(i + 2), q(i + 3)));
    if (s > best) {
      best = s;
      want = {w, i};
    }
  }
  const ClosedCells out = close(hex, iota(6));
  ASSERT_EQ(out.quads.size(), 2u);
  EXPECT_TRUE(out.triangles.empty());
  const auto [w, i] = want;
  EXPECT_EQ(out.quads[0], (Quad{w, w + 1, w + 2, i}));
  EXPECT_EQ(out.quads[1], (Quad{i, (i + 1) % 6, (i + 2) % 6, w}));

  // A regular octagon: every odd-offset split leaves a quadrangle and a hexagon (0.25 / 6), so the
  // first inside diagonal in scan order, (0, 3), wins; the hexagon splits again.
  const ClosedCells oct = close(regular(8), iota(8));
  ASSERT_EQ(oct.quads.size(), 3u);
  EXPECT_EQ(oct.quads[0], (Quad{0, 1, 2, 3}));
}

// The undirected edges of a set of cells.
std::map<std::pair<std::uint32_t, std::uint32_t>, int> edges_of(const ClosedCells& c) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> e;
  const auto add = [&](std::span<const std::uint32_t> cell) {
    for (std::size_t k = 0; k < cell.size(); ++k) {
      const auto a = cell[k], b = cell[(k + 1) % cell.size()];
      ++e[{std::min(a, b), std::max(a, b)}];
    }
  };
  for (const Quad& q : c.quads) add(q);
  for (const Tri& t : c.triangles) add(t);
  return e;
}

TEST(CloseLoop, LargeLoopsSampleTheirSplits) {
  // A regular 32-gon samples every fourth counted pair: the most even split (16 + 18 nodes) comes
  // from (0, 17), since (0, 15), first in scan order, is the 14th pair counted and not examined.
  // Sub-loop 0 … 17 is closed first: its 8 quadrangles come first and reach node 17.
  const ClosedCells out = close(regular(32), iota(32));
  ASSERT_EQ(out.quads.size(), 15u);
  EXPECT_TRUE(out.triangles.empty());
  std::uint32_t highest = 0;
  for (std::size_t k = 0; k < 8; ++k) highest = std::max(highest, *std::max_element(out.quads[k].begin(), out.quads[k].end()));
  EXPECT_EQ(highest, 17u);
  EXPECT_TRUE(edges_of(out).contains({0, 17}));
  // A regular 22-gon (22² < 512) examines every pair: (0, 11) splits it 12 + 12.
  EXPECT_TRUE(edges_of(close(regular(22), iota(22))).contains({0, 11}));
}

TEST(CloseLoop, DiagonalsAreInsideOrNot) {
  // An L: (0,0) (2,0) (2,1) (1,1) (1,2) (0,2); the inner corner is position 3.
  const Points l = {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
  const Ids loop = iota(6);
  struct Case {
    std::size_t i, j;
    bool want;
  };
  const Case cases[] = {
      {0, 3, true},   // to the inner corner
      {3, 0, true},
      {2, 4, false},  // outside, around the inner corner
      {1, 4, false},  // crosses the edge into the inner corner
      {1, 5, false},  // touches the inner corner
      {0, 2, true},
      {2, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pym::paving::internal::diagonal_is_inside(l, loop, c.i, c.j), c.want) << c.i << "–" << c.j;
  }
}

// Checks a filling of the counter-clockwise polygon `loop` (node ids into `points`, new nodes after):
// quadrangles strictly convex and triangles counter-clockwise; each loop edge in exactly one cell,
// in the loop's direction; every other edge in two cells, opposite ways; the areas add up to the
// loop's; no new node on a loop edge.
void expect_fills(const Points& points, const Ids& loop, const ClosedCells& cells, const std::string& what) {
  Points all = points;
  all.insert(all.end(), cells.new_points.begin(), cells.new_points.end());
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> directed;
  double area = 0.0;
  const auto add = [&](std::span<const std::uint32_t> c) {
    double twice = 0.0;
    for (std::size_t k = 0; k < c.size(); ++k) {
      const Point2& a = all[c[k]];
      const Point2& b = all[c[(k + 1) % c.size()]];
      twice += a[0] * b[1] - b[0] * a[1];
      ++directed[{c[k], c[(k + 1) % c.size()]}];
    }
    area += twice / 2;
  };
  for (const Quad& q : cells.quads) {
    EXPECT_TRUE(pym::quad_is_convex(all[q[0]], all[q[1]], all[q[2]], all[q[3]])) << what;
    add(q);
  }
  for (const Tri& t : cells.triangles) {
    EXPECT_GT(pym::orient2d(all[t[0]], all[t[1]], all[t[2]]), 0.0) << what;
    add(t);
  }
  const auto count = [&](std::uint32_t a, std::uint32_t b) {
    const auto it = directed.find({a, b});
    return it == directed.end() ? 0 : it->second;
  };
  double loop_area = 0.0;
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> on_loop;
  for (std::size_t k = 0; k < loop.size(); ++k) {
    const std::uint32_t a = loop[k], b = loop[(k + 1) % loop.size()];
    loop_area += (all[a][0] * all[b][1] - all[b][0] * all[a][1]) / 2;
    on_loop[{a, b}] = 1;
    EXPECT_EQ(count(a, b), 1) << what << ": loop edge " << a << "→" << b;
    EXPECT_EQ(count(b, a), 0) << what << ": loop edge " << a << "→" << b << " reversed";
    for (std::size_t m = 0; m < all.size(); ++m) {
      if (std::find(loop.begin(), loop.end(), m) != loop.end()) continue;
      EXPECT_FALSE(pym::segments_intersect(all[a], all[b], all[m], all[m])) << what << ": node " << m << " on a loop edge";
    }
  }
  for (const auto& [e, n] : directed) {
    if (on_loop.contains(e)) continue;
    EXPECT_EQ(n, 1) << what << ": edge " << e.first << "→" << e.second;
    EXPECT_EQ(count(e.second, e.first), 1) << what << ": edge " << e.first << "→" << e.second << " unpaired";
  }
  EXPECT_NEAR(area, loop_area, 1e-12 * std::max(1.0, std::fabs(loop_area))) << what;
}

TEST(CloseLoop, FillsEveryLoopOfTheTableValidly) {
  struct Case {
    std::string what;
    Points p;
  };
  Points comb = {{0, 0}, {7, 0}, {7, 3}, {6, 3}, {6, 1}, {5, 1}, {5, 3}, {4, 3},
                 {4, 1}, {3, 1}, {3, 3}, {2, 3}, {2, 1}, {1, 1}, {1, 3}, {0, 3}};
  Points star23;
  for (int k = 0; k < 23; ++k) {
    const double a = 2 * std::numbers::pi * k / 23, r = 2 + 0.4 * std::cos(5 * a);
    star23.push_back({r * std::cos(a), r * std::sin(a)});
  }
  const Case cases[] = {
      {"square", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}},
      {"dart", {{0, 0}, {2, 0.8}, {4, 0}, {2, 3}}},
      {"pentagon", regular(5)},
      {"hexagon", regular(6)},
      {"octagon", regular(8)},
      {"L", {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}},
      {"comb", comb},
      {"23-gon", regular(23)},
      {"wavy 23-gon", star23},
      {"64-gon", regular(64, 10.0)},
  };
  int rows = 0;
  for (const Case& c : cases) {
    const Ids loop = iota(c.p.size());
    expect_fills(c.p, loop, close(c.p, loop), c.what);

    // One row, then the loop it leaves closed, where that loop is simple, counter-clockwise and
    // crosses no loop edge.
    pym::paving::FrontStore front;
    const std::uint32_t head = front.add_loop(loop);
    double mean = 0;
    for (std::size_t k = 0; k < c.p.size(); ++k) {
      mean += std::hypot(c.p[(k + 1) % c.p.size()][0] - c.p[k][0], c.p[(k + 1) % c.p.size()][1] - c.p[k][1]);
    }
    mean /= static_cast<double>(c.p.size());
    const auto result = pym::paving::internal::generate_row(front, head, c.p, [&](std::uint64_t) { return 0.3 * mean; },
                                                  [&](std::uint64_t) { return mean; });
    const auto* row = std::get_if<pym::paving::internal::Row>(&result);
    if (!row || row->ring.size() < 3) continue;
    Points all = c.p;
    all.insert(all.end(), row->new_points.begin(), row->new_points.end());
    Ids inner;
    Points inner_points;
    for (const std::uint32_t k : row->ring) {
      inner.push_back(static_cast<std::uint32_t>(c.p.size()) + k);
      inner_points.push_back(row->new_points[k]);
    }
    double twice = 0;
    for (std::size_t k = 0; k < inner_points.size(); ++k) {
      const Point2& a = inner_points[k];
      const Point2& b = inner_points[(k + 1) % inner_points.size()];
      twice += a[0] * b[1] - b[0] * a[1];
    }
    bool crosses = false;
    for (std::size_t k = 0; k < inner_points.size(); ++k) {
      for (std::size_t m = 0; m < c.p.size(); ++m) {
        crosses = crosses || pym::segments_intersect(inner_points[k], inner_points[(k + 1) % inner_points.size()],
                                                     c.p[m], c.p[(m + 1) % c.p.size()]);
      }
    }
    if (!pym::polygon_is_simple(inner_points) || !(twice > 0) || crosses) continue;
    ++rows;
    ClosedCells cells;
    for (const auto& q : row->cells) {
      Quad ids;
      for (int k = 0; k < 4; ++k) ids[k] = q[k].kind == 0 ? q[k].value : static_cast<std::uint32_t>(c.p.size()) + q[k].value;
      cells.quads.push_back(ids);
    }
    pym::paving::internal::close_loop(all, inner, static_cast<std::uint32_t>(all.size()), cells);
    expect_fills(all, loop, cells, c.what + " after a row");
  }
  EXPECT_GE(rows, 4);
}

}  // namespace
