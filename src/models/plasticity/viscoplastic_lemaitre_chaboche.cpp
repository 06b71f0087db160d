// The "viscoplastic_lemaitre_chaboche" plasticity law.
#include "models/plasticity/law.hpp"

namespace pym {
namespace {

constexpr std::string_view kMaterial[] = {"E", "nu", "k", "K", "n", "C_1", "gamma_1", "b", "Q", "S", "s", "D_c"};
constexpr std::string_view kInternal[] = {"X_xx", "X_yy", "X_zz", "X_yz", "X_xz", "X_xy", "R", "damage"};

}  // namespace

extern constinit const PlasticityLaw kViscoplasticLemaitreChabocheLaw{PlasticityLaw::Table{
    .name = "viscoplastic_lemaitre_chaboche",
    .material = kMaterial,
    .optional_material = kPlasticityOptionalMaterial,
    .internal_variables = kInternal,
    .rate_dependent = true,
    .local_iterations = true,
}};

}  // namespace pym
