/*
 * Evaluates the basis functions of an interpolation family, and their derivatives, at one
 * reference point. The three public evaluators share one path: validate checks the family against
 * the element type and the coordinate count, then a switch picks the source of the numbers.
 * HERMITE3 uses the closed-form cubics below, the Lagrange families are handed to the element
 * kind's own functions, and MODEL_EMBEDDED passes validation but is refused with a message naming
 * the requested quantity. No state is kept between calls.
 */
#include "atoms/element_kind/interpolation.hpp"

#include <string>

#include "atoms/element_kind/element_kind.hpp"
#include "base/error.hpp"

namespace pym {

std::string_view interpolation_name(Interpolation i) {
  const auto v = static_cast<std::size_t>(i);
  PYM_ASSERT(v < kInterpolationNames.size(), "interpolation_name: interpolation out of range");
  return kInterpolationNames[v];
}

// Each function is 1 for its own end value or end slope and 0 for the other three. At x = -1, h[0]
// = (2 + 3 - 1) / 4 = 1 while h[1] = (1 + 1 - 1 - 1) / 4 = 0.
void hermite3_values_into(double x, std::span<double, 4> h) {
  const double x2 = x * x, x3 = x2 * x;
  h[0] = (2.0 - 3.0 * x + x3) / 4.0;
  h[1] = (1.0 - x - x2 + x3) / 4.0;
  h[2] = (2.0 + 3.0 * x - x3) / 4.0;
  h[3] = (-1.0 - x + x2 + x3) / 4.0;
}

void hermite3_derivatives_into(double x, std::span<double, 4> h) {
  const double x2 = x * x;
  h[0] = (3.0 * x2 - 3.0) / 4.0;
  h[1] = (3.0 * x2 - 2.0 * x - 1.0) / 4.0;
  h[2] = (3.0 - 3.0 * x2) / 4.0;
  h[3] = (3.0 * x2 + 2.0 * x - 1.0) / 4.0;
}

void hermite3_second_derivatives_into(double x, std::span<double, 4> h) {
  h[0] = 6.0 * x / 4.0;
  h[1] = (6.0 * x - 2.0) / 4.0;
  h[2] = -6.0 * x / 4.0;
  h[3] = (6.0 * x + 2.0) / 4.0;
}

namespace interpolation {
namespace {

[[noreturn]] void refuse_embedded(std::string_view what) {
  fail("interpolation MODEL_EMBEDDED declares no field basis, so it has no " + std::string(what) +
       ": the formulation owns its interpolation (a closed-form structural element). Interpolating a field "
       "inside such an element is the formulation's business, not the space's.");
}

using HermiteFn = void (*)(double, std::span<double, 4>);

// Reads xi[0] without a check, so callers must run validate first, which pins the length to 1 for
// HERMITE3.
std::vector<double> hermite(HermiteFn f, std::span<const double> xi) {
  std::vector<double> out(4);
  f(xi[0], std::span<double, 4>(out.data(), 4));
  return out;
}

}  // namespace

void validate(Interpolation interp, ElementType type, std::size_t n) {
  const ElementKind& kind = element_kind(type);
  std::size_t expected = 0;
  bool defined = false;
  switch (interp) {
    case Interpolation::LAGRANGE1:
    case Interpolation::LAGRANGE2:
      // Compares raw numbers: LAGRANGE1 = 0 and LAGRANGE2 = 1 must stay equal to the degree codes
      // in the kind tables, so QUA8 with code 1 accepts LAGRANGE2 and refuses LAGRANGE1.
      defined = static_cast<std::uint8_t>(interp) == kind.degree_code();
      expected = kind.dimension();
      break;
    case Interpolation::HERMITE3:
      defined = type == ElementType::SEG2;
      expected = 1;
      break;
    case Interpolation::MODEL_EMBEDDED:
      defined = kind.degree_code() != kNoDegree;
      expected = kind.dimension();
      break;
  }
  // The pair is tested before the length, because the expected length means nothing for an
  // undefined pair.
  if (!defined)
    fail("interpolation " + std::string(interpolation_name(interp)) + " is not defined for " +
         std::string(element_type_name(type)));
  if (n != expected)
    fail("xi has length " + std::to_string(n) + ", expected " + std::to_string(expected) + " for " +
         std::string(element_type_name(type)));
}

std::vector<double> shape_functions(Interpolation interp, ElementType type, std::span<const double> xi) {
  validate(interp, type, xi.size());
  switch (interp) {
    case Interpolation::HERMITE3: return hermite(hermite3_values_into, xi);
    // No return or break is needed, since refuse_embedded is [[noreturn]].
    case Interpolation::MODEL_EMBEDDED: refuse_embedded("shape functions");
    default: return element_kind(type).shape_values(xi);
  }
}

std::vector<double> reference_derivatives(Interpolation interp, ElementType type, std::span<const double> xi) {
  validate(interp, type, xi.size());
  switch (interp) {
    case Interpolation::HERMITE3: return hermite(hermite3_derivatives_into, xi);
    case Interpolation::MODEL_EMBEDDED: refuse_embedded("reference derivatives");
    default: return element_kind(type).shape_derivatives(xi);
  }
}

std::vector<double> second_derivatives(Interpolation interp, ElementType type, std::span<const double> xi) {
  validate(interp, type, xi.size());
  switch (interp) {
    case Interpolation::HERMITE3: return hermite(hermite3_second_derivatives_into, xi);
    case Interpolation::MODEL_EMBEDDED: refuse_embedded("second derivatives");
    default:
      // Reached by valid Lagrange pairs; an undefined pair has already failed in validate with its
      // own message.
      fail("interpolation " + std::string(interpolation_name(interp)) +
           ": second derivatives are only defined for the C¹ families (HERMITE3); a Lagrange basis has none "
           "tabulated");
  }
}

}  // namespace interpolation
}  // namespace pym
