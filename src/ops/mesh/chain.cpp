/*
 * Turns the cells of a line submesh, given in no particular order, into one walk along the curve,
 * separately for each submesh. Cells are registered at their two end nodes, and the number of
 * cells at a node shows the free ends, from which the start is picked. The walk leaves the current
 * node through an unvisited cell, copies its nodes forwards or reversed, and goes on from its
 * other end.
 */
#include "ops/mesh/chain.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "atoms/element_kind/element_kind.hpp"
#include "base/error.hpp"

namespace pym::mesh_ops {

namespace {

// The cells (at most two) whose end nodes include a node, in cell order.
struct Incidence {
  std::array<std::uint32_t, 2> cells{};
  std::uint8_t count = 0;
  std::span<const std::uint32_t> list() const { return {cells.data(), count}; }
};

// The chained connectivity of one line submesh.
std::vector<std::uint32_t> chained(const SubMesh& sub) {
  const auto conn = sub.connectivity();
  const std::size_t w = sub.nodes_per_cell(), cells = sub.cell_count();
  if (cells == 0) return {};
  const std::shared_ptr<const NodeIndex> index = sub.node_index();
  const auto rank = [&](std::uint32_t id) { return *index->find(id); };
  std::vector<Incidence> inc(index->size());
  for (std::size_t c = 0; c < cells; ++c) {
    const std::uint32_t a = conn[c * w], b = conn[c * w + 1];
    if (a == b) fail("chain: cell " + std::to_string(c) + " starts and ends on node " + std::to_string(a));
    for (const std::uint32_t id : {a, b}) {
      Incidence& entry = inc[rank(id)];
      if (entry.count == 2) {
        fail("chain: node " + std::to_string(id) +
             " carries 3 segments; a chain admits at most 2 (split the branches into separate submeshes)");
      }
      entry.cells[entry.count++] = static_cast<std::uint32_t>(c);
    }
  }
  std::vector<std::uint32_t> ends;
  std::uint32_t smallest = std::numeric_limits<std::uint32_t>::max();
  for (std::size_t r = 0; r < inc.size(); ++r) {
    // A node that ends no cell, such as the middle of a three-node segment, has count 0.
    if (inc[r].count == 0) continue;
    const std::uint32_t id = index->distinct()[r];
    smallest = std::min(smallest, id);
    if (inc[r].count == 1) ends.push_back(id);
  }
  // Two free ends mean an open chain, none a closed one. A closed piece beside an open one passes
  // here and is caught by the count of recorded cells after the walk.
  if (ends.size() != 0 && ends.size() != 2) {
    fail("chain: " + std::to_string(ends.size()) +
         " free ends found; the submesh is not one continuous chain (disjoint pieces)");
  }
  std::uint32_t current = smallest;
  if (!ends.empty()) {
    std::sort(ends.begin(), ends.end());
    // A free end has one cell, so cells[0] is it. For cells (7, 4) and (4, 2) the ends are 2 and
    // 7; only 7 starts its cell, so the walk begins there and flips neither.
    const auto starts_its_cell = [&](std::uint32_t e) { return conn[inc[rank(e)].cells[0] * w] == e; };
    current = !starts_its_cell(ends[0]) && starts_its_cell(ends[1]) ? ends[1] : ends[0];
  }
  std::vector<std::uint8_t> visited(cells, 0);
  std::vector<std::uint32_t> out;
  out.reserve(conn.size());
  const std::span<const LocalIndex> reversal = element_kind(sub.element_type()).reversed_order();
  std::size_t recorded = 0;
  for (;;) {
    // Each turn marks one cell, so the loop terminates. Two cells can be open only at the first
    // node of a closed chain, where the choice fixes the direction.
    const auto list = inc[rank(current)].list();
    const auto unvisited = std::find_if(list.begin(), list.end(), [&](std::uint32_t c) { return !visited[c]; });
    if (unvisited == list.end()) break;
    const ChainCandidate start{conn[*unvisited * w] != current, *unvisited};
    const ChainCandidate next = chain_fold_unvisited(
        list.subspan(static_cast<std::size_t>(unvisited - list.begin()) + 1), start, visited, conn, w, current);
    const std::size_t c = next.cell;
    visited[c] = 1;
    ++recorded;
    const auto cell = conn.subspan(c * w, w);
    const bool flipped = cell[1] == current;
    if (flipped) {
      for (const LocalIndex k : reversal) out.push_back(cell[k]);
    } else {
      out.insert(out.end(), cell.begin(), cell.end());
    }
    current = flipped ? cell[0] : cell[1];
  }
  if (recorded < cells) {
    fail("chain: only " + std::to_string(recorded) + " of the " + std::to_string(cells) +
         " cells are reachable from the chain's start; the submesh is not one continuous chain (disjoint pieces)");
  }
  return out;
}

}  // namespace

ChainCandidate chain_fold_unvisited(std::span<const std::uint32_t> remaining, ChainCandidate start,
                                    std::span<const std::uint8_t> visited, std::span<const std::uint32_t> cells,
                                    std::size_t width, std::uint32_t current) {
  ChainCandidate best = start;
  for (const std::uint32_t c : remaining) {
    if (visited[c]) continue;
    // false sorts before true, so an unflipped cell beats a smaller index: leaving node 4 with
    // cells 0 = (9, 4) and 1 = (4, 6), the candidates are (true, 0) and (false, 1), and cell 1
    // wins.
    const ChainCandidate candidate{cells[c * width] != current, c};
    if (candidate < best) best = candidate;
  }
  return best;
}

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
