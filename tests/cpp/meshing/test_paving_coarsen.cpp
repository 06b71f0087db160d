#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include "meshing/paving/coarsen.hpp"
#include "meshing/paving/front.hpp"
#include "meshing/paving/paving_mesh.hpp"
#include "meshing/paving/row.hpp"
#include "meshing/planar.hpp"

namespace {

using pym::Point2;
using pym::paving::FrontStore;
using pym::paving::PavingMesh;
using pym::paving::internal::Row;
using pym::paving::internal::RowCorner;
using Points = std::vector<Point2>;
using Ids = std::vector<std::uint32_t>;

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

Points circle(int n, double r = 1.0) {
  Points p;
  for (int k = 0; k < n; ++k) {
    const double a = 2 * std::numbers::pi * k / n;
    p.push_back({r * std::cos(a), r * std::sin(a)});
  }
  return p;
}

Points square(double side, int per_side) {
  Points p;
  const double s = side / per_side;
  for (int i = 0; i < per_side; ++i) p.push_back({s * i, 0});
  for (int i = 0; i < per_side; ++i) p.push_back({side, s * i});
  for (int i = per_side; i > 0; --i) p.push_back({s * i, side});
  for (int i = per_side; i > 0; --i) p.push_back({0, s * i});
  return p;
}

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

TEST(PavingCoarsen, ACircleOfShortEdgesLosesTwoNodesInThreeToFourQuadranglesPerRun) {
  const Contour c(circle(60));  // edges 0.105, size 1
  const std::optional<Row> row = c.row(1.0);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ring.size(), 20u);
  EXPECT_EQ(row->cells.size(), 80u);
  EXPECT_EQ(row->new_points.size(), 60u);  // one outer and two inner points per run
  expect_sound_band(c, *row);
  // The new ring's edges are three old ones long; its points lie about two old edges in.
  for (const std::uint32_t k : row->ring) EXPECT_NEAR(std::hypot(row->new_points[k][0], row->new_points[k][1]), 1 - 2 * 0.1045, 0.01);
}

TEST(PavingCoarsen, EdgesNearTheSizeAreLeftToTheRows) {
  EXPECT_FALSE(Contour(circle(60)).row(0.2));    // 0.105 > 0.4 · 0.2
  EXPECT_TRUE(Contour(circle(60)).row(0.27));    // 0.105 ≤ 0.4 · 0.27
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

TEST(PavingCoarsen, RunsStayClearOfTheCornersOfASquare) {
  const Contour c(square(1.0, 30));  // edges 1/30, size 1
  const std::optional<Row> row = c.row(1.0);
  ASSERT_TRUE(row);
  expect_sound_band(c, *row);
  EXPECT_LT(row->ring.size(), 120u / 2);
  EXPECT_EQ(row->ring.size() % 2, 0u);  // parity kept
}

TEST(PavingCoarsen, OnlyContourNodesAndThoseOfACoarseningRowCoarsen) {
  Contour c(circle(60));
  PavingMesh free;
  Ids nodes;
  for (const Point2& p : circle(60)) nodes.push_back(free.add_node(p, 1, 0));
  EXPECT_FALSE(pym::paving::internal::coarsens(free, 0));
  free.fine_front.assign(free.node_count(), 1);
  EXPECT_TRUE(pym::paving::internal::coarsens(free, 0));
  EXPECT_TRUE(pym::paving::internal::coarsens(c.mesh, 0));
}

}  // namespace
