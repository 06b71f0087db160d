// The "perfect" plasticity law: von Mises radial return.
#include "models/plasticity/law.hpp"
#include "models/plasticity/radial_return.hpp"

namespace pym {
namespace {

constexpr std::string_view kMaterial[] = {"E", "nu", "sigma_y"};
using enum ParameterRange;
constexpr ParameterRange kRanges[] = {Positive, Poisson, NonNegative};

// Position 2 is sigma_y. With zero hardening the yield stress stays at sigma_y whatever a.p holds;
// a sigma_y of zero is allowed and removes the whole deviator.
LawUpdate ret(const PlasticityLaw&, const Vec6& trial, const LawState& a, const LawMaterial& m, double) {
  return radial_return(trial, a, m.at(2), 0.0, m.mu);
}

// These arguments must match those of ret, so that the stiffness is taken on the same elastic or
// plastic branch as the stress.
std::optional<Tangent6> tangent(const Vec6& trial, const LawState& a, const LawMaterial& m) {
  return radial_return_tangent(trial, a, m.at(2), 0.0, m.lambda, m.mu);
}

}  // namespace

extern constinit const PlasticityLaw kPerfectLaw{PlasticityLaw::Table{
    .name = "perfect",
    .material = kMaterial,
    .ranges = kRanges,
    .optional_material = kPlasticityOptionalMaterial,
    .return_mapping = ret,
    .closed_form_tangent = tangent,
}};

}  // namespace pym
