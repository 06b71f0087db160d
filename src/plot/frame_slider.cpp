/*
 * Paints the track, thumb and text line at the foot of an area in coordinates local to that area,
 * shifting them by its origin when a shape is placed. The passed part, the thumb and its rim take
 * one column from frame_slider_thumb, so they stay together.
 */
#include "plot/frame_slider.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/format.hpp"

namespace pym {

namespace {

constexpr Rgb kTrack{210, 210, 210};
constexpr Rgb kPassed{70, 130, 200};
constexpr Rgb kRim{110, 110, 110};

// A point of the area's frame of reference, offset by its origin and clamped into it.
Pixel placed(const PixelRect& area, long long x, long long y) {
  // The sum is clamped in 64 bits before the cast. In an area 30 high, y = h - 48 is -18 and lands
  // on the top edge.
  return {static_cast<int>(std::clamp<long long>(area.x0 + x, area.x0, area.x1)),
          static_cast<int>(std::clamp<long long>(area.y0 + y, area.y0, area.y1))};
}

}  // namespace

int frame_slider_thumb(int width, std::uint64_t index, std::uint64_t count) {
  // One frame gives 0 instead of a division by zero. At width 800, index 5 of 11 gives 0.5, hence
  // column 60 + 340 = 400.
  const double f = count > 1 ? static_cast<double>(index) / static_cast<double>(count - 1) : 0.0;
  return to_pixel(60.0 + std::round(static_cast<double>(width - 120) * f));
}

void draw_frame_slider(Canvas& canvas, const PixelRect& area, std::uint64_t index, std::uint64_t count,
                       std::string_view name, double value) {
  const long long w = area.width(), h = area.height();
  if (count == 0 || w - 120 < 28) return;
  const int t = frame_slider_thumb(static_cast<int>(w), index, count);
  const auto rect = [&](long long x0, long long y0, long long x1, long long y1) {
    const Pixel a = placed(area, x0, y0), b = placed(area, x1, y1);
    return PixelRect{a[0], a[1], b[0], b[1]};
  };
  canvas.fill_rect(rect(60, h - 28, w - 60, h - 20), kTrack);
  canvas.fill_rect(rect(60, h - 28, t, h - 20), kPassed);
  const Pixel centre = placed(area, t, h - 24);
  canvas.fill_circle(centre, 7, kPassed);
  // The rim as a closed polygon through the circle's points, one per 10 degrees.
  Pixel rim[37];
  // Runs to 36 inclusive: the last point repeats the first, which closes the line.
  for (int i = 0; i <= 36; ++i) {
    const double a = i * (2.0 * M_PI / 36.0);
    rim[i] = {centre[0] + to_pixel(7.0 * std::cos(a)), centre[1] + to_pixel(7.0 * std::sin(a))};
  }
  canvas.polyline(rim, kRim, 1);
  const std::string text = "frame " + std::to_string(index + 1) + "/" + std::to_string(count) + "   " +
                           std::string(name) + "=" + format_fixed(value, 4);
  canvas.text(text, placed(area, 60, h - 48), TextStyle{13.0, Rgb{20, 20, 20}});
}

}  // namespace pym
