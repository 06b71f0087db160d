// The "creep_blackburn" plasticity law.
#include "models/plasticity/creep.hpp"

namespace pym {
namespace {

// Binds blackburn_return to its parameter table; the order of these names is a contract, because
// that return reads A_1 to beta_s by position, as m.at(2) to m.at(6).
constexpr std::string_view kMaterial[] = {"E", "nu", "A_1", "alpha_1", "r_1", "B_s", "beta_s"};
using enum ParameterRange;
constexpr ParameterRange kRanges[] = {Positive, Poisson, NonNegative, NonNegative, NonNegative, NonNegative,
                                        NonNegative};
// This is internal slot 0, read as the primary strain at the start of the step and overwritten at
// its end.
constexpr std::string_view kInternal[] = {"p_prim"};

LawUpdate ret(const PlasticityLaw&, const Vec6& trial, const LawState& a, const LawMaterial& m, double dt) {
  return blackburn_return(trial, a, m, dt);
}

}  // namespace

extern constinit const PlasticityLaw kCreepBlackburnLaw{PlasticityLaw::Table{
    .name = "creep_blackburn",
    .material = kMaterial,
    .ranges = kRanges,
    .optional_material = kPlasticityOptionalMaterial,
    .internal_variables = kInternal,
    .rate_dependent = true,
    .local_iterations = true,
    .return_mapping = ret,
}};

}  // namespace pym
