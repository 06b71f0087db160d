// Elasticity: the linear elastic solid.
#include "models/continuum/continuum.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Mechanical};

}  // namespace

extern constinit const PhysicsKind kElasticityKind{PhysicsKind::Table{
    .name = "Elasticity",
    .categories = kCategories,
    .domain = true,
    .behavior = true,
    .layouts = {LayoutShape::Continuum, LayoutShape::Continuum, LayoutShape::Continuum, LayoutShape::Continuum},
    .computed_blocks = true,
    .optional_material = kContinuumOptionalMaterial,
    .variables = continuum_variables,
    .states = [](const NameContext& c) { return continuum_state_components(c.dim, c.axisymmetric); },
}};

}  // namespace pym
