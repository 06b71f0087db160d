/*
 * Builds meshes of single points, either from cell centroids or from the live nodes of a registry.
 * Both functions read under a lock, drop it, and only then build the POI1 submeshes on that
 * registry.
 */
#include "meshing/barycenter.hpp"

#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "meshing/new_nodes.hpp"

namespace pym::mesh_ops {

Mesh barycenter(const Mesh& mesh) {
  Mesh out;
  for (const SubMeshHandle& h : mesh.subs()) {
    const CoordsHandle coords = SubMesh::coords_of(h);
    std::vector<double> rows;
    {
      const auto s = h.read();
      const auto c = coords.read();
      const std::size_t npc = s->nodes_per_cell(), dim = c->dim(), cells = s->cell_count();
      const auto conn = s->connectivity();
      // Checked serially and ahead of the parallel loop, so the node reported is the first in
      // order and the loop can read positions without testing them.
      for (std::uint32_t id : conn) {
        if (!c->is_alive(id)) fail(node_not_found(id));
      }
      rows.resize(cells * dim);
      const auto all = c->active_positions();
      par::for_ranges(cells, par::rows_per_task(npc * dim), [&](std::size_t a, std::size_t e) {
        for (std::size_t cell = a; cell < e; ++cell) {
          // Each cell owns one row: the sum of its nodes' coordinates, then divided by npc.
          // Corners (0,0), (3,0), (0,3) give (1,1).
          double* row = rows.data() + cell * dim;
          for (std::size_t d = 0; d < dim; ++d) row[d] = 0.0;
          for (std::size_t k = 0; k < npc; ++k) {
            const double* p = all.data() + std::size_t{conn[cell * npc + k]} * dim;
            for (std::size_t d = 0; d < dim; ++d) row[d] += p[d];
          }
          for (std::size_t d = 0; d < dim; ++d) row[d] /= static_cast<double>(npc);
        }
      });
    }
    // Both read locks ended with the block above, as a read lock may not be upgraded on the same
    // registry.
    NewNodes nodes(coords, rows);
    std::vector<std::uint32_t> ids(nodes.count());
    for (std::size_t k = 0; k < ids.size(); ++k) ids[k] = nodes.first() + static_cast<std::uint32_t>(k);
    out.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(coords, ElementType::POI1, std::move(ids))));
    nodes.release();
  }
  return out;
}

Mesh from_live_nodes(const CoordsHandle& coords) {
  std::vector<std::uint32_t> ids;
  {
    const auto c = coords.read();
    const auto& alive = c->alive_flags();
    for (std::size_t id = 0; id < alive.size(); ++id) {
      if (alive[id]) ids.push_back(static_cast<std::uint32_t>(id));
    }
  }
  return Mesh::from_sub(SubMesh::poi1_from_ids(coords, ids));
}

}  // namespace pym::mesh_ops
