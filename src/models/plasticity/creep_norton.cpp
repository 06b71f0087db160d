// The "creep_norton" plasticity law.
#include "models/plasticity/law.hpp"

namespace pym {
namespace {

constexpr std::string_view kMaterial[] = {"E", "nu", "K", "n"};

}  // namespace

extern constinit const PlasticityLaw kCreepNortonLaw{PlasticityLaw::Table{
    .name = "creep_norton",
    .material = kMaterial,
    .optional_material = kPlasticityOptionalMaterial,
    .rate_dependent = true,
    .local_iterations = true,
}};

}  // namespace pym
