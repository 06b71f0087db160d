// Float-to-integer conversion that never overflows: the integer part, clamped into [0, max];
// NaN gives 0.
#pragma once
#include <cmath>
#include <cstdint>

namespace pym {

inline std::uint64_t saturating_integer(double x, std::uint64_t max) {
  if (!(x > 0.0)) return 0;  // negative, zero or NaN
  const double top = static_cast<double>(max);
  if (x >= top) return max;
  const auto v = static_cast<std::uint64_t>(std::trunc(x));
  return v > max ? max : v;
}

}  // namespace pym
