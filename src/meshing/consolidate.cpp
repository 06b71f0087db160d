/*
 * Merges submeshes by element type, going over the mesh once per type. Each cell is first appended
 * to the output connectivity, then looked up in a hash set that stores only cell positions and
 * reads the ids back from that array; a duplicate is cut off again.
 */
#include "meshing/consolidate.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

namespace pym::mesh_ops {

namespace {

// Cells kept so far, as positions in `conn`, hashed on their ids.
struct CellSet {
  // Points to the vector, not its data, because appending cells may reallocate the buffer while
  // the set is in use.
  const std::vector<std::uint32_t>* conn;
  std::size_t npc;
  struct Hash {
    const CellSet* s;
    std::size_t operator()(std::size_t cell) const noexcept {
      std::uint64_t h = 0xcbf29ce484222325ull;
      for (std::size_t k = 0; k < s->npc; ++k) h = (h ^ (*s->conn)[cell * s->npc + k]) * 0x100000001b3ull;
      return static_cast<std::size_t>(h ^ (h >> 32));
    }
  };
  struct Equal {
    const CellSet* s;
    // Compares in order, so cells 1 2 and 2 1 both stay.
    bool operator()(std::size_t a, std::size_t b) const noexcept {
      const auto* x = s->conn->data();
      return std::equal(x + a * s->npc, x + (a + 1) * s->npc, x + b * s->npc);
    }
  };
};

}  // namespace

Mesh consolidate_mesh(const Mesh& mesh) {
  const CoordsHandle coords = mesh.coords();
  std::vector<ElementType> kinds;
  std::vector<ElementType> types;
  for (const SubMeshHandle& h : mesh.subs()) {
    const ElementType t = h.read()->element_type();
    types.push_back(t);
    if (std::find(kinds.begin(), kinds.end(), t) == kinds.end()) kinds.push_back(t);
  }
  Mesh out;
  for (ElementType kind : kinds) {
    std::vector<std::uint32_t> conn;
    const std::size_t npc = nodes_per_cell(kind);
    CellSet set{&conn, npc};
    std::unordered_set<std::size_t, CellSet::Hash, CellSet::Equal> seen(16, CellSet::Hash{&set},
                                                                       CellSet::Equal{&set});
    Rgb color;
    bool first = true;
    for (std::size_t z = 0; z < mesh.size(); ++z) {
      if (types[z] != kind) continue;
      const auto s = mesh.subs()[z].read();
      if (first) color = s->face_color();
      first = false;
      const auto src = s->connectivity();
      for (std::size_t c = 0; c < s->cell_count(); ++c) {
        const std::size_t at = conn.size() / npc;
        conn.insert(conn.end(), src.begin() + static_cast<std::ptrdiff_t>(c * npc),
                    src.begin() + static_cast<std::ptrdiff_t>((c + 1) * npc));
        // The cell must already be in conn, as hashing reads it there. With npc = 2 and conn 1 2 3
        // 4, a further 1 2 lands at position 2, equals position 0, and conn shrinks back to 4 ids,
        // so the next cell reuses position 2.
        if (!seen.insert(at).second) conn.resize(at * npc);
      }
    }
    SubMesh sub = SubMesh::from_connectivity(coords, kind, std::move(conn));
    sub.set_face_color(color);
    out.add_sub(SubMeshHandle::make(std::move(sub)));
  }
  return out;
}

}  // namespace pym::mesh_ops
