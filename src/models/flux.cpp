#include "models/flux.hpp"

namespace pym {

std::vector<std::string> flux_material_components(std::string_view dual) { return {"phi_" + std::string(dual)}; }

std::string describe_flux(PhysicsCategory category, std::size_t cells, std::string_view dual) {
  return "Flux<" + std::string(physics_category_word(category)) + "> sur " + std::to_string(cells) +
         " maille(s) → " + std::string(dual);
}

extern constinit const PhysicsKind kFluxKind{PhysicsKind::Table{
    .name = "Flux",
    .domain = true,
    .load = true,
    .states = [](const NameContext&) { return std::vector<std::string>{}; },
    .material = [](const NameContext& c) { return flux_material_components(c.duals.empty() ? "" : c.duals[0]); },
}};

}  // namespace pym

// ---- the record ----

#include "models/cell_geometry.hpp"
#include "containers/field.hpp"
#include "models/queries.hpp"

namespace pym {

Flux::Flux(SubSpaceHandle fespace, SubMeshHandle support, std::string dual, PhysicsCategory category)
    : Physics(kFluxKind),
      fespace_(std::move(fespace)),
      support_(std::move(support)),
      dual_(std::move(dual)),
      category_{category} {}

SubModelHandle flux(const SubSpaceHandle& fespace, const Model& target, std::string dual) {
  if (dual.empty())
    fail("Flux: name the dual row this load feeds, e.g. \"q\" for a heat source or \"f_x\" for a traction");
  const std::optional<PhysicsCategory> category = model::find_sub_model_by_variable(target.subs(), dual);
  if (!category) {
    fail("Flux: `" + dual + "` is not a dual row of the model it loads \u2014 it declares " +
         name_list(model::dual_vars(target)));
  }
  check_not_model_embedded(fespace, "shape values");
  SubMeshHandle submesh = fespace.read()->submesh();
  SubMeshHandle support = submesh.read()->to_poi1();
  return SubModel::make<Flux>(fespace, std::move(support), std::move(dual), *category);
}

void Flux::element_block(BlockKind kind, const ElementArgs& args, std::span<double> out) const {
  lawless_element_block(kind, args, out);
}

void Flux::external_force_element(const ForceArgs& args, std::span<double> out) const {
  PYM_ASSERT(args.material != nullptr && !args.material_indices.empty(), "Flux: external forces without a density");
  const CellGeometry& cell = args.cells[0];
  const std::size_t n = cell.nodes_per_cell();
  const std::uint32_t p = args.material_indices[0];
  for (std::size_t g = 0; g < cell.n_gauss(); ++g) {
    const double x = cell.integration_weight(g) * args.material->point_slice(cell.cell(), g)[p];
    if (x == 0.0) continue;
    const std::vector<double>& shape = cell.tables().n[g];  // geometric: one value per node
    for (std::size_t a = 0; a < n; ++a) out[a] += shape[a] * x;
  }
}

std::vector<BlockSpec> Flux::external_layouts() const {
  return {BlockSpec::single({fespace_}, {dual_}, {}, support_, BlockSymmetry::none())};
}

std::string Flux::describe() const { return describe_flux(category(), fespace_.read()->cell_count(), dual_); }

ElementKernel Flux::element_kernel(BlockKind kind, const SubElementField& material,
                                   const SubElementField* state) const {
  return standard_element_kernel(*this, kind, material, state);
}

}  // namespace pym
