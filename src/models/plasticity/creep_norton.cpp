// The "creep_norton" plasticity law.
#include "models/plasticity/creep.hpp"

namespace pym {
namespace {

// Binds norton_return to its parameter table, whose order is fixed because that return reads K and
// n as m.at(2) and m.at(3).
constexpr std::string_view kMaterial[] = {"E", "nu", "K", "n"};
using enum ParameterRange;
// K is the divisor in q/K; n = 0 gives a rate of 1 at whatever stress.
constexpr ParameterRange kRanges[] = {Positive, Poisson, Positive, NonNegative};

LawUpdate ret(const PlasticityLaw&, const Vec6& trial, const LawState& a, const LawMaterial& m, double dt) {
  return norton_return(trial, a, m, dt);
}

}  // namespace

extern constinit const PlasticityLaw kCreepNortonLaw{PlasticityLaw::Table{
    .name = "creep_norton",
    .material = kMaterial,
    .ranges = kRanges,
    .optional_material = kPlasticityOptionalMaterial,
    .rate_dependent = true,
    .local_iterations = true,
    .return_mapping = ret,
}};

}  // namespace pym
