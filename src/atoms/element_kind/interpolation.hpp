// Interpolation families of a finite-element space and their evaluators at reference points.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "atoms/element_type.hpp"
#include "base/option_words.hpp"

namespace pym {

enum class Interpolation : std::uint8_t { LAGRANGE1 = 0, LAGRANGE2 = 1, HERMITE3 = 2, MODEL_EMBEDDED = 3 };
inline constexpr int kInterpolationCount = 4;

inline constexpr std::array<std::string_view, kInterpolationCount> kInterpolationNames = {
    "LAGRANGE1", "LAGRANGE2", "HERMITE3", "MODEL_EMBEDDED"};
inline constexpr auto kInterpolationWords = option_words<Interpolation>(
    "interpolation",
    {{"LAGRANGE1", Interpolation::LAGRANGE1}, {"LAG1", Interpolation::LAGRANGE1}, {"LAGRANGE2", Interpolation::LAGRANGE2},
     {"LAG2", Interpolation::LAGRANGE2}, {"HERMITE3", Interpolation::HERMITE3}, {"HER3", Interpolation::HERMITE3},
     {"MODEL_EMBEDDED", Interpolation::MODEL_EMBEDDED}, {"MODELEMBEDDED", Interpolation::MODEL_EMBEDDED},
     {"EMBEDDED", Interpolation::MODEL_EMBEDDED}},
    {"LAGRANGE1", "LAGRANGE2", "HERMITE3", "MODEL_EMBEDDED"});

std::string_view interpolation_name(Interpolation i);
constexpr std::optional<Interpolation> interpolation_from_index(unsigned v) {
  if (v >= kInterpolationCount) return std::nullopt;
  return static_cast<Interpolation>(v);
}

// Cubic Hermite functions on [-1, 1]: value at -1, slope at -1, value at 1, slope at 1.
// Slopes are reference slopes. Allocate nothing.
void hermite3_values_into(double x, std::span<double, 4> out);
void hermite3_derivatives_into(double x, std::span<double, 4> out);
void hermite3_second_derivatives_into(double x, std::span<double, 4> out);

// Evaluators of a family at one reference point; each throws Error on a refused pair or point.
namespace interpolation {

// Succeeds when `interp` is defined on `type` and a point of n coordinates suits it.
void validate(Interpolation interp, ElementType type, std::size_t n);
// Function values at xi.
std::vector<double> shape_functions(Interpolation interp, ElementType type, std::span<const double> xi);
// First reference derivatives, node-major (entry i * dimension + j).
std::vector<double> reference_derivatives(Interpolation interp, ElementType type, std::span<const double> xi);
// Second reference derivatives; only HERMITE3 has them.
std::vector<double> second_derivatives(Interpolation interp, ElementType type, std::span<const double> xi);

}  // namespace interpolation
}  // namespace pym
