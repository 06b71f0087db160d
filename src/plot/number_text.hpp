// How pictures write numbers: a plain form while it stays short and tells neighbouring values
// apart, else the shortest form with enough significant digits for that, an exponent allowed
// ("1.368e8", "2.5e-5"), one notation for all the labels of a scale.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pym {

enum class Notation : std::uint8_t { Positional, Exponent };

// `digits` significant digits (1 to 17), trailing zeros dropped; the exponent form has no "+".
// The positional form is used only when every digit it shows up to the units is significant,
// else the exponent form: 136784477.8 at 4 -> "1.368e8", 0.0015 at 4 -> "0.0015" or "1.5e-3",
// 1234.4 at 4 -> "1234" or "1.234e3", 0 -> "0". NaN and infinities as "NaN", "inf", "-inf".
std::string significant_text(double v, int digits, Notation notation);

// The labels of some values, value i at digits[i], all in the notation whose longest label is the
// shorter: positional on a tie and when no value needs the exponent form.
std::vector<std::string> significant_labels(std::span<const double> values, std::span<const int> digits,
                                            Notation* chosen = nullptr);

// Fixed decimals when `digits` is 0, else significant_text.
struct NumberForm {
  int decimals = 3;
  int digits = 0;
  Notation notation = Notation::Positional;
};
std::string number_text(double v, NumberForm form);

// Whether every two neighbouring finite values that differ by more than `relative` times the
// larger magnitude got different labels.
bool tells_apart(std::span<const double> values, std::span<const std::string> labels, double relative = 0.0);

// At most ten characters, a leading "-" not counted.
bool short_label(const std::string& label);

}  // namespace pym
