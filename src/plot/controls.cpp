#include "plot/controls.hpp"

#include <algorithm>
#include <string>

#include "base/format.hpp"

namespace pym {

namespace {

// A box over columns left to right and rows 10 to 35, border included, with its text at (left + pad, 15).
void draw_box(Canvas& canvas, const PixelRect& area, int left, int right, int pad, Rgb fill, std::string_view text) {
  const int x0 = area.x0 + left, x1 = area.x0 + right, y0 = area.y0 + 10, y1 = area.y0 + 35;
  canvas.fill_rect({x0, y0, std::min(x1, area.x1), y1}, fill);
  const Pixel border[] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}};
  canvas.polyline(border, Rgb{110, 110, 110}, 1);
  canvas.text(text, {x0 + pad, area.y0 + 15}, TextStyle{13.0, Rgb{20, 20, 20}});
}

}  // namespace

void draw_component_button(Canvas& canvas, const PixelRect& area, std::string_view name, double low, double high) {
  const int left = std::max(area.width() - 260, 20) / 2;
  const std::string text =
      "[" + std::string(name) + "]  min=" + format_fixed(low, 3) + "  max=" + format_fixed(high, 3);
  draw_box(canvas, area, left, left + 259, 10, Rgb{245, 245, 245}, text);
}

void draw_revolve_button(Canvas& canvas, const PixelRect& area, bool revolve_on, double revolve_angle) {
  if (revolve_on)
    draw_box(canvas, area, 10, 159, 10, Rgb{198, 224, 250}, "3D " + format_fixed(revolve_angle, 0) + "deg  [R]");
  else
    draw_box(canvas, area, 10, 159, 10, Rgb{245, 245, 245}, "2D section  [R]");
}

void draw_view_readout(Canvas& canvas, const PixelRect& area, const PlotRequest& request) {
  const int left = std::max(area.width() - 220, 10);
  const std::string text = "view=(" + format_fixed(request.yaw, 1) + ", " + format_fixed(request.pitch, 1) + ", " +
                           format_fixed(request.zoom, 2) + ")";
  draw_box(canvas, area, left, left + 209, 6, Rgb{245, 245, 245}, text);
}

}  // namespace pym
