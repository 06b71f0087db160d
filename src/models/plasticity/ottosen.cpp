// The "ottosen" plasticity law.
#include "models/plasticity/law.hpp"

namespace pym {
namespace {

constexpr std::string_view kMaterial[] = {"E", "nu", "a", "b", "k_1", "k_2", "sigma_c"};

}  // namespace

extern constinit const PlasticityLaw kOttosenLaw{PlasticityLaw::Table{
    .name = "ottosen",
    .material = kMaterial,
    .optional_material = kPlasticityOptionalMaterial,
    .local_iterations = true,
}};

}  // namespace pym
