// The "creep_lemaitre" plasticity law.
#include "models/plasticity/law.hpp"

namespace pym {
namespace {

constexpr std::string_view kMaterial[] = {"E", "nu", "K", "N", "M"};

}  // namespace

extern constinit const PlasticityLaw kCreepLemaitreLaw{PlasticityLaw::Table{
    .name = "creep_lemaitre",
    .material = kMaterial,
    .optional_material = kPlasticityOptionalMaterial,
    .rate_dependent = true,
    .local_iterations = true,
}};

}  // namespace pym
