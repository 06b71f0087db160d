// The "sic_sic" damage law.
#include "models/damage/law.hpp"

namespace pym {
namespace {

constexpr std::string_view kConstants[] = {"E",       "nu",      "eps_0_1", "eps_c_1", "d_max_1", "eps_0_2",
                                           "eps_c_2", "d_max_2", "eps_0_3", "eps_c_3", "d_max_3"};

}  // namespace

extern constinit const DamageLaw kSicSicLaw{DamageLaw::Table{
    .name = "sic_sic",
    .constants = kConstants,
    .material_axes = true,
}};

}  // namespace pym
