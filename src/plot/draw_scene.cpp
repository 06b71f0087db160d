/*
 * Paints scene primitives by the painter's method: they are projected, sorted by depth and drawn
 * from the farthest on, so nearer ones cover what lies behind. The view rectangle is sized from
 * the scene's bounding box and the zoom, and one map takes its coordinates to pixels. Clipping
 * happens in view coordinates, before that map.
 */
#include "plot/draw_scene.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "plot/projection.hpp"
#include "plot/revolve.hpp"
#include "plot/view_basis.hpp"

namespace pym {

namespace {

constexpr Rgb kOutline{0, 0, 0};
constexpr Rgb kNodeFill{255, 255, 255};
constexpr int kMemberWidth = 3;  // a line cell, inside its 1-pixel edges
constexpr int kNodeMark = 4;     // radius of a node mark's ring

bool finite(std::span<const Point2> pts) {
  return std::all_of(pts.begin(), pts.end(), [](const Point2& p) { return std::isfinite(p[0]) && std::isfinite(p[1]); });
}

// 4·area/perimeter of a closed polygon whose view-plane units are sx, sy pixels along x, y.
double on_screen_width(std::span<const Point2> pts, double sx, double sy) {
  // Shoelace sum, signed by the winding, hence the absolute value below. A square of 10 pixels
  // gives 200 and a perimeter of 40, so a width of 10.
  double twice_area = 0.0, perimeter = 0.0;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const Point2& a = pts[i];
    const Point2& b = pts[(i + 1) % pts.size()];
    twice_area += (a[0] * sx) * (b[1] * sy) - (b[0] * sx) * (a[1] * sy);
    perimeter += std::hypot((b[0] - a[0]) * sx, (b[1] - a[1]) * sy);
  }
  return perimeter > 0.0 ? 2.0 * std::abs(twice_area) / perimeter : 0.0;
}

}  // namespace

void draw_scene(Canvas& canvas, const PixelRect& area, const PlotRequest& request,
                std::span<const ScenePrimitive> primitives, OutlineRule outlines) {
  if (primitives.empty()) return;
  // Declared outside the branch because `primitives` views it for the rest of the function.
  Scene swept;
  if (request.revolve) {
    swept = revolve_primitives(primitives, request.revolve->angle, request.revolve->segments);
    primitives = swept;
  }
  const BoundingBox box = scene_box(primitives);
  Point3 centre = box.centre();
  const ViewBasis view = view_basis(request, centre);
  std::vector<ProjectedPrimitive> projected;
  projected.reserve(primitives.size());
  project_primitives(primitives, view, box, projected);
  const std::vector<std::size_t> order = back_to_front(projected);

  const double diagonal = box.diagonal();
  // A scene without a usable size, such as a single point, gets a span of 2 so that the view keeps
  // a width.
  const double span = std::isnormal(diagonal) && diagonal > 0 ? diagonal : 2.0;
  const double s = std::max(span / std::max(request.zoom, 1e-6), 1e-9);
  const double a = area.height() == 0 ? 1.0 : static_cast<double>(area.width()) / area.height();
  // The shorter side of the area shows 1.1 times s and the longer one more in proportion, so
  // shapes are not stretched. With s = 5 on 800 by 400 pixels, a is 2, X is 11 and Y is 5.5.
  const double X = 1.1 * s * std::max(a, 1.0), Y = 1.1 * s / std::min(a, 1.0);
  if (!std::isfinite(X) || !std::isfinite(Y)) return;  // a zoom that is not a number
  const ViewRect rect{-X / 2, X / 2, -Y / 2, Y / 2};
  const ChartMap chart = ChartMap::over(area, 5, rect.x_lo, rect.x_hi, rect.y_lo, rect.y_hi);

  // One buffer serves all primitives: a span from to_pixels holds until the next call, and outline
  // overwrites it too.
  std::vector<Pixel> pixels;
  auto to_pixels = [&](std::span<const Point2> pts) {
    pixels.clear();
    for (const Point2& p : pts) pixels.push_back(chart.map(p[0], p[1]));
    return std::span<const Pixel>(pixels);
  };
  auto inside = [&](std::span<const Point2> pts) {
    return std::all_of(pts.begin(), pts.end(), [&](const Point2& q) { return rect.contains(q); });
  };
  const double sx = (chart.pixels.x1 - chart.pixels.x0) / (rect.x_hi - rect.x_lo);
  const double sy = (chart.pixels.y1 - chart.pixels.y0) / (rect.y_hi - rect.y_lo);
  // A face wholly in view (the common case) is drawn without clipping copies.
  auto outline = [&](std::span<const Point2> pts) {
    // Written as a negated comparison so that a NaN width also skips the outline.
    if (outlines == OutlineRule::Visible && !(on_screen_width(pts, sx, sy) >= kOutlinedFaceWidth)) return;
    if (pts.size() >= 2 && inside(pts)) {
      to_pixels(pts);
      // Repeating the first pixel closes the ring; the size test above keeps front() off an empty
      // buffer.
      pixels.push_back(pixels.front());
      canvas.polyline(pixels, kOutline, 1);
      return;
    }
    for (const auto& chain : outline_chains(pts, rect))
      if (finite(chain)) canvas.polyline(to_pixels(chain), kOutline, 1);
  };
  for (std::size_t i : order) {
    const ProjectedPrimitive& p = projected[i];
    switch (p.kind) {
      case ScenePrimitive::Kind::Point: {
        if (!rect.contains(p.points[0])) break;
        const Pixel at = chart.map(p.points[0][0], p.points[0][1]);
        if (!p.outlined) {
          canvas.fill_circle(at, 3, p.color);
          break;
        }
        // The white disc of radius 2 over the black one of radius 4 leaves the ring.
        canvas.fill_circle(at, kNodeMark, kOutline);
        canvas.fill_circle(at, kNodeMark - 2, kNodeFill);
        break;
      }
      case ScenePrimitive::Kind::Segment: {
        const auto c = clip_segment_to_view(rect, p.points[0], p.points[1]);
        if (!c || !finite(*c)) break;
        // The edges stop flush at the ends, so that the next piece of a line cell covers the joint.
        if (p.outlined) canvas.polyline(to_pixels(*c), kOutline, kMemberWidth + 2, 1.0, LineEnd::Flush);
        // Laid over the 5-pixel black stroke, the 3-pixel colour leaves one black pixel on each
        // side.
        canvas.polyline(to_pixels(*c), p.color, p.outlined ? kMemberWidth : 2);
        break;
      }
      case ScenePrimitive::Kind::Polygon: {
        if (p.points.size() >= 3 && inside(p.points)) {
          canvas.fill_polygon(to_pixels(p.points), p.color);
          if (p.outlined) outline(p.points);
          break;
        }
        const std::vector<Point2> clipped = clip_polygon_to_view(rect, p.points);
        if (clipped.size() < 3 || !finite(clipped)) break;
        canvas.fill_polygon(to_pixels(clipped), p.color);
        // The outline takes the unclipped corners: those of the clipped polygon would draw the
        // view's border as an edge of the face.
        if (p.outlined) outline(p.points);
        break;
      }
      case ScenePrimitive::Kind::Outline: outline(p.points); break;
    }
  }
}

}  // namespace pym
