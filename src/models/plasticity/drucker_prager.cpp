// The "drucker_prager" plasticity law.
#include "models/plasticity/law.hpp"

namespace pym {
namespace {

constexpr std::string_view kMaterial[] = {"E", "nu", "friction", "k", "psi"};
constexpr std::string_view kOptional[] = {"alpha", "rho", "beta", "delta", "H", "friction_ult", "beta_ult", "k_ult"};

}  // namespace

extern constinit const PlasticityLaw kDruckerPragerLaw{PlasticityLaw::Table{
    .name = "drucker_prager",
    .material = kMaterial,
    .optional_material = kOptional,
    .local_iterations = true,
}};

}  // namespace pym
