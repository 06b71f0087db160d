#include "models/flux.hpp"

#include "models/beam.hpp"

namespace pym {

std::vector<std::string> flux_material_components(std::string_view dual) { return {"phi_" + std::string(dual)}; }

std::string describe_flux(PhysicsCategory category, std::size_t cells, std::string_view dual) {
  return "Flux<" + std::string(physics_category_word(category)) + "> sur " + std::to_string(cells) +
         " maille(s) → " + std::string(dual);
}

std::optional<BeamLoad> beam_load_of(Interpolation interpolation, std::size_t space_dim, bool axisymmetric,
                                     std::string_view dual) {
  if (interpolation != Interpolation::HERMITE3 || axisymmetric || space_dim < 1 || space_dim > 3) return std::nullopt;
  const auto config = static_cast<BeamConfiguration>(space_dim - 1);
  const std::vector<std::string> rows = beam_dual_vars(config);
  for (std::size_t k = 0; k < space_dim; ++k)
    if (rows[k] == dual) return BeamLoad{config, k};
  return std::nullopt;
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

#include <algorithm>

#include "models/beam/interpolation.hpp"
#include "models/beam/load.hpp"
#include "models/cell_geometry.hpp"
#include "containers/field.hpp"
#include "models/queries.hpp"

namespace pym {

Flux::Flux(SubSpaceHandle fespace, SubMeshHandle support, std::string dual, PhysicsCategory category)
    : Physics(kFluxKind),
      fespace_(std::move(fespace)),
      support_(std::move(support)),
      dual_(std::move(dual)),
      category_{category} {
  const auto space = fespace_.read();
  beam_ = beam_load_of(space->interpolation(), space->space_dim(), space->axisymmetric(), dual_);
}

SubModelHandle flux(const SubSpaceHandle& fespace, const Model& target, std::string dual) {
  if (dual.empty())
    fail("Flux: name the dual row this load feeds, e.g. \"q\" for a heat source or \"f_x\" for a traction");
  const std::optional<PhysicsCategory> category = model::find_sub_model_by_variable(target.subs(), dual);
  if (!category) {
    fail("Flux: `" + dual + "` is not a dual row of the model it loads \u2014 it declares " +
         name_list(model::dual_vars(target)));
  }
  check_not_model_embedded(fespace, "shape values");
  const std::optional<BeamLoad> beam = [&] {
    const auto space = fespace.read();
    return beam_load_of(space->interpolation(), space->space_dim(), space->axisymmetric(), dual);
  }();
  if (beam) {
    const std::vector<std::string> rows = beam_dual_vars(beam->config), declared = model::dual_vars(target);
    for (const std::string& row : rows) {
      if (std::find(declared.begin(), declared.end(), row) != declared.end()) continue;
      fail("Flux: over a HERMITE3 subspace a load on `" + dual + "` is a beam's, with end moments, so the model it "
           "loads must declare " + name_list(rows) + " \u2014 it declares " + name_list(declared) +
           "; load a LAGRANGE1 subspace to spread it on `" + dual + "` alone");
    }
  }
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
  if (beam_) {
    const std::size_t n_g = cell.n_gauss();
    if (n_g > kBeamLoadPoints) {
      fail("Flux: a beam load reads its density at up to " + std::to_string(kBeamLoadPoints) +
           " Gauss points per cell, this HERMITE3 subspace has " + std::to_string(n_g));
    }
    double points[kBeamLoadPoints], values[kBeamLoadPoints];
    for (std::size_t g = 0; g < n_g; ++g) {
      points[g] = 0.5 * (cell.tables().xi[g][0] + 1.0);  // node 0 at −1
      values[g] = args.material->point_slice(cell.cell(), g)[p];
    }
    add_beam_load(beam_->config, beam_->direction, cell.node_position(0), cell.node_position(1),
                  std::span<const double>(points, n_g), std::span<const double>(values, n_g), out);
    return;
  }
  for (std::size_t g = 0; g < cell.n_gauss(); ++g) {
    const double x = cell.integration_weight(g) * args.material->point_slice(cell.cell(), g)[p];
    if (x == 0.0) continue;
    const std::vector<double>& shape = cell.tables().n[g];  // geometric: one value per node
    for (std::size_t a = 0; a < n; ++a) out[a] += shape[a] * x;
  }
}

std::vector<BlockSpec> Flux::external_layouts() const {
  std::vector<std::string> rows = beam_ ? beam_dual_vars(beam_->config) : std::vector<std::string>{dual_};
  return {BlockSpec::single({fespace_}, std::move(rows), {}, support_, BlockSymmetry::none())};
}

std::string Flux::describe() const { return describe_flux(category(), fespace_.read()->cell_count(), dual_); }

ElementKernel Flux::element_kernel(BlockKind kind, const SubElementField& material,
                                   const SubElementField* state) const {
  return standard_element_kernel(*this, kind, material, state);
}

}  // namespace pym
