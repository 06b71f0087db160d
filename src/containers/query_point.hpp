// The refusal of a query point with a coordinate that is not a finite number.
#pragma once
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/format.hpp"

namespace pym {

// "<op>: point coordinate <i> is <value>; the point must be finite" for the first coordinate that
// is NaN or infinite; none for a finite point.
inline std::optional<std::string> non_finite_point_message(std::string_view op, std::span<const double> point) {
  for (std::size_t i = 0; i < point.size(); ++i) {
    if (!std::isfinite(point[i])) {
      return std::string(op) + ": point coordinate " + std::to_string(i) + " is " + format_number(point[i]) +
             "; the point must be finite";
    }
  }
  return std::nullopt;
}

}  // namespace pym
