// Ottosen's criterion for concrete and its cutting-plane return.
#pragma once
#include "models/plasticity/law.hpp"

namespace pym {

// a·J2/σ_c² + λ(cos 3θ)·√J2/σ_c + b·I1/σ_c − 1; fails when σ_c ≤ 0.
double ottosen_yield(const Vec6& sigma, const LawMaterial& m);
LawUpdate ottosen_return(const Vec6& trial, const LawState& a, const LawMaterial& m);

}  // namespace pym
