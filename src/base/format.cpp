/*
 * Turns doubles into text through std::to_chars, which ignores the locale. append_special settles
 * NaN and infinities first, so the conversions see finite values only. Exponent forms then pass
 * through bare_exponent, which shortens the exponent to_chars writes. format_exponent_pow2 falls
 * back on logarithms when the scaled value is not a normal double.
 */
#include "base/format.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include "base/error.hpp"

namespace pym {

namespace {

bool append_special(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

}  // namespace

void append_shortest(std::string& out, double x) {
  if (append_special(out, x)) return;
  char buf[400];
  // The longest texts come from tiny values: 5e-324 takes "0." and 324 digits.
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  PYM_ASSERT(r.ec == std::errc(), "format_shortest: buffer too small");
  out.append(buf, r.ptr);
}

std::string format_shortest(double x) {
  std::string s;
  append_shortest(s, x);
  return s;
}

void append_fixed(std::string& out, double x, unsigned long precision) {
  if (append_special(out, x)) return;
  // NaN and infinities have already returned, so they are accepted at any precision.
  if (precision > 65535) panic("Formatting argument out of range");
  // Largest double has 309 integral digits; one sign, one point.
  std::size_t cap = 320 + precision;
  char stack[1024];
  std::vector<char> heap;
  char* buf = stack;
  // The stack buffer serves up to a precision of 704 (320 + 704 = 1024).
  if (cap > sizeof stack) {
    heap.resize(cap);
    buf = heap.data();
  }
  auto r = std::to_chars(buf, buf + cap, x, std::chars_format::fixed, static_cast<int>(precision));
  PYM_ASSERT(r.ec == std::errc(), "format_fixed: buffer too small");
  out.append(buf, r.ptr);
}

std::string format_fixed(double x, unsigned long precision) {
  std::string s;
  append_fixed(s, x, precision);
  return s;
}

namespace {

// "1.5e+20" -> "1.5e20", "1e-05" -> "1e-5"
std::string bare_exponent(const std::string& s) {
  const auto e = s.find('e');
  if (e == std::string::npos) return s;
  const std::string mant = s.substr(0, e);
  const std::string exp = s.substr(e + 1);
  bool neg = false;
  std::size_t i = 0;
  // For "1e+00" the sign moves i to 1 and the loop stops at the last digit, giving "1e0".
  if (i < exp.size() && (exp[i] == '+' || exp[i] == '-')) neg = exp[i++] == '-';
  while (i + 1 < exp.size() && exp[i] == '0') ++i;
  return mant + "e" + (neg ? "-" : "") + exp.substr(i);
}

}  // namespace

std::string format_repr(double x) {
  std::string out;
  if (append_special(out, x)) return out;
  const double a = std::fabs(x);
  char buf[64];
  if (a == 0.0 || (a >= 1e-4 && a < 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    out.assign(buf, r.ptr);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  return bare_exponent(std::string(buf, r.ptr));
}

std::string format_number(double x) {
  const double a = std::fabs(x);
  // The positional range of format_repr lies inside this one, so here it gives exponent form: 1e21
  // becomes "1e21".
  return !std::isfinite(x) || a == 0.0 || (a >= 1e-15 && a < 1e21) ? format_shortest(x) : format_repr(x);
}

std::string format_exponent(double x, int precision) {
  std::string out;
  if (append_special(out, x)) return out;
  char buf[128];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, precision);
  return bare_exponent(std::string(buf, r.ptr));
}

std::string format_exponent_pow2(double x, int exp2, int precision) {
  // Scaling by a power of two is exact while the result is normal; a subnormal may already have
  // lost digits.
  const double y = std::ldexp(x, exp2);
  if (!std::isfinite(x) || x == 0.0 || (std::isfinite(y) && std::fabs(y) >= std::numeric_limits<double>::min()))
    return format_exponent(y, precision);
  // Beyond the range of a double: the decimal exponent from the logarithm, the digits from what
  // is left of it (a relative error near 1e-13, far below the digits shown).
  int e2 = 0;
  const double m = std::frexp(x, &e2);
  // For x = 1 and exp2 = 2000, m is 0.5 and e2 is 1, so l is about 602.06, d is 602 and the digits
  // start 1.148. The exponents are added as doubles, which cannot overflow an int.
  const double l = std::log10(std::fabs(m)) + (static_cast<double>(e2) + static_cast<double>(exp2)) * std::log10(2.0);
  const double d = std::floor(l);
  const std::string digits = format_exponent(std::copysign(std::pow(10.0, l - d), x), precision);
  const auto e = digits.find('e');
  // Rounding can carry the digits up to "1.000e1", so their own exponent is added to d.
  const long shown = std::stol(digits.substr(e + 1)) + static_cast<long>(d);
  return digits.substr(0, e + 1) + std::to_string(shown);
}

}  // namespace pym
