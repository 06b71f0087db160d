#include "plot/colorbar.hpp"

#include <algorithm>
#include <cmath>

#include "base/format.hpp"

namespace pym {

namespace {
constexpr Rgb kGrey{110, 110, 110};
}

void draw_colorbar(Canvas& canvas, const PixelRect& area, Colormap scale, double vmin, double vmax) {
  const int w = area.width(), h = area.height();
  if (w < 75 || h < 86) return;
  const int x0 = area.x0, y0 = area.y0;
  const int height = h - 84, bands = std::min(height, 64);
  const double span = h - 85;
  for (int k = 0; k < bands; ++k) {
    const int top = 48 + (k * height) / bands, bottom = 48 + ((k + 1) * height) / bands;
    const double m = (top + bottom) / 2.0 - 48;
    const double v = vmin + (1 - m / span) * (vmax - vmin);
    canvas.fill_rect({x0 + w - 74, y0 + top, x0 + w - 59, y0 + bottom}, colormap_color(scale, v, vmin, vmax));
  }
  const Pixel frame[] = {{x0 + w - 74, y0 + 48}, {x0 + w - 59, y0 + 48}, {x0 + w - 59, y0 + h - 37},
                         {x0 + w - 74, y0 + h - 37}, {x0 + w - 74, y0 + 48}};
  canvas.polyline(frame, kGrey, 1);
  for (int i = 0; i <= 4; ++i) {
    const double f = 0.25 * i;
    const double value = vmin + (vmax - vmin) * f;
    const int y = y0 + (h - 37) - static_cast<int>(std::round(span * f));
    const Pixel tick[] = {{x0 + w - 58, y}, {x0 + w - 54, y}};
    canvas.polyline(tick, kGrey, 1);
    canvas.text(format_fixed(value, 3), {x0 + w - 50, y - 7}, TextStyle{12.0, Rgb{20, 20, 20}});
  }
}

}  // namespace pym
