/*
 * Decides whether a scalar lies in its permitted range and words the refusal when it does not.
 * parameter_within and fail_parameter switch over the same ParameterRange cases, so a new range
 * needs both its test and its text. The message functions put together owner, names and values and
 * throw through refuse_parameters, which lets the per-cell drivers catch the refusal and add a
 * place; fail_non_finite goes through fail instead, with the same text as refuse_non_finite.
 */
#include "models/parameter_check.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/error.hpp"
#include "base/format.hpp"

namespace pym {

bool parameter_within(double value, ParameterRange range) {
  // Tested before the ranges because infinity would satisfy value > 0 and minus infinity would
  // satisfy value <= 1.
  if (!std::isfinite(value)) return false;
  switch (range) {
    case ParameterRange::Finite: return true;
    case ParameterRange::Positive: return value > 0.0;
    case ParameterRange::NonNegative: return value >= 0.0;
    // Both ends are excluded: 0.49 passes, 0.5 and -1 do not. Fraction and UnitInterval below
    // differ only at 1, which the first refuses and the second accepts.
    case ParameterRange::Poisson: return value > -1.0 && value < 0.5;
    case ParameterRange::Fraction: return value >= 0.0 && value < 1.0;
    case ParameterRange::AtMostOne: return value <= 1.0;
    case ParameterRange::UnitInterval: return value >= 0.0 && value <= 1.0;
  }
  // Reached only by a value that is none of the enumerators, which counts as out of range.
  return false;
}

// The ParameterRefusal objects of these functions are created here, so the type that refusing_at
// and in_sub_model catch is fixed in one place.
void refuse_parameters(std::string text) { throw ParameterRefusal(std::move(text)); }

namespace {

std::string owner_text(ParameterOwner owner) {
  std::string who(owner.name);
  if (!owner.family.empty()) who = std::string(owner.family) + " (" + who + ")";
  return who;
}

// "<owner>: <name> = <value>".
std::string named_value(ParameterOwner owner, std::string_view name, double value) {
  return owner_text(owner) + ": " + std::string(name) + " = " + parameter_value_text(value);
}

// "<owner>: <name> = <value> must be <side> <bound_name> = <bound> — <why>".
[[noreturn]] void fail_bound(ParameterOwner owner, std::string_view name, double value, std::string_view side,
                             std::string_view bound_name, double bound, std::string_view why) {
  refuse_parameters(named_value(owner, name, value) + " must be " + std::string(side) + " " + std::string(bound_name) +
                    " = " + parameter_value_text(bound) + " — " + std::string(why));
}

// A template so that names held as strings and names held as views share one format.
template <class Name>
std::string values_text(std::span<const Name> names, std::span<const double> values) {
  std::string text;
  // Stops at the shorter list: three names with two values print two pairs, and an empty list
  // gives an empty text.
  for (std::size_t k = 0; k < names.size() && k < values.size(); ++k)
    text += (k == 0 ? "" : ", ") + std::string(names[k]) + " = " + parameter_value_text(values[k]);
  return text;
}

}  // namespace

std::string parameter_value_text(double x) {
  const double a = std::abs(x);
  // Zero is listed apart because it fails the test against 1e-4 yet should print plainly. So 0,
  // 1e-4 and 2.1e11 go to format_shortest, while 5e-7 and 1e16 go to format_repr; NaN and
  // infinities take the first branch.
  return !std::isfinite(x) || a == 0.0 || (a >= 1e-4 && a < 1e16) ? format_shortest(x) : format_repr(x);
}

std::string parameter_values_text(std::span<const std::string_view> names, std::span<const double> values) {
  return values_text(names, values);
}

// Does not test the range itself: it throws for whatever value it is given, so the caller decides
// first, as checked_parameter does with parameter_within.
void fail_parameter(ParameterOwner owner, std::string_view name, double value, ParameterRange range,
                    std::string_view why) {
  const std::string who = owner_text(owner);
  // Stands for NaN and infinities whatever the range, because the switch that picks a narrower
  // rule runs only for finite values.
  const char* rule = "must be finite";
  if (std::isfinite(value)) {
    switch (range) {
      case ParameterRange::Finite: break;
      case ParameterRange::Positive: rule = "must be positive"; break;
      case ParameterRange::NonNegative: rule = "must be zero or positive"; break;
      case ParameterRange::Poisson: rule = "must lie in (-1, 0.5)"; break;
      case ParameterRange::Fraction: rule = "must lie in [0, 1)"; break;
      case ParameterRange::AtMostOne: rule = "must be at most 1"; break;
      case ParameterRange::UnitInterval: rule = "must lie in [0, 1]"; break;
    }
  }
  std::string text = who + ": " + std::string(name) + " = " + format_number(value) + " " + rule;
  if (!why.empty()) text += " — " + std::string(why);
  refuse_parameters(std::move(text));
}

// Like the three functions after it, this one compares nothing: the caller has found the relation
// broken and passes the bound or the condition only to be printed.
void fail_parameter_above(ParameterOwner owner, std::string_view name, double value, std::string_view bound_name,
                          double bound, std::string_view why) {
  fail_bound(owner, name, value, "above", bound_name, bound, why);
}

void fail_parameter_below(ParameterOwner owner, std::string_view name, double value, std::string_view bound_name,
                          double bound, std::string_view why) {
  fail_bound(owner, name, value, "below", bound_name, bound, why);
}

void fail_parameter_without_effect(ParameterOwner owner, std::string_view name, double value,
                                   std::string_view condition, std::string_view why) {
  refuse_parameters(named_value(owner, name, value) + " has no effect " + std::string(condition) + " — " +
                    std::string(why));
}

// Here value is the parameter as given, not zero itself, and derived is the text naming the
// quantity computed from it that vanished.
void fail_parameter_underflow(ParameterOwner owner, std::string_view name, double value, std::string_view derived,
                              std::string_view why) {
  refuse_parameters(named_value(owner, name, value) + " is too small: " + std::string(derived) +
                    " underflows to 0 — " + std::string(why));
}

// The entries are printed together because each may be acceptable alone and only their combination
// is refused.
void fail_not_positive_definite(ParameterOwner owner, std::span<const std::string_view> names,
                                std::span<const double> values, std::string_view what) {
  refuse_parameters(owner_text(owner) + ": " + values_text(names, values) + " must form a positive definite " +
                    std::string(what));
}

namespace {

std::string non_finite_text(ParameterOwner owner, std::string_view what, std::string_view where,
                            std::span<const double> result, std::span<const std::string> names,
                            std::span<const double> values) {
  // Only the first non-finite entry is shown: for 1, inf, NaN the message says inf. A result with
  // no such entry prints "?", so the iterator is not read at the end.
  const auto bad = std::find_if(result.begin(), result.end(), [](double v) { return !std::isfinite(v); });
  return owner_text(owner) + ": " + std::string(what) + " at " + std::string(where) + " is not finite (" +
         (bad == result.end() ? std::string("?") : parameter_value_text(*bad)) + ") with " +
         values_text(names, values);
}

}  // namespace

// Thrown through fail because where already names the place; handlers that catch ParameterRefusal
// have nothing to add and let it pass.
void fail_non_finite(ParameterOwner owner, std::string_view what, std::string_view where,
                     std::span<const double> result, std::span<const std::string> names,
                     std::span<const double> values) {
  fail(non_finite_text(owner, what, where, result, names, values));
}

// The type matters here: as a ParameterRefusal it reaches fail_parameter_at through refusing_at,
// which adds the cell and Gauss point when the material varies.
void refuse_non_finite(ParameterOwner owner, std::string_view what, std::string_view where,
                       std::span<const double> result, std::span<const std::string> names,
                       std::span<const double> values) {
  refuse_parameters(non_finite_text(owner, what, where, result, names, values));
}

}  // namespace pym
