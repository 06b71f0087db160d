#include "models/parameter_check.hpp"

#include <cmath>
#include <string>

#include "base/error.hpp"
#include "base/format.hpp"

namespace pym {

bool parameter_within(double value, ParameterRange range) {
  if (!std::isfinite(value)) return false;
  switch (range) {
    case ParameterRange::Finite: return true;
    case ParameterRange::Positive: return value > 0.0;
    case ParameterRange::NonNegative: return value >= 0.0;
    case ParameterRange::Poisson: return value > -1.0 && value < 0.5;
    case ParameterRange::Fraction: return value >= 0.0 && value < 1.0;
    case ParameterRange::AtMostOne: return value <= 1.0;
  }
  return false;
}

void fail_parameter(ParameterOwner owner, std::string_view name, double value, ParameterRange range) {
  std::string who(owner.name);
  if (!owner.family.empty()) who = std::string(owner.family) + " (" + who + ")";
  const char* rule = "must be finite";
  if (std::isfinite(value)) {
    switch (range) {
      case ParameterRange::Finite: break;
      case ParameterRange::Positive: rule = "must be positive"; break;
      case ParameterRange::NonNegative: rule = "must be zero or positive"; break;
      case ParameterRange::Poisson: rule = "must lie in (-1, 0.5)"; break;
      case ParameterRange::Fraction: rule = "must lie in [0, 1)"; break;
      case ParameterRange::AtMostOne: rule = "must be at most 1"; break;
    }
  }
  fail(who + ": " + std::string(name) + " = " + format_shortest(value) + " " + rule);
}

}  // namespace pym
