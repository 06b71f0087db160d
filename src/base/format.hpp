// Number formatting shared by messages, text views and writers. Locale-independent.
#pragma once
#include <string>

namespace pym {

// Shortest decimal that reads back to the same double, positional, no exponent:
// 1.0 -> "1", -0.0 -> "-0", NaN -> "NaN", infinities -> "inf" / "-inf".
std::string format_shortest(double x);
void append_shortest(std::string& out, double x);

// Numbers in messages: format_shortest for 0 and magnitudes in [1e-15, 1e21), else the shortest
// round trip in exponent form ("1e154", "5e-324", "-2.5e-300"), never hundreds of digits.
std::string format_number(double x);

// Exactly `precision` digits after the point, correctly rounded (ties to even),
// never an exponent; no point when precision is 0. Panics above 65535.
std::string format_fixed(double x, unsigned long precision);
void append_fixed(std::string& out, double x, unsigned long precision);

// Structured forms: shortest round trip with at least one fractional digit
// ("1.0", "0.25", "-0.0") for 0 and magnitudes in [1e-4, 1e16), else exponent
// form without "+" ("1e-5", "1.5e20").
std::string format_repr(double x);

// Exponent form with `precision` digits after the point and the exponent without "+" or leading
// zeros: 0.0025 at 3 -> "2.500e-3", 1.0 -> "1.000e0". NaN and infinities as format_shortest.
std::string format_exponent(double x, int precision);
// x times 2^exp2 in the form of format_exponent, also where that product is beyond a double
// (exact digits while it is a normal double).
std::string format_exponent_pow2(double x, int exp2, int precision);

}  // namespace pym
