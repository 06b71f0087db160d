/*
 * Checks the meshes and bindings that a record of tied nodes has read. Structure comes first (one
 * POI1 submesh per mesh, one shared Coords), then the counts, then the order of the support,
 * because the later comparisons rely on the earlier ones.
 */
#include "archive/physics/tied_nodes.hpp"

#include "archive/physics_record.hpp"
#include "models/tied_nodes.hpp"

namespace pym::archive {

void check_ties(const Mesh& tied, const Mesh& multipliers, const Mesh& support, std::span<const TieView> bindings,
                std::string_view who) {
  const std::string name(who);
  for (const Mesh* m : {&tied, &multipliers, &support}) {
    if (m->size() != 1) fail(name + ": a mesh of the record has " + std::to_string(m->size()) + " submeshes, not 1");
  }
  check_poi1_mesh(tied, "tied-node mesh", who);
  check_poi1_mesh(multipliers, "multiplier_mesh", who);
  check_poi1_mesh(support, "support mesh", who);
  const CoordsHandle coords = tied.coords();
  if (!multipliers.coords().same(coords) || !support.coords().same(coords))
    fail(name + ": the meshes of the record do not share a Coords");
  const std::vector<std::uint32_t> ids = distinct_mesh_nodes(tied);
  // Comparing distinct nodes with cells rejects a node tied twice: cells on nodes 5, 8, 5 give
  // three cells but two ids.
  if (ids.size() != tied.cell_count() || multipliers.cell_count() != ids.size() || bindings.size() != ids.size()) {
    fail(name + ": " + std::to_string(tied.cell_count()) + " tied cell(s), " + std::to_string(ids.size()) +
         " distinct node(s), " + std::to_string(multipliers.cell_count()) + " multiplier(s) and " +
         std::to_string(bindings.size()) + " binding(s)");
  }
  for (std::size_t k = 0; k < bindings.size(); ++k) {
    if (bindings[k].nodes.size() != bindings[k].weights) {
      fail(name + ": binding " + std::to_string(k) + " has " + std::to_string(bindings[k].nodes.size()) +
           " node(s) and " + std::to_string(bindings[k].weights) + " weight(s)");
    }
  }
  // The second condition catches a support that repeats a node, which distinct_mesh_nodes would
  // hide from the first.
  if (tie_support_ids<TieView>(ids, bindings) != distinct_mesh_nodes(support) ||
      support.cell_count() != distinct_mesh_nodes(support).size()) {
    fail(name + ": the support mesh is not the tied nodes followed by the binding nodes");
  }
}

}  // namespace pym::archive
