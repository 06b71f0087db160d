// The checks of the scalar parameters a law or a section reads from its material: one rule per
// parameter, one message shape "<owner>: <name> = <value> must be …" for every physics.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/finite.hpp"

namespace pym {

enum class ParameterRange : std::uint8_t {
  Finite,       // any finite value
  Positive,     // > 0
  NonNegative,  // ≥ 0
  Poisson,      // in (−1, 0.5)
  Fraction,     // in [0, 1)
  AtMostOne,    // ≤ 1
};

// Who reads the parameter: "<family> (<name>)", or "<name>" alone when the family is empty.
struct ParameterOwner {
  std::string_view family;
  std::string_view name;
};

// Finite and inside the range.
bool parameter_within(double value, ParameterRange range);
// "<owner>: <name> = <value> must be finite" for NaN and infinities, else "… must be positive",
// "… must be zero or positive", "… must lie in (-1, 0.5)", "… must lie in [0, 1)" or "… must be at
// most 1".
[[noreturn]] void fail_parameter(ParameterOwner owner, std::string_view name, double value, ParameterRange range);
// "<owner>: <name> = <value> must be above <bound_name> = <bound> — <why>", for a bound that
// depends on other parameters.
[[noreturn]] void fail_parameter_above(ParameterOwner owner, std::string_view name, double value,
                                       std::string_view bound_name, double bound, std::string_view why);
// "<owner>: <name> = <value> has no effect <condition> — <why>", for a parameter that another one
// leaves without effect.
[[noreturn]] void fail_parameter_without_effect(ParameterOwner owner, std::string_view name, double value,
                                                std::string_view condition, std::string_view why);
// "<owner>: <what> at <where> is not finite (<first non-finite value>) with <name> = <value>, …",
// for a result that finite parameters drove out of range.
[[noreturn]] void fail_non_finite(ParameterOwner owner, std::string_view what, std::string_view where,
                                  std::span<const double> result, std::span<const std::string> names,
                                  std::span<const double> values);
// The value when it is within the range; fail_parameter otherwise.
inline double checked_parameter(ParameterOwner owner, std::string_view name, double value, ParameterRange range) {
  if (!parameter_within(value, range)) fail_parameter(owner, name, value, range);
  return value;
}

}  // namespace pym
