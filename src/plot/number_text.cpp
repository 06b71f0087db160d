#include "plot/number_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/format.hpp"

namespace pym {

std::string significant_text(double v, int digits, Notation notation) {
  if (!std::isfinite(v)) return format_shortest(v);
  if (v == 0.0) return "0";
  digits = std::clamp(digits, 1, 17);
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, digits - 1);
  const std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_at = s.find('e');
  const bool negative = s.front() == '-';
  std::string mantissa;  // the significant digits, rounded
  for (char c : s.substr(negative ? 1 : 0, e_at - (negative ? 1 : 0)))
    if (c != '.') mantissa += c;
  while (mantissa.size() > 1 && mantissa.back() == '0') mantissa.pop_back();
  int exponent = 0;
  const std::string_view e_text = s.substr(e_at + 1);
  std::from_chars(e_text.data() + (e_text.front() == '+' ? 1 : 0), e_text.data() + e_text.size(), exponent);
  const int shown = static_cast<int>(mantissa.size());

  std::string out = negative ? "-" : "";
  if (notation == Notation::Exponent || exponent >= digits) {
    out += mantissa.front();
    if (shown > 1) out += "." + mantissa.substr(1);
    return out + "e" + std::to_string(exponent);
  }
  if (exponent < 0) return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + mantissa;
  const auto units = static_cast<std::size_t>(exponent) + 1;
  out += mantissa.substr(0, units);
  if (mantissa.size() < units) out += std::string(units - mantissa.size(), '0');
  if (mantissa.size() > units) out += "." + mantissa.substr(units);
  return out;
}

std::vector<std::string> significant_labels(std::span<const double> values, std::span<const int> digits,
                                            Notation* chosen) {
  std::vector<std::string> positional, exponent;
  std::size_t longest_p = 0, longest_e = 0;
  bool padless = true;
  for (std::size_t i = 0; i < values.size(); ++i) {
    positional.push_back(significant_text(values[i], digits[i], Notation::Positional));
    exponent.push_back(significant_text(values[i], digits[i], Notation::Exponent));
    padless = padless && positional.back().find('e') == std::string::npos;
    longest_p = std::max(longest_p, positional.back().size());
    longest_e = std::max(longest_e, exponent.back().size());
  }
  const bool use_positional = padless && longest_p <= longest_e;
  if (chosen) *chosen = use_positional ? Notation::Positional : Notation::Exponent;
  return use_positional ? positional : exponent;
}

std::string number_text(double v, NumberForm form) {
  return form.digits == 0 ? format_fixed(v, static_cast<unsigned long>(form.decimals))
                          : significant_text(v, form.digits, form.notation);
}

bool tells_apart(std::span<const double> values, std::span<const std::string> labels, double relative) {
  for (std::size_t i = 1; i < values.size() && i < labels.size(); ++i) {
    const double a = values[i - 1], b = values[i];
    if (!std::isfinite(a) || !std::isfinite(b) || labels[i - 1] != labels[i]) continue;
    if (std::fabs(a - b) > relative * std::max(std::fabs(a), std::fabs(b))) return false;
  }
  return true;
}

bool short_label(const std::string& label) {
  return label.size() - (label.starts_with('-') ? 1 : 0) <= 10;
}

}  // namespace pym
