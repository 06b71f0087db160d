/*
 * Writes doubles as label text and picks round steps for scales. significant_text rounds a value
 * once to a string of digits and lays it out in the asked notation; the label functions format a
 * whole list in two notations and keep one of them by comparing the longest labels.
 * readable_labels also adds digits until tells_apart is content, while round_labels and
 * bound_texts just choose the digits it starts from. The step found by chart_ticks is the one
 * round_labels expects with its values.
 */
#include "plot/number_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/format.hpp"

namespace pym {

std::string significant_text(double v, int digits, Notation notation) {
  if (!std::isfinite(v)) return format_shortest(v);
  // Negative zero compares equal too, so it loses its sign here.
  if (v == 0.0) return "0";
  digits = std::clamp(digits, 1, 17);
  char buf[64];
  // The precision counts digits after the point, hence digits - 1. 136784477.8 at 4 gives
  // "1.368e+08", which splits into mantissa "1368" and exponent 8.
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
  // from_chars does not accept a leading plus, so it is stepped over.
  std::from_chars(e_text.data() + (e_text.front() == '+' ? 1 : 0), e_text.data() + e_text.size(), exponent);
  const int shown = static_cast<int>(mantissa.size());

  std::string out = negative ? "-" : "";
  // The exponent is the one after rounding: 9999.6 at 4 digits becomes 1.000e+04, and 4 >= 4 makes
  // it "1e4" rather than a padded "10000".
  if (notation == Notation::Exponent || (notation == Notation::Positional && exponent >= digits)) {
    out += mantissa.front();
    if (shown > 1) out += "." + mantissa.substr(1);
    return exponent == 0 ? out : out + "e" + std::to_string(exponent);
  }
  // For 0.0015 the mantissa is "15" and the exponent -3, so two zeros follow the point.
  if (exponent < 0) return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + mantissa;
  // Digits before the point. Plain 450000 at 2 digits has mantissa "45" and 6 units, so four zeros
  // are added.
  const auto units = static_cast<std::size_t>(exponent) + 1;
  out += mantissa.substr(0, units);
  if (mantissa.size() < units) out += std::string(units - mantissa.size(), '0');
  if (mantissa.size() > units) out += "." + mantissa.substr(units);
  return out;
}

// digits must be at least as long as values, since it is indexed alongside.
std::vector<std::string> significant_labels(std::span<const double> values, std::span<const int> digits,
                                            Notation* chosen) {
  std::vector<std::string> positional, exponent;
  std::size_t longest_p = 0, longest_e = 0;
  bool padless = true;
  for (std::size_t i = 0; i < values.size(); ++i) {
    positional.push_back(significant_text(values[i], digits[i], Notation::Positional));
    exponent.push_back(significant_text(values[i], digits[i], Notation::Exponent));
    // One label that fell back to an exponent rules out the positional list, which would otherwise
    // mix notations.
    padless = padless && positional.back().find('e') == std::string::npos;
    longest_p = std::max(longest_p, positional.back().size());
    longest_e = std::max(longest_e, exponent.back().size());
  }
  const bool use_positional = padless && longest_p <= longest_e;
  if (chosen) *chosen = use_positional ? Notation::Positional : Notation::Exponent;
  return use_positional ? positional : exponent;
}

std::vector<std::string> readable_labels(std::span<const double> values, std::span<const int> digits,
                                         double noise) {
  std::vector<int> d(digits.begin(), digits.end());
  std::vector<std::string> plain, exponent;
  for (int more = 0;; ++more) {
    plain.clear();
    exponent.clear();
    std::size_t longest_p = 0, longest_e = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
      // The plain form shows every digit before the point: 1000001 never reads 1000000.
      const double v = std::fabs(values[i]);
      const int whole = std::isfinite(v) && v >= 1.0 ? static_cast<int>(std::floor(std::log10(v))) + 1 : 1;
      plain.push_back(significant_text(values[i], std::max(d[i], whole), Notation::Plain));
      exponent.push_back(significant_text(values[i], d[i], Notation::Exponent));
      // The sign is left out of the length, so a range and its mirror image get the same notation.
      longest_p = std::max(longest_p, plain.back().size() - (plain.back().starts_with('-') ? 1 : 0));
      longest_e = std::max(longest_e, exponent.back().size() - (exponent.back().starts_with('-') ? 1 : 0));
    }
    // 12345678 at 3 digits stays plain with 8 characters; 123456789 needs 9 against the 6 of
    // "1.23e8" and turns the whole list to exponents.
    std::vector<std::string>& chosen = longest_p <= std::max<std::size_t>(8, longest_e) ? plain : exponent;
    // By round 17 a count that began at 0 or more has reached the cap of 17, so another round
    // would change nothing.
    if (more == 17 || tells_apart(values, chosen, noise)) return std::move(chosen);
    for (int& k : d) k = std::min(k + 1, 17);
  }
}

// For 0 to 10 with at most 6 ticks the walk starts at 0.1 and passes 0.1, 0.2, 0.5 and 1, which
// give 101, 51, 21 and 11 multiples. Step 2 gives 6 and is taken.
ChartTicks chart_ticks(double lo, double hi, int max_count) {
  ChartTicks t;
  const double width = hi - lo;
  // The width is tested as well because two finite bounds can overflow it, as -1e308 and 1e308 do.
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
  // Multiplying anew for each tick keeps rounding errors from adding up along the scale.
  for (int i = 0; i < max_count && first + i <= last; ++i) t.values.push_back((first + i) * t.step);
  return t;
}

std::vector<std::string> round_labels(std::span<const double> values, double step) {
  const double decade = std::floor(std::log10(step));
  std::vector<int> digits;
  for (double v : values) {
    // With step 50 the decade is 1, so 250 needs 2 - 1 + 1 = 2 digits.
    const double d = v == 0.0 ? 1.0 : std::floor(std::log10(std::fabs(v))) - decade + 1;
    // Clamped while still a double, since converting NaN or an out-of-range value to int is
    // undefined.
    digits.push_back(static_cast<int>(std::clamp(std::isfinite(d) ? d : 1.0, 1.0, 17.0)));
  }
  return readable_labels(values, digits);
}

std::array<std::string, 2> bound_texts(double lo, double hi) {
  // Four significant digits, or down to a tenth of the width's decade: 7187.44 and 7187.77 never
  // read 7187 and 7188.
  const std::array<double, 2> values{lo, hi};
  const double width = std::fabs(hi - lo), size = std::max(std::fabs(lo), std::fabs(hi));
  std::array<int, 2> digits{4, 4};
  if (std::isfinite(width) && width > kRoundingNoise * size)
    for (std::size_t i = 0; i < 2; ++i)
      if (values[i] != 0.0) {
        // For 7187.44 and 7187.77 the width is 0.33, so d = 3 + 1 + 2 = 6 digits and both show
        // their hundredths.
        const double d = std::floor(std::log10(std::fabs(values[i]))) - std::floor(std::log10(width)) + 2;
        digits[i] = static_cast<int>(std::clamp(d, 4.0, 17.0));
      }
  const std::vector<std::string> t = readable_labels(values, digits, kRoundingNoise);
  return {t[0], t[1]};
}

bool tells_apart(std::span<const double> values, std::span<const std::string> labels, double relative) {
  for (std::size_t i = 1; i < values.size() && i < labels.size(); ++i) {
    const double a = values[i - 1], b = values[i];
    // Equal labels matter only between finite neighbours; the next line then excuses differences
    // within the tolerance.
    if (!std::isfinite(a) || !std::isfinite(b) || labels[i - 1] != labels[i]) continue;
    if (std::fabs(a - b) > relative * std::max(std::fabs(a), std::fabs(b))) return false;
  }
  return true;
}

bool short_label(const std::string& label) {
  return label.size() - (label.starts_with('-') ? 1 : 0) <= 10;
}

}  // namespace pym
