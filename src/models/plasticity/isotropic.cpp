// The "isotropic" plasticity law.
#include "models/plasticity/law.hpp"

namespace pym {
namespace {

constexpr std::string_view kMaterial[] = {"E", "nu", "sigma_y", "H"};

}  // namespace

extern constinit const PlasticityLaw kIsotropicLaw{PlasticityLaw::Table{
    .name = "isotropic",
    .material = kMaterial,
    .optional_material = kPlasticityOptionalMaterial,
}};

}  // namespace pym
