/*
 * Drives the cavity filler and the repair pass on small hand-built contours and checks the cells
 * that come back. A loop is a list of indices into a point array; the filler takes both with a
 * target size and answers with cells, or with nothing when it refuses. A summary helper turns
 * those cells into area, longest edge and directed edges for the filling tests to judge. The
 * repair tests instead hand over points, cells and movable flags, let the repair change them in
 * place, and then measure angles, area or the cells themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <set>
#include <vector>

#include "base/error.hpp"
#include "meshing/paving/fill_loop.hpp"
#include "meshing/paving/repair.hpp"
#include "meshing/planar.hpp"

namespace {

using pym::Point2;
using pym::paving::Quad;
using pym::paving::Tri;
using pym::paving::internal::ClosedCells;
using pym::paving::internal::fill_at_size;
using pym::paving::internal::fill_bridged_at_size;
using Ids = std::vector<std::uint32_t>;
using Points = std::vector<Point2>;

// The square [x0, x0 + w]² walked counter-clockwise (clockwise on request), `pieces` per side.
void square(Points& p, Ids& ids, double x0, double w, int pieces, bool clockwise = false) {
  const Point2 c[4] = {{x0, x0}, {x0 + w, x0}, {x0 + w, x0 + w}, {x0, x0 + w}};
  Ids loop;
  for (int s = 0; s < 4; ++s)
    for (int k = 0; k < pieces; ++k) {
      const Point2& a = c[s];
      const Point2& b = c[(s + 1) % 4];
      // The index is read before the point is pushed, so it names that point even when `p` already
      // holds others: two pieces a side after 24 points gives 24 to 31. A side leaves out its end
      // corner, which the next side adds as its start.
      loop.push_back(static_cast<std::uint32_t>(p.size()));
      p.push_back({a[0] + (b[0] - a[0]) * k / pieces, a[1] + (b[1] - a[1]) * k / pieces});
    }
  // Just the walk is reversed; the points stay where they were pushed, so that second square then
  // reads 31, 30, …, 24.
  if (clockwise) std::reverse(loop.begin(), loop.end());
  ids.insert(ids.end(), loop.begin(), loop.end());
}

struct Summary {
  double area = 0, longest = 0;
  std::set<std::pair<std::uint32_t, std::uint32_t>> directed;
};

// Area, longest edge and directed edges of the cells; every cell strictly convex.
Summary summarise(const Points& p, const ClosedCells& cells) {
  Summary s;
  const auto first = static_cast<std::uint32_t>(p.size());
  // Cell ids below the input point count name input points; the rest are offsets into
  // `new_points`. Both reads use `at`, so an id out of range throws instead of reading past the
  // end.
  const auto at = [&](std::uint32_t v) { return v >= first ? cells.new_points.at(v - first) : p.at(v); };
  const auto add = [&](const auto& cell) {
    std::vector<Point2> q;
    for (const std::uint32_t v : cell) q.push_back(at(v));
    const std::size_t m = q.size();
    for (std::size_t k = 0; k < m; ++k) {
      // `k + m - 1` keeps the unsigned index from wrapping below zero at k = 0. A flat corner
      // fails as well as a clockwise one, since the orientation must be strictly positive.
      EXPECT_GT(pym::orient2d(q[(k + m - 1) % m], q[k], q[(k + 1) % m]), 0);
      s.longest = std::max(s.longest, std::hypot(q[(k + 1) % m][0] - q[k][0], q[(k + 1) % m][1] - q[k][1]));
      // A second cell running the same edge the same way fails here: in a proper tiling of
      // counter-clockwise cells, neighbours run their shared edge in opposite directions.
      EXPECT_TRUE(s.directed.insert({cell[k], cell[(k + 1) % m]}).second);
    }
    s.area += pym::polygon_signed_area(q);
  };
  for (const Quad& c : cells.quads) add(c);
  for (const Tri& c : cells.triangles) add(c);
  return s;
}

// Each loop edge is an edge of one cell, in the loop's direction.
void expect_loop_kept(const Ids& loop, const Summary& s) {
  for (std::size_t k = 0; k < loop.size(); ++k)
    EXPECT_TRUE(s.directed.count({loop[k], loop[(k + 1) % loop.size()]})) << k;
}

TEST(PavingFill, AWideLoopIsFilledAtTheSizeAndKeepsItsEdges) {
  Points p;
  Ids loop;
  square(p, loop, 0.0, 10.0, 10);  // edges of 1, filled at size 1
  const std::optional<ClosedCells> out = fill_at_size(p, loop, static_cast<std::uint32_t>(p.size()), 1.0);
  ASSERT_TRUE(out);
  const Summary s = summarise(p, *out);
  EXPECT_NEAR(s.area, 100.0, 1e-9);
  EXPECT_LT(s.longest, 2.0);
  EXPECT_GT(out->quads.size(), 2 * out->triangles.size());
  EXPECT_GT(out->quads.size() + out->triangles.size(), 50u);
  expect_loop_kept(loop, s);
}

TEST(PavingFill, ABridgedLoopLeavesItsHoleEmpty) {
  // A square of side 6 and a clockwise square hole of side 2, joined by the link 0 → 24 and back.
  Points p;
  Ids outer, hole;
  square(p, outer, 0.0, 6.0, 6);
  square(p, hole, 2.0, 2.0, 2, true);
  // The reversed hole reads 31, 30, …, 24, so 24 sits at index 7; the walk below is rotated to
  // begin there, giving 24, 31, 30, …, 25 before the closing 24.
  const auto start = static_cast<std::size_t>(std::find(hole.begin(), hole.end(), 24u) - hole.begin());
  ASSERT_LT(start, hole.size());
  // 0, 1, …, 23, 0, 24, …(around the hole)…, 24: the loop passes 0 → 24 and 24 → 0.
  Ids bridged(outer.begin(), outer.end());
  bridged.push_back(outer[0]);
  for (std::size_t k = 0; k < hole.size(); ++k) bridged.push_back(hole[(start + k) % hole.size()]);
  bridged.push_back(24u);
  const std::optional<ClosedCells> out = fill_bridged_at_size(p, bridged, static_cast<std::uint32_t>(p.size()), 1.0);
  ASSERT_TRUE(out);
  const Summary s = summarise(p, *out);
  EXPECT_NEAR(s.area, 36.0 - 4.0, 1e-9);
  EXPECT_LT(s.longest, 2.0);
  expect_loop_kept(outer, s);
  expect_loop_kept(hole, s);
  // The link serves just to make one loop of two; it is 2.83 long, and no cell may run it in
  // either direction.
  EXPECT_FALSE(s.directed.count({0u, 24u}));
  EXPECT_FALSE(s.directed.count({24u, 0u}));
}

TEST(PavingFill, ALoopPinchedAtANodeIsFilledPartByPart) {
  // Two squares of side 4 meeting at the corner (4, 4), walked as one loop through it twice.
  Points p{{0, 0}, {2, 0}, {4, 0}, {4, 2}, {4, 4}, {2, 4}, {0, 4}, {0, 2},
           {6, 4}, {8, 4}, {8, 6}, {8, 8}, {6, 8}, {4, 8}, {4, 6}};
  const Ids loop{0, 1, 2, 3, 4, 8, 9, 10, 11, 12, 13, 14, 4, 5, 6, 7};
  // Node 4 appears twice among the 16 entries for 15 points: the plain fill refuses that, while
  // the bridged fill accepts it.
  EXPECT_FALSE(fill_at_size(p, loop, static_cast<std::uint32_t>(p.size()), 1.0));
  const std::optional<ClosedCells> out = fill_bridged_at_size(p, loop, static_cast<std::uint32_t>(p.size()), 1.0);
  ASSERT_TRUE(out);
  const Summary s = summarise(p, *out);
  EXPECT_NEAR(s.area, 32.0, 1e-9);
  expect_loop_kept(loop, s);
}

TEST(PavingFill, LoopsItCannotCutAreRefused) {
  Points p{{0, 0}, {4, 0}, {4, 4}, {0, 4}};
  // clockwise, and a loop passing one edge twice in the same direction
  EXPECT_FALSE(fill_at_size(p, Ids{0, 3, 2, 1}, 4, 1.0));
  EXPECT_FALSE(fill_bridged_at_size(p, Ids{0, 1, 2, 3, 0, 1, 2, 3}, 4, 1.0));
  EXPECT_FALSE(fill_at_size(p, Ids{0, 1}, 4, 1.0));
}

}  // namespace

namespace {

using pym::paving::internal::repair_cells;

double smallest_corner_degrees(const Points& p, const std::vector<Quad>& quads, const std::vector<Tri>& tris) {
  double least = 180;
  const auto add = [&](const auto& cell) {
    const std::size_t m = cell.size();
    for (std::size_t k = 0; k < m; ++k) {
      const Point2& a = p[cell[(k + m - 1) % m]];
      const Point2& c = p[cell[k]];
      const Point2& b = p[cell[(k + 1) % m]];
      const double ux = b[0] - c[0], uy = b[1] - c[1], wx = a[0] - c[0], wy = a[1] - c[1];
      // The angle from the outgoing to the incoming edge, by cross and dot product. A reflex or
      // clockwise corner comes out negative, so it also pulls the minimum down; with no cells at
      // all the result is 180.
      least = std::min(least, std::atan2(ux * wy - uy * wx, ux * wx + uy * wy) * 180 / std::numbers::pi);
    }
  };
  for (const Quad& q : quads) add(q);
  for (const Tri& t : tris) add(t);
  return least;
}

double cell_area(const Points& p, const std::vector<Quad>& quads, const std::vector<Tri>& tris) {
  double a = 0;
  for (const Quad& q : quads) a += pym::polygon_signed_area(std::vector<Point2>{p[q[0]], p[q[1]], p[q[2]], p[q[3]]});
  for (const Tri& t : tris) a += pym::polygon_signed_area(std::vector<Point2>{p[t[0]], p[t[1]], p[t[2]]});
  return a;
}

// A square of side 4, 64 contour nodes a side, fanned from its corner 0: 254 triangles share
// its right angle, each well under a degree there.
struct NeedleFan {
  Points p;
  Ids loop;
  std::vector<Quad> quads;
  std::vector<Tri> tris;
  std::vector<std::uint8_t> movable;
  NeedleFan() {
    square(p, loop, 0.0, 4.0, 64);
    // Starting at 1 and stopping before the last node gives 254 triangles for 256 nodes. Those
    // whose far nodes both lie on a side through node 0 are flat and have no area; the others
    // cover the square.
    for (std::uint32_t i = 1; i + 1 < loop.size(); ++i) tris.push_back({loop[0], loop[i], loop[i + 1]});
    movable.assign(p.size(), 0);
  }
  bool repair(const pym::CancelCheck& check) {
    const std::size_t sizes[] = {loop.size()};
    return repair_cells(p, movable, quads, tris, sizes, 0.25, check);
  }
};

}  // namespace

TEST(PavingRepair, AFanOfNeedlesIsRemeshedAtTheSize) {
  NeedleFan fan;
  // The names bind by position to the members of the struct, so reordering its fields would change
  // what they mean. They are references: the checks after the repair read the changed mesh.
  auto& [p, loop, quads, tris, movable] = fan;
  ASSERT_LT(smallest_corner_degrees(p, quads, tris), 1.0);
  fan.repair(pym::CancelCheck{});
  EXPECT_GE(smallest_corner_degrees(p, quads, tris), 10.0);
  EXPECT_NEAR(cell_area(p, quads, tris), 16.0, 1e-9);
  EXPECT_GT(quads.size(), tris.size());
  EXPECT_EQ(movable.size(), p.size());
  EXPECT_TRUE(std::all_of(movable.begin() + static_cast<std::ptrdiff_t>(loop.size()), movable.end(),
                          [](std::uint8_t m) { return m == 1; }));
}

TEST(PavingRepair, ChecksForAnInterruptAsItGoes) {
  // The fan of needles above: the check runs while the cavities are tried, and an interrupt it
  // raises ends the repair.
  struct Calls {
    int count = 0, throw_at = 0;
  };
  const auto counted = [](void* ctx) {
    Calls& c = *static_cast<Calls*>(ctx);
    // The count rises before the comparison, so a `throw_at` of 0 never matches and 2 throws on
    // the second call.
    if (++c.count == c.throw_at) throw pym::Error::interrupted();
  };
  for (const int throw_at : {0, 2}) {
    NeedleFan fan;
    Calls calls{0, throw_at};
    const pym::CancelCheck check(counted, &calls);
    if (throw_at == 0) {
      EXPECT_TRUE(fan.repair(check));
      // Shows that the run with `throw_at` 2 has a second call to throw from.
      EXPECT_GE(calls.count, 2);
    } else {
      EXPECT_THROW(fan.repair(check), pym::Error);
      EXPECT_EQ(calls.count, throw_at);
    }
  }
}

TEST(PavingRepair, ANeedleAtAContourCornerAsSharpIsLeftAlone) {
  // A triangle whose corner at the origin is 0.5°: its one cell keeps that angle.
  const double t = 0.5 * std::numbers::pi / 180;
  Points p{{0, 0}, {10, 0}, {10 * std::cos(t), 10 * std::sin(t)}};
  std::vector<Quad> quads;
  std::vector<Tri> tris{{0, 1, 2}};
  std::vector<std::uint8_t> movable(3, 0);
  const std::size_t sizes[] = {3};
  repair_cells(p, movable, quads, tris, sizes, 1.0, pym::CancelCheck{});
  EXPECT_EQ(tris, (std::vector<Tri>{{0, 1, 2}}));
  EXPECT_TRUE(quads.empty());
  EXPECT_EQ(p.size(), 3u);
}
