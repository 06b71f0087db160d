/*
 * Rewrites a mesh one submesh at a time into another element kind, reusing the node ids and
 * producing only new connectivity. Both conversions pass a callback to rewrite, which reads each
 * source submesh, lets the callback copy, split or fail, and wraps the result with the source's
 * colour on the same Coords. The split tables come from the element kind and are applied by
 * subdivide. The generators' last step chains the triangle split with the quadratic helpers,
 * splitting first where both are needed.
 */
#include "meshing/convert.hpp"

#include <string>
#include <vector>

#include "atoms/element_kind/element_kind.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"
#include "meshing/quadratic.hpp"

namespace pym::mesh_ops {

namespace {

std::string kind_name(ElementType t) { return std::string(element_type_name(t)); }

// Each cell of `src` (npc nodes) written as the sub-cells of the table, cell after cell.
std::vector<std::uint32_t> subdivide(std::span<const std::uint32_t> src, std::size_t npc, const Subdivision& split) {
  const std::size_t per = split.nodes.size(), cells = src.size() / npc;
  std::vector<std::uint32_t> out(cells * per);
  // The table lists the local node numbers of all sub-cells in a row. For QUA4 → TRI3 per is 6, so
  // cell 2 fills out[12] to out[17] from src[8] to src[11]. Each cell has its own slice of out, so
  // parallel ranges never write the same entry.
  par::for_ranges(cells, par::rows_per_task(per), [&](std::size_t a, std::size_t e) {
    for (std::size_t c = a; c < e; ++c) {
      for (std::size_t k = 0; k < per; ++k) out[c * per + k] = src[c * npc + split.nodes[k]];
    }
  });
  return out;
}

// A new submesh of `type` on the source's Coords with its face colour.
SubMeshHandle rebuilt(const CoordsHandle& coords, ElementType type, std::vector<std::uint32_t> conn, Rgb color) {
  SubMesh sub = SubMesh::from_connectivity(coords, type, std::move(conn));
  sub.set_face_color(color);
  return SubMeshHandle::make(std::move(sub));
}

// Every submesh rewritten by convert_one(kind, connectivity) → (new kind, new connectivity).
template <class F>
Mesh rewrite(const Mesh& mesh, F&& convert_one) {
  // Taken before the loop, so a mesh without submeshes fails here instead of giving an empty
  // result.
  const CoordsHandle coords = mesh.coords();
  Mesh out;
  for (const SubMeshHandle& h : mesh.subs()) {
    // Declared outside the block because the owned connectivity must outlive the read access,
    // which ends before the new submesh is built.
    std::pair<ElementType, std::vector<std::uint32_t>> cells;
    Rgb color;
    {
      const auto s = h.read();
      color = s->face_color();
      cells = convert_one(s->element_type(), s->connectivity());
    }
    out.add_sub(rebuilt(coords, cells.first, std::move(cells.second), color));
  }
  return out;
}

}  // namespace

Mesh convert(const Mesh& mesh, ElementType target) {
  return rewrite(mesh, [target](ElementType type, std::span<const std::uint32_t> conn) {
    if (type == target) return std::pair(type, std::vector<std::uint32_t>(conn.begin(), conn.end()));
    const auto split = element_kind(type).split_into(target);
    if (!split) {
      fail("convert: no " + kind_name(type) + " → " + kind_name(target) +
           " conversion (supported: identity, QUA4 → TRI3, HEX8 → TET4)");
    }
    return std::pair(target, subdivide(conn, static_cast<std::size_t>(nodes_per_cell(type)), *split));
  });
}

Mesh split_quads_into_triangles(const Mesh& mesh) {
  return rewrite(mesh, [](ElementType type, std::span<const std::uint32_t> conn) {
    if (type == ElementType::TRI3) return std::pair(type, std::vector<std::uint32_t>(conn.begin(), conn.end()));
    if (type != ElementType::QUA4) {
      fail("split_quads_into_triangles: cannot split a " + kind_name(type) + " submesh (expected QUA4 or TRI3)");
    }
    // Only QUA4 gets here, a kind with a TRI3 split, so the optional is dereferenced without a
    // test.
    return std::pair(ElementType::TRI3, subdivide(conn, 4, *element_kind(type).split_into(ElementType::TRI3)));
  });
}

Mesh quad_mesh_to_element_type(Mesh mesh, ElementType element_type, std::string_view label) {
  switch (element_type) {
    case ElementType::QUA4: return mesh;
    case ElementType::TRI3: return split_quads_into_triangles(mesh);
    case ElementType::TRI6: return to_quadratic(split_quads_into_triangles(mesh));
    case ElementType::QUA8: return to_quadratic(mesh);
    case ElementType::QUA9: return qua8_mesh_to_qua9(to_quadratic(mesh));
    default: break;
  }
  fail(std::string(label) + ": unsupported element type " + kind_name(element_type) +
       " (expected QUA4, TRI3, QUA8, QUA9, TRI6)");
}

}  // namespace pym::mesh_ops
