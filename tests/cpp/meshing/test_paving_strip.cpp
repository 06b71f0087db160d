/*
 * Checks strip_row, which fills a domain one cell wide with a single row of quadrangles, plus
 * triangles where the two sides differ in edge count. Helpers build contour loops from point
 * lists, and row_of calls strip_row with a default cancel check. Accepted strips are judged by
 * cell counts and areas, while unsuitable domains must give an empty optional. Cell indices refer
 * to the outer loop's points followed by those of the hole.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "meshing/paving/strip.hpp"
#include "meshing/planar.hpp"

namespace {

using pym::Point2;
using pym::mesh_ops::ContourDomain;
using pym::mesh_ops::ContourLoop;
using pym::paving::internal::strip_row;
using pym::paving::internal::StripRow;

// Numbers the nodes from 0 in each loop, so a hole's ids repeat the outer loop's; the tests
// therefore look cells up by position in the joined point list.
ContourLoop loop_of(const std::vector<Point2>& p) {
  ContourLoop l;
  l.points = p;
  for (std::size_t k = 0; k < p.size(); ++k) l.nodes.push_back(static_cast<std::uint32_t>(k));
  return l;
}

// The first point is not repeated at the end, so n points give n edges, the last one closing the
// loop.
std::vector<Point2> circle(double r, int n, bool clockwise = false) {
  std::vector<Point2> p;
  for (int k = 0; k < n; ++k) {
    const double t = (clockwise ? -2 : 2) * std::numbers::pi * k / n;
    p.push_back({r * std::cos(t), r * std::sin(t)});
  }
  return p;
}

// The hole runs clockwise, opposite to the outer loop, so its signed area is negative.
ContourDomain annulus(double r_out, int n_out, double r_in, int n_in) {
  return {loop_of(circle(r_out, n_out)), {loop_of(circle(r_in, n_in, true))}};
}

std::optional<StripRow> row_of(const ContourDomain& d, double h, bool all_quad = false) {
  return strip_row(d, h, all_quad, {});
}

// Positive for a counter-clockwise cell, so an inverted one lowers a sum of areas instead of
// adding to it.
double cell_area(const std::vector<Point2>& p, const auto& cell) {
  std::vector<Point2> c;
  for (const auto v : cell) c.push_back(p[v]);
  return pym::polygon_signed_area(c);
}

TEST(StripRow, AnnulusOfEqualCountsIsItsQuadrangles) {
  const ContourDomain d = annulus(5, 32, 4, 32);
  const std::optional<StripRow> row = row_of(d, 1.0);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->quads.size(), 32u);
  EXPECT_TRUE(row->triangles.empty());
  std::vector<Point2> p = d.outer.points;
  p.insert(p.end(), d.holes[0].points.begin(), d.holes[0].points.end());
  double area = 0;
  for (const auto& q : row->quads) {
    EXPECT_TRUE(pym::quad_is_convex(p[q[0]], p[q[1]], p[q[2]], p[q[3]]));
    area += cell_area(p, q);
  }
  // The hole's area is negative, so the sum is the ring between the polygons: 16 sin(2π/32) × (25
  // − 16), about 28.09.
  EXPECT_NEAR(area, pym::polygon_signed_area(d.outer.points) + pym::polygon_signed_area(d.holes[0].points), 1e-12);
}

TEST(StripRow, UnequalCountsTakeTheirDifferenceInTriangles) {
  const std::optional<StripRow> row = row_of(annulus(5, 32, 4, 30), 1.0);
  ASSERT_TRUE(row);
  // Each quadrangle uses an edge of both circles and each triangle an edge of one: 2 × 30 + 2 = 62
  // = 32 + 30.
  EXPECT_EQ(row->quads.size(), 30u);
  EXPECT_EQ(row->triangles.size(), 2u);
  // all_quad: no row with a triangle.
  EXPECT_FALSE(row_of(annulus(5, 32, 4, 30), 1.0, true));
  EXPECT_TRUE(row_of(annulus(5, 32, 4, 32), 1.0, true));
}

TEST(StripRow, TheCornerOfAnLIsOneQuadrangle) {
  // Outer side (6, 0) → (0, 0) → (0, 6), 12 edges; inner side (6, 1) → (1, 1) → (1, 6), 10 edges.
  std::vector<Point2> p;
  for (int x = 6; x >= 0; --x) p.push_back({double(x), 0.0});
  for (int y = 1; y <= 6; ++y) p.push_back({0.0, double(y)});
  for (int y = 6; y >= 2; --y) p.push_back({1.0, double(y)});
  for (int x = 1; x <= 6; ++x) p.push_back({double(x), 1.0});
  std::reverse(p.begin(), p.end());  // counter-clockwise
  const std::optional<StripRow> row = row_of({loop_of(p), {}}, 1.0);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->triangles.empty());
  // The corner cell takes two outer edges and touches the inner side only at (1, 1); the other 10
  // outer edges pair with the 10 inner ones, giving 10 + 1.
  ASSERT_EQ(row->quads.size(), 11u);
  // Looked up after the reversal, since cells index the reversed list; exact comparison works
  // because the coordinates are small whole numbers.
  const auto corner = static_cast<std::uint32_t>(std::find(p.begin(), p.end(), Point2{0.0, 0.0}) - p.begin());
  const auto inner = static_cast<std::uint32_t>(std::find(p.begin(), p.end(), Point2{1.0, 1.0}) - p.begin());
  const auto square = std::count_if(row->quads.begin(), row->quads.end(), [&](const auto& q) {
    return std::count(q.begin(), q.end(), corner) && std::count(q.begin(), q.end(), inner);
  });
  EXPECT_EQ(square, 1);
  for (const auto& q : row->quads) EXPECT_NEAR(cell_area(p, q), 1.0, 1e-12);
}

TEST(StripRow, OtherDomainsAreLeftToPaving) {
  // Two cells wide.
  EXPECT_FALSE(row_of(annulus(5, 32, 3, 32), 1.0));
  // Two holes.
  ContourDomain two = annulus(5, 32, 4, 32);
  // The ring itself is one that strip_row accepts, so the extra hole is what must cause the
  // refusal.
  two.holes.push_back(two.holes[0]);
  EXPECT_FALSE(row_of(two, 1.0));
  // A 4 × 1 rectangle whose ends are cut in two: no end edge.
  std::vector<Point2> cut;
  for (int x = 0; x <= 4; ++x) cut.push_back({double(x), 0.0});
  cut.push_back({4.0, 0.5});
  for (int x = 4; x >= 0; --x) cut.push_back({double(x), 1.0});
  cut.push_back({0.0, 0.5});
  EXPECT_FALSE(row_of({loop_of(cut), {}}, 1.0));
  // A square one size a side: four ends.
  EXPECT_FALSE(row_of({loop_of({{0, 0}, {1, 0}, {1, 1}, {0, 1}}), {}}, 1.0));
  // One side with four times the other's nodes: fans of slivers.
  EXPECT_FALSE(row_of(annulus(5, 128, 4, 32), 1.0));
}

TEST(StripRow, ChecksAlongTheStrip) {
  int calls = 0;
  const auto counted = [](void* c) { ++*static_cast<int*>(c); };
  // An inner radius of 1000 / 2π makes 1000 edges about 1 long, matching the size and the gap of
  // 1, so the strip is regular but long.
  ASSERT_TRUE(strip_row(annulus(1000 / (2 * std::numbers::pi) + 1, 1000, 1000 / (2 * std::numbers::pi), 1000), 1.0,
                        false, pym::CancelCheck(counted, &calls)));
  // Only a lower bound: the check must be polled repeatedly, without fixing how often.
  EXPECT_GE(calls, 2);
}

}  // namespace
