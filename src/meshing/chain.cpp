#include "meshing/chain.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "atoms/element_kind/element_kind.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"

namespace pym::mesh_ops {

namespace {

// The cells (at most two) whose end nodes include a node, in cell order, each with the rank of
// its first node and of its end away from this node: the walk reads nothing else per step.
struct Incidence {
  std::array<std::uint32_t, 2> cells{};
  std::array<std::uint32_t, 2> first{};
  std::array<std::uint32_t, 2> other{};
  std::uint8_t count = 0;
  std::span<const std::uint32_t> list() const { return {cells.data(), count}; }
  std::uint32_t first_of(std::uint32_t c) const { return cells[0] == c ? first[0] : first[1]; }
  std::uint32_t other_of(std::uint32_t c) const { return cells[0] == c ? other[0] : other[1]; }
};

// The chained connectivity of one line submesh. The walk runs on node ranks (positions in the
// submesh's node index), each cell's two ends looked up once and on the pool; it records the
// cells in order, and the new connectivity is written from that record on the pool.
std::vector<std::uint32_t> chained(const SubMesh& sub) {
  const auto conn = sub.connectivity();
  const std::size_t w = sub.nodes_per_cell(), cells = sub.cell_count();
  if (cells == 0) return {};
  const std::shared_ptr<const NodeIndex> index = sub.node_index();
  const std::vector<std::uint32_t>& ids = index->distinct();
  std::vector<std::uint32_t> ends(2 * cells);  // the ranks of each cell's first and second node
  par::for_ranges(cells, par::kTaskGrain, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      ends[2 * c] = *index->find(conn[c * w]);
      ends[2 * c + 1] = *index->find(conn[c * w + 1]);
    }
  });
  std::vector<Incidence> inc(index->size());
  for (std::size_t c = 0; c < cells; ++c) {
    const std::uint32_t a = ends[2 * c], b = ends[2 * c + 1];
    if (a == b) fail("chain: cell " + std::to_string(c) + " starts and ends on node " + std::to_string(conn[c * w]));
    for (const auto& [r, away] : {std::pair{a, b}, std::pair{b, a}}) {
      Incidence& entry = inc[r];
      if (entry.count == 2) {
        fail("chain: node " + std::to_string(ids[r]) +
             " carries 3 segments; a chain admits at most 2 (split the branches into separate submeshes)");
      }
      entry.cells[entry.count] = static_cast<std::uint32_t>(c);
      entry.first[entry.count] = a;
      entry.other[entry.count] = away;
      ++entry.count;
    }
  }
  std::vector<std::uint32_t> free_ends;  // ranks
  std::uint32_t smallest = 0;
  bool any = false;
  for (std::uint32_t r = 0; r < inc.size(); ++r) {
    if (inc[r].count == 0) continue;
    if (!any || ids[r] < ids[smallest]) smallest = r;
    any = true;
    if (inc[r].count == 1) free_ends.push_back(r);
  }
  if (free_ends.size() != 0 && free_ends.size() != 2) {
    fail("chain: " + std::to_string(free_ends.size()) +
         " free ends found; the submesh is not one continuous chain (disjoint pieces)");
  }
  std::uint32_t current = smallest;
  if (!free_ends.empty()) {
    if (ids[free_ends[1]] < ids[free_ends[0]]) std::swap(free_ends[0], free_ends[1]);
    const auto starts_its_cell = [&](std::uint32_t r) { return inc[r].first[0] == r; };
    current = !starts_its_cell(free_ends[0]) && starts_its_cell(free_ends[1]) ? free_ends[1] : free_ends[0];
  }
  std::vector<std::uint8_t> visited(cells, 0);
  std::vector<ChainCandidate> walk;  // (flipped, cell) in walk order
  walk.reserve(cells);
  for (;;) {
    const Incidence& entry = inc[current];
    const auto list = entry.list();
    const auto unvisited = std::find_if(list.begin(), list.end(), [&](std::uint32_t c) { return !visited[c]; });
    if (unvisited == list.end()) break;
    const auto first_node = [&](std::uint32_t c) { return entry.first_of(c); };
    const ChainCandidate start{first_node(*unvisited) != current, *unvisited};
    const ChainCandidate next = chain_fold_unvisited(
        list.subspan(static_cast<std::size_t>(unvisited - list.begin()) + 1), start, visited, first_node, current);
    const auto c = static_cast<std::uint32_t>(next.cell);
    visited[c] = 1;
    walk.push_back(next);  // a cell that needs a flip has the current node second: it is flipped
    current = entry.other_of(c);
  }
  if (walk.size() < cells) {
    fail("chain: only " + std::to_string(walk.size()) + " of the " + std::to_string(cells) +
         " cells are reachable from the chain's start; the submesh is not one continuous chain (disjoint pieces)");
  }
  std::vector<std::uint32_t> out(conn.size());
  const std::span<const LocalIndex> reversal = element_kind(sub.element_type()).reversed_order();
  par::for_ranges(cells, par::rows_per_task(w), [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) {
      const auto cell = conn.subspan(walk[k].cell * w, w);
      for (std::size_t i = 0; i < w; ++i) out[k * w + i] = walk[k].flip ? cell[reversal[i]] : cell[i];
    }
  });
  return out;
}

}  // namespace

Mesh chain(const Mesh& mesh) {
  const CoordsHandle coords = mesh.coords();
  Mesh result;
  for (const SubMeshHandle& h : mesh.subs()) {
    const auto s = h.read();
    const ElementType type = s->element_type();
    if (type != ElementType::SEG2 && type != ElementType::SEG3) {
      fail("chain: expects a line mesh (SEG2 or SEG3), got " + std::string(element_type_name(type)));
    }
    SubMesh out = SubMesh::from_connectivity(coords, type, chained(*s));
    out.set_face_color(s->face_color());
    result.add_sub(SubMeshHandle::make(std::move(out)));
  }
  return result;
}

}  // namespace pym::mesh_ops
