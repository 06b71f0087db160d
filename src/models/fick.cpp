#include "models/fick.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Diffusion};
constexpr std::string_view kOptional[] = {"poro"};
constexpr std::string_view kConcentration = "c_";

// One concentration "c_<species>", its flux "j_<species>".
std::optional<VariableNames> fick_variables(std::span<const std::string> primals) {
  if (primals.size() != 1 || primals[0].compare(0, kConcentration.size(), kConcentration) != 0) return std::nullopt;
  const std::string_view species = std::string_view(primals[0]).substr(kConcentration.size());
  return VariableNames{fick_primal_vars(species), fick_dual_vars(species)};
}

}  // namespace

std::vector<std::string> fick_primal_vars(std::string_view species) { return {"c_" + std::string(species)}; }
std::vector<std::string> fick_dual_vars(std::string_view species) { return {"j_" + std::string(species)}; }

extern constinit const PhysicsKind kFickKind{PhysicsKind::Table{
    .name = "Fick",
    .categories = kCategories,
    .domain = true,
    .behavior = true,
    .layouts = {LayoutShape::Own, LayoutShape::Own, LayoutShape::None, LayoutShape::None},
    .optional_material = kOptional,
    .variables = fick_variables,
}};

}  // namespace pym
