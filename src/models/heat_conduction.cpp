/*
 * Gives the scalar transport physics its thermal reading: the variable names, the block layout,
 * the catalogue entry and the capacity matrix. The free name functions feed both the catalogue
 * table and the overrides of HeatConduction, so the two agree on spelling and order.
 * heat_conduction checks the space first, then takes the support and dimension from it and builds
 * the record.
 */
#include "models/heat_conduction.hpp"

#include "models/naming.hpp"
#include "models/parameter_check.hpp"
#include "models/cell_geometry.hpp"
#include "models/symmetry.hpp"
#include "models/tensor.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Thermal};
// HeatConduction::optional_material_components repeats these two names and element_mass reads
// them, so the three places have to change together.
constexpr std::string_view kOptional[] = {"rho", "cp"};

}  // namespace

std::vector<std::string> thermal_primal_vars() { return {"T"}; }
std::vector<std::string> thermal_dual_vars() { return {"q"}; }

std::optional<VariableNames> thermal_variables(std::span<const std::string>) {
  return VariableNames{thermal_primal_vars(), thermal_dual_vars()};
}

// Duals name the rows and primals the columns, so the block couples T into the balance row q.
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

// ---- the record ----

namespace pym {

SubModelHandle heat_conduction(const SubSpaceHandle& fespace, MaterialSymmetry symmetry) {
  check_not_model_embedded(fespace, "shape values");
  // Support and dimension come from one reading of the space. Moving the support out leaves s.dim
  // intact, as it is a separate member.
  SpaceSupport s = space_support(fespace);
  return SubModel::make<HeatConduction>(fespace, std::move(s.support), s.dim, symmetry);
}

std::vector<std::string> HeatConduction::material_components() const {
  return conductivity_components(symmetry(), dim());
}

void HeatConduction::element_mass(const ElementArgs& a, std::span<double> out) const {
  // The factors multiply into the volumetric capacity: a rho of 8000 and a cp of 500 give 4.0e6.
  constexpr StorageFactor kCapacity[] = {{0, "rho", "density"}, {1, "cp", "specific heat"}};
  add_storage(a, "HeatConduction capacity matrix", kCapacity, out);
}

std::vector<std::string> HeatConduction::strain_components() const { return axis_names("grad_T_", dim()); }

}  // namespace pym
