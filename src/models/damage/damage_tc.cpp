// The "damage_tc" damage law.
#include "models/damage/law.hpp"

namespace pym {
namespace {

constexpr std::string_view kConstants[] = {"E", "nu", "f_t", "f_c", "A_t", "A_c"};

}  // namespace

extern constinit const DamageLaw kDamageTcLaw{DamageLaw::Table{
    .name = "damage_tc",
    .constants = kConstants,
}};

}  // namespace pym
