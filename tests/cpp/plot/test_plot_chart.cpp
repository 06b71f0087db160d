// The evolution chart: tick steps and values, tick labels, ranges, blank charts, the upward text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "plot/evolution_chart.hpp"
#include "plot/raster_canvas.hpp"
#include "plot/svg_canvas.hpp"

namespace pym {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A step is 1, 2 or 5 times a power of ten, and the smallest one that gives no more than max_count
// values in the range is taken. On [-15, 105] a step of 10 would give 12 values, from -10 to 100,
// so with a limit of 11 the step becomes 20.
TEST(PlotChartTicks, StepsAndValues) {
  struct Case {
    double lo, hi;
    int max_count;
    double step;
    std::vector<double> values;
  };
  // The long decimals are deliberate: 3 * 0.1 is 0.30000000000000004 in double. Values are whole
  // multiples of the step, and adding the step again and again would give different last digits,
  // for example 0.7999999999999999 in place of 0.8.
  const Case cases[] = {
      {0, 10, 11, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {-5, 105, 11, 10, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
      {-15, 105, 11, 20, {0, 20, 40, 60, 80, 100}},
      {0, 1, 11, 0.1, {0, 0.1, 0.2, 0.30000000000000004, 0.4, 0.5, 0.6000000000000001, 0.7000000000000001, 0.8,
                       0.9, 1}},
      {0.5, 2.5, 11, 0.2, {}},  // values checked by count below
      {-3, -1, 3, 1, {-3, -2, -1}},
      {0.0001, 0.00049, 11, 0.00005, {}},
      {3, 3.0001, 11, 0.00001, {}},
  };
  for (const Case& c : cases) {
    const ChartTicks t = chart_ticks(c.lo, c.hi, c.max_count);
    EXPECT_DOUBLE_EQ(t.step, c.step) << c.lo << " " << c.hi;
    EXPECT_LE(static_cast<int>(t.values.size()), c.max_count);
    // An empty list in the table means that the values are not compared one by one. The step, the
    // count limit and the bounds are still checked for those cases.
    if (!c.values.empty()) {
      EXPECT_EQ(t.values, c.values);
    }
    for (double v : t.values) EXPECT_TRUE(v >= c.lo - 1e-12 && v <= c.hi + 1e-12) << v;
  }
  // The light rule allows ten times as many values.
  EXPECT_DOUBLE_EQ(chart_ticks(0, 10, 110).step, 0.1);
  EXPECT_EQ(chart_ticks(0, 10, 110).values.size(), 101u);
  // The smallest step: 0.5 would give 12 values on [0, 5.5]
  EXPECT_DOUBLE_EQ(chart_ticks(0, 5.5, 11).step, 1.0);
}

TEST(PlotChartTicks, RangesWithoutTicks) {
  // No ticks for a range that is empty, reversed or not finite. In the last pair both ends are
  // finite, but the width of 3.4e308 overflows to infinity.
  for (auto [lo, hi] : {std::pair{1.0, 1.0}, {2.0, 1.0}, {kNan, 1.0}, {0.0, kInf}, {-kInf, 0.0},
                        {-1.7e308, 1.7e308}}) {
    const ChartTicks t = chart_ticks(lo, hi, 11);
    EXPECT_TRUE(t.values.empty()) << lo << " " << hi;
  }
  // Near 2^53 and beyond the multiples stay distinct and the search ends.
  for (double x : {9007199254740992.0, 1e17, 1e300}) {
    // The range holds just two neighbouring doubles. At 1e17 they are 16 apart, so the multiples
    // of a smaller step would round to the same value; the strict comparison below would catch
    // such repeats.
    const double hi = std::nextafter(x, kInf);
    const ChartTicks t = chart_ticks(x, hi, 110);
    ASSERT_LE(t.values.size(), 110u);
    for (std::size_t i = 1; i < t.values.size(); ++i) EXPECT_LT(t.values[i - 1], t.values[i]);
  }
}

TEST(PlotChartTicks, Labels) {
  const std::pair<double, const char*> cases[] = {
      {2, "2.0"},     {0.1 + 0.2, "0.3"}, {-1.5, "-1.5"},   {0.25, "0.25"},     {-0.0, "0.0"},
      {1e-7, "0.0"},  {0.000015, "0.00002"}, {123456.789, "123456.789"}, {1e17, "100000000000000000.0"},
      {0.6000000000000001, "0.6"}, {-20, "-20.0"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(chart_tick_label(v), text) << v;
}

// The curves are taken by value so that their points can be moved into the chart. All curves get
// the same name, which the tests don't look at.
EvolutionChart chart_of(std::vector<std::vector<std::pair<double, double>>> curves) {
  EvolutionChart c;
  for (auto& points : curves) c.curves.push_back({"c", std::move(points)});
  return c;
}

// The y range gets 5 % of its width on each side, so 1 to 5 becomes 0.8 to 5.2; x gets no padding.
// A single y value is widened by 1 both ways, a single x by 1 upward. At 1e17 adding 1 changes
// nothing, so the next double, 16 away, is used.
TEST(PlotChartRanges, WideningAndPadding) {
  struct Case {
    std::vector<std::pair<double, double>> points;
    double x_lo, x_hi, y_lo, y_hi;
  };
  const Case cases[] = {
      {{{0, 0}, {10, 100}}, 0, 10, -5, 105},
      {{{3, 7}}, 3, 4, 6, 8},                       // single point
      {{{0, 2}, {1, 2}, {5, 2}}, 0, 5, 1, 3},       // constant curve
      {{{2, 1}, {2, 5}}, 2, 3, 0.8, 5.2},           // one abscissa
      {{{0, 0}, {1, kNan}, {2, 10}}, 0, 2, -0.5, 10.5},  // NaN widens nothing
      {{{1e17, 1}}, 1e17, 1e17 + 16, 0, 2},         // widened by the spacing there
      {{{0, 1e17}}, 0, 1, 1e17 - 16, 1e17 + 16},
  };
  for (const Case& c : cases) {
    const ChartRanges r = chart_ranges(chart_of({c.points}));
    ASSERT_TRUE(r.finite);
    EXPECT_DOUBLE_EQ(r.x_lo, c.x_lo);
    EXPECT_DOUBLE_EQ(r.x_hi, c.x_hi);
    EXPECT_DOUBLE_EQ(r.y_lo, c.y_lo);
    EXPECT_DOUBLE_EQ(r.y_hi, c.y_hi);
    // EXPECT_DOUBLE_EQ accepts neighbouring doubles, so at 1e17 it can't tell a widened range from
    // an empty one. These two checks do, and a positive width is what a division by it needs.
    EXPECT_GT(r.x_hi - r.x_lo, 0.0);
    EXPECT_GT(r.y_hi - r.y_lo, 0.0);
  }
  // Not finite means no usable point, an infinite coordinate, or a width that overflows: -1e308 to
  // 1e308 spans 2e308, above the largest double.
  for (const auto& points : std::vector<std::vector<std::pair<double, double>>>{
           {}, {{kNan, 1}}, {{0, kNan}, {1, kNan}}, {{0, 1}, {kInf, 2}}, {{0, -kInf}}, {{-1e308, 0}, {1e308, 1}}})
    EXPECT_FALSE(chart_ranges(chart_of({points})).finite);
}

// A chart without a drawable point must leave the canvas untouched, with no frame or axes. The
// pixel check is an assertion, so a failure stops at the first wrong pixel instead of reporting
// thousands.
TEST(PlotChartDraw, BlankChartsAndOnePointAtLargeAbscissa) {
  const std::vector<EvolutionChart> blank{chart_of({}), chart_of({{}, {}}), chart_of({{{0, kNan}}})};
  for (const EvolutionChart& c : blank) {
    RasterCanvas canvas(200, 150);
    canvas.fill_rect(canvas.whole(), {255, 255, 255});
    draw_evolution_chart(canvas, canvas.whole(), c);
    for (int y = 0; y < 150; ++y)
      for (int x = 0; x < 200; ++x) ASSERT_EQ(canvas.pixel(x, y), 0xffffffu);
  }
  // One point at 1e17: a chart with a tick and the marker, drawn in finite time.
  SvgCanvas svg(800, 600);
  EvolutionChart c = chart_of({{{1e17, 1.0}}});
  c.x_label = "x";
  draw_evolution_chart(svg, svg.whole(), c);
  const std::string doc = svg.finish();
  // The brackets make this match a whole text element. The spelling with an exponent differs from
  // what chart_tick_label gives for the same number.
  EXPECT_NE(doc.find(">1e17<"), std::string::npos);
  EXPECT_NE(doc.find("<circle"), std::string::npos);
}

TEST(PlotChartDraw, UpwardTextIsTurned) {
  SvgCanvas svg(100, 100);
  TextStyle style;
  style.upward = true;
  style.vertical = TextAlign::Centre;
  svg.text("abc", {10, 50}, style);
  const std::string doc = svg.finish();
  const TextExtent e = measure_text("abc", 12.0);
  // Turned text reads from bottom to top, so its start lies half the text width below the centre
  // 50, and its baseline lies one ascent to the right of x = 10. The size 12 passed to
  // measure_text has to agree with the default size of TextStyle.
  const std::string x = std::to_string(to_pixel(10 + e.ascent)), y = std::to_string(to_pixel(50 + e.width / 2));
  EXPECT_NE(doc.find("transform=\"rotate(-90 " + x + " " + y + ")\""), std::string::npos) << doc;
  // the raster back end draws it in a column, not a row
  RasterCanvas canvas(100, 100);
  canvas.fill_rect(canvas.whole(), {255, 255, 255});
  TextStyle black = style;
  black.color = {0, 0, 0};
  canvas.text("MMMMMM", {10, 50}, black);
  int top = 100, bottom = -1, left = 100, right = -1;
  for (int yy = 0; yy < 100; ++yy)
    for (int xx = 0; xx < 100; ++xx)
      if (canvas.pixel(xx, yy) != 0xffffffu) {
        top = std::min(top, yy), bottom = std::max(bottom, yy), left = std::min(left, xx), right = std::max(right, xx);
      }
  // Six wide letters in a row would be much wider than tall. Once turned, the extent of the
  // changed pixels must be more than twice as high as it is wide.
  EXPECT_GT(bottom - top, 2 * (right - left));
}

}  // namespace
}  // namespace pym
