#include "models/heat_conduction.hpp"

#include "models/naming.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Thermal};
constexpr std::string_view kOptional[] = {"rho", "cp"};

}  // namespace

std::vector<std::string> thermal_primal_vars() { return {"T"}; }
std::vector<std::string> thermal_dual_vars() { return {"q"}; }

std::optional<VariableNames> thermal_variables(std::span<const std::string>) {
  return VariableNames{thermal_primal_vars(), thermal_dual_vars()};
}

BlockSpec thermal_layout(SubSpaceHandle space, SubMeshHandle support) {
  return BlockSpec::single({std::move(space)}, thermal_dual_vars(), thermal_primal_vars(), std::move(support));
}

std::vector<std::string> heat_flux_names(std::size_t dim) { return axis_names("flux_", dim); }

extern constinit const PhysicsKind kHeatConductionKind{PhysicsKind::Table{
    .name = "HeatConduction",
    .categories = kCategories,
    .domain = true,
    .behavior = true,
    .layouts = {LayoutShape::Thermal, LayoutShape::Thermal, LayoutShape::None, LayoutShape::None},
    .computed_blocks = true,
    .optional_material = kOptional,
    .variables = thermal_variables,
    .states = [](const NameContext& c) { return heat_flux_names(c.dim); },
}};

}  // namespace pym
