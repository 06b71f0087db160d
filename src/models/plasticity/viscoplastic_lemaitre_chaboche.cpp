// The "viscoplastic_lemaitre_chaboche" plasticity law.
#include "models/plasticity/chaboche.hpp"

namespace pym {
namespace {

// Positions 0 to 8 repeat the list of viscoplastic_chaboche, and S, s and D_c follow at 9 to 11,
// each with its range at the same position in kRanges.
constexpr std::string_view kMaterial[] = {"E", "nu", "k", "K", "n", "C_1", "gamma_1", "b", "Q", "S", "s", "D_c"};
using enum ParameterRange;
constexpr ParameterRange kRanges[] = {Positive, Poisson, NonNegative, Positive, NonNegative, Finite, NonNegative,
                                        NonNegative, Finite, Positive, NonNegative, AtMostOne};

// Runs the same return as viscoplastic_chaboche with the flag set to true. bounds and
// chaboche_internal_names pass true as well, and the three must change together.
LawUpdate ret(const PlasticityLaw&, const Vec6& trial, const LawState& a, const LawMaterial& m, double dt) {
  return chaboche_return(trial, a, m, dt, true);
}

void bounds(const LawMaterial& m) { chaboche_bounds(m, true); }

}  // namespace

extern constinit const PlasticityLaw kViscoplasticLemaitreChabocheLaw{PlasticityLaw::Table{
    .name = "viscoplastic_lemaitre_chaboche",
    .material = kMaterial,
    .ranges = kRanges,
    .optional_material = kPlasticityOptionalMaterial,
    .internal_variables = chaboche_internal_names(true),
    .rate_dependent = true,
    .local_iterations = true,
    .check_bounds = bounds,
    .return_mapping = ret,
}};

}  // namespace pym
