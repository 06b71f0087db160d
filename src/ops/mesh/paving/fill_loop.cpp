/*
 * Fills the region inside a closed loop of front nodes with quads and triangles at a target size,
 * and measures the resulting cells. A plain loop goes straight to the common filler, while a loop
 * that reaches inner loops over links is first split into separate cycles. The filler
 * triangulates, refines, pairs triangles into quads and then verifies the cells. A region that
 * fails a check yields an empty result, not an error. Cell ids below first_new_id refer to the
 * caller's points, and the others to the points created by the fill.
 */
#include "ops/mesh/paving/fill_loop.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "ops/mesh/paving/front.hpp"
#include "ops/mesh/planar.hpp"
#include "ops/mesh/triangulate_surface/cdt_mesh.hpp"
#include "ops/mesh/triangulate_surface/pair_quads.hpp"
#include "ops/mesh/triangulate_surface/refine.hpp"

namespace pym::paving::internal {

namespace {

// With first_new_id 100, id 102 is new_points[2]. First_new_id must therefore lie above every
// existing id used in the cells.
const Point2& at(std::span<const Point2> points, const ClosedCells& cells, std::uint32_t first_new_id,
                 std::uint32_t id) {
  return id >= first_new_id ? cells.new_points[id - first_new_id] : points[id];
}

// The signed turn from the next corner to the previous one. At the origin with next (1, 0) and
// prev (0, 1) it is atan2(1, 0), a right angle; a reflex corner of a counter-clockwise cell comes
// out negative.
double corner_angle(const Point2& prev, const Point2& p, const Point2& next) {
  const double ux = next[0] - p[0], uy = next[1] - p[1];
  const double vx = prev[0] - p[0], vy = prev[1] - p[1];
  return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
}

// Calls f with the positions of the previous, current and next corners, then the ids of the
// current and next, so the two ids name the edge leaving the corner. Indices wrap around, which
// visits each edge once per cell.
template <class Cell, class F>
void each_corner(std::span<const Point2> points, const ClosedCells& cells, std::uint32_t first_new_id,
                 const std::vector<Cell>& list, F&& f) {
  for (const Cell& c : list) {
    const std::size_t m = c.size();
    for (std::size_t k = 0; k < m; ++k)
      f(at(points, cells, first_new_id, c[(k + m - 1) % m]), at(points, cells, first_new_id, c[k]),
        at(points, cells, first_new_id, c[(k + 1) % m]), c[k], c[(k + 1) % m]);
  }
}

}  // namespace

// Inverted or reflex corners pull the result below zero. Without cells it stays at pi.
double smallest_angle(std::span<const Point2> points, const ClosedCells& cells, std::uint32_t first_new_id) {
  double least = std::numbers::pi;
  const auto f = [&](const Point2& a, const Point2& p, const Point2& b, std::uint32_t, std::uint32_t) {
    least = std::min(least, corner_angle(a, p, b));
  };
  each_corner(points, cells, first_new_id, cells.quads, f);
  each_corner(points, cells, first_new_id, cells.triangles, f);
  return least;
}

// Measures only cell edges that are not loop edges, and returns 0 if there are none. An inner edge
// is met from both of its cells, which does not alter a maximum.
double longest_chord(std::span<const Point2> points, std::span<const std::uint32_t> loop, const ClosedCells& cells,
                     std::uint32_t first_new_id) {
  // The smaller id goes into the high half, so 3-7 and 7-3 share a key and the direction of travel
  // does not matter.
  const auto key = [](std::uint32_t a, std::uint32_t b) {
    return (static_cast<std::uint64_t>(std::min(a, b)) << 32) | std::max(a, b);
  };
  std::unordered_set<std::uint64_t> edges;
  for (std::size_t k = 0; k < loop.size(); ++k) edges.insert(key(loop[k], loop[(k + 1) % loop.size()]));
  double longest = 0;
  const auto f = [&](const Point2&, const Point2& p, const Point2&, std::uint32_t u, std::uint32_t v) {
    if (edges.count(key(u, v))) return;
    const Point2& q = at(points, cells, first_new_id, v);
    longest = std::max(longest, std::hypot(q[0] - p[0], q[1] - p[1]));
  };
  each_corner(points, cells, first_new_id, cells.quads, f);
  each_corner(points, cells, first_new_id, cells.triangles, f);
  return longest;
}

namespace {

// The region of the loops (the first counter-clockwise, the others clockwise inside it), filled.
std::optional<ClosedCells> fill_loops(std::span<const Point2> points,
                                      const std::vector<std::vector<std::uint32_t>>& loops,
                                      std::uint32_t first_new_id, double h) {
  namespace cdt = mesh_ops::internal::cdt;
  // Written as a negation so that NaN is refused too.
  if (!(h > 0)) return std::nullopt;
  std::vector<Point2> contour;
  std::vector<std::uint32_t> ids;
  std::vector<cdt::LoopSpan> spans;
  double area = 0;
  for (const std::vector<std::uint32_t>& loop : loops) {
    if (loop.size() < 3) return std::nullopt;
    const std::size_t start = contour.size();
    spans.push_back({start, loop.size()});
    for (const std::uint32_t v : loop) {
      contour.push_back(points[v]);
      ids.push_back(v);
    }
    // Clockwise inner loops add negative area: an outer loop of 10 with a hole of -2 leaves 8, the
    // area the cells must cover.
    area += polygon_signed_area(std::span<const Point2>(contour).subspan(start));
  }
  if (!(area > 0)) return std::nullopt;
  std::vector<Point2> all;
  std::vector<std::uint32_t> tris;
  try {
    const CancelCheck none;
    cdt::CdtMesh m = cdt::build(contour, spans, none);
    cdt::refine_surface_triangulation(m, h, none);
    cdt::improve_min_angle(m, 6);
    tris = cdt::interior_triangles(m);
    all = std::move(m.points);
  } catch (const Error&) {
    // Only Error is turned into an empty result; other exceptions pass through to the caller.
    return std::nullopt;
  }
  if (tris.empty()) return std::nullopt;
  const mesh_ops::internal::QuadPairing pairs = mesh_ops::internal::pair_triangles_into_quads(all, tris);
  ClosedCells out;
  // Translates triangulation indices to node ids. The copy below relies on the contour points
  // coming first in all, in the order they were given.
  std::vector<std::uint32_t> id(all.size(), UINT32_MAX);
  std::copy(ids.begin(), ids.end(), id.begin());
  // New ids are handed out on first use, so points that no cell uses get none and new_points stays
  // in step with the numbering.
  const auto map = [&](std::uint32_t p) {
    if (id[p] == UINT32_MAX) {
      id[p] = first_new_id + static_cast<std::uint32_t>(out.new_points.size());
      out.new_points.push_back(all[p]);
    }
    return id[p];
  };
  for (std::size_t q = 0; q + 3 < pairs.quads.size(); q += 4)
    out.quads.push_back({map(pairs.quads[q]), map(pairs.quads[q + 1]), map(pairs.quads[q + 2]), map(pairs.quads[q + 3])});
  for (std::size_t t = 0; t + 2 < pairs.triangles.size(); t += 3)
    out.triangles.push_back({map(pairs.triangles[t]), map(pairs.triangles[t + 1]), map(pairs.triangles[t + 2])});
  // The cells must cover the region exactly, each counter-clockwise.
  const auto pos = [&](std::uint32_t v) -> const Point2& { return at(points, out, first_new_id, v); };
  double covered = 0;
  for (const Quad& c : out.quads) {
    const std::array<Point2, 4> p{pos(c[0]), pos(c[1]), pos(c[2]), pos(c[3])};
    if (!quad_is_convex(p[0], p[1], p[2], p[3])) return std::nullopt;
    covered += polygon_signed_area(p);
  }
  for (const Tri& c : out.triangles) {
    const std::array<Point2, 3> p{pos(c[0]), pos(c[1]), pos(c[2])};
    if (!(orient2d(p[0], p[1], p[2]) > 0)) return std::nullopt;
    covered += polygon_signed_area(p);
  }
  // The tolerance is relative: for an area of 8 the sum may differ by at most 8e-9. Gaps or
  // overlaps that change the sum are refused, and so is NaN.
  if (!(std::abs(covered - area) <= 1e-9 * area)) return std::nullopt;
  return out;
}

}  // namespace

// The loop must run counter-clockwise, because a clockwise one has negative area and gives an
// empty result.
std::optional<ClosedCells> fill_at_size(std::span<const Point2> points, std::span<const std::uint32_t> loop,
                                        std::uint32_t first_new_id, double h) {
  if (loop.size() < 3) return std::nullopt;
  return fill_loops(points, {std::vector<std::uint32_t>(loop.begin(), loop.end())}, first_new_id, h);
}

// Splits a loop that walks to inner loops and back over links. For 1 2 3 4 1 5 6 7 5, the edges
// 1-5 and 5-1 cancel, leaving the cycles 1 2 3 4 and 5 6 7.
std::optional<ClosedCells> fill_bridged_at_size(std::span<const Point2> points, std::span<const std::uint32_t> loop,
                                                std::uint32_t first_new_id, double h) {
  const std::size_t n = loop.size();
  if (n < 3) return std::nullopt;
  // Unlike the key in longest_chord, this one keeps the direction, so an edge can be told from its
  // reverse.
  const auto key = [](std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; };
  std::unordered_set<std::uint64_t> directed;
  for (std::size_t k = 0; k < n; ++k)
    if (!directed.insert(key(loop[k], loop[(k + 1) % n])).second) return std::nullopt;
  // The edges left once the links passed both ways are dropped, chained by their start node.
  std::unordered_map<std::uint32_t, std::uint32_t> next;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t a = loop[k], b = loop[(k + 1) % n];
    if (directed.count(key(b, a))) continue;
    // Two remaining edges leaving one node would make the chain ambiguous, so such a loop is
    // refused.
    if (!next.emplace(a, b).second) return std::nullopt;
  }
  std::vector<std::vector<std::uint32_t>> loops;
  std::unordered_set<std::uint32_t> done;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t s = loop[k];
    // A node with only link edges, such as one midway along a link, has no successor and belongs
    // to no cycle.
    if (!next.count(s) || done.count(s)) continue;
    std::vector<std::uint32_t> cycle;
    for (std::uint32_t v = s;;) {
      // Meeting a finished node before returning to s means the chain does not close on its start.
      if (!done.insert(v).second) return std::nullopt;
      cycle.push_back(v);
      const auto it = next.find(v);
      if (it == next.end()) return std::nullopt;
      v = it->second;
      if (v == s) break;
    }
    loops.push_back(std::move(cycle));
  }
  // A loop without links gives a single cycle, which is the case for fill_at_size.
  if (loops.size() < 2) return std::nullopt;
  // The one counter-clockwise loop first.
  std::size_t outer = loops.size();
  for (std::size_t l = 0; l < loops.size(); ++l) {
    const double a = polygon_signed_area(node_positions(points, loops[l]));
    if (a > 0) {
      // Exactly one cycle may have positive area; a second outer loop, or a zero or NaN area, ends
      // the attempt.
      if (outer != loops.size()) return std::nullopt;
      outer = l;
    } else if (!(a < 0)) {
      return std::nullopt;
    }
  }
  if (outer == loops.size()) return std::nullopt;
  std::swap(loops[0], loops[outer]);
  return fill_loops(points, loops, first_new_id, h);
}

}  // namespace pym::paving::internal
