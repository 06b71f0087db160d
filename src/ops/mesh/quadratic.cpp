/*
 * Raises the order of mesh cells by adding nodes: to_quadratic puts one at the middle of each
 * distinct edge, and qua8_mesh_to_qua9 puts one at the centre of each QUA8 cell. Both build new
 * submeshes over the coordinates handle of the input. to_quadratic needs two passes, because node
 * ids are known only once NewNodes has been given all the midpoints. The first pass numbers edges
 * through EdgeTable in order of discovery, across all submeshes, so cells that share an edge share
 * its node. The second turns those numbers into node ids.
 */
#include "ops/mesh/quadratic.hpp"

#include <string>
#include <vector>

#include "atoms/element_kind/element_kind.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"
#include "ops/mesh/new_nodes.hpp"

namespace pym::mesh_ops {

namespace {

// Edge (smaller id, larger id) → creation index: open addressing with linear probing.
class EdgeTable {
 public:
  // Marks a free slot in values_. Emptiness is read from the value and not from the key, so the
  // zeros that fill keys_ carry no meaning.
  static constexpr std::uint32_t kEmpty = 0xffffffffu;

  explicit EdgeTable(std::size_t expected) {
    // The capacity stays a power of two so that a mask can stand in for the modulo. It is at least
    // twice the expected count: 100 edges give 256 slots.
    std::size_t cap = 16;
    while (cap < 2 * expected) cap *= 2;
    keys_.assign(cap, 0);
    values_.assign(cap, kEmpty);
  }
  std::size_t size() const { return size_; }

  // The index of the edge, or kEmpty after reserving its slot (then call set).
  std::uint32_t* find_or_slot(std::uint32_t a, std::uint32_t b) {
    // Growing comes before the probe, so the returned pointer stays good until the next call,
    // which may move the arrays. At least half of the slots stay free, so the probe loop is sure
    // to meet an empty one.
    if (2 * (size_ + 1) > keys_.size()) grow();
    // Both directions of an edge give one key: (7, 3) and (3, 7) put 3 in the high half and 7 in
    // the low half.
    const std::uint64_t key = a < b ? (std::uint64_t{a} << 32 | b) : (std::uint64_t{b} << 32 | a);
    std::size_t i = hash(key) & (keys_.size() - 1);
    while (values_[i] != kEmpty) {
      if (keys_[i] == key) return &values_[i];
      i = (i + 1) & (keys_.size() - 1);
    }
    keys_[i] = key;
    return &values_[i];
  }
  void set(std::uint32_t* slot, std::uint32_t index) {
    *slot = index;
    ++size_;
  }

 private:
  // The mask keeps only the low bits, so the shifts and multiplications must carry the high id's
  // bits down into them.
  static std::size_t hash(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<std::size_t>(z ^ (z >> 31));
  }
  void grow() {
    std::vector<std::uint64_t> keys = std::move(keys_);
    std::vector<std::uint32_t> values = std::move(values_);
    keys_.assign(keys.size() * 2, 0);
    values_.assign(keys.size() * 2, kEmpty);
    // A slot depends on the mask, so each entry is placed anew. Stored keys are distinct, so no
    // key comparison is needed, and size_ does not change.
    for (std::size_t j = 0; j < keys.size(); ++j) {
      if (values[j] == kEmpty) continue;
      std::size_t i = hash(keys[j]) & (keys_.size() - 1);
      while (values_[i] != kEmpty) i = (i + 1) & (keys_.size() - 1);
      keys_[i] = keys[j];
      values_[i] = values[j];
    }
  }
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> values_;
  std::size_t size_ = 0;
};

struct Rebuilt {
  ElementType type;
  Rgb color;
  std::size_t linear_nodes;
  std::vector<std::uint32_t> conn;  // mid-edge entries as creation indices until the second pass
};

}  // namespace

Mesh to_quadratic(const Mesh& mesh) {
  const CoordsHandle coords = mesh.coords();
  std::size_t expected = 0;
  for (const SubMeshHandle& h : mesh.subs()) {
    const auto s = h.read();
    expected += s->cell_count() * element_kind(s->element_type()).edges().size();
  }
  // An edge between two cells is counted twice, hence the half. It is only an estimate: with more
  // distinct edges the table grows.
  EdgeTable table(expected / 2);
  std::vector<double> mids;
  std::vector<Rebuilt> records;
  for (const SubMeshHandle& h : mesh.subs()) {
    const auto s = h.read();
    const ElementKind& kind = element_kind(s->element_type());
    const auto quadratic = kind.quadratic_kind();
    if (!quadratic || kind.is_quadratic()) {
      fail("to_quadratic: " + std::string(element_type_name(s->element_type())) + " has no quadratic counterpart");
    }
    const auto edges = kind.edges();
    const std::size_t npc = kind.node_count(), nq = npc + edges.size();
    // The second pass takes its stride from the type alone, so it must equal the one used to fill
    // conn here.
    PYM_ASSERT(static_cast<std::size_t>(nodes_per_cell(*quadratic)) == nq, "to_quadratic: edge list and counterpart disagree");
    Rebuilt r{*quadratic, s->face_color(), npc, {}};
    r.conn.resize(s->cell_count() * nq);
    const auto conn = s->connectivity();
    const auto c = coords.read();
    const std::size_t dim = c->dim();
    const auto all = c->active_positions();
    for (std::size_t cell = 0; cell < s->cell_count(); ++cell) {
      // With 3 nodes and 3 edges per cell, cell 2 reads from entry 6 and writes entries 12 to 17.
      const std::uint32_t* in = conn.data() + cell * npc;
      std::uint32_t* out = r.conn.data() + cell * nq;
      for (std::size_t k = 0; k < npc; ++k) out[k] = in[k];
      for (std::size_t e = 0; e < edges.size(); ++e) {
        const std::uint32_t a = in[edges[e][0]], b = in[edges[e][1]];
        std::uint32_t* slot = table.find_or_slot(a, b);
        // The ends are tested only when the edge is new; a later hit has the same two ids, which
        // have already passed.
        if (*slot == EdgeTable::kEmpty) {
          if (!c->is_alive(a)) fail(node_not_found(a));
          if (!c->is_alive(b)) fail(node_not_found(b));
          const double* pa = all.data() + std::size_t{a} * dim;
          const double* pb = all.data() + std::size_t{b} * dim;
          for (std::size_t d = 0; d < dim; ++d) mids.push_back((pa[d] + pb[d]) * 0.5);
          // size() is read before set raises it, so the edge with index n owns the nth group of
          // dim values in mids.
          table.set(slot, static_cast<std::uint32_t>(table.size()));
        }
        out[npc + e] = *slot;
      }
    }
    records.push_back(std::move(r));
  }
  NewNodes nodes(coords, mids);

  Mesh out;
  for (Rebuilt& r : records) {
    const auto nq = static_cast<std::size_t>(nodes_per_cell(r.type));
    const std::uint32_t first = nodes.first();
    par::for_ranges(r.conn.size() / nq, par::rows_per_task(nq), [&](std::size_t a, std::size_t e) {
      for (std::size_t cell = a; cell < e; ++cell) {
        // With first at 100, creation index 5 becomes node 105. Tasks cover separate cells, so
        // they write separate entries.
        for (std::size_t k = r.linear_nodes; k < nq; ++k) r.conn[cell * nq + k] += first;
      }
    });
    SubMesh sub = SubMesh::from_connectivity(coords, r.type, std::move(r.conn));
    sub.set_face_color(r.color);
    out.add_sub(SubMeshHandle::make(std::move(sub)));
  }
  // Reached only when all the submeshes have been built; a throw before this leaves the nodes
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
      // The inner scope ends the reads before NewNodes is handed the coordinates, so what is
      // needed later is copied out.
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
          // Only the first four nodes of a cell enter the mean, so only they are tested for being
          // alive.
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
    // A centre belongs to a single cell, so no table is needed and the cell number serves as the
    // creation index.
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
