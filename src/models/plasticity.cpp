// Plasticity: the small-strain solid whose stress comes from a path-dependent law
// (models/plasticity/law).
#include "models/continuum/continuum.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Mechanical};

}  // namespace

extern constinit const PhysicsKind kPlasticityKind{PhysicsKind::Table{
    .name = "Plasticity",
    .categories = kCategories,
    .domain = true,
    .behavior = true,
    .layouts = {LayoutShape::Continuum, LayoutShape::Continuum, LayoutShape::Continuum, LayoutShape::Continuum},
    .computed_blocks = true,
    .optional_source = OptionalSource::ByPlasticityLaw,
    .variables = continuum_variables,
    .states = [](const NameContext& c) { return continuum_state_components(c.dim, c.axisymmetric); },
}};

}  // namespace pym
