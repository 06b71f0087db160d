// The "isotropic" plasticity law: von Mises radial return with linear isotropic hardening H > −3μ.
#include "models/plasticity/law.hpp"
#include "models/plasticity/radial_return.hpp"

namespace pym {
namespace {

// Passes yield stress and hardening to the shared radial return and its tangent by position:
// m.at(2) is sigma_y and m.at(3) is H, so reordering this list changes what they read.
constexpr std::string_view kMaterial[] = {"E", "nu", "sigma_y", "H"};
using enum ParameterRange;
// H is only required to be finite here, since its lower bound depends on μ and is left to bounds.
constexpr ParameterRange kRanges[] = {Positive, Poisson, NonNegative, Finite};

LawUpdate ret(const PlasticityLaw&, const Vec6& trial, const LawState& a, const LawMaterial& m, double) {
  return radial_return(trial, a, m.at(2), m.at(3), m.mu);
}

// Must read the same sigma_y and H as ret, or the tangent no longer matches the stress update.
std::optional<Tangent6> tangent(const Vec6& trial, const LawState& a, const LawMaterial& m) {
  return radial_return_tangent(trial, a, m.at(2), m.at(3), m.lambda, m.mu);
}

void bounds(const LawMaterial& m) { check_hardening("isotropic", m.at(3), m); }

}  // namespace

extern constinit const PlasticityLaw kIsotropicLaw{PlasticityLaw::Table{
    .name = "isotropic",
    .material = kMaterial,
    .ranges = kRanges,
    .optional_material = kPlasticityOptionalMaterial,
    .check_bounds = bounds,
    .return_mapping = ret,
    .closed_form_tangent = tangent,
}};

}  // namespace pym
