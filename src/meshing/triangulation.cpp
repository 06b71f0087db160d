/*
 * Cuts a simple polygon into triangles by removing one convex corner at a time and, separately,
 * refuses 2-D meshes holding a cell that does not turn counter-clockwise. The clipping works in
 * plain doubles on a shrinking ring of point indices, so its triangles refer to the caller's
 * points. The mesh check first runs a parallel screen that answers yes or no; only on a failure
 * does a second pass measure every cell for the count and the worst place. The two checks at the
 * end just arrange their lists for check_not_inverted.
 */
#include "meshing/triangulation.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "base/format.hpp"
#include "meshing/planar.hpp"

namespace pym {
namespace {

// (b − a) × (c − a) in plain doubles, in the operation order of the ear test.
double cross(const Point2& a, const Point2& b, const Point2& c) {
  return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

// p blocks the ear (prev, cur, next) unless it lies strictly outside it.
bool blocks(const Point2& p, const Point2& prev, const Point2& cur, const Point2& next) {
  // Each value is the side of p against one edge of the ear, positive on the left. Mixed signs
  // mean outside; a zero joins neither sign, so a point on an edge or on a corner still blocks.
  // For the ear (0,0), (1,0), (0,1), the point (1,1) gives 1, -1, 1 and is outside, while (0.5,0)
  // gives 0, 0.5, 0.5 and blocks.
  const double d1 = (p[1] - prev[1]) * (cur[0] - prev[0]) - (p[0] - prev[0]) * (cur[1] - prev[1]);
  const double d2 = (p[1] - cur[1]) * (next[0] - cur[0]) - (p[0] - cur[0]) * (next[1] - cur[1]);
  const double d3 = (p[1] - next[1]) * (prev[0] - next[0]) - (p[0] - next[0]) * (prev[1] - next[1]);
  const bool negative = d1 < 0 || d2 < 0 || d3 < 0;
  const bool positive = d1 > 0 || d2 > 0 || d3 > 0;
  return !(negative && positive);
}

}  // namespace

std::vector<IndexTriangle> ear_clip_2d(std::span<const Point2> points) {
  const std::size_t n = points.size();
  if (n < 3) fail("ear_clip_2d: polygon must have ≥ 3 vertices, got " + std::to_string(n));
  double twice = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Point2& p = points[i];
    const Point2& q = points[(i + 1) % n];
    twice += p[0] * q[1] - q[0] * p[1];
  }
  const double area = twice / 2.0;
  // The limit is absolute, not relative to the polygon's extent: a square of side 1e-8 has area
  // 1e-16 and is refused.
  if (std::fabs(area) < 1e-15) fail("ear_clip_2d: polygon has zero (or near-zero) signed area");
  std::vector<std::size_t> ring(n);
  // A clockwise polygon is walked backwards (3, 2, 1, 0 for four points), so a convex corner has a
  // positive cross product below whichever way the input ran.
  for (std::size_t i = 0; i < n; ++i) ring[i] = area >= 0 ? i : n - 1 - i;
  std::vector<IndexTriangle> out;
  out.reserve(n - 2);
  while (ring.size() > 3) {
    const std::size_t g = ring.size();
    bool clipped = false;
    // Each pass removes one vertex and then starts again from the ring's beginning, because g and
    // the neighbour positions are stale after the erase. A pass that finds no ear would repeat
    // forever, hence the failure after it.
    for (std::size_t j = 0; j < g && !clipped; ++j) {
      const std::size_t jp = (j + g - 1) % g, jn = (j + 1) % g;
      const Point2& prev = points[ring[jp]];
      const Point2& cur = points[ring[j]];
      const Point2& next = points[ring[jn]];
      const double c = cross(prev, cur, next);
      if (c <= 0) continue;  // reflex or flat; a NaN cross stays a candidate
      bool empty = true;
      for (std::size_t k = 0; k < g && empty; ++k) {
        if (k == jp || k == j || k == jn) continue;
        if (blocks(points[ring[k]], prev, cur, next)) empty = false;
      }
      if (!empty) continue;
      out.push_back({ring[jp], ring[j], ring[jn]});
      ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(j));
      clipped = true;
    }
    if (!clipped) fail("ear_clip_2d: no ear found — polygon is non-simple or degenerate");
  }
  // Each clip gave one triangle and these last three vertices give one more, n - 2 in all, which
  // is what was reserved.
  out.push_back({ring[0], ring[1], ring[2]});
  return out;
}

namespace {

// Whether min_corner_orientation(cell) > 0, sooner: a triangle's three corners give one
// determinant in turn, whose sign orient2d finds exactly while no product can overflow or
// underflow, so one corner answers for the three.
bool turns_left(std::span<const Point2> points, std::span<const std::uint32_t> cell) {
  if (cell.size() == 3) {
    // Zero needs its own case because it fails the lower bound. Coordinates up to 1e100 give
    // products of differences near 4e200 at most, well inside the range of a double. A NaN fails
    // every comparison and so takes the general path.
    const auto plain = [](double c) { return c == 0.0 || (std::fabs(c) >= 1e-100 && std::fabs(c) <= 1e100); };
    const Point2 &a = points[cell[0]], &b = points[cell[1]], &c = points[cell[2]];
    if (plain(a[0]) && plain(a[1]) && plain(b[0]) && plain(b[1]) && plain(c[0]) && plain(c[1]))
      return orient2d(a, b, c) > 0;
  }
  return min_corner_orientation(points, cell) > 0;
}

}  // namespace

void check_not_inverted(std::span<const Point2> points, std::span<const CellList> lists, std::string_view operation) {
  // Screened on the pool; the count and the worst cell are found below only when one fails.
  bool any = false;
  for (const CellList& list : lists) {
    const std::size_t m = list.corners;
    // The division drops an incomplete cell at the end of a list: 7 indices with 3 corners make 2
    // cells. A list of zero corners counts as empty.
    const std::size_t cells = m == 0 ? 0 : list.nodes.size() / m;
    any = any || par::find_any(cells, par::kTaskGrain, [&](std::size_t c) {
                   return !turns_left(points, list.nodes.subspan(c * m, m));
                 }).has_value();
  }
  if (!any) return;
  std::size_t count = 0;
  std::span<const std::uint32_t> worst;
  double worst_value = 0.0;
  std::vector<double> values;
  for (const CellList& list : lists) {
    const std::size_t m = list.corners;
    const std::size_t cells = m == 0 ? 0 : list.nodes.size() / m;
    values.resize(cells);
    par::for_ranges(cells, par::kTaskGrain, [&](std::size_t first, std::size_t last) {
      for (std::size_t c = first; c < last; ++c) values[c] = min_corner_orientation(points, list.nodes.subspan(c * m, m));
    });
    // Values are computed in parallel but compared serially in list order, so the worst cell does
    // not depend on thread timing. The strict comparison keeps the first of equals: values 0.5, 0,
    // -2, -2 give a count of 3 and the cell at index 2.
    for (std::size_t c = 0; c < cells; ++c) {
      const auto cell = list.nodes.subspan(c * m, m);
      const double v = values[c];
      if (v > 0) continue;
      ++count;
      if (worst.empty() || v < worst_value) {
        worst = cell;
        worst_value = v;
      }
    }
  }
  // Without a counted cell, worst is empty and the averages below would divide by zero.
  if (count == 0) return;
  double x = 0.0, y = 0.0;
  for (std::uint32_t i : worst) {
    x += points[i][0];
    y += points[i][1];
  }
  x /= static_cast<double>(worst.size());
  y /= static_cast<double>(worst.size());
  fail(std::string(operation) + ": " + std::to_string(count) +
       " cell(s) came out turned inside out or flat, the worst of them near (" + format_fixed(x, 6) + ", " +
       format_fixed(y, 6) +
       ") in the meshing plane. Such a cell has a negative Jacobian, which no finite-element code can integrate, "
       "so the mesh is refused rather than handed back: an error you can act on beats a mesh you cannot compute "
       "on. The contour there is likely too coarse or too uneven for the element size asked of it — discretise it "
       "closer to the target size, or ask for a larger one.");
}

void check_triangulation_not_inverted(std::span<const Point2> points, std::span<const std::uint32_t> triangles,
                                      std::span<const std::uint32_t> quadrangles,
                                      std::span<const std::uint32_t> more_triangles) {
  const CellList lists[] = {{triangles, 3}, {quadrangles, 4}, {more_triangles, 3}};
  check_not_inverted(points, lists, "triangulate_surface");
}

void check_cells_not_inverted(std::span<const Point2> points, std::span<const std::uint32_t> quadrangles,
                              std::span<const std::uint32_t> triangles, std::string_view operation) {
  const CellList lists[] = {{quadrangles, 4}, {triangles, 3}};
  check_not_inverted(points, lists, operation);
}

}  // namespace pym
