/*
 * Fills closed front loops with quadrangles and triangles of about a given size, and measures
 * corners and edges so that callers can compare one filling with another. A simple loop goes
 * straight to the common filler; a loop with links passed both ways is first cut into simple
 * cycles, which are grouped into outer boundaries with their holes and filled region by region.
 * The filler triangulates and refines in a turned frame, pairs the triangles, maps the result back
 * and checks convexity and total area. Nothing here changes a mesh: results come back as cells
 * whose new ids count on from first_new_id, and failure is an empty optional.
 */
#include "meshing/paving/fill_loop.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "meshing/paving/front.hpp"
#include "meshing/planar.hpp"
#include "meshing/triangulate_surface/cdt_mesh.hpp"
#include "meshing/triangulate_surface/pair_quads.hpp"
#include "meshing/triangulate_surface/refine.hpp"

namespace pym::paving::internal {

namespace {

// The reference may point into cells.new_points, so it must not be held while points are being
// added there.
const Point2& at(std::span<const Point2> points, const ClosedCells& cells, std::uint32_t first_new_id,
                 std::uint32_t id) {
  return id >= first_new_id ? cells.new_points[id - first_new_id] : points[id];
}

// Calls f with the previous, current and next position, then the ids of the current and next
// corner. Those two ids run through the cell's edges in order, so an edge shared by two cells is
// reported once from each.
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

double corner_angle(const Point2& prev, const Point2& p, const Point2& next) {
  const double ux = next[0] - p[0], uy = next[1] - p[1];
  const double vx = prev[0] - p[0], vy = prev[1] - p[1];
  // Cross product against dot product, so the sign survives: next (1, 0), p (0, 0), prev (0, 1)
  // gives atan2(1, 0), a right angle. A reflex corner of a counter-clockwise cell comes out
  // negative, which makes a folded cell score below any sharp one.
  return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
}

double smallest_angle(std::span<const Point2> points, const ClosedCells& cells, std::uint32_t first_new_id,
                      double flat) {
  double least = std::numbers::pi;
  const auto quad = [&](const Point2& a, const Point2& p, const Point2& b, std::uint32_t, std::uint32_t) {
    const double c = corner_angle(a, p, b);
    // With flat 0.5, a corner of 3.0 radians counts as 0.5 * 0.1416, about 0.07, and so ranks as
    // badly as a needle. With flat 0 the corner itself is repeated and changes nothing.
    least = std::min({least, c, flat > 0 ? flat * (std::numbers::pi - c) : c});
  };
  // Triangles need no flat term: a corner near π leaves almost nothing for the other two, so they
  // already lower the minimum.
  const auto tri = [&](const Point2& a, const Point2& p, const Point2& b, std::uint32_t, std::uint32_t) {
    least = std::min(least, corner_angle(a, p, b));
  };
  each_corner(points, cells, first_new_id, cells.quads, quad);
  each_corner(points, cells, first_new_id, cells.triangles, tri);
  return least;
}

double longest_chord(std::span<const Point2> points, std::span<const std::uint32_t> loop, const ClosedCells& cells,
                     std::uint32_t first_new_id) {
  // The smaller id goes in the high half, so 5-2 and 2-5 share one key and a cell may run along a
  // loop edge in either direction.
  const auto key = [](std::uint32_t a, std::uint32_t b) {
    return (static_cast<std::uint64_t>(std::min(a, b)) << 32) | std::max(a, b);
  };
  std::unordered_set<std::uint64_t> edges;
  for (std::size_t k = 0; k < loop.size(); ++k) edges.insert(key(loop[k], loop[(k + 1) % loop.size()]));
  double longest = 0;
  const auto f = [&](const Point2&, const Point2& p, const Point2&, std::uint32_t u, std::uint32_t v) {
    // Inner edges arrive twice, once from each cell, which does not affect a maximum. If the cells
    // have no edge besides the loop's, the result stays 0.
    if (edges.count(key(u, v))) return;
    const Point2& q = at(points, cells, first_new_id, v);
    longest = std::max(longest, std::hypot(q[0] - p[0], q[1] - p[1]));
  };
  each_corner(points, cells, first_new_id, cells.quads, f);
  each_corner(points, cells, first_new_id, cells.triangles, f);
  return longest;
}

namespace {

// Triangles that come out flat or turned on the true points (the triangulation decides on
// jittered ones) flipped with their neighbour across their longest edge; false when one stays.
bool flip_flat_triangles(std::span<const Point2> pts, std::vector<std::uint32_t>& tris) {
  // Here t is the index of a triangle's first corner in tris, not its number; t / 3 is the number.
  // The negated test also counts a NaN orientation as bad.
  const auto bad = [&](std::size_t t) { return !(orient2d(pts[tris[t]], pts[tris[t + 1]], pts[tris[t + 2]]) > 0); };
  // Unlike the key in longest_chord this one keeps the direction: in a consistently turned
  // triangulation the neighbour across u-v holds the edge as v-u.
  const auto key = [](std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; };
  for (int pass = 0; pass < 8; ++pass) {
    std::vector<std::size_t> flat;
    for (std::size_t t = 0; t < tris.size(); t += 3)
      if (bad(t)) flat.push_back(t);
    if (flat.empty()) return true;
    // Built anew in each pass, because the flips of the previous pass changed which triangle owns
    // which edge.
    std::unordered_map<std::uint64_t, std::size_t> edge;
    for (std::size_t t = 0; t < tris.size(); t += 3)
      for (int k = 0; k < 3; ++k) edge[key(tris[t + k], tris[t + (k + 1) % 3])] = t;
    // Once a triangle has been flipped its entries in the edge map are stale, so it is left alone
    // until the next pass.
    std::vector<std::uint8_t> touched(tris.size() / 3, 0);
    for (const std::size_t t : flat) {
      if (touched[t / 3]) continue;
      int longest = 0;
      double best = -1;
      for (int k = 0; k < 3; ++k) {
        const Point2& a = pts[tris[t + k]];
        const Point2& b = pts[tris[t + (k + 1) % 3]];
        const double d = (b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]);
        if (d > best) {
          best = d;
          longest = k;
        }
      }
      // In a flat triangle b lies on or next to its longest edge u-v, so replacing that edge by
      // b-w is what gives both triangles some height.
      const std::uint32_t u = tris[t + longest], v = tris[t + (longest + 1) % 3], b = tris[t + (longest + 2) % 3];
      const auto it = edge.find(key(v, u));
      if (it == edge.end() || touched[it->second / 3]) continue;
      const std::size_t o = it->second;
      std::uint32_t w = 0;
      for (int k = 0; k < 3; ++k)
        if (tris[o + k] != u && tris[o + k] != v) w = tris[o + k];
      // Both new triangles must turn strictly counter-clockwise, or the pair is left as it is.
      // With u (0, 0), v (2, 0), b (1, 0) and w (1, -1), the flat triangle and its neighbour
      // become w v b and b u w, each with a positive orientation.
      if (!(orient2d(pts[w], pts[v], pts[b]) > 0) || !(orient2d(pts[b], pts[u], pts[w]) > 0)) continue;
      tris[t] = w;
      tris[t + 1] = v;
      tris[t + 2] = b;
      tris[o] = b;
      tris[o + 1] = u;
      tris[o + 2] = w;
      touched[t / 3] = touched[o / 3] = 1;
    }
  }
  // The last pass may have flipped triangles without testing the outcome, so all of them are
  // tested once more.
  for (std::size_t t = 0; t < tris.size(); t += 3)
    if (bad(t)) return false;
  return true;
}

// Refined triangles have sides up to this many sizes: paired, their quadrangles have edges of
// about the size.
constexpr double kSideOverSize = 1.3;

// The region of the loops (the first counter-clockwise, the others clockwise inside it), filled.
std::optional<ClosedCells> fill_loops(std::span<const Point2> points,
                                      const std::vector<std::vector<std::uint32_t>>& loops,
                                      std::uint32_t first_new_id, double h) {
  namespace cdt = mesh_ops::internal::cdt;
  // Written as a negation so that a NaN size is refused along with zero and negative ones.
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
    // Signed areas add up: an outer loop of 10 with a clockwise hole of -2 leaves 8, the area the
    // cells must cover at the end.
    area += polygon_signed_area(std::span<const Point2>(contour).subspan(start));
  }
  if (!(area > 0)) return std::nullopt;
  // Triangulated in the frame of the outer loop's longest edge (the first of equal ones), from its
  // start: a turned loop gets the turned cells.
  const std::size_t n0 = loops[0].size();
  std::size_t longest = 0;
  double longest2 = -1;
  for (std::size_t k = 0; k < n0; ++k) {
    const Point2& a = contour[k];
    const Point2& b = contour[(k + 1) % n0];
    const double d2 = (b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]);
    if (d2 > longest2) {
      longest2 = d2;
      longest = k;
    }
  }
  // A zero length would divide by zero in the direction below, and an infinite one would spoil the
  // frame.
  if (!(longest2 > 0) || !std::isfinite(longest2)) return std::nullopt;
  const Point2 o = contour[longest];
  const double len = std::sqrt(longest2);
  // Cosine and sine of the longest edge's direction. An edge of (3, 4) gives 0.6 and 0.8, and the
  // turn below takes its end to (5, 0).
  const double c = (contour[(longest + 1) % n0][0] - o[0]) / len, s = (contour[(longest + 1) % n0][1] - o[1]) / len;
  std::vector<Point2> local;
  local.reserve(contour.size());
  for (const Point2& p : contour) {
    const double x = p[0] - o[0], y = p[1] - o[1];
    local.push_back({c * x + s * y, c * y - s * x});
  }
  std::vector<Point2> all;
  std::vector<std::uint32_t> tris;
  try {
    const CancelCheck none;
    cdt::CdtMesh m = cdt::build(local, spans, none);
    cdt::refine_surface_triangulation(m, kSideOverSize * h, none);
    cdt::improve_min_angle(m, 6);
    tris = cdt::interior_triangles(m);
    all = std::move(m.points);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (tris.empty() || !flip_flat_triangles(all, tris)) return std::nullopt;
  const mesh_ops::internal::QuadPairing pairs = mesh_ops::internal::pair_triangles_into_quads(all, tris);
  ClosedCells out;
  std::vector<std::uint32_t> id(all.size(), UINT32_MAX);
  // Relies on the triangulation keeping the contour points first and in the order given, so that
  // they get their own node ids back; UINT32_MAX marks points not numbered yet.
  std::copy(ids.begin(), ids.end(), id.begin());
  const auto map = [&](std::uint32_t p) {
    // A point is numbered when a cell first uses it, so unused points get no id and the ids run
    // without gaps. The id is taken before the push, which keeps id - first_new_id equal to the
    // index in new_points.
    if (id[p] == UINT32_MAX) {
      id[p] = first_new_id + static_cast<std::uint32_t>(out.new_points.size());
      const Point2& q = all[p];
      // The inverse turn and shift, from the local frame back to the plane of `points`.
      out.new_points.push_back({o[0] + c * q[0] - s * q[1], o[1] + s * q[0] + c * q[1]});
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
    // Tested on the mapped-back positions, since rounding in the turn could spoil a cell that was
    // barely convex in the local frame.
    if (!quad_is_convex(p[0], p[1], p[2], p[3])) return std::nullopt;
    covered += polygon_signed_area(p);
  }
  for (const Tri& c : out.triangles) {
    const std::array<Point2, 3> p{pos(c[0]), pos(c[1]), pos(c[2])};
    if (!(orient2d(p[0], p[1], p[2]) > 0)) return std::nullopt;
    covered += polygon_signed_area(p);
  }
  // Gaps and overlaps both shift the sum. The tolerance is relative: an area of 2 allows a
  // difference of 2e-9, enough for rounding.
  if (!(std::abs(covered - area) <= 1e-9 * area)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<ClosedCells> fill_at_size(std::span<const Point2> points, std::span<const std::uint32_t> loop,
                                        std::uint32_t first_new_id, double h) {
  if (loop.size() < 3) return std::nullopt;
  return fill_loops(points, {std::vector<std::uint32_t>(loop.begin(), loop.end())}, first_new_id, h);
}

namespace {

// Even-odd test of q against the polygon of the nodes.
bool inside(std::span<const Point2> points, const std::vector<std::uint32_t>& poly, const Point2& q) {
  bool in = false;
  const std::size_t n = poly.size();
  // j trails i by one and starts at the last node, so the closing edge is tested too.
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    const Point2& a = points[poly[i]];
    const Point2& b = points[poly[j]];
    // Counts edges crossed by the ray from q towards larger x. The strict comparison on both ends
    // makes a node at q's height count for one side, and skips level edges, so the division never
    // meets a zero height.
    if ((a[1] > q[1]) != (b[1] > q[1]) && q[0] < (b[0] - a[0]) * (q[1] - a[1]) / (b[1] - a[1]) + a[0]) in = !in;
  }
  return in;
}

}  // namespace

std::optional<ClosedCells> fill_bridged_at_size(std::span<const Point2> points, std::span<const std::uint32_t> loop,
                                                std::uint32_t first_new_id, double h) {
  const std::size_t n = loop.size();
  if (n < 3) return std::nullopt;
  const auto key = [](std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; };
  std::unordered_map<std::uint64_t, std::size_t> edge_at;
  // The same directed edge twice would make the way on ambiguous, so such a loop is refused.
  for (std::size_t k = 0; k < n; ++k)
    if (!edge_at.emplace(key(loop[k], loop[(k + 1) % n]), k).second) return std::nullopt;
  // A link passed both ways is dropped: the walk that reaches it goes on after its way back.
  std::vector<std::size_t> partner(n, n);
  // partner[k] is the position of the opposite link, or n when there is none and the edge is kept.
  // In the loop 0 1 2 3 0 4 5 6 4, positions 4 (0 to 4) and 8 (4 to 0) are partners.
  for (std::size_t k = 0; k < n; ++k)
    if (const auto it = edge_at.find(key(loop[(k + 1) % n], loop[k])); it != edge_at.end()) partner[k] = it->second;
  std::vector<std::uint8_t> used(n, 0);
  std::vector<std::vector<std::uint32_t>> cycles;
  for (std::size_t start = 0; start < n; ++start) {
    if (used[start] || partner[start] != n) continue;
    // The walk of the kept edges from `start`, cut into simple cycles where it meets a node again.
    std::vector<std::uint32_t> stack;
    std::unordered_map<std::uint32_t, std::size_t> at;
    std::size_t k = start, steps = 0;
    do {
      // Coming back to a used edge other than the start means the walk does not close, and going
      // on would never end.
      if (used[k] || ++steps > n) return std::nullopt;
      used[k] = 1;
      const std::uint32_t v = loop[k];
      // The nodes since the last visit to v form a closed cycle. With 1 2 3 4 on the stack and 2
      // met again, 2 3 4 is cut off, 1 stays, and 2 is pushed anew; `at` drops the same nodes to
      // stay in step with the stack.
      if (const auto it = at.find(v); it != at.end()) {
        const std::size_t from = it->second;
        cycles.emplace_back(stack.begin() + static_cast<std::ptrdiff_t>(from), stack.end());
        for (std::size_t r = from; r < stack.size(); ++r) at.erase(stack[r]);
        stack.resize(from);
      }
      at.emplace(v, stack.size());
      stack.push_back(v);
      std::size_t next = (k + 1) % n, hops = 0;
      // Jumps over a dropped link to the position after its way back, repeatedly if that is
      // dropped too. In the example above, position 3 leads to 4, whose partner 8 leads on to 0,
      // closing the cycle 0 1 2 3.
      while (partner[next] != n) {
        if (++hops > n) return std::nullopt;
        next = (partner[next] + 1) % n;
      }
      k = next;
    } while (k != start);
    cycles.push_back(std::move(stack));
  }
  // Counter-clockwise cycles are regions; each clockwise one is a hole of the smallest around it.
  std::vector<double> area(cycles.size());
  std::vector<std::size_t> outers;
  for (std::size_t c = 0; c < cycles.size(); ++c) {
    if (cycles[c].size() < 3) return std::nullopt;
    area[c] = polygon_signed_area(node_positions(points, cycles[c]));
    if (area[c] > 0) {
      outers.push_back(c);
    } else if (!(area[c] < 0)) {
      return std::nullopt;
    }
  }
  std::vector<std::vector<std::vector<std::uint32_t>>> regions(outers.size());
  // The outer cycle goes in first, because fill_loops takes its frame from the first loop.
  for (std::size_t r = 0; r < outers.size(); ++r) regions[r].push_back(cycles[outers[r]]);
  for (std::size_t c = 0; c < cycles.size(); ++c) {
    if (area[c] > 0) continue;
    const Point2& a = points[cycles[c][0]];
    const Point2& b = points[cycles[c][1]];
    // The middle of an edge rather than a node: a hole cut off at a seam can share a node with the
    // cycle around it, where the even-odd test could go either way.
    const Point2 probe{0.5 * (a[0] + b[0]), 0.5 * (a[1] + b[1])};
    std::optional<std::size_t> best;
    for (std::size_t r = 0; r < outers.size(); ++r)
      if (inside(points, cycles[outers[r]], probe) && (!best || area[outers[r]] < area[outers[*best]])) best = r;
    if (!best) return std::nullopt;
    regions[*best].push_back(cycles[c]);
  }
  ClosedCells out;
  for (const auto& region : regions) {
    // Each region numbers on from the points already collected: from 100, a first region with 7
    // new points makes the next start at 107. Appending the parts in the same order keeps ids and
    // indices matched.
    const auto first = first_new_id + static_cast<std::uint32_t>(out.new_points.size());
    std::optional<ClosedCells> part = fill_loops(points, region, first, h);
    if (!part) return std::nullopt;
    out.quads.insert(out.quads.end(), part->quads.begin(), part->quads.end());
    out.triangles.insert(out.triangles.end(), part->triangles.begin(), part->triangles.end());
    out.new_points.insert(out.new_points.end(), part->new_points.begin(), part->new_points.end());
  }
  return out;
}

}  // namespace pym::paving::internal
