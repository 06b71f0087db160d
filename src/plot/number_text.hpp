// How pictures write numbers: round tick values with the digits their step needs, bounds with
// enough digits to tell them apart, plain while short, else with an exponent ("1.368e8",
// "2.5e-5"), one notation for all the labels of a scale; the round steps of scales and axes.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pym {

// Plain is positional always, zeros standing in for the digits left out ("450000" at 2 digits).
enum class Notation : std::uint8_t { Positional, Exponent, Plain };

// `digits` significant digits (1 to 17), trailing zeros dropped; the exponent form has no "+" and
// no "e0" (1.5e0 reads 1.5).
// The positional form is used only when every digit it shows up to the units is significant,
// else the exponent form: 136784477.8 at 4 -> "1.368e8", 0.0015 at 4 -> "0.0015" or "1.5e-3",
// 1234.4 at 4 -> "1234" or "1.234e3", 0 -> "0". NaN and infinities as "NaN", "inf", "-inf".
std::string significant_text(double v, int digits, Notation notation);

// The labels of some values, value i at digits[i], all in the notation whose longest label is the
// shorter: positional on a tie and when no value needs the exponent form.
std::vector<std::string> significant_labels(std::span<const double> values, std::span<const int> digits,
                                            Notation* chosen = nullptr);

// The labels of some values, value i at digits[i] significant digits (and every digit before the
// point in the plain form), all plain while the longest has at most eight characters or is no
// longer than in the exponent form, else all in the exponent form; more digits while neighbours
// that differ by more than `noise` times the larger magnitude read alike. 0 reads "0", never "-0".
std::vector<std::string> readable_labels(std::span<const double> values, std::span<const int> digits,
                                         double noise = 0.0);

// The ticks of a range: a step of 1, 2 or 5 times a power of ten, the smallest with at most
// `max_count` multiples in [lo, hi], and those multiples. An empty list when the range is not a
// finite interval of positive width.
struct ChartTicks {
  double step = 0.0;
  std::vector<double> values;
};
ChartTicks chart_ticks(double lo, double hi, int max_count);

// The labels of round values (multiples of `step`): the digits down to the step's decade.
std::vector<std::string> round_labels(std::span<const double> values, double step);

// Two bounds of a range (a field's min and max) as readable_labels writes them, with four
// significant digits at least, down to a tenth of the decade of their difference, and more until
// two different bounds read differently, unless they differ by rounding noise only (1e-12 of
// their size): a uniform field reads as one value.
inline constexpr double kRoundingNoise = 1e-12;
std::array<std::string, 2> bound_texts(double lo, double hi);

// Whether every two neighbouring finite values that differ by more than `relative` times the
// larger magnitude got different labels.
bool tells_apart(std::span<const double> values, std::span<const std::string> labels, double relative = 0.0);

// At most ten characters, a leading "-" not counted.
bool short_label(const std::string& label);

}  // namespace pym
