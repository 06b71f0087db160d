// Float-to-integer conversion that never overflows: the integer part (toward zero), clamped into
// the range of Int; NaN gives 0.
#pragma once
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace pym {

template <std::integral Int>
Int saturating_cast(double x) {
  using L = std::numeric_limits<Int>;
  if (std::isnan(x)) return 0;
  // The bounds as doubles: the minimum is exact (0 or a power of two); the maximum rounds up to
  // a power of two for 64-bit types, so the comparison is >=.
  if (x <= static_cast<double>(L::min())) return L::min();
  if (x >= static_cast<double>(L::max())) return L::max();
  return static_cast<Int>(x);
}

}  // namespace pym
