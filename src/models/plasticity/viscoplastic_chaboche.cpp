// The "viscoplastic_chaboche" plasticity law.
#include "models/plasticity/law.hpp"

namespace pym {
namespace {

constexpr std::string_view kMaterial[] = {"E", "nu", "k", "K", "n", "C_1", "gamma_1", "b", "Q"};
constexpr std::string_view kInternal[] = {"X_xx", "X_yy", "X_zz", "X_yz", "X_xz", "X_xy", "R"};

}  // namespace

extern constinit const PlasticityLaw kViscoplasticChabocheLaw{PlasticityLaw::Table{
    .name = "viscoplastic_chaboche",
    .material = kMaterial,
    .optional_material = kPlasticityOptionalMaterial,
    .internal_variables = kInternal,
    .rate_dependent = true,
    .local_iterations = true,
}};

}  // namespace pym
