// The von Mises radial return of "perfect" (H = 0) and "isotropic" (linear hardening H).
#pragma once
#include "models/plasticity/law.hpp"

namespace pym {

LawUpdate radial_return(const Vec6& trial, const LawState& a, double sigma_y, double hardening, double mu);
// The closed-form consistent tangent at a trial stress.
Tangent6 radial_return_tangent(const Vec6& trial, const LawState& a, double sigma_y, double hardening,
                               double lambda, double mu);

}  // namespace pym
