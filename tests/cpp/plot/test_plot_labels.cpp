// Scale labels: the colour bar's round values and the bounds of a field, over a table of ranges and a
// seeded sweep of magnitudes and offsets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "plot/colorbar.hpp"

namespace pym {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<std::string> texts_of(const std::vector<ScaleLabel>& labels) {
  std::vector<std::string> out;
  for (const ScaleLabel& l : labels) out.push_back(l.text);
  return out;
}

TEST(PlotScaleLabels, Table) {
  struct Case {
    double vmin, vmax;
    std::vector<std::string> want;  // bottom to top
  };
  const double ulp_above_1 = std::nextafter(1.0, 2.0);
  const Case cases[] = {
      {-450000, 450000, {"-400000", "-200000", "0", "200000", "400000"}},            // symmetric
      {-1.0000000000000002, 1, {"-1", "-0.5", "0", "0.5", "1"}},                     // 0 never reads 1e-16
      {-4.228e-17 - 1, 1, {"-1", "-0.5", "0", "0.5", "1"}},
      {0, 1e-9, {"0", "2e-10", "4e-10", "6e-10", "8e-10", "1e-9"}},                 // tiny
      {1e300, 2e300, {"1e300", "1.2e300", "1.4e300", "1.6e300", "1.8e300", "2e300"}},  // huge
      {-0.0095, 0, {"-0.008", "-0.006", "-0.004", "-0.002", "0"}},                 // negative only
      {-5, -1, {"-5", "-4", "-3", "-2", "-1"}},
      {1e6 - 1, 1e6 + 1, {"999999", "999999.5", "1000000", "1000000.5", "1000001"}},  // offset
      {-1e6 - 1, -1e6 + 1, {"-1000001", "-1000000.5", "-1000000", "-999999.5", "-999999"}},
      {0.1 + 0.2, 0.6, {"0.35", "0.4", "0.45", "0.5", "0.55"}},                   // 0.3 + 2^-54 is past 0.3
      {1, ulp_above_1, {"1"}},                                                      // one ulp: one value
      {2, 2, {"2"}},
      {-0.0, 0.0, {"0"}},
      {5, 1, {"5", "4", "3", "2", "1"}},                                            // reversed bounds
      {kNan, 1, {"NaN", "1"}},
      {-kInf, kInf, {"-inf", "inf"}},
  };
  for (const Case& c : cases) {
    const std::vector<ScaleLabel> labels = colorbar_labels(c.vmin, c.vmax, 6);
    EXPECT_EQ(texts_of(labels), c.want) << c.vmin << " " << c.vmax;
    if (labels.size() == 1) {
      EXPECT_EQ(labels[0].fraction, 0.5);
    }
  }
  // where the labels sit: ±450000 puts 0 at the middle and 400000 at 8/9
  const std::vector<ScaleLabel> sym = colorbar_labels(-450000, 450000, 6);
  EXPECT_DOUBLE_EQ(sym[2].fraction, 0.5);
  EXPECT_DOUBLE_EQ(sym[4].fraction, 850000.0 / 900000.0);
  // fewer labels when the bar is short: the step grows, the values stay round; the bounds when one
  // round value is left
  EXPECT_EQ(texts_of(colorbar_labels(0, 1, 5)), (std::vector<std::string>{"0", "0.5", "1"}));
  EXPECT_EQ(texts_of(colorbar_labels(-450000, 450000, 4)), (std::vector<std::string>{"-450000", "450000"}));
  EXPECT_EQ(texts_of(colorbar_labels(7187.437909, 7187.765751, 2)), (std::vector<std::string>{"7187.44", "7187.77"}));
  EXPECT_EQ(texts_of(colorbar_labels(0, 1, 2)), (std::vector<std::string>{"0", "1"}));
}

bool round_step(double step) {
  const double m = step / std::pow(10.0, std::floor(std::log10(step)));
  for (double r : {1.0, 2.0, 5.0, 10.0})
    if (std::fabs(m - r) <= 1e-3 * r) return true;
  return false;
}

TEST(PlotScaleLabels, SweepOfMagnitudesAndOffsets) {
  std::mt19937_64 rng(139);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 4000; ++trial) {
    const double width = std::pow(10.0, -12 + 24 * unit(rng)) * (0.5 + unit(rng));
    const double offset = std::pow(10.0, -12 + 24 * unit(rng)) * (unit(rng) < 0.5 ? -1 : 1) * (trial % 3);
    const double lo = offset - width * unit(rng), hi = lo + width;
    const int count = 2 + trial % 5;
    const std::vector<ScaleLabel> labels = colorbar_labels(lo, hi, count);
    SCOPED_TRACE(std::to_string(lo) + " " + std::to_string(hi) + " " + std::to_string(count));
    ASSERT_FALSE(labels.empty());
    ASSERT_LE(labels.size(), static_cast<std::size_t>(std::max(count, 2)));
    std::vector<double> values;
    for (const ScaleLabel& l : labels) {
      EXPECT_FALSE(l.text.starts_with("-0") && std::strtod(l.text.c_str(), nullptr) == 0.0) << l.text;
      EXPECT_GE(l.fraction, -1e-9);
      EXPECT_LE(l.fraction, 1 + 1e-9);
      values.push_back(std::strtod(l.text.c_str(), nullptr));
    }
    if (labels.size() < 2) continue;
    for (std::size_t i = 1; i < labels.size(); ++i) {
      EXPECT_NE(labels[i].text, labels[i - 1].text);
      EXPECT_GT(labels[i].fraction, labels[i - 1].fraction);
    }
    // round values: a 1-2-5 step, unless the range is too narrow for two (then its bounds); the
    // texts are the values where they sit, to a thousandth of the spacing (the bounds to 5 %)
    const double spacing = (labels[1].fraction - labels[0].fraction) * (hi - lo);
    const auto [low, high] = bound_texts(lo, hi);
    const bool bounds = labels.size() == 2 && labels[0].text == low && labels[1].text == high &&
                        labels[0].fraction == 0.0 && labels[1].fraction == 1.0;
    if (!bounds) {
      EXPECT_TRUE(round_step(spacing)) << spacing;
    }
    for (std::size_t i = 0; i < labels.size(); ++i)
      EXPECT_NEAR(values[i], lo + labels[i].fraction * (hi - lo), (bounds ? 5e-2 : 1e-3) * spacing) << labels[i].text;
  }
}

TEST(PlotBoundTexts, Table) {
  struct Case {
    double lo, hi;
    const char *low, *high;
  };
  const Case cases[] = {
      {-0.0095, 0, "-0.0095", "0"},                        // true to the value, not -0.010
      {-0.009499999999999999, -0.0, "-0.0095", "0"},       // never "-0"
      {-450000, 450000, "-450000", "450000"},
      {9895444.813, 136784477.842, "9.895e6", "1.368e8"},  // one notation for both
      {1e6 - 1, 1e6 + 1, "999999", "1000001"},             // every whole digit
      {1.00001, 1.00002, "1.00001", "1.00002"},            // digits until they differ
      {-2.6e-18, 1, "-2.6e-18", "1"},
      {1e-300, 3e-300, "1e-300", "3e-300"},
      {1, std::nextafter(1.0, 2.0), "1", "1"},              // rounding noise reads as one value
      {2.9999999999999996, 3.0000000000000004, "3", "3"},
      {kNan, kInf, "NaN", "inf"},
  };
  for (const Case& c : cases) {
    const auto [low, high] = bound_texts(c.lo, c.hi);
    EXPECT_EQ(low, c.low) << c.lo;
    EXPECT_EQ(high, c.high) << c.hi;
  }
}

TEST(PlotBoundTexts, SweepTellsBoundsApartAndStaysTrue) {
  std::mt19937_64 rng(2026);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 4000; ++trial) {
    const double lo = (unit(rng) - 0.5) * std::pow(10.0, -20 + 40 * unit(rng));
    const double hi = lo + std::fabs(lo) * std::pow(10.0, -11 * unit(rng)) + (trial % 4 == 0 ? 1.0 : 0.0);
    const auto [low, high] = bound_texts(lo, hi);
    SCOPED_TRACE(std::to_string(trial));
    EXPECT_NE(low, high) << lo << " " << hi;
    for (const auto& [v, t] : {std::pair{lo, low}, std::pair{hi, high}}) {
      EXPECT_FALSE(t.starts_with("-0") && std::strtod(t.c_str(), nullptr) == 0.0) << t;
      EXPECT_NEAR(std::strtod(t.c_str(), nullptr), v, 5e-4 * std::fabs(v)) << t;
    }
  }
}

}  // namespace
}  // namespace pym
