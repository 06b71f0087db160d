// The von Mises radial return of "perfect" (H = 0) and "isotropic" (linear hardening H). The yield
// stress σ_y + H·p stops at zero: an exhausted point flows at zero strength.
#pragma once
#include <string_view>

#include "models/plasticity/law.hpp"

namespace pym {

LawUpdate radial_return(const Vec6& trial, const LawState& a, double sigma_y, double hardening, double mu);
// The closed-form consistent tangent at a trial stress.
Tangent6 radial_return_tangent(const Vec6& trial, const LawState& a, double sigma_y, double hardening,
                               double lambda, double mu);
// Refuses H ≤ −3μ, where the return has no unique multiplier (E when μ underflowed to 0).
void check_hardening(std::string_view law, double hardening, const LawMaterial& m);

}  // namespace pym
