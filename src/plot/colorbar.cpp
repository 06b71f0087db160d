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
constexpr int kMostLabels = 6;
constexpr double kLabelGap = 2.0;  // pixels between neighbouring labels

// The two bounds at the bar's ends, or the one value of a bar without range at its middle.
std::vector<ScaleLabel> end_labels(double vmin, double vmax) {
  const auto [low, high] = bound_texts(vmin, vmax);
  if (low == high) return {{0.5, low}};
  return {{0.0, low}, {1.0, high}};
}
}  // namespace

std::vector<ScaleLabel> colorbar_labels(double vmin, double vmax, int max_count) {
  const bool noise = std::abs(vmax - vmin) <= kRoundingNoise * std::max(std::abs(vmin), std::abs(vmax));
  if (!std::isfinite(vmin) || !std::isfinite(vmax) || noise) return end_labels(vmin, vmax);
  const ChartTicks ticks = chart_ticks(std::min(vmin, vmax), std::max(vmin, vmax), max_count);
  if (ticks.values.size() < 2) return end_labels(vmin, vmax);
  const std::vector<std::string> texts = round_labels(ticks.values, ticks.step);
  std::vector<ScaleLabel> out;
  for (std::size_t i = 0; i < texts.size(); ++i)
    out.push_back({(ticks.values[i] - vmin) / (vmax - vmin), texts[i]});
  if (vmin > vmax) std::reverse(out.begin(), out.end());
  return out;
}

void draw_colorbar(Canvas& canvas, const PixelRect& area, Colormap scale, double vmin, double vmax) {
  const int w = area.width(), h = area.height();
  if (w < 75 || h < 86) return;
  const double span = h - 85;
  const auto row_of = [&](double fraction) { return (h - 37) - to_pixel(span * fraction); };
  // As many round labels as fit a line apart, up to six; only the top one on a bar too short for two.
  const double pitch = line_height(kLabelSize) + kLabelGap;
  std::vector<ScaleLabel> labels;
  for (int count = kMostLabels; count >= 2 && labels.empty(); --count) {
    labels = colorbar_labels(vmin, vmax, count);
    for (std::size_t i = 1; i < labels.size(); ++i)
      if (std::abs(row_of(labels[i].fraction) - row_of(labels[i - 1].fraction)) < pitch) {
        labels.clear();
        break;
      }
  }
  if (labels.empty()) labels = {colorbar_labels(vmin, vmax, 2).back()};

  std::vector<std::string> texts;
  for (const ScaleLabel& l : labels) texts.push_back(l.text);
  const double room = std::max(static_cast<double>(kLabelRoom), w / 4.0);
  const double size = fit_texts(texts, kLabelSize, room, kSmallestLabel);
  const double widest = widest_text(texts, size);
  const int shift = std::clamp(to_pixel(std::ceil(widest)) - kLabelRoom, 0, to_pixel(room) - kLabelRoom);

  const int right = area.x0 + w - shift, y0 = area.y0;
  // An opaque panel from left of the bar to the area's right edge: a zoomed model drawn below
  // never shows through the labels.
  canvas.fill_rect({right - 74 - kPanelMargin + 2, y0 + 48 - kPanelMargin, area.x0 + w, y0 + h - 37 + kPanelMargin},
                   kPanel);
  const int height = h - 84, bands = std::min(height, 64);
  for (int k = 0; k < bands; ++k) {
    const int top = 48 + (k * height) / bands, bottom = 48 + ((k + 1) * height) / bands;
    const double m = (top + bottom) / 2.0 - 48;
    const double v = vmin + (1 - m / span) * (vmax - vmin);
    canvas.fill_rect({right - 74, y0 + top, right - 59, y0 + bottom}, colormap_color(scale, v, vmin, vmax));
  }
  const Pixel frame[] = {{right - 74, y0 + 48}, {right - 59, y0 + 48}, {right - 59, y0 + h - 37},
                         {right - 74, y0 + h - 37}, {right - 74, y0 + 48}};
  canvas.polyline(frame, kGrey, 1);
  const double line_h = line_height(size);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const int y = y0 + row_of(labels[i].fraction);
    const Pixel tick[] = {{right - 58, y}, {right - 54, y}};
    canvas.polyline(tick, kGrey, 1);
    canvas.text(texts[i], {right - kLabelRoom, y - static_cast<int>(line_h / 2)}, TextStyle{size, Rgb{20, 20, 20}});
  }
}

}  // namespace pym
