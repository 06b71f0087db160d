// The viscoplastic Chaboche laws: Norton flow on the overstress J(σ̃ − X) − R − k with
// Armstrong-Frederick back stress X, saturating R and, with the damage flag, ductile damage D.
#pragma once
#include <span>
#include <string_view>

#include "models/plasticity/law.hpp"

namespace pym {

inline constexpr std::string_view kChabocheInternal[] = {"X_xx", "X_yy", "X_zz", "X_yz",
                                                         "X_xz", "X_xy", "R",    "damage"};

// The back-stress names "X_xx" … "X_xy", "R", and "damage" with the flag.
constexpr std::span<const std::string_view> chaboche_internal_names(bool damage) {
  return std::span<const std::string_view>(kChabocheInternal).first(damage ? 8 : 7);
}
// Backward Euler: one equation in Δp, the flow direction along s_tr − X_n/(1 + γ_1·Δp). With damage
// the stress is (1 − D)·C:(ε − εp) and the flow reads the effective stress σ/(1 − D) = C:(ε − εp).
LawUpdate chaboche_return(const Vec6& trial, const LawState& a, const LawMaterial& m, double dt, bool damage);
// Refuses a softening b·Q + min(C_1, 0) ≤ −3μ, past which the overstress may grow with the
// multiplier and the step's equation lose its unique root.
void chaboche_bounds(const LawMaterial& m, bool damage);

}  // namespace pym
