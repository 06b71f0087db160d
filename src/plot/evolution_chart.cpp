/*
 * Draws curves of (x, y) points as a chart with axes, grid and legend. The data ranges come first;
 * if they are not finite, nothing is drawn. The title is then placed, since its height sets where
 * the plotting area begins, and the layout fixes tick counts, text sizes and margins. Axes, curves
 * and legend are painted in that order, each over the one before, and share the plotting area's
 * mapping from values to pixels.
 */
#include "plot/evolution_chart.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "plot/number_text.hpp"

namespace pym {

namespace {

// Curves and legend samples both take the colour at index modulo 6, so they match; the seventh
// curve repeats the first colour.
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
constexpr double kSmallestTitle = 10.0;
constexpr double kSmallestText = 8.0;
constexpr int kDescriptionGap = 6;  // between the y description and the widest y tick label

// The larger of 1 and the gap to the next double above |x|: a width that never rounds away.
double unit_width(double x) {
  // Near 1e17 doubles lie 16 apart, so adding 1 would change nothing and leave a range of zero
  // width; there the result is 16.
  const double a = std::fabs(x);
  return std::max(1.0, std::nextafter(a, std::numeric_limits<double>::infinity()) - a);
}

// The running value starts at an infinity, so data holding nothing but NaN leaves it infinite and
// chart_ranges reports nothing to draw.
double fold_min(double a, double b) { return std::isnan(b) ? a : std::min(a, b); }
double fold_max(double a, double b) { return std::isnan(b) ? a : std::max(a, b); }

// Plotting-area coordinates: t and u in [0, 1] land on left + floor(t * width + 0.001) and
// bottom - floor(u * height + 0.001), clamped into the area.
struct PlotArea {
  PixelRect r;  // inclusive of x1 - 1 and y1 - 1
  ChartRanges ranges;

  // The distance from the first to the last pixel, one less than the number of columns, so that t
  // = 1 lands on the last column.
  int width() const { return r.x1 - 1 - r.x0; }
  int height() const { return r.y1 - 1 - r.y0; }
  int column(double x) const {
    const double t = (x - ranges.x_lo) / (ranges.x_hi - ranges.x_lo);
    // The added 0.001 keeps a product such as 9.9999999, short of 10 by rounding, from landing one
    // pixel too low. The division needs a range of non-zero width, which chart_ranges provides.
    return std::clamp(r.x0 + to_pixel(std::floor(t * width() + 0.001)), r.x0, r.x1 - 1);
  }
  int row(double y) const {
    const double u = (y - ranges.y_lo) / (ranges.y_hi - ranges.y_lo);
    // Rows count downwards while y grows upwards, hence the subtraction from the bottom row.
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

// The ticks of a range with their labels; on the x axis, the left edges of the labels.
struct AxisTicks {
  std::vector<double> values;
  std::vector<std::string> labels;
  std::vector<int> lefts;
};

AxisTicks axis_ticks(double lo, double hi, int max_count) {
  ChartTicks t = chart_ticks(lo, hi, max_count);
  AxisTicks a{std::move(t.values), {}, {}};
  a.labels = chart_tick_labels(a.values, t.step);
  return a;
}

// The largest tick count, up to 11, whose labels `fits` accepts; one tick at least.
template <class Fits>
AxisTicks spaced_ticks(double lo, double hi, Fits&& fits) {
  // The test may edit the ticks it is given: the x axis shortens labels and fills `lefts` there.
  for (int count = 11;; --count) {
    AxisTicks a = axis_ticks(lo, hi, count);
    // `fits` has to run before the count is checked: with one tick left its answer no longer
    // matters, but the label positions it stores are still read when the axes are drawn.
    if (fits(a) || count == 1) return a;
  }
}

// Where everything of the chart goes, settled before anything is drawn.
struct ChartLayout {
  PlotArea p;
  int tick = 5;
  TextStyle font;  // tick labels and axis descriptions
  double y_label_size = 12.0;
  double title_bottom = 0;  // y labels stay below this row
  AxisTicks x, y;
  FittedText x_desc, y_desc;
};

ChartLayout chart_layout(const PixelRect& box, int band, double title_bottom,
                         const EvolutionChart& chart, const ChartRanges& ranges) {
  ChartLayout l;
  l.p = {{box.x0 + kLeftArea, box.y0 + band, box.x1, box.y1 - kBottomArea}, ranges};
  l.title_bottom = title_bottom;
  // Returns a layout with no ticks; the caller repeats this size test before drawing from it.
  if (l.p.r.width() < 2 || l.p.r.height() < 2) return l;
  const int side = std::min(l.p.r.width(), l.p.r.height());
  // Ticks and text shrink with the shorter side: at 60 pixels the tick is 3 long and the text size
  // 7, while from about 100 pixels on they stay at 5 and 12.
  l.tick = std::min(5, static_cast<int>(std::lround(0.05 * side)));
  l.font.size = std::min(12.0, static_cast<double>(std::lround(0.12 * side)));
  l.font.color = kBlack;
  // Text already below size 8 must not be given a larger smallest size than its own.
  const double floor = std::min(l.font.size, kSmallestText);
  const double line_h = line_height(l.font.size);

  // y: labels a line and 4 pixels apart; the left area as wide as the widest label and the
  // description need, up to a third of the box, the labels smaller beyond that.
  const double y_span = l.p.r.height() - 1;
  l.y = spaced_ticks(ranges.y_lo, ranges.y_hi, [&](const AxisTicks& a) {
    // The first gap stands for the others, as ticks lie one step apart.
    return a.values.size() < 2 || (a.values[1] - a.values[0]) / (ranges.y_hi - ranges.y_lo) * y_span >= line_h + 4;
  });
  const int desc_h = chart.y_label.empty() ? 0 : to_pixel(std::ceil(line_h)) + kDescriptionGap;
  const double y_room = std::max(0.0, box.width() / 3.0 - l.tick - 2 - desc_h);
  l.y_label_size = fit_texts(l.y.labels, l.font.size, y_room, floor);
  const int widest_y = to_pixel(std::ceil(widest_text(l.y.labels, l.y_label_size)));
  // Moves the left edge of the plotting area, so it has to precede the x ticks, whose columns
  // depend on that edge. With a tick of 5, labels 50 wide and 21 for the description, the area
  // needs 78 pixels instead of 58.
  l.p.r.x0 = box.x0 + std::max(kLeftArea, l.tick + 2 + widest_y + desc_h);
  if (l.p.r.width() < 2) return l;

  // x: each label centred under its tick, moved in where it would pass the chart's box (the
  // edge labels); labels at least 4 pixels apart.
  l.x = spaced_ticks(ranges.x_lo, ranges.x_hi, [&](AxisTicks& a) {
    a.lefts.clear();
    double previous_right = -std::numeric_limits<double>::infinity();
    bool apart = true;
    for (std::string& s : a.labels) {
      // The smallest size equals the starting size, so a label too long for half the plotting area
      // is cut rather than shrunk. That limit also keeps the bounds of the clamp below in order.
      FittedText f = fit_text(s, l.font.size, l.p.r.width() / 2.0, l.font.size);
      s = std::move(f.text);
      const double w = std::ceil(f.extent.width);
      // One left edge is stored per label, so the count so far is the index of the current one.
      const double centre = l.p.column(a.values[a.lefts.size()]);
      const double left = std::clamp(centre - w / 2, static_cast<double>(box.x0), box.x1 - w);
      a.lefts.push_back(to_pixel(std::floor(left)));
      // The loop goes on after a collision because each label still needs its left edge.
      apart = apart && a.lefts.back() >= previous_right + 4;
      previous_right = a.lefts.back() + w;
    }
    return apart;
  });

  // Descriptions: x centred under the plotting area, y along it.
  const int centre = (l.p.r.x0 + l.p.r.x1) / 2;
  // A centred text reaches equally far both ways, so its room is twice the shorter distance to the
  // box's sides: from 15 to 625 with the centre at 350, that is 2 * 275 = 550.
  l.x_desc = fit_text(chart.x_label, l.font.size, 2.0 * std::min(centre - box.x0, box.x1 - centre), floor);
  l.y_desc = fit_text(chart.y_label, l.font.size, l.p.r.height(), floor);
  return l;
}

void axes(Canvas& canvas, const ChartLayout& l, const PixelRect& box) {
  const PlotArea& p = l.p;
  // The grid goes first so that axis lines and marks stay on top. Where lines of the fine and the
  // coarse pass coincide, their opacities add up to a darker line.
  grid(canvas, p, 110, 0.1);
  grid(canvas, p, 11, 0.2);
  const int left = p.r.x0, bottom = p.r.y1 - 1, tick = l.tick;
  const std::array<Pixel, 3> axis{Pixel{left, p.r.y0}, Pixel{left, bottom}, Pixel{p.r.x1 - 1, bottom}};
  canvas.polyline(axis, kBlack, 1);

  const int x_top = bottom + tick + 2;
  for (std::size_t i = 0; i < l.x.values.size(); ++i) {
    const int c = p.column(l.x.values[i]);
    const std::array<Pixel, 2> mark{Pixel{c, bottom}, Pixel{c, bottom + tick}};
    canvas.polyline(mark, kBlack, 1);
    canvas.text(l.x.labels[i], {l.x.lefts[i], x_top}, l.font);
  }
  TextStyle y_font = l.font;
  y_font.size = l.y_label_size;
  y_font.horizontal = TextAlign::End;
  y_font.vertical = TextAlign::Centre;
  for (std::size_t i = 0; i < l.y.values.size(); ++i) {
    const int row = p.row(l.y.values[i]);
    const std::array<Pixel, 2> mark{Pixel{left - tick, row}, Pixel{left, row}};
    canvas.polyline(mark, kBlack, 1);
    // Kept above the x labels and below the title.
    const TextExtent e = measure_text(l.y.labels[i], y_font.size);
    Pixel at{left - tick - 2, row};
    // Moves the label up a pixel at a time, at most 32, until it clears the row where x labels
    // start.
    for (int k = 0; k < 32 && text_box(e, at, y_font).y1 > x_top; ++k) --at[1];
    // Runs second, so clearing the title wins if a label cannot satisfy both.
    for (int k = 0; k < 32 && text_box(e, at, y_font).y0 < l.title_bottom; ++k) ++at[1];
    canvas.text(l.y.labels[i], at, y_font);
  }
  TextStyle x_desc = l.font;
  x_desc.size = l.x_desc.size;
  x_desc.horizontal = TextAlign::Centre;
  x_desc.vertical = TextAlign::End;
  canvas.text(l.x_desc.text, {(p.r.x0 + p.r.x1) / 2, box.y1}, x_desc);
  TextStyle y_desc = l.font;
  y_desc.size = l.y_desc.size;
  y_desc.vertical = TextAlign::Centre;
  y_desc.upward = true;
  canvas.text(l.y_desc.text, {box.x0, (p.r.y0 + p.r.y1) / 2}, y_desc);
}

void curves(Canvas& canvas, const PlotArea& p, const EvolutionChart& chart) {
  std::vector<Pixel> run;
  for (std::size_t i = 0; i < chart.curves.size(); ++i) {
    const Rgb color = kPalette[i % kPalette.size()];
    const auto& points = chart.curves[i].points;
    // A NaN point breaks the line.
    run.clear();
    for (const auto& [x, y] : points) {
      // Testing for NaN is enough here: an infinite coordinate makes the ranges not finite, and
      // the chart is then not drawn at all.
      if (std::isnan(x) || std::isnan(y)) {
        canvas.polyline(run, color, 2);
        run.clear();
        continue;
      }
      run.push_back({p.column(x), p.row(y)});
    }
    canvas.polyline(run, color, 2);
    // Markers follow the lines so that they lie on top; a point alone between two NaN points still
    // shows by its marker.
    for (const auto& [x, y] : points)
      if (!std::isnan(x) && !std::isnan(y)) canvas.fill_circle({p.column(x), p.row(y)}, 3, color);
  }
}

void legend(Canvas& canvas, const PlotArea& p, const EvolutionChart& chart) {
  // The box stays inside the plotting area: labels get smaller, then cut; entries that do not fit
  // below each other end in an ellipsis.
  std::vector<std::string> labels;
  labels.reserve(chart.curves.size());
  for (const EvolutionCurve& c : chart.curves) labels.push_back(c.label);
  // Sets aside the box's own 50 pixels, 10 of padding on each side and 30 for the line sample and
  // its gap, plus 5 to the right edge.
  const double room = p.r.width() - 5 - 50;
  const double size = fit_texts(labels, kLegendSize, room, kSmallestText);
  const double pitch = kLegendPitch * size / kLegendSize;
  const double line_h = line_height(size);
  // Height of k entries: k - 1 pitches and one full line. k must be at least 1, since the unsigned
  // k - 1 would wrap at 0.
  const auto block_of = [&](std::size_t k) {
    return static_cast<int>(std::lround(pitch * static_cast<double>(k - 1) + line_h));
  };
  std::size_t n = labels.size();
  while (n > 1 && 20 + block_of(n) > p.r.height()) --n;
  const bool cut = n < labels.size();
  // The ellipsis takes the place of the last entry that fits, so with five curves and room for
  // three, two names remain. It is set before the box is measured.
  if (cut) labels[n - 1] = "\xE2\x80\xA6";
  const int box_w = 10 + 30 + static_cast<int>(std::ceil(widest_text(std::span(labels.data(), n), size))) + 10;
  const int box_h = 10 + block_of(n) + 10;
  const int left = p.r.x0 + p.r.width() - box_w - 5, top = p.r.y0 + (p.r.height() - box_h) / 2;
  canvas.fill_rect({left, top, left + box_w, top + box_h}, kWhite, 0.85);
  const std::array<Pixel, 5> border{Pixel{left, top}, Pixel{left + box_w - 1, top},
                                    Pixel{left + box_w - 1, top + box_h - 1}, Pixel{left, top + box_h - 1},
                                    Pixel{left, top}};
  canvas.polyline(border, kBlack, 1);
  TextStyle font;
  font.size = size;
  font.color = kBlack;
  for (std::size_t k = 0; k < n; ++k) {
    const int y = top + 10 + static_cast<int>(std::lround(pitch * static_cast<double>(k)));
    canvas.text(labels[k], {left + 40, y}, font);
    // The ellipsis stands for several curves, so it gets no line sample.
    if (cut && k + 1 == n) break;
    const int mid = y + static_cast<int>(line_h / 2);
    const std::array<Pixel, 2> sample{Pixel{left + 10, mid}, Pixel{left + 28, mid}};
    canvas.polyline(sample, kPalette[k % kPalette.size()], 2);
  }
}

}  // namespace

std::string chart_tick_label(double v) {
  if (!std::isfinite(v)) return "";
  v += 0.0;  // no "-0.0"
  int decimals = 5;
  double scale = 1.0;
  // Takes the first number of decimals whose rounding error is within 1e-5: 0.25 fails with one
  // (0.3) and passes with two. A third passes none before five, 0.33333 being off by about 3e-6.
  for (int d = 1; d <= 5; ++d) {
    scale *= 10.0;
    if (std::fabs(std::round(v * scale) / scale - v) <= 1e-5) {
      decimals = d;
      break;
    }
  }
  // The longest result, a sign, 309 digits, the point and five decimals, fits with room to spare.
  std::array<char, 400> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, decimals);
  std::string s(buf.data(), r.ptr);
  while (s.size() > 2 && s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
  // A tiny negative value such as -0.000004 rounds to zero but keeps its sign.
  if (s == "-0.0") s = "0.0";
  return s;
}

std::vector<std::string> chart_tick_labels(std::span<const double> values, double step) {
  std::vector<std::string> labels;
  labels.reserve(values.size());
  for (double v : values) labels.push_back(chart_tick_label(v));
  if (std::all_of(labels.begin(), labels.end(), short_label) && tells_apart(values, labels)) return labels;
  // Needs a positive step, as its logarithm sets the last decade that the labels have to show.
  const double decade = std::floor(std::log10(step));
  std::vector<int> digits(values.size());
  for (int more = 0; more <= 17; ++more) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      const double v = values[i];
      // Counts the digits from the value's leading decade down to the step's: for 1.2e8 and a step
      // of 1e7 that is 8 - 7 + 1 = 2. Zero has no logarithm and takes one digit before clamping.
      const double d = v == 0.0 ? 1.0 : std::floor(std::log10(std::fabs(v))) - decade + 1 + more;
      // Seventeen significant digits are enough to tell any two different doubles apart.
      digits[i] = static_cast<int>(std::clamp(d, 1.0, 17.0));
    }
    labels = significant_labels(values, digits);
    if (tells_apart(values, labels)) break;
  }
  return labels;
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
  // Values from 0 to 10 get a pad of 0.5 and a range of -0.5 to 10.5; a constant 5 gets 4 to 6,
  // which puts its line at mid-height.
  const double pad = y_max - y_min < 1e-12 ? unit_width(std::max(std::fabs(y_min), std::fabs(y_max)))
                                           : 0.05 * (y_max - y_min);
  r.y_lo = y_min - pad;
  r.y_hi = y_max + pad;
  // Tests the widths because two finite ends can still lie so far apart that their difference
  // overflows, and the pixel mapping divides by it.
  r.finite = std::isfinite(r.x_hi - r.x_lo) && std::isfinite(r.y_hi - r.y_lo);
  return r;
}

void draw_evolution_chart(Canvas& canvas, const PixelRect& area, const EvolutionChart& chart) {
  const ChartRanges ranges = chart_ranges(chart);
  if (!ranges.finite) return;
  const PixelRect box{area.x0 + kMargin, area.y0 + kMargin, area.x1 - kMargin, area.y1 - kMargin};
  int band = 0;
  double title_bottom = area.y0;
  if (!chart.title.empty()) {
    const FittedText t = fit_text(chart.title, kTitleSize, box.width(), kSmallestTitle);
    const int text_h = static_cast<int>(std::ceil(t.extent.ascent + t.extent.descent));
    const int pad = std::min(5, text_h / 2);
    // The title's height with padding above and below, such as 22 + 2 * 5 = 32; without a title
    // the band stays 0.
    band = text_h + 2 * pad;
    TextStyle font;
    font.size = t.size;
    font.color = kBlack;
    font.horizontal = TextAlign::Centre;
    const Pixel at{box.x0 + box.width() / 2, box.y0 + pad};
    canvas.text(t.text, at, font);
    title_bottom = text_box(t.extent, at, font).y1;
  }
  const ChartLayout layout = chart_layout(box, band, title_bottom, chart, ranges);
  // On an area this small the title, already drawn, is all that appears.
  if (layout.p.r.width() < 2 || layout.p.r.height() < 2) return;
  axes(canvas, layout, box);
  curves(canvas, layout.p, chart);
  if (chart.curves.size() >= 2) legend(canvas, layout.p, chart);
}

}  // namespace pym
