#include "plot/colorbar.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace pym {

namespace {
constexpr Rgb kGrey{110, 110, 110};
constexpr Rgb kPanel{255, 255, 255};
constexpr int kPanelMargin = 8;  // the panel's room around the bar, its ticks and its labels
constexpr double kLabelSize = 12.0;
constexpr double kSmallestLabel = 8.0;
constexpr int kLabelRoom = 50;  // from the labels' left edge to the area's right edge
// Ticks closer than this, relative to their size, are rounding noise of one value: they may read alike.
constexpr double kNoise = 1e-12;
}  // namespace

double colorbar_tick_value(double vmin, double vmax, int i) { return vmin + (vmax - vmin) * (0.25 * i); }

NumberForm colorbar_number_form(double vmin, double vmax) {
  std::array<double, 5> values;
  for (int i = 0; i < 5; ++i) values[i] = colorbar_tick_value(vmin, vmax, i);
  std::array<std::string, 5> labels;
  NumberForm form;
  for (int i = 0; i < 5; ++i) labels[i] = number_text(values[i], form);
  if (std::all_of(labels.begin(), labels.end(), short_label) && tells_apart(values, labels, kNoise)) return form;
  for (form.digits = 4; form.digits <= 17; ++form.digits) {
    const std::array<int, 5> digits{form.digits, form.digits, form.digits, form.digits, form.digits};
    const std::vector<std::string> found = significant_labels(values, digits, &form.notation);
    if (tells_apart(values, found, kNoise)) break;
  }
  form.digits = std::min(form.digits, 17);
  return form;
}

void draw_colorbar(Canvas& canvas, const PixelRect& area, Colormap scale, double vmin, double vmax) {
  const int w = area.width(), h = area.height();
  if (w < 75 || h < 86) return;
  const NumberForm form = colorbar_number_form(vmin, vmax);
  std::array<std::string, 5> labels;
  for (int i = 0; i < 5; ++i) labels[i] = number_text(colorbar_tick_value(vmin, vmax, i), form);
  const double room = std::max(static_cast<double>(kLabelRoom), w / 4.0);
  const double size = fit_texts(labels, kLabelSize, room, kSmallestLabel);
  const double widest = widest_text(labels, size);
  const int shift = std::clamp(to_pixel(std::ceil(widest)) - kLabelRoom, 0, to_pixel(room) - kLabelRoom);

  const int right = area.x0 + w - shift, y0 = area.y0;
  // An opaque panel from left of the bar to the area's right edge: a zoomed model drawn below
  // never shows through the labels.
  canvas.fill_rect({right - 74 - kPanelMargin + 2, y0 + 48 - kPanelMargin, area.x0 + w, y0 + h - 37 + kPanelMargin},
                   kPanel);
  const int height = h - 84, bands = std::min(height, 64);
  const double span = h - 85;
  for (int k = 0; k < bands; ++k) {
    const int top = 48 + (k * height) / bands, bottom = 48 + ((k + 1) * height) / bands;
    const double m = (top + bottom) / 2.0 - 48;
    const double v = vmin + (1 - m / span) * (vmax - vmin);
    canvas.fill_rect({right - 74, y0 + top, right - 59, y0 + bottom}, colormap_color(scale, v, vmin, vmax));
  }
  const Pixel frame[] = {{right - 74, y0 + 48}, {right - 59, y0 + 48}, {right - 59, y0 + h - 37},
                         {right - 74, y0 + h - 37}, {right - 74, y0 + 48}};
  canvas.polyline(frame, kGrey, 1);
  // Every label, every other one, the two ends or the top one: whichever do not overlap. Five
  // labels that read alike (a constant field) are one label, at the middle tick.
  const double line_h = line_height(size);
  int stride = 1;
  while (stride <= 4 && span * 0.25 * stride < line_h) stride *= 2;
  const bool alike = std::all_of(labels.begin(), labels.end(), [&](const std::string& l) { return l == labels[0]; });
  for (int i = 0; i <= 4; ++i) {
    const double f = 0.25 * i;
    const int y = y0 + (h - 37) - static_cast<int>(std::round(span * f));
    const Pixel tick[] = {{right - 58, y}, {right - 54, y}};
    canvas.polyline(tick, kGrey, 1);
    const bool shown = alike ? i == 2 : (stride <= 4 ? i % stride == 0 : i == 4);
    if (shown)
      canvas.text(labels[i], {right - kLabelRoom, y - static_cast<int>(line_h / 2)}, TextStyle{size, Rgb{20, 20, 20}});
  }
}

}  // namespace pym
