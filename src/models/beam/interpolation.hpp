// The two-node beam in one bending plane: Φ-driven interpolation, its curvature and shear
// coefficients, the planar stiffness table and the consistent bending mass.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <span>

namespace pym {

// Smallest positive normal double: a shear stiffness at or below it in magnitude gives Φ = 0.
inline constexpr double kSmallestNormal = 2.2250738585072014e-308;

// Φ = 12·EI / (GA_s·L²); 0 without a shear stiffness or when |GA_s| ≤ kSmallestNormal (NaN too).
double shear_ratio(double ei, std::optional<double> shear_stiffness, double length);

// Deflection and rotation functions at ξ ∈ [0, 1], over (w₀, θ₀, w₁, θ₁).
struct BeamShape {
  double nw[4];
  double nt[4];
};
BeamShape beam_shape(double phi, double length, double xi);

// κ = Σ a_k u_k at ξ, and the constant shear coefficient g of γ = g·(−1, −L/2, 1, −L/2).
struct BeamStrainCoefficients {
  double a[4];
  double g;
};
BeamStrainCoefficients beam_strain_coefficients(double phi, double length, double xi);

// The 4 × 4 stiffness table with k = EI/((1 + Φ)L³), row by row over (w₀, θ₀, w₁, θ₁).
std::array<double, 16> planar_beam_table(double ei, double phi, double length);

// Σ_i (ρA·N_w N_wᵀ + ρI·N_θ N_θᵀ)·w_i·L over the four-point rule on [0, 1]: exact.
std::array<double, 16> beam_bending_mass(double rho_a, double rho_i, double ei, std::optional<double> shear_stiffness,
                                         double length);

// ∫ φ·N over a cell of length L for the linear functions (1 − ξ, ξ), and for the deflection and
// rotation functions with the shear ratio `phi` (0: the cubic Hermite ones and their derivatives),
// over (w₀, θ₀, w₁, θ₁); φ is the polynomial through `values` at the reduced abscissas `points`
// (ξ ∈ [0, 1] from node 0), integrated on the four-point rule: exact for up to five points.
inline constexpr std::size_t kBeamLoadPoints = 5;
struct BeamLoadIntegrals {
  double linear[2];
  double deflection[4];
  double rotation[4];
};
BeamLoadIntegrals beam_load_integrals(std::span<const double> points, std::span<const double> values, double length,
                                      double phi);

// Sign of the axis of a planar_1d cell: +1 towards increasing abscissa, −1 otherwise. A matrix
// built along the cell reaches θ = dw/dx of the global axis by negating its w–θ couplings.
void orient_planar(double sign, double* block4x4);

}  // namespace pym
