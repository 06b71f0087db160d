/*
 * Answers shape and crossing questions about cells, segments and closed polygons from their 2-D
 * points alone, keeping no state. The yes-or-no answers rest on the sign of orient2d, so touching
 * and collinear points are decided without a tolerance, while quality and area are plain
 * floating-point results. The simplicity test runs the segment test on the edge pairs that a
 * proximity grid proposes.
 */
#include "meshing/planar.hpp"

#include <cmath>
#include <limits>

#include "meshing/bucket_grid.hpp"

namespace pym {
namespace {

double squared_length(const Point2& a, const Point2& b) {
  const double dx = b[0] - a[0], dy = b[1] - a[1];
  return dx * dx + dy * dy;
}

// c lies in the closed axis-aligned box of a and b.
bool in_box(const Point2& a, const Point2& b, const Point2& c) {
  // Asked only of four collinear points, for which lying in the box means lying on the segment.
  return std::fmin(a[0], b[0]) <= c[0] && c[0] <= std::fmax(a[0], b[0]) && std::fmin(a[1], b[1]) <= c[1] &&
         c[1] <= std::fmax(a[1], b[1]);
}

}  // namespace

double quad_quality(const Point2& p0, const Point2& p1, const Point2& p2, const Point2& p3) {
  const Point2* p[4] = {&p0, &p1, &p2, &p3};
  for (int i = 0; i < 4; ++i)
    if (squared_length(*p[i], *p[(i + 1) % 4]) == 0.0) return 0.0;
  double worst = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 4; ++i) {
    const Point2& c = *p[i];
    const Point2& next = *p[(i + 1) % 4];
    const Point2& prev = *p[(i + 3) % 4];
    const double ex = next[0] - c[0], ey = next[1] - c[1];
    const double fx = prev[0] - c[0], fy = prev[1] - c[1];
    const double la = std::sqrt(ex * ex + ey * ey);
    const double lb = std::sqrt(fx * fx + fy * fy);
    // The sine of the corner angle times a penalty for unequal edges: at a right angle, edges of 1
    // and 2 give 2·2 / (1 + 4) = 0.8.
    const double v = 2.0 * (ex * fy - ey * fx) / (la * la + lb * lb);
    if (v < worst) worst = v;  // a NaN corner is passed over
  }
  return worst;
}

double polygon_signed_area(std::span<const Point2> p) {
  double s = 0.0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const Point2& a = p[i];
    const Point2& b = p[i + 1 == p.size() ? 0 : i + 1];
    s += a[0] * b[1] - b[0] * a[1];
  }
  return 0.5 * s;
}

// Four left turns of under 180° each add up to less than 720°, hence to 360°, so the quadrangle
// cannot cross itself either.
bool quad_is_convex(const Point2& p0, const Point2& p1, const Point2& p2, const Point2& p3) {
  // !(v > 0): a NaN corner is not convex.
  if (!(orient2d(p3, p0, p1) > 0.0)) return false;
  if (!(orient2d(p0, p1, p2) > 0.0)) return false;
  if (!(orient2d(p1, p2, p3) > 0.0)) return false;
  return orient2d(p2, p3, p0) > 0.0;
}

bool segments_intersect(const Point2& a, const Point2& b, const Point2& c, const Point2& d) {
  const double o1 = orient2d(a, b, c);
  const double o2 = orient2d(a, b, d);
  const double o3 = orient2d(c, d, a);
  const double o4 = orient2d(c, d, b);
  if (o1 != 0.0 && o2 != 0.0 && (o1 > 0.0) == (o2 > 0.0)) return false;
  if (o3 != 0.0 && o4 != 0.0 && (o3 > 0.0) == (o4 > 0.0)) return false;
  // Neither segment lies strictly to one side of the other's line, so unless all four points are
  // collinear they meet.
  if (o1 != 0.0 || o2 != 0.0 || o3 != 0.0 || o4 != 0.0) return true;
  // Three tests are enough: if neither c nor d lies on [a, b], an overlap means [c, d] covers a.
  return in_box(a, b, c) || in_box(a, b, d) || in_box(c, d, a);
}

bool polygon_is_simple(std::span<const Point2> points) {
  const std::size_t n = points.size();
  if (n <= 3) return true;
  const auto grid = ProximityGrid::from_polygon(points, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = (i + 1) % n;
    const bool crossed = grid.any_in_box(points[i], points[j], [&](std::uint32_t c) {
      const std::size_t k = (c + 1) % n;
      if (c == i || c == j || k == i) return false;  // the edge itself and its two neighbours
      return segments_intersect(points[i], points[j], points[c], points[k]);
    });
    if (crossed) return false;
  }
  return true;
}

double min_corner_orientation(std::span<const Point2> points, std::span<const std::uint32_t> cell) {
  const std::size_t n = cell.size();
  double worst = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t before = k == 0 ? n - 1 : k - 1, after = k + 1 == n ? 0 : k + 1;  // no division
    const double v = orient2d(points[cell[before]], points[cell[k]], points[cell[after]]);
    // A NaN would fail the comparison below and leave the cell looking sound.
    if (std::isnan(v)) return -std::numeric_limits<double>::infinity();
    if (v < worst) worst = v;
  }
  return worst;
}

}  // namespace pym
