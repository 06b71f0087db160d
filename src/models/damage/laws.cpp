// The catalogue of damage laws, in index order.
#include "base/error.hpp"
#include "models/damage/law.hpp"
#include "models/symmetry.hpp"

namespace pym {

extern const DamageLaw kMazarsLaw, kDamageTcLaw, kSicSicLaw;

namespace {

constinit const DamageLaw* const kLaws[] = {
    &kMazarsLaw,
    &kDamageTcLaw,
    &kSicSicLaw,
};

}  // namespace

std::vector<std::string> DamageLaw::material_components(std::size_t dim) const {
  std::vector<std::string> out(t_.constants.begin(), t_.constants.end());
  if (t_.material_axes)
    for (std::string& a : material_axis_names(dim)) out.push_back(std::move(a));
  return out;
}

std::span<const DamageLaw* const> damage_laws() { return kLaws; }

const DamageLaw& damage_law(std::uint8_t index) {
  PYM_ASSERT(index < std::size(kLaws), "damage_law: law index past the catalogue");
  return *kLaws[index];
}

std::string_view damage_law_text(std::uint8_t index) { return damage_law(index).name(); }

}  // namespace pym
