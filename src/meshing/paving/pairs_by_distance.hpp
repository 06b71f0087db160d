// Pairs of points taken nearest first without listing all of them: a points grid is asked ring
// after ring, the radius doubling, and each ring's pairs are sorted before they are handed out, so
// the order is that of one stable sort of every pair.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "meshing/bucket_grid.hpp"

namespace pym::paving::internal {

// Hands the pairs (i, j), i < j, that `accept(i, j)` lets through to `visit(i, j)` by ascending
// distance, equal distances by ascending `tie(i, j)`, until `visit` returns true; returns whether
// one did. A NaN distance is an internal error.
template <class Accept, class Tie, class Visit>
bool visit_pairs_by_distance(std::span<const Point2> pts, double min_cell, Accept&& accept, Tie&& tie,
                             Visit&& visit) {
  if (pts.size() < 2) return false;
  const ProximityGrid grid = ProximityGrid::from_points(pts, min_cell);
  Point2 lo = pts[0], hi = pts[0];
  for (const Point2& p : pts) {
    lo = {std::min(lo[0], p[0]), std::min(lo[1], p[1])};
    hi = {std::max(hi[0], p[0]), std::max(hi[1], p[1])};
  }
  const double reach = std::hypot(hi[0] - lo[0], hi[1] - lo[1]);
  struct Pair {
    double d;
    std::uint32_t i, j;
  };
  std::vector<Pair> ring;
  std::vector<std::uint32_t> near;
  for (double inner = 0, r = std::max(grid.cell(), reach / static_cast<double>(pts.size()));; inner = r, r *= 2) {
    ring.clear();
    for (std::uint32_t i = 0; i < pts.size(); ++i) {
      const Point2& p = pts[i];
      grid.candidates_in_box({p[0] - r, p[1] - r}, {p[0] + r, p[1] + r}, near);
      for (const std::uint32_t j : near) {
        if (j <= i) continue;
        const double d = std::hypot(pts[j][0] - p[0], pts[j][1] - p[1]);
        PYM_ASSERT(!std::isnan(d), "paving: NaN distance between two points");
        if (inner <= d && d < r && accept(i, j)) ring.push_back({d, i, j});
      }
    }
    std::stable_sort(ring.begin(), ring.end(), [&](const Pair& a, const Pair& b) {
      if (a.d != b.d) return a.d < b.d;
      return tie(a.i, a.j) < tie(b.i, b.j);
    });
    for (const Pair& q : ring)
      if (visit(q.i, q.j)) return true;
    if (!(r <= reach) || std::isinf(r)) return false;  // every pair has been seen
  }
}

// The tie order of plain position pairs.
inline std::tuple<std::uint32_t, std::uint32_t> by_position(std::uint32_t i, std::uint32_t j) { return {i, j}; }

}  // namespace pym::paving::internal
