#include "meshing/elements_on.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"

namespace pym::mesh_ops {

Mesh elements_on(const Mesh& mesh, const Mesh& points, bool strict) {
  if (!mesh.empty() && !points.empty() && !mesh.coords().same(points.coords()))
    fail("elements_on: mesh and points are not attached to the same Coords");
  std::vector<std::uint8_t> in_set;  // one flag per node id up to the largest used
  for (const SubMeshHandle& h : points.subs()) {
    const auto s = h.read();
    for (std::uint32_t id : s->connectivity()) {
      if (id >= in_set.size()) in_set.resize(std::size_t{id} + 1 + in_set.size() / 2, 0);
      in_set[id] = 1;
    }
  }
  const auto member = [&](std::uint32_t id) { return id < in_set.size() && in_set[id] != 0; };
  Mesh out;
  for (const SubMeshHandle& h : mesh.subs()) {
    ElementType type;
    Rgb color;
    CoordsHandle coords;
    std::vector<std::uint32_t> conn;
    {
      const auto s = h.read();
      type = s->element_type();
      color = s->face_color();
      coords = s->coords();
      const std::size_t npc = s->nodes_per_cell();
      const auto src = s->connectivity();
      conn = par::collect_ranges<std::uint32_t>(
          s->cell_count(), par::rows_per_task(npc),
          [&](std::size_t a, std::size_t e, std::vector<std::uint32_t>& items, const par::FirstError&) {
            for (std::size_t c = a; c < e; ++c) {
              const auto cell = src.subspan(c * npc, npc);
              const bool keep = strict ? std::all_of(cell.begin(), cell.end(), member)
                                       : std::any_of(cell.begin(), cell.end(), member);
              if (keep) items.insert(items.end(), cell.begin(), cell.end());
            }
          });
    }
    SubMesh sub = SubMesh::from_connectivity(std::move(coords), type, std::move(conn));
    sub.set_face_color(color);
    out.add_sub(SubMeshHandle::make(std::move(sub)));
  }
  return out;
}

}  // namespace pym::mesh_ops
