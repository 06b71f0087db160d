/*
 * Maps a value to a colour in two steps: the bounds turn it into a position t in [0, 1], then the
 * scale turns t into red, green and blue. Three scales interpolate between the stops of a table,
 * Jet and Gray use a formula.
 */
#include "plot/colormap.hpp"

#include <cmath>
#include <span>

namespace pym {

namespace {

// Tables list their stops in ascending t, since the search stops at the first one that reaches the
// position.
struct Stop {
  double t;
  double r, g, b;
};
constexpr Stop kViridis[] = {{0.0, 68, 1, 84},     {0.1, 72, 35, 116},  {0.2, 64, 67, 135}, {0.3, 52, 94, 141},
                             {0.4, 41, 120, 142},  {0.5, 32, 144, 140}, {0.6, 34, 167, 132}, {0.7, 68, 190, 112},
                             {0.8, 121, 209, 81},  {0.9, 189, 222, 38}, {1.0, 253, 231, 37}};
constexpr Stop kCoolwarm[] = {{0.0, 59, 76, 192}, {0.5, 242, 242, 242}, {1.0, 180, 4, 38}};
constexpr Stop kHot[] = {{0.0, 0, 0, 0}, {0.365, 255, 0, 0}, {0.746, 255, 255, 0}, {1.0, 255, 255, 255}};

// Rounded half away from zero, clamped to a byte; NaN gives 0.
std::uint8_t channel(double v) {
  const double r = std::round(v);
  if (!(r > 0.0)) return 0;
  return r >= 255.0 ? 255 : static_cast<std::uint8_t>(r);
}

// With the hot table, t = 0.5 falls between the stops 0.365 and 0.746, so s is about 0.354 and the
// colour {255, 90, 0}. A NaN t fails each comparison and falls through to the last stop.
Rgb tabled(std::span<const Stop> stops, double t) {
  for (std::size_t i = 1; i < stops.size(); ++i) {
    if (!(stops[i].t >= t)) continue;
    const Stop& a = stops[i - 1];
    const Stop& b = stops[i];
    const double s = b.t > a.t ? (t - a.t) / (b.t - a.t) : 0.0;
    return {channel((b.r - a.r) * s + a.r), channel((b.g - a.g) * s + a.g), channel((b.b - a.b) * s + a.b)};
  }
  const Stop& last = stops.back();
  return {channel(last.r), channel(last.g), channel(last.b)};
}

}  // namespace

Rgb colormap_color(Colormap scale, double value, double vmin, double vmax) {
  double t = 0.5;
  if (vmin < vmax) {
    t = (value - vmin) / (vmax - vmin);
    if (t < 0.0) t = 0.0;
    if (t > 1.0) t = 1.0;
  }
  switch (scale) {
    case Colormap::Viridis: return tabled(kViridis, t);
    case Colormap::Coolwarm: return tabled(kCoolwarm, t);
    case Colormap::Hot: return tabled(kHot, t);
    case Colormap::Jet: {
      const double m = 2.0 * t;
      // At t = 0.25, m is 0.5 and the colour {0, 128, 128}; the halves meet in pure green at t =
      // 0.5.
      if (t < 0.5) return {0, channel(255.0 * m), channel(255.0 * (1.0 - m))};
      return {channel(255.0 * (m - 1.0)), channel(255.0 * (2.0 - m)), 0};
    }
    case Colormap::Gray: {
      const std::uint8_t g = channel(255.0 * t);
      return {g, g, g};
    }
  }
  return {0, 0, 0};
}

}  // namespace pym
