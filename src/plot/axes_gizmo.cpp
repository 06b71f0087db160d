/*
 * Projects the three unit axes through the request's view, placed at the origin, and draws each
 * from the square's centre with its letter just past the tip.
 */
#include "plot/axes_gizmo.hpp"

#include <algorithm>
#include <cmath>

#include "plot/view_basis.hpp"

namespace pym {

void draw_axes_gizmo(Canvas& canvas, const PixelRect& area, const PlotRequest& request) {
  const int left = std::min(area.x0 + 12, area.x1);
  const int top = area.y1 - 102;
  const PixelRect square{left, top, left + 90, top + 90};
  // The ±1.3 range leaves room for letters: a unit axis in the picture plane reaches 90 / 2.6,
  // about 35 pixels, and its label anchor at 1.18 about 41, within the 45 available.
  const ChartMap chart = ChartMap::over(square, 0, -1.3, 1.3, -1.3, 1.3);
  PlotRequest at_origin = request;
  at_origin.target = Point3{0, 0, 0};
  Point3 centre{0, 0, 0};
  const ViewBasis view = view_basis(at_origin, centre);
  struct Axis {
    const char* label;
    Rgb color;
  };
  static constexpr Axis kAxes[] = {{"X", {220, 60, 60}}, {"Y", {60, 170, 60}}, {"Z", {60, 90, 220}}};
  for (int k = 0; k < 3; ++k) {
    const double u = view.right[k], v = view.up[k];
    if (!std::isfinite(u) || !std::isfinite(v)) continue;  // a view of NaN angles
    const Pixel line[] = {chart.map(0, 0), chart.map(u, v)};
    canvas.polyline(line, kAxes[k].color, 2);
    Pixel at = chart.map(1.18 * u, 1.18 * v);
    at[0] = std::clamp(at[0], square.x0, square.x1);
    at[1] = std::clamp(at[1], square.y0, square.y1);
    canvas.text(kAxes[k].label, at, TextStyle{14.0, kAxes[k].color, TextAlign::Start, TextAlign::Start});
  }
}

}  // namespace pym
