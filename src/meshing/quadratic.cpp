/*
 * Raises linear meshes to quadratic ones and adds centre nodes to eight-node quadrangles. The
 * first conversion has two phases: under read locks it sizes an edge table, then rewrites each
 * cell list with provisional mid-edge numbers while collecting midpoint positions; once the locks
 * are dropped it registers those positions as one block and shifts the provisional numbers by the
 * block's first id. The edge table, position list and creation counter are shared by all
 * submeshes, so an edge common to two submeshes gets a single node. The second conversion works
 * submesh by submesh, since a centre belongs to one cell.
 */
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

// Result of the locked pass for one submesh, enough to finish it without reading the source again.
// In each row of conn the first linear_nodes entries are already final node ids; only the entries
// after them await the shift.
struct Rebuilt {
  ElementType type;
  Rgb color;
  std::size_t linear_nodes;
  std::vector<std::uint32_t> conn;  // mid-edge entries as creation indices until renumbered
};

// The submeshes up to the first kind without counterpart, whose error comes after theirs, and the
// range of their node ids.
struct Usable {
  std::size_t count = 0;
  // With no id seen, lo stays at the maximum and hi at 0, so hi < lo marks an empty range.
  std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
};

Usable usable_prefix(const Mesh& mesh) {
  Usable u;
  for (const SubMeshHandle& h : mesh.subs()) {
    const ElementKind& kind = element_kind(h.unlocked().element_type());
    if (!kind.quadratic_kind() || kind.is_quadratic()) break;
    for (std::uint32_t id : h.unlocked().connectivity()) {
      u.lo = std::min(u.lo, id);
      u.hi = std::max(u.hi, id);
    }
    ++u.count;
  }
  return u;
}

// Edges bucketed by their smaller end node: the nodes of a cell have nearby ids in most meshes, so
// the buckets a cell touches lie close together. A bucket holds (other end, creation index) pairs;
// its room is the number of edge occurrences it can receive. The tables span the used ids, at
// most the registry's own size.
class EdgeTable {
 public:
  // Each edge occurrence is counted one slot past its bucket, so the running sum turns start_[k]
  // into the start of bucket k. One TRI3 on nodes 5, 6, 7 with lo_ = 5 gives counts 0, 2, 1, 0,
  // then starts 0, 2, 3, 3: bucket 0 has room for two edges, bucket 2 for none.
  EdgeTable(const Mesh& mesh, const Usable& usable) : lo_(usable.lo) {
    // hi is widened before the arithmetic, so the + 1 cannot wrap at the top of the 32-bit range.
    const std::size_t span = usable.hi < usable.lo ? 0 : std::size_t{usable.hi} - usable.lo + 1;
    start_.assign(span + 1, 0);
    for (std::size_t z = 0; z < usable.count; ++z) {
      const SubMesh& s = mesh.subs()[z].unlocked();
      const ElementKind& kind = element_kind(s.element_type());
      const std::size_t npc = kind.node_count();
      const auto conn = s.connectivity();
      for (std::size_t cell = 0; cell < s.cell_count(); ++cell) {
        for (const Edge& e : kind.edges()) {
          ++start_[std::min(conn[cell * npc + e[0]], conn[cell * npc + e[1]]) - lo_ + 1];
        }
      }
    }
    for (std::size_t k = 1; k <= span; ++k) start_[k] += start_[k - 1];
    buckets_.resize(span == 0 ? 0 : start_[span]);
    filled_.assign(span, 0);
  }
  // The creation index of edge ab: made by make() at its first use.
  template <class Make>
  std::uint32_t index(std::uint32_t a, std::uint32_t b, Make&& make) {
    // Ordering the ends makes ab and ba the same edge. The edge must belong to a cell counted by
    // the constructor, which fixed both the offset and the room of its bucket.
    const std::uint32_t small = std::min(a, b), large = std::max(a, b);
    std::array<std::uint32_t, 2>* bucket = buckets_.data() + start_[small - lo_];
    std::uint32_t& n = filled_[small - lo_];
    std::uint32_t k = 0;
    while (k < n && bucket[k][0] != large) ++k;
    if (k < n) return bucket[k][1];
    // make() runs before the entry is stored and n is raised, so a throw from it leaves the bucket
    // as it was.
    const std::uint32_t index = make();
    bucket[n++] = {large, index};
    return index;
  }

 private:
  std::uint32_t lo_;
  std::vector<std::uint64_t> start_;
  std::vector<std::array<std::uint32_t, 2>> buckets_;
  std::vector<std::uint32_t> filled_;
};

// Submesh s as its quadratic counterpart, a mid-edge node per edge (its position appended to mids
// at its first use, numbered by creation).
Rebuilt rebuild(const SubMesh& s, const Coords& c, EdgeTable& table, std::vector<double>& mids, std::uint32_t& created) {
  const ElementKind& kind = element_kind(s.element_type());
  // Callers must pass a submesh of the usable prefix, whose kind is known to have a counterpart to
  // dereference.
  const ElementType quadratic = *kind.quadratic_kind();
  const auto edges = kind.edges();
  const std::size_t dim = c.dim();
  const auto all = c.active_positions();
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
      // Slot npc + e keeps the mid-edge nodes in edge-list order after the corners. The lambda
      // runs only for the first cell that meets the edge; later cells get the stored index back.
      out[npc + e] = table.index(a, b, [&] {
        if (!c.is_alive(a)) fail(node_not_found(a));
        if (!c.is_alive(b)) fail(node_not_found(b));
        const double* pa = all.data() + std::size_t{a} * dim;
        const double* pb = all.data() + std::size_t{b} * dim;
        // dim values are appended for each rise of created by one, so creation index i owns the
        // row of mids at i * dim: in 3-D, index 2 starts at entry 6.
        for (std::size_t d = 0; d < dim; ++d) mids.push_back((pa[d] + pb[d]) * 0.5);
        return created++;
      });
    }
  }
  return r;
}

// The submeshes rebuilt, their mid-edge entries numbered from the first new node.
Mesh renumbered(std::vector<Rebuilt>& records, const CoordsHandle& coords, std::uint32_t first) {
  Mesh out;
  for (Rebuilt& r : records) {
    const auto nq = static_cast<std::size_t>(nodes_per_cell(r.type));
    // Each task changes only the rows of its own cells, so no entry is shared. With first = 100,
    // creation index 3 becomes node 103.
    par::for_ranges(r.conn.size() / nq, par::rows_per_task(nq), [&](std::size_t a, std::size_t e) {
      for (std::size_t cell = a; cell < e; ++cell) {
        for (std::size_t k = r.linear_nodes; k < nq; ++k) r.conn[cell * nq + k] += first;
      }
    });
    SubMesh sub = SubMesh::from_connectivity(coords, r.type, std::move(r.conn));
    sub.set_face_color(r.color);
    out.add_sub(SubMeshHandle::make(std::move(sub)));
  }
  return out;
}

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
    const Usable usable = usable_prefix(mesh);
    EdgeTable table(mesh, usable);
    std::uint32_t created = 0;
    for (std::size_t z = 0; z < mesh.size(); ++z) {
      const SubMesh& s = mesh.subs()[z].unlocked();
      // The earlier submeshes have been rebuilt by now, so a dead node in one of them is reported
      // first. This throw precedes NewNodes, hence no node has been added.
      if (z == usable.count)
        fail("to_quadratic: " + std::string(element_type_name(s.element_type())) + " has no quadratic counterpart");
      records.push_back(rebuild(s, coords.unlocked(), table, mids, created));
    }
  }
  NewNodes nodes(coords, mids);
  Mesh out = renumbered(records, coords, nodes.first());
  // Called only once every submesh is built, so an exception before this point destroys nodes
  // unreleased.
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
      // The ids are copied so that the submesh can be rebuilt after its lock is gone.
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
            // Corners with x = 0, 2, 2, 0 sum to 4 and give a centre at x = 1. Row cell of centres
            // belongs to that cell, the order the numbering below relies on.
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
    // Eight ids per cell grow to nine: 16 ids are 2 cells and need 18 entries.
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
