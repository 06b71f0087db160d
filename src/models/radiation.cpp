#include "models/radiation.hpp"

#include "models/heat_conduction.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Thermal, PhysicsCategory::Radiation};
constexpr std::string_view kOptional[] = {"sigma"};

}  // namespace

std::vector<std::string> radiation_material_components() { return {"emis", "T_inf"}; }
std::vector<std::string> radiation_optional_material() { return {"sigma"}; }
std::vector<std::string> radiation_state_components() { return {"flux"}; }

PointKernelNames radiation_point_names() {
  return {{"T"}, {}, radiation_material_components(), radiation_optional_material()};
}

extern constinit const PhysicsKind kRadiationKind{PhysicsKind::Table{
    .name = "Radiation",
    .categories = kCategories,
    .domain = true,
    .behavior = true,
    .layouts = {LayoutShape::Thermal, LayoutShape::None, LayoutShape::None, LayoutShape::Thermal},
    .computed_blocks = true,
    .optional_material = kOptional,
    .variables = thermal_variables,
    .material = [](const NameContext&) { return radiation_material_components(); },
}};

}  // namespace pym
