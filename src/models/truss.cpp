#include "models/truss.hpp"

#include "models/continuum/continuum.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Mechanical};
constexpr std::string_view kOptional[] = {"rho"};

}  // namespace

std::vector<std::string> truss_material_components() { return {"E", "A"}; }
std::vector<std::string> truss_state_components() { return {"n"}; }

extern constinit const PhysicsKind kTrussKind{PhysicsKind::Table{
    .name = "Truss",
    .categories = kCategories,
    .domain = true,
    .behavior = true,
    .layouts = {LayoutShape::Continuum, LayoutShape::Continuum, LayoutShape::Continuum, LayoutShape::None},
    .computed_blocks = true,
    .optional_material = kOptional,
    .variables = continuum_variables,
    .states = [](const NameContext&) { return truss_state_components(); },
    .material = [](const NameContext&) { return truss_material_components(); },
}};

}  // namespace pym
