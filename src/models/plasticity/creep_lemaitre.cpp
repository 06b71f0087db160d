// The "creep_lemaitre" plasticity law.
#include "models/plasticity/creep.hpp"

namespace pym {
namespace {

// Binds lemaitre_creep_return to its parameter table, whose order is fixed because that return
// reads K, N and M as m.at(2) to m.at(4).
constexpr std::string_view kMaterial[] = {"E", "nu", "K", "N", "M"};
using enum ParameterRange;
// K divides the stress and must be positive; M is only an exponent, so its sign is free.
constexpr ParameterRange kRanges[] = {Positive, Poisson, Positive, NonNegative, Finite};

LawUpdate ret(const PlasticityLaw&, const Vec6& trial, const LawState& a, const LawMaterial& m, double dt) {
  return lemaitre_creep_return(trial, a, m, dt);
}

}  // namespace

extern constinit const PlasticityLaw kCreepLemaitreLaw{PlasticityLaw::Table{
    .name = "creep_lemaitre",
    .material = kMaterial,
    .ranges = kRanges,
    .optional_material = kPlasticityOptionalMaterial,
    .rate_dependent = true,
    .local_iterations = true,
    .return_mapping = ret,
}};

}  // namespace pym
