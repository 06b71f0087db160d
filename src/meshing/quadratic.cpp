#include "meshing/quadratic.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

#include "atoms/element_kind/element_kind.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"
#include "meshing/new_nodes.hpp"

namespace pym::mesh_ops {

namespace {

struct Rebuilt {
  ElementType type;
  Rgb color;
  std::size_t linear_nodes;
  std::vector<std::uint32_t> conn;  // mid-edge entries as creation indices until the second pass
};

}  // namespace

Mesh to_quadratic(const Mesh& mesh) {
  const CoordsHandle coords = mesh.coords();
  std::vector<double> mids;
  std::vector<Rebuilt> records;
  {
    // Every submesh, then the registry, read-locked for both passes.
    LockSet locks;
    for (const SubMeshHandle& h : mesh.subs()) locks.read(h);
    locks.read(coords);
    const Coords& c = coords.unlocked();
    const std::size_t dim = c.dim();
    const auto all = c.active_positions();

    // The submeshes up to the first kind without counterpart, whose error comes after theirs.
    std::size_t usable = 0;
    std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
    for (const SubMeshHandle& h : mesh.subs()) {
      const ElementKind& kind = element_kind(h.unlocked().element_type());
      if (!kind.quadratic_kind() || kind.is_quadratic()) break;
      for (std::uint32_t id : h.unlocked().connectivity()) {
        lo = std::min(lo, id);
        hi = std::max(hi, id);
      }
      ++usable;
    }
    // Edges bucketed by their smaller end node: the nodes of a cell have nearby ids in most
    // meshes, so the buckets a cell touches lie close together. A bucket holds (other end,
    // creation index) pairs; its room is the number of edge occurrences it can receive. The
    // tables span the used ids, at most the registry's own size.
    const std::size_t span = hi < lo ? 0 : std::size_t{hi} - lo + 1;
    std::vector<std::uint64_t> start(span + 1, 0);
    for (std::size_t z = 0; z < usable; ++z) {
      const SubMesh& s = mesh.subs()[z].unlocked();
      const ElementKind& kind = element_kind(s.element_type());
      const std::size_t npc = kind.node_count();
      const auto conn = s.connectivity();
      for (std::size_t cell = 0; cell < s.cell_count(); ++cell) {
        for (const Edge& e : kind.edges()) {
          ++start[std::min(conn[cell * npc + e[0]], conn[cell * npc + e[1]]) - lo + 1];
        }
      }
    }
    for (std::size_t k = 1; k <= span; ++k) start[k] += start[k - 1];
    std::vector<std::array<std::uint32_t, 2>> buckets(span == 0 ? 0 : start[span]);
    std::vector<std::uint32_t> filled(span, 0);
    std::uint32_t created = 0;

    for (std::size_t z = 0; z < mesh.size(); ++z) {
      const SubMesh& s = mesh.subs()[z].unlocked();
      const ElementKind& kind = element_kind(s.element_type());
      if (z == usable) {
        fail("to_quadratic: " + std::string(element_type_name(s.element_type())) + " has no quadratic counterpart");
      }
      const ElementType quadratic = *kind.quadratic_kind();
      const auto edges = kind.edges();
      const std::size_t npc = kind.node_count(), nq = npc + edges.size();
      PYM_ASSERT(static_cast<std::size_t>(nodes_per_cell(quadratic)) == nq, "to_quadratic: edge list and counterpart disagree");
      Rebuilt r{quadratic, s.face_color(), npc, {}};
      r.conn.resize(s.cell_count() * nq);
      const auto conn = s.connectivity();
      for (std::size_t cell = 0; cell < s.cell_count(); ++cell) {
        const std::uint32_t* in = conn.data() + cell * npc;
        std::uint32_t* out = r.conn.data() + cell * nq;
        for (std::size_t k = 0; k < npc; ++k) out[k] = in[k];
        for (std::size_t e = 0; e < edges.size(); ++e) {
          const std::uint32_t a = in[edges[e][0]], b = in[edges[e][1]];
          const std::uint32_t small = std::min(a, b), large = std::max(a, b);
          std::array<std::uint32_t, 2>* bucket = buckets.data() + start[small - lo];
          std::uint32_t& n = filled[small - lo];
          std::uint32_t index = 0;
          std::uint32_t k = 0;
          while (k < n && bucket[k][0] != large) ++k;
          if (k < n) {
            index = bucket[k][1];
          } else {
            if (!c.is_alive(a)) fail(node_not_found(a));
            if (!c.is_alive(b)) fail(node_not_found(b));
            const double* pa = all.data() + std::size_t{a} * dim;
            const double* pb = all.data() + std::size_t{b} * dim;
            for (std::size_t d = 0; d < dim; ++d) mids.push_back((pa[d] + pb[d]) * 0.5);
            index = created++;
            bucket[n++] = {large, index};
          }
          out[npc + e] = index;
        }
      }
      records.push_back(std::move(r));
    }
  }
  NewNodes nodes(coords, mids);

  Mesh out;
  for (Rebuilt& r : records) {
    const auto nq = static_cast<std::size_t>(nodes_per_cell(r.type));
    const std::uint32_t first = nodes.first();
    par::for_ranges(r.conn.size() / nq, par::rows_per_task(nq), [&](std::size_t a, std::size_t e) {
      for (std::size_t cell = a; cell < e; ++cell) {
        for (std::size_t k = r.linear_nodes; k < nq; ++k) r.conn[cell * nq + k] += first;
      }
    });
    SubMesh sub = SubMesh::from_connectivity(coords, r.type, std::move(r.conn));
    sub.set_face_color(r.color);
    out.add_sub(SubMeshHandle::make(std::move(sub)));
  }
  nodes.release();
  return out;
}

Mesh qua8_mesh_to_qua9(const Mesh& mesh) {
  const CoordsHandle coords = mesh.coords();
  Mesh out;
  for (const SubMeshHandle& h : mesh.subs()) {
    Rgb color;
    std::vector<std::uint32_t> conn;
    std::vector<double> centres;
    ElementType type;
    {
      const auto s = h.read();
      type = s->element_type();
      color = s->face_color();
      if (type != ElementType::QUA8 && type != ElementType::TRI6) {
        fail("qua8_mesh_to_qua9: cannot complete a " + std::string(element_type_name(type)) +
             " submesh (expected QUA8 or TRI6)");
      }
      const auto src = s->connectivity();
      conn.assign(src.begin(), src.end());
      if (type == ElementType::QUA8) {
        const auto c = coords.read();
        const std::size_t dim = c->dim(), cells = s->cell_count();
        const auto all = c->active_positions();
        centres.resize(cells * dim);
        for (std::size_t cell = 0; cell < cells; ++cell) {
          for (std::size_t k = 0; k < 4; ++k) {
            if (!c->is_alive(src[cell * 8 + k])) fail(node_not_found(src[cell * 8 + k]));
          }
          for (std::size_t d = 0; d < dim; ++d) {
            double sum = 0.0;
            for (std::size_t k = 0; k < 4; ++k) sum += all[std::size_t{src[cell * 8 + k]} * dim + d];
            centres[cell * dim + d] = sum * 0.25;
          }
        }
      }
    }
    if (type == ElementType::TRI6) {
      SubMesh sub = SubMesh::from_connectivity(coords, type, std::move(conn));
      sub.set_face_color(color);
      out.add_sub(SubMeshHandle::make(std::move(sub)));
      continue;
    }
    NewNodes nodes(coords, centres);
    std::vector<std::uint32_t> qua9(conn.size() / 8 * 9);
    for (std::size_t cell = 0; cell < conn.size() / 8; ++cell) {
      for (std::size_t k = 0; k < 8; ++k) qua9[cell * 9 + k] = conn[cell * 8 + k];
      qua9[cell * 9 + 8] = nodes.first() + static_cast<std::uint32_t>(cell);
    }
    SubMesh sub = SubMesh::from_connectivity(coords, ElementType::QUA9, std::move(qua9));
    sub.set_face_color(color);
    out.add_sub(SubMeshHandle::make(std::move(sub)));
    nodes.release();
  }
  return out;
}

}  // namespace pym::mesh_ops
