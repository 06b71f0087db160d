#include "plot/evolution_chart.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace pym {

namespace {

constexpr std::array<Rgb, 6> kPalette{Rgb{31, 119, 180}, Rgb{214, 39, 40},  Rgb{44, 160, 44},
                                      Rgb{148, 103, 189}, Rgb{255, 127, 14}, Rgb{23, 190, 207}};
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kWhite{255, 255, 255};
constexpr int kMargin = 15;
constexpr int kLeftArea = 58;
constexpr int kBottomArea = 42;
constexpr double kTitleSize = 18.0;
constexpr double kLegendSize = 12.0;
constexpr double kLegendPitch = 15.0;

// The larger of 1 and the gap to the next double above |x|: a width that never rounds away.
double unit_width(double x) {
  const double a = std::fabs(x);
  return std::max(1.0, std::nextafter(a, std::numeric_limits<double>::infinity()) - a);
}

double fold_min(double a, double b) { return std::isnan(b) ? a : std::min(a, b); }
double fold_max(double a, double b) { return std::isnan(b) ? a : std::max(a, b); }

// Plotting-area coordinates: t and u in [0, 1] land on left + floor(t * width + 0.001) and
// bottom - floor(u * height + 0.001), clamped into the area.
struct PlotArea {
  PixelRect r;  // inclusive of x1 - 1 and y1 - 1
  ChartRanges ranges;

  int width() const { return r.x1 - 1 - r.x0; }
  int height() const { return r.y1 - 1 - r.y0; }
  int column(double x) const {
    const double t = (x - ranges.x_lo) / (ranges.x_hi - ranges.x_lo);
    return std::clamp(r.x0 + to_pixel(std::floor(t * width() + 0.001)), r.x0, r.x1 - 1);
  }
  int row(double y) const {
    const double u = (y - ranges.y_lo) / (ranges.y_hi - ranges.y_lo);
    return std::clamp(r.y1 - 1 - to_pixel(std::floor(u * height() + 0.001)), r.y0, r.y1 - 1);
  }
};

void grid(Canvas& canvas, const PlotArea& p, int max_count, double opacity) {
  for (double x : chart_ticks(p.ranges.x_lo, p.ranges.x_hi, max_count).values) {
    const int c = p.column(x);
    const std::array<Pixel, 2> line{Pixel{c, p.r.y0}, Pixel{c, p.r.y1 - 1}};
    canvas.polyline(line, kBlack, 1, opacity);
  }
  for (double y : chart_ticks(p.ranges.y_lo, p.ranges.y_hi, max_count).values) {
    const int row = p.row(y);
    const std::array<Pixel, 2> line{Pixel{p.r.x0, row}, Pixel{p.r.x1 - 1, row}};
    canvas.polyline(line, kBlack, 1, opacity);
  }
}

void axes(Canvas& canvas, const PlotArea& p, const EvolutionChart& chart, const PixelRect& box) {
  grid(canvas, p, 110, 0.1);
  grid(canvas, p, 11, 0.2);
  const int left = p.r.x0, bottom = p.r.y1 - 1;
  const std::array<Pixel, 3> axis{Pixel{left, p.r.y0}, Pixel{left, bottom}, Pixel{p.r.x1 - 1, bottom}};
  canvas.polyline(axis, kBlack, 1);

  const int side = std::min(p.r.width(), p.r.height());
  const int tick = std::min(5, static_cast<int>(std::lround(0.05 * side)));
  TextStyle font;
  font.size = std::min(12.0, static_cast<double>(std::lround(0.12 * side)));
  font.color = kBlack;
  TextStyle x_font = font;
  x_font.horizontal = TextAlign::Centre;
  for (double x : chart_ticks(p.ranges.x_lo, p.ranges.x_hi, 11).values) {
    const int c = p.column(x);
    const std::array<Pixel, 2> mark{Pixel{c, bottom}, Pixel{c, bottom + tick}};
    canvas.polyline(mark, kBlack, 1);
    canvas.text(chart_tick_label(x), {c, bottom + tick + 2}, x_font);
  }
  TextStyle y_font = font;
  y_font.horizontal = TextAlign::End;
  y_font.vertical = TextAlign::Centre;
  for (double y : chart_ticks(p.ranges.y_lo, p.ranges.y_hi, 11).values) {
    const int row = p.row(y);
    const std::array<Pixel, 2> mark{Pixel{left - tick, row}, Pixel{left, row}};
    canvas.polyline(mark, kBlack, 1);
    canvas.text(chart_tick_label(y), {left - tick - 2, row}, y_font);
  }
  TextStyle x_desc = font;
  x_desc.horizontal = TextAlign::Centre;
  x_desc.vertical = TextAlign::End;
  canvas.text(chart.x_label, {(p.r.x0 + p.r.x1) / 2, box.y1}, x_desc);
  TextStyle y_desc = font;
  y_desc.vertical = TextAlign::Centre;
  y_desc.upward = true;
  canvas.text(chart.y_label, {box.x0, (p.r.y0 + p.r.y1) / 2}, y_desc);
}

void curves(Canvas& canvas, const PlotArea& p, const EvolutionChart& chart) {
  std::vector<Pixel> run;
  for (std::size_t i = 0; i < chart.curves.size(); ++i) {
    const Rgb color = kPalette[i % kPalette.size()];
    const auto& points = chart.curves[i].points;
    // A NaN point breaks the line.
    run.clear();
    for (const auto& [x, y] : points) {
      if (std::isnan(x) || std::isnan(y)) {
        canvas.polyline(run, color, 2);
        run.clear();
        continue;
      }
      run.push_back({p.column(x), p.row(y)});
    }
    canvas.polyline(run, color, 2);
    for (const auto& [x, y] : points)
      if (!std::isnan(x) && !std::isnan(y)) canvas.fill_circle({p.column(x), p.row(y)}, 3, color);
  }
}

void legend(Canvas& canvas, const PlotArea& p, const EvolutionChart& chart) {
  const std::size_t n = chart.curves.size();
  double widest = 0.0;
  for (const EvolutionCurve& c : chart.curves) widest = std::max(widest, measure_text(c.label, kLegendSize).width);
  const TextExtent line = measure_text("", kLegendSize);
  const double line_h = line.ascent + line.descent;
  const int block = static_cast<int>(std::lround(kLegendPitch * static_cast<double>(n - 1) + line_h));
  const int box_w = 10 + 30 + static_cast<int>(std::ceil(widest)) + 10, box_h = 10 + block + 10;
  const int left = p.r.x0 + p.r.width() - box_w - 5, top = p.r.y0 + (p.r.height() - box_h) / 2;
  canvas.fill_rect({left, top, left + box_w, top + box_h}, kWhite, 0.85);
  const std::array<Pixel, 5> border{Pixel{left, top}, Pixel{left + box_w - 1, top},
                                    Pixel{left + box_w - 1, top + box_h - 1}, Pixel{left, top + box_h - 1},
                                    Pixel{left, top}};
  canvas.polyline(border, kBlack, 1);
  TextStyle font;
  font.size = kLegendSize;
  font.color = kBlack;
  for (std::size_t k = 0; k < n; ++k) {
    const int y = top + 10 + static_cast<int>(std::lround(kLegendPitch * static_cast<double>(k)));
    canvas.text(chart.curves[k].label, {left + 40, y}, font);
    const int mid = y + static_cast<int>(line_h / 2);
    const std::array<Pixel, 2> sample{Pixel{left + 10, mid}, Pixel{left + 28, mid}};
    canvas.polyline(sample, kPalette[k % kPalette.size()], 2);
  }
}

}  // namespace

ChartTicks chart_ticks(double lo, double hi, int max_count) {
  ChartTicks t;
  const double width = hi - lo;
  if (!std::isfinite(lo) || !std::isfinite(hi) || !std::isfinite(width) || !(width > 0.0) || max_count < 1) return t;
  // Multiples k * step with |k| < 2^52 are exact and distinct: steps below that are skipped.
  const double finest = std::max(std::fabs(lo), std::fabs(hi)) / 4503599627370496.0;
  // Start a decade below the width's share and walk up 1, 2, 5: a few dozen steps at most.
  double decade = std::pow(10.0, std::floor(std::log10(width / max_count)) - 1.0);
  for (int i = 0; i < 40 && t.step == 0.0 && decade > 0.0; ++i, decade *= 10.0) {
    for (double m : {1.0, 2.0, 5.0}) {
      const double step = m * decade;
      if (step <= finest) continue;
      const double count = std::floor(hi / step) - std::ceil(lo / step) + 1.0;
      if (count <= max_count) {
        t.step = step;
        break;
      }
    }
  }
  if (t.step == 0.0) return t;
  const double first = std::ceil(lo / t.step), last = std::floor(hi / t.step);
  for (int i = 0; i < max_count && first + i <= last; ++i) t.values.push_back((first + i) * t.step);
  return t;
}

std::string chart_tick_label(double v) {
  if (!std::isfinite(v)) return "";
  v += 0.0;  // no "-0.0"
  int decimals = 5;
  double scale = 1.0;
  for (int d = 1; d <= 5; ++d) {
    scale *= 10.0;
    if (std::fabs(std::round(v * scale) / scale - v) <= 1e-5) {
      decimals = d;
      break;
    }
  }
  std::array<char, 400> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, decimals);
  std::string s(buf.data(), r.ptr);
  while (s.size() > 2 && s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
  if (s == "-0.0") s = "0.0";
  return s;
}

ChartRanges chart_ranges(const EvolutionChart& chart) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  double x_min = inf, x_max = -inf, y_min = inf, y_max = -inf;
  for (const EvolutionCurve& c : chart.curves)
    for (const auto& [x, y] : c.points) {
      x_min = fold_min(x_min, x);
      x_max = fold_max(x_max, x);
      y_min = fold_min(y_min, y);
      y_max = fold_max(y_max, y);
    }
  ChartRanges r;
  if (!std::isfinite(x_min) || !std::isfinite(x_max) || !std::isfinite(y_min) || !std::isfinite(y_max)) return r;
  r.x_lo = x_min;
  r.x_hi = x_max - x_min < std::numeric_limits<double>::epsilon() ? x_min + unit_width(x_min) : x_max;
  const double pad = y_max - y_min < 1e-12 ? unit_width(std::max(std::fabs(y_min), std::fabs(y_max)))
                                           : 0.05 * (y_max - y_min);
  r.y_lo = y_min - pad;
  r.y_hi = y_max + pad;
  r.finite = std::isfinite(r.x_hi - r.x_lo) && std::isfinite(r.y_hi - r.y_lo);
  return r;
}

void draw_evolution_chart(Canvas& canvas, const PixelRect& area, const EvolutionChart& chart) {
  const ChartRanges ranges = chart_ranges(chart);
  if (!ranges.finite) return;
  const PixelRect box{area.x0 + kMargin, area.y0 + kMargin, area.x1 - kMargin, area.y1 - kMargin};
  int band = 0;
  if (!chart.title.empty()) {
    const TextExtent e = measure_text(chart.title, kTitleSize);
    const int text_h = static_cast<int>(std::ceil(e.ascent + e.descent));
    const int pad = std::min(5, text_h / 2);
    band = text_h + 2 * pad;
    TextStyle font;
    font.size = kTitleSize;
    font.color = kBlack;
    font.horizontal = TextAlign::Centre;
    canvas.text(chart.title, {box.x0 + box.width() / 2, box.y0 + pad}, font);
  }
  PlotArea p{{box.x0 + kLeftArea, box.y0 + band, box.x1, box.y1 - kBottomArea}, ranges};
  if (p.r.width() < 2 || p.r.height() < 2) return;
  axes(canvas, p, chart, box);
  curves(canvas, p, chart);
  if (chart.curves.size() >= 2) legend(canvas, p, chart);
}

}  // namespace pym
