// Whether every value of a range is finite.
#pragma once
#include <algorithm>
#include <cmath>
#include <span>

namespace pym {

inline bool all_finite(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace pym
