// How pictures write numbers: a plain form while it stays short and tells neighbouring values
// apart, else the shortest form with enough significant digits for that, an exponent allowed
// ("1.368e8", "2.5e-5").
#pragma once
#include <span>
#include <string>

namespace pym {

// `digits` significant digits (1 to 17), trailing zeros dropped, in the shorter of the positional
// form (only when every digit it shows is significant) and the exponent form without "+"; ties go
// to the positional form. 136784477.8 at 4 -> "1.368e8", 2.5e-5 -> "2.5e-5", 0.0015 -> "0.0015",
// 1234.4 -> "1234", 0 -> "0". NaN and infinities as "NaN", "inf", "-inf".
std::string significant_text(double v, int digits);

// Fixed decimals when `digits` is 0, else significant_text.
struct NumberForm {
  int decimals = 3;
  int digits = 0;
};
std::string number_text(double v, NumberForm form);

// Whether every two neighbouring finite values that differ by more than `relative` times the
// larger magnitude got different labels.
bool tells_apart(std::span<const double> values, std::span<const std::string> labels, double relative = 0.0);

// At most ten characters, a leading "-" not counted.
bool short_label(const std::string& label);

}  // namespace pym
