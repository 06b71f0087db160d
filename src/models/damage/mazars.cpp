// The "mazars" damage law.
#include "models/damage/law.hpp"

namespace pym {
namespace {

constexpr std::string_view kConstants[] = {"E", "nu", "eps_d0", "A_t", "B_t", "A_c", "B_c"};

}  // namespace

extern constinit const DamageLaw kMazarsLaw{DamageLaw::Table{
    .name = "mazars",
    .constants = kConstants,
}};

}  // namespace pym
