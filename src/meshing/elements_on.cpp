/*
 * Selects cells by node membership: the node ids used by the second mesh become a flag table, and
 * each submesh of the first is filtered against it. A submesh that keeps no cell still yields one
 * in the result.
 */
#include "meshing/elements_on.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace pym::mesh_ops {

Mesh elements_on(const Mesh& mesh, const Mesh& points, bool strict) {
  if (!mesh.empty() && !points.empty() && !mesh.coords().same(points.coords()))
    fail("elements_on: mesh and points are not attached to the same Coords");
  std::vector<std::uint8_t> in_set;  // one flag per node id up to the largest used
  for (const SubMeshHandle& h : points.subs()) {
    const auto s = h.read();
    for (std::uint32_t id : s->connectivity()) {
      // Growing by half the current size keeps rising ids from resizing every time: at size 11, id
      // 11 gives 17.
      if (id >= in_set.size()) in_set.resize(std::size_t{id} + 1 + in_set.size() / 2, 0);
      in_set[id] = 1;
    }
  }
  const auto member = [&](std::uint32_t id) { return id < in_set.size() && in_set[id] != 0; };
  Mesh out;
  for (const SubMeshHandle& h : mesh.subs()) {
    SubMesh sub = SubMesh::kept_cells(h, [&](std::size_t, std::span<const std::uint32_t> cell) {
      return strict ? std::all_of(cell.begin(), cell.end(), member) : std::any_of(cell.begin(), cell.end(), member);
    });
    out.add_sub(SubMeshHandle::make(std::move(sub)));
  }
  return out;
}

}  // namespace pym::mesh_ops
