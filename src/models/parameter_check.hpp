// The checks of the scalar parameters a law or a section reads from its material: one rule per
// parameter, one message shape "<owner>: <name> = <value> must be …" for every physics.
//
// Every refusal here is thrown as a ParameterRefusal, which the per-cell drivers recognise to add
// where the value was read (non_finite.hpp); elsewhere it is an Error like any other.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/finite.hpp"

namespace pym {

enum class ParameterRange : std::uint8_t {
  Finite,        // any finite value
  Positive,      // > 0
  NonNegative,   // ≥ 0
  Poisson,       // in (−1, 0.5)
  Fraction,      // in [0, 1)
  AtMostOne,     // ≤ 1
  UnitInterval,  // in [0, 1]
};

class Physics;

// A material value refused: an Error of the message kind, told apart by the drivers that know the
// cell it was read in, and by the model operations that know the sub-model whose material held it
// in every cell. Either adds where to the text.
class ParameterRefusal : public Error {
 public:
  explicit ParameterRefusal(std::string text) : Error(Error::message(std::move(text))) {}
  // The physics whose material held the value in every cell, once a driver has said so.
  const Physics* uniform_in() const noexcept { return uniform_in_; }
  void set_uniform_in(const Physics* physics) noexcept { uniform_in_ = physics; }
  // The Gauss point of the cell whose values were refused, once the point reader has said so.
  std::optional<std::size_t> gauss() const noexcept { return gauss_; }
  void set_gauss(std::size_t g) noexcept { gauss_ = g; }

 private:
  const Physics* uniform_in_ = nullptr;
  std::optional<std::size_t> gauss_;
};

// Throws `text` as a ParameterRefusal, for a refusal of material values in words of its own.
[[noreturn]] void refuse_parameters(std::string text);

// Who reads the parameter: "<family> (<name>)", or "<name>" alone when the family is empty.
struct ParameterOwner {
  std::string_view family;
  std::string_view name;
};

// Finite and inside the range.
bool parameter_within(double value, ParameterRange range);
// "<owner>: <name> = <value> must be finite" for NaN and infinities, else "… must be positive",
// "… must be zero or positive", "… must lie in (-1, 0.5)", "… must lie in [0, 1)", "… must be at
// most 1" or "… must lie in [0, 1]"; followed by " — <why>" when `why` is not empty.
[[noreturn]] void fail_parameter(ParameterOwner owner, std::string_view name, double value, ParameterRange range,
                                 std::string_view why = {});
// "<owner>: <name> = <value> must be above <bound_name> = <bound> — <why>", for a lower bound that
// depends on other parameters.
[[noreturn]] void fail_parameter_above(ParameterOwner owner, std::string_view name, double value,
                                       std::string_view bound_name, double bound, std::string_view why);
// "<owner>: <name> = <value> must be below <bound_name> = <bound> — <why>", for an upper bound that
// depends on other parameters.
[[noreturn]] void fail_parameter_below(ParameterOwner owner, std::string_view name, double value,
                                       std::string_view bound_name, double bound, std::string_view why);
// "<owner>: <name> = <value> has no effect <condition> — <why>", for a parameter that another one
// leaves without effect.
[[noreturn]] void fail_parameter_without_effect(ParameterOwner owner, std::string_view name, double value,
                                                std::string_view condition, std::string_view why);
// "<owner>: <name> = <value> is too small: <derived> underflows to 0 — <why>", for a parameter in
// its range whose derived quantity vanishes in double precision.
[[noreturn]] void fail_parameter_underflow(ParameterOwner owner, std::string_view name, double value,
                                           std::string_view derived, std::string_view why);
// "<owner>: <name> = <value>, … must form a positive definite <what>", for the entries of a
// symmetric tensor (finite each) that together are not.
[[noreturn]] void fail_not_positive_definite(ParameterOwner owner, std::span<const std::string_view> names,
                                             std::span<const double> values, std::string_view what);
// A value as the messages print it: positional for ordinary magnitudes, exponent form for the
// extreme ones.
std::string parameter_value_text(double x);
// "<name> = <value>, …", the parameters as the messages print them.
std::string parameter_values_text(std::span<const std::string_view> names, std::span<const double> values);
// "<owner>: <what> at <where> is not finite (<first non-finite value>) with <name> = <value>, …",
// for a result that finite parameters drove out of range, `where` naming the cell.
[[noreturn]] void fail_non_finite(ParameterOwner owner, std::string_view what, std::string_view where,
                                  std::span<const double> result, std::span<const std::string> names,
                                  std::span<const double> values);
// The same thrown as a ParameterRefusal, for a law that knows no cell (`where` a point of its own,
// such as "the trial stress"): the drivers add the cell or the sub-model.
[[noreturn]] void refuse_non_finite(ParameterOwner owner, std::string_view what, std::string_view where,
                                    std::span<const double> result, std::span<const std::string> names,
                                    std::span<const double> values);
// The value when it is within the range; fail_parameter otherwise.
inline double checked_parameter(ParameterOwner owner, std::string_view name, double value, ParameterRange range) {
  if (!parameter_within(value, range)) fail_parameter(owner, name, value, range);
  return value;
}

}  // namespace pym
