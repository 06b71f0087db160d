// Damage: the small-strain solid whose stiffness a damage law (models/damage/law) softens.
#include "models/continuum/continuum.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Mechanical};

}  // namespace

extern constinit const PhysicsKind kDamageKind{PhysicsKind::Table{
    .name = "Damage",
    .categories = kCategories,
    .domain = true,
    .behavior = true,
    .layouts = {LayoutShape::Continuum, LayoutShape::Continuum, LayoutShape::Continuum, LayoutShape::None},
    .computed_blocks = true,
    .optional_material = kContinuumOptionalMaterial,
    .variables = continuum_variables,
}};

}  // namespace pym
