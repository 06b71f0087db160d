// The "perfect" plasticity law.
#include "models/plasticity/law.hpp"

namespace pym {
namespace {

constexpr std::string_view kMaterial[] = {"E", "nu", "sigma_y"};

}  // namespace

extern constinit const PlasticityLaw kPerfectLaw{PlasticityLaw::Table{
    .name = "perfect",
    .material = kMaterial,
    .optional_material = kPlasticityOptionalMaterial,
}};

}  // namespace pym
