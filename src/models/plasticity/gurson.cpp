// The "gurson" plasticity law.
#include "models/plasticity/law.hpp"

namespace pym {
namespace {

constexpr std::string_view kMaterial[] = {"E", "nu", "sigma_y", "q_1", "q_2", "q_3", "f_0", "f_c", "f_f"};
constexpr std::string_view kInternal[] = {"porosity"};
constexpr std::string_view kSeeds[] = {"f_0"};

}  // namespace

extern constinit const PlasticityLaw kGursonLaw{PlasticityLaw::Table{
    .name = "gurson",
    .material = kMaterial,
    .optional_material = kPlasticityOptionalMaterial,
    .internal_variables = kInternal,
    .initial_state = kSeeds,
    .local_iterations = true,
}};

}  // namespace pym
