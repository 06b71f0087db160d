/*
 * Describes the diffusion of one named species on top of `ScalarTransport`: the variable, flux,
 * gradient and diffusivity names are all derived from the species, and only the storage matrix is
 * specialised here. `fick` checks the species and the space, derives the support and dimension
 * from the space, then builds the record.
 */
#include "models/fick.hpp"

#include "models/naming.hpp"
#include "models/parameter_check.hpp"
#include "models/symmetry.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Diffusion};
// The same name is spelled in `optional_material_components` and in the storage factor of
// `element_mass`; the three have to agree.
constexpr std::string_view kOptional[] = {"poro"};
constexpr std::string_view kConcentration = "c_";

// One concentration "c_<species>", its flux "j_<species>".
std::optional<VariableNames> fick_variables(std::span<const std::string> primals) {
  // Accepts exactly one primal starting with "c_": "c_H2" gives the species "H2" and the pair
  // c_H2, j_H2, while "T" or two primals give no names.
  if (primals.size() != 1 || primals[0].compare(0, kConcentration.size(), kConcentration) != 0) return std::nullopt;
  // A view into the caller's string; the two calls below copy it into new strings before it can
  // dangle.
  const std::string_view species = std::string_view(primals[0]).substr(kConcentration.size());
  return VariableNames{fick_primal_vars(species), fick_dual_vars(species)};
}

}  // namespace

std::vector<std::string> fick_primal_vars(std::string_view species) { return {"c_" + std::string(species)}; }
std::vector<std::string> fick_dual_vars(std::string_view species) { return {"j_" + std::string(species)}; }

std::vector<std::string> fick_flux_names(std::string_view species, std::size_t dim) {
  return axis_names("j_" + std::string(species) + "_", dim);
}

std::vector<std::string> fick_gradient_names(std::string_view species, std::size_t dim) {
  return axis_names("grad_c_" + std::string(species) + "_", dim);
}

extern constinit const PhysicsKind kFickKind{PhysicsKind::Table{
    .name = "Fick",
    .categories = kCategories,
    .domain = true,
    .behavior = true,
    .layouts = {LayoutShape::Own, LayoutShape::Own, LayoutShape::None, LayoutShape::None},
    .computed_blocks = true,
    .optional_material = kOptional,
    .variables = fick_variables,
}};

Fick::Fick(SubSpaceHandle fespace, SubMeshHandle support, std::size_t dim, MaterialSymmetry symmetry,
           std::string species)
    : ScalarTransport(kFickKind, std::move(fespace), std::move(support), dim, symmetry), species_(std::move(species)) {}

std::vector<std::string> Fick::material_components() const {
  return diffusivity_components(symmetry(), dim(), species_);
}

// Storage has the single factor `poro`; the integration over the cell is left to `add_storage`.
void Fick::element_mass(const ElementArgs& a, std::span<double> out) const {
  constexpr StorageFactor kStorage[] = {{0, "poro", "storage coefficient"}};
  add_storage(a, "Fick storage matrix", kStorage, out);
}

void check_fick(const SubSpaceHandle& fespace, std::string_view species) {
  if (species.empty()) {
    fail("Fick: a diffusing species must be named — its concentration, flux and diffusivity all carry the name "
         "(`c_H2`, `j_H2`, `D_H2`), which is what lets two species share a mesh");
  }
  check_not_model_embedded(fespace, "shape values");
}

SubModelHandle fick(const SubSpaceHandle& fespace, MaterialSymmetry symmetry, std::string species) {
  check_fick(fespace, species);
  // The support and the dimension come from one query. The call below moves `s.support` and reads
  // `s.dim`, distinct members, so the order in which arguments are evaluated does not matter.
  SpaceSupport s = space_support(fespace);
  return SubModel::make<Fick>(fespace, std::move(s.support), s.dim, symmetry, std::move(species));
}

}  // namespace pym
