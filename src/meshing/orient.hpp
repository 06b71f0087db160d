// Cell orientation: inversion of every cell, and consistent orientation of neighbours; and the
// rebuild of a mesh's submeshes with some cells reversed, which the node-copying transforms use too.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "atoms/element_kind/element_kind.hpp"
#include "base/parallel.hpp"
#include "containers/mesh.hpp"

namespace pym::mesh_ops {

// A new mesh on `coords`, one new unsealed submesh per submesh of `mesh` in order (same kind and
// face colour): node k of cell c of submesh z is node(id) of the source cell's node k, or, where
// reverse(z, c) holds, of node k of the cell through its kind's reversing permutation.
template <class Node, class Reverse>
Mesh rebuild_submeshes(const Mesh& mesh, const CoordsHandle& coords, const Node& node, const Reverse& reverse) {
  Mesh out;
  for (std::size_t z = 0; z < mesh.size(); ++z) {
    ElementType type;
    Rgb color;
    std::vector<std::uint32_t> conn;
    {
      const auto s = mesh.subs()[z].read();
      type = s->element_type();
      color = s->face_color();
      const auto src = s->connectivity();
      conn.resize(src.size());
      const std::size_t npc = s->nodes_per_cell();
      const auto perm = element_kind(type).reversed_order();
      const bool reversible = perm.size() == npc;
      par::for_ranges(src.size() / npc, par::rows_per_task(npc), [&](std::size_t a, std::size_t e) {
        for (std::size_t c = a; c < e; ++c) {
          const std::uint32_t* in = src.data() + c * npc;
          std::uint32_t* o = conn.data() + c * npc;
          const bool f = reversible && reverse(z, c);
          for (std::size_t k = 0; k < npc; ++k) o[k] = node(f ? in[perm[k]] : in[k]);
        }
      });
    }
    SubMesh sub = SubMesh::from_connectivity(coords, type, std::move(conn));
    sub.set_face_color(color);
    out.add_sub(SubMeshHandle::make(std::move(sub)));
  }
  return out;
}

// A new mesh on the same nodes, one new unsealed submesh per submesh (same kind and face colour),
// each cell through its kind's reversing permutation (POI1 cells unchanged). Fails with
// "coords: mesh has no submeshes".
Mesh invert(const Mesh& mesh);
// The same with the cells flipped so that cells sharing a facet traverse it in opposite
// directions: each connected component keeps the orientation of its lowest-numbered cell
// (cells numbered across the mesh, zone after zone). A facet of three or more cells links
// nothing; a one-sided surface is not reported. Fails with "coords: mesh has no submeshes".
Mesh orient(const Mesh& mesh);

}  // namespace pym::mesh_ops
