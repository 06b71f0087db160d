// The shell section stiffness (membrane D_m, bending D_b = h²/12·D_m, drilling 0.001·G·h,
// transverse shear k_s·G·h) and the accumulations of the element matrices.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "models/shell/frame.hpp"

namespace pym {

inline constexpr double kShellDefaultShearFactor = 5.0 / 6.0;
inline constexpr double kShellDrillingFraction = 0.001;

struct ShellSection {
  double dm[9];   // on eps_xx, eps_yy, eps_xy
  double db[9];   // on kappa_xx, kappa_yy, kappa_xy
  double drill;   // on drill
  double shear;   // on gamma_xz and gamma_yz each
};
// From E, ν, h and the optional k_s (5/6 when absent); refuses E, h or k_s not above zero, ν
// outside (−1, 0.5) and a density ρ, when given, below zero (no shell matrix reads it), non-finite
// values too, with "Shell: <name> = <value> must …".
ShellSection shell_section(double e, double nu, double h, std::optional<double> k_s,
                           std::optional<double> rho = std::nullopt);
// shell_section from a material row, the positions of E, ν, h in it and those of the optional
// components (ρ, then k_s for a thick shell; kAbsentComponent where the row has none).
ShellSection shell_section(std::span<const double> row, std::span<const std::uint32_t> material,
                           std::span<const std::uint32_t> optional);

// K += w·Bᵀ·D·B over three consecutive rows of B (starting at `row`) and the first m columns.
void accumulate_btdb(double* k, const ShellRows& b, std::size_t row, const double* d, double w, std::size_t m);
// K += x·w·Σ rᵀ·r over rows first … first + count − 1 of B.
void accumulate_rtr(double* k, const ShellRows& b, std::size_t first, std::size_t count, double x, double w,
                    std::size_t m);

}  // namespace pym
