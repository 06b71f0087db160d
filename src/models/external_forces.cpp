/*
 * Integrates the external terms of each sub-model into nodal forces and sums them on the model's
 * dual layout. For each term it finds the density zone on the domain's space, builds the element
 * kernel from it and scatters the cell vectors onto the term's support. Values are checked for
 * finiteness per cell, per term and on the final sum.
 */
#include "models/external_forces.hpp"

#include <string>
#include <vector>

#include "base/error.hpp"
#include "models/drivers.hpp"
#include "models/dual_layout.hpp"
#include "models/non_finite.hpp"

namespace pym {

NodeField compute_external_forces(const Model& model, const ElementField& materials) {
  NodeField sum = sum_per_sub_model(model, [&](const Physics& p, std::vector<ForceTerm>& zones, std::size_t index) {
    for (const BlockSpec& term : p.external_layouts()) {
      const std::string name(p.name());
      if (term.is_constraint()) {
        fail(name + ": a constraint's imposed value `g` is not an external term yet \u2014 it still travels "
                    "through the load field");
      }
      const Domain* d = p.domain();
      if (d == nullptr) fail(name + ": declares an integrated external term but no material subspace to read its density on");
      const SubSpaceHandle space = d->fespace();
      const std::vector<std::string> names = d->material_components();
      const SubElementFieldHandle material =
          explained_zone([&] { return materials.components_on_space(space, names); }, "external_forces",
                         sub_model_reader(index, name), "materials", space, names, materials);
      // The read lock on the zone ends with this lambda, before the scatter takes its own on the
      // same handle.
      const ElementKernel kernel = [&] {
        const auto zone = material.read();
        return d->element_kernel(BlockKind::Stiffness, *zone, nullptr);
      }();
      const SubElementField& density = material.unlocked();  // read-locked by the scatter
      const SubElementFieldHandle read[] = {material};
      SubNodeField forces = scatter_to_nodes(
          term.fespaces, term.support, term.dual_vars, read, [&](std::span<const CellGeometry> cells, std::span<double> out) {
            refusing_at(p, &density, cells[0], [&] {
              p.external_force_element(ForceArgs{cells, nullptr, {}, &density, kernel.material}, out);
            });
            if (!all_finite(out))
              fail_non_finite_cell(p, "the external force vector", cells[0].cell_text(), out, density, cells[0].cell());
          });
      // Needed beside the cell check: finite cell vectors can still overflow when added at a
      // shared node.
      check_finite_forces(p, "the external force", forces, term.fespaces[0], &material);
      zones.emplace_back(std::move(forces));
    }
  });
  // Terms that are finite one by one can likewise overflow when they meet on one (node, dual)
  // pair.
  check_finite_sum(sum, "external_forces");
  return sum;
}

}  // namespace pym
