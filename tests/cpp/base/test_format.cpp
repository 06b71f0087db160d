/*
 * Compares the exact text of the number formatters, and the results of the saturating cast, with
 * fixed expectations. Most formatter tests walk a table of inputs and strings, and EXPECT lets the
 * loop go on after a mismatch, so one run shows each failing row. Negative zero has its own row in
 * most tables because it equals 0.0 in a comparison and only the text shows its sign.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/saturate.hpp"

namespace {

TEST(Format, Shortest) {
  struct Case { double x; const char* s; };
  const double inf = std::numeric_limits<double>::infinity();
  for (auto c : {Case{1.0, "1"}, Case{-0.0, "-0"}, Case{0.1, "0.1"}, Case{1e20, "100000000000000000000"},
                 Case{1e-7, "0.0000001"}, Case{std::nan(""), "NaN"}, Case{inf, "inf"}, Case{-inf, "-inf"},
                 Case{-2.5, "-2.5"}}) {
    EXPECT_EQ(pym::format_shortest(c.x), c.s);
  }
}

TEST(Format, FixedRoundsTiesToEvenAndKeepsSign) {
  // Both inputs lie exactly halfway, so the even neighbour wins: 2.5 goes down, 3.5 goes up. 0.125
  // below is exact in binary too, hence a true tie between 0.12 and 0.13.
  EXPECT_EQ(pym::format_fixed(2.5, 0), "2");
  EXPECT_EQ(pym::format_fixed(3.5, 0), "4");
  EXPECT_EQ(pym::format_fixed(-0.0, 3), "-0.000");
  EXPECT_EQ(pym::format_fixed(1e20, 3), "100000000000000000000.000");
  EXPECT_EQ(pym::format_fixed(0.125, 2), "0.12");
  EXPECT_EQ(pym::format_fixed(std::nan(""), 3), "NaN");
  // One digit, the point and 2000 decimals make 2002 characters.
  EXPECT_EQ(pym::format_fixed(1.0, 2000).size(), 2002u);
  EXPECT_THROW(pym::format_fixed(1.0, 65536), pym::Panic);
}

TEST(Format, Repr) {
  struct Case { double x; const char* s; };
  // A whole number keeps a ".0". The exponent form starts between 1e-4 and 1e-5 at the small end
  // and is in use at 1e16.
  for (auto c : {Case{1.0, "1.0"}, Case{0.25, "0.25"}, Case{-0.0, "-0.0"}, Case{1e-5, "1e-5"},
                 Case{1.5e20, "1.5e20"}, Case{1e16, "1e16"}, Case{1e-4, "0.0001"}, Case{123.0, "123.0"}}) {
    EXPECT_EQ(pym::format_repr(c.x), c.s);
  }
}

TEST(Format, NumberInMessagesTakesAnExponentOnlyAtExtremeMagnitudes) {
  struct Case { double x; const char* s; };
  const double inf = std::numeric_limits<double>::infinity();
  // 1e20 is still written in full while 1e21 takes an exponent; at the small end 1e-15 is still
  // written in full.
  for (auto c : {Case{1e154, "1e154"}, Case{-1.7976931348623157e308, "-1.7976931348623157e308"},
                 Case{5e-324, "5e-324"}, Case{-2.5e-300, "-2.5e-300"}, Case{1e21, "1e21"},
                 Case{1e20, "100000000000000000000"}, Case{-1e-9, "-0.000000001"}, Case{1e-15, "0.000000000000001"},
                 Case{0.25, "0.25"}, Case{20.0, "20"}, Case{-0.0, "-0"}, Case{std::nan(""), "NaN"},
                 Case{-inf, "-inf"}}) {
    EXPECT_EQ(pym::format_number(c.x), c.s) << c.s;
  }
}

TEST(Format, ExponentHasNoPlusNorLeadingZeros) {
  struct Case { double x; int p; const char* s; };
  const double inf = std::numeric_limits<double>::infinity();
  // 9.9999996 rounds to 10.000000 at six decimals, so the mantissa must go back to 1.000000 and
  // the exponent rise from 0 to 1.
  for (auto c : {Case{-1.0 / 6.0, 6, "-1.666667e-1"}, Case{3.456e-5, 2, "3.46e-5"}, Case{1.0, 2, "1.00e0"},
                 Case{0.0, 6, "0.000000e0"}, Case{-0.0, 1, "-0.0e0"}, Case{1.5e300, 1, "1.5e300"},
                 Case{9.9999996, 6, "1.000000e1"}, Case{std::nan(""), 6, "NaN"}, Case{-inf, 2, "-inf"}}) {
    EXPECT_EQ(pym::format_exponent(c.x, c.p), c.s) << c.s;
  }
}

TEST(Format, ExponentTimesAPowerOfTwoBeyondTheRangeOfADouble) {
  struct Case { double x; int e; int p; const char* s; };
  const double inf = std::numeric_limits<double>::infinity();
  // The value is x * 2^e: -0.25 * 2^6 = -16. The product must not be formed as a double: 2^2000
  // would overflow, and -1.5 * 2^-1074 would round to a whole multiple of the smallest subnormal
  // and lose the digits 7.41.
  for (auto c : {Case{-0.25, 6, 3, "-1.600e1"}, Case{1.0, 2000, 3, "1.148e602"}, Case{1.0, -2000, 3, "8.710e-603"},
                 Case{-1.5, -1074, 2, "-7.41e-324"}, Case{-1.0 / 6.0, 0, 6, "-1.666667e-1"}, Case{0.0, -3000, 3, "0.000e0"},
                 Case{std::nan(""), 9, 3, "NaN"}, Case{-inf, -9, 2, "-inf"}}) {
    EXPECT_EQ(pym::format_exponent_pow2(c.x, c.e, c.p), c.s) << c.s;
  }
}

TEST(Format, SaturatingCastClampsAndMapsNaNToZero) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(pym::saturating_cast<std::uint32_t>(std::nan("")), 0u);
  EXPECT_EQ(pym::saturating_cast<std::uint32_t>(-3.5), 0u);
  // Values in range are cut towards zero, so 7.9 gives 7 and -2.5 below gives -2.
  EXPECT_EQ(pym::saturating_cast<std::uint32_t>(7.9), 7u);
  EXPECT_EQ(pym::saturating_cast<std::uint32_t>(5e9), 4294967295u);
  EXPECT_EQ(pym::saturating_cast<std::int64_t>(-inf), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(pym::saturating_cast<std::int64_t>(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(pym::saturating_cast<std::int64_t>(-2.5), -2);
  // This double is 2^64, one more than the largest uint64. That maximum has no exact double, so
  // the bound itself must already clamp.
  EXPECT_EQ(pym::saturating_cast<std::uint64_t>(1.8446744073709552e19), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
