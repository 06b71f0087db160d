// The "viscoplastic_chaboche" plasticity law.
#include "models/plasticity/chaboche.hpp"

namespace pym {
namespace {

// Nine names, parallel to the nine entries of kRanges; C_1 and Q may be negative, while K must be
// strictly positive.
constexpr std::string_view kMaterial[] = {"E", "nu", "k", "K", "n", "C_1", "gamma_1", "b", "Q"};
using enum ParameterRange;
constexpr ParameterRange kRanges[] = {Positive, Poisson, NonNegative, Positive, NonNegative, Finite, NonNegative,
                                        NonNegative, Finite};

// The false flag selects the chaboche variant. It must agree with the one in bounds and in
// chaboche_internal_names below, or the checks, the stored variables and the return would describe
// different laws.
LawUpdate ret(const PlasticityLaw&, const Vec6& trial, const LawState& a, const LawMaterial& m, double dt) {
  return chaboche_return(trial, a, m, dt, false);
}

void bounds(const LawMaterial& m) { chaboche_bounds(m, false); }

}  // namespace

extern constinit const PlasticityLaw kViscoplasticChabocheLaw{PlasticityLaw::Table{
    .name = "viscoplastic_chaboche",
    .material = kMaterial,
    .ranges = kRanges,
    .optional_material = kPlasticityOptionalMaterial,
    .internal_variables = chaboche_internal_names(false),
    .rate_dependent = true,
    .local_iterations = true,
    .check_bounds = bounds,
    .return_mapping = ret,
}};

}  // namespace pym
