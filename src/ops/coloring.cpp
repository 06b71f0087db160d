#include "ops/coloring.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "containers/submesh.hpp"

namespace pym {

CellColoring color_cells(std::size_t n_cells, std::size_t d, std::span<const std::uint32_t> connectivity) {
  CellColoring out;
  if (n_cells == 0) return out;
  PYM_ASSERT(connectivity.size() >= n_cells * d, "color_cells: connectivity shorter than the cells");
  auto conn = connectivity.first(n_cells * d);

  std::uint32_t max_id = 0;
  for (std::uint32_t id : conn) max_id = std::max(max_id, id);
  std::size_t n_nodes = conn.empty() ? 0 : std::size_t{max_id} + 1;
  // Ids far above the cells' node count (a few cells of a large registry): numbered in order of
  // first appearance instead (NodeIndex), so that the arrays by node stay as small as
  // the cells.
  std::vector<std::uint32_t> ranks;
  if (n_nodes > 4 * conn.size() + 1024) {
    const NodeIndex index(conn);
    ranks.resize(conn.size());
    for (std::size_t i = 0; i < conn.size(); ++i) ranks[i] = *index.find(conn[i]);
    conn = ranks;
    n_nodes = index.size();
  }

  // Each node keeps the set of colours (below 64) its already coloured cells took: a cell's
  // first-fit colour is the lowest one outside the union of its nodes' sets. A cell that finds
  // its 64 first colours taken, and every cell after it, scan their earlier neighbours instead.
  constexpr std::uint32_t kNone = 0xffffffffu;
  std::vector<std::uint32_t> color(n_cells, kNone);
  std::vector<std::uint64_t> used(n_nodes, 0);
  std::size_t colors = 0;
  std::size_t g = 0;
  for (; g < n_cells; ++g) {
    const std::uint32_t* cell = conn.data() + g * d;
    std::uint64_t taken = 0;
    for (std::size_t k = 0; k < d; ++k) taken |= used[cell[k]];
    if (taken == ~std::uint64_t{0}) break;
    const auto pick = static_cast<std::uint32_t>(std::countr_one(taken));
    const std::uint64_t bit = std::uint64_t{1} << pick;
    for (std::size_t k = 0; k < d; ++k) used[cell[k]] |= bit;
    color[g] = pick;
    colors = std::max<std::size_t>(colors, std::size_t{pick} + 1);
  }

  if (g < n_cells) {
    // Node → cells incidence, compressed: each node's cells in increasing order, so the scan of
    // a node stops at the cell itself.
    std::vector<std::size_t> start(n_nodes + 1, 0);
    for (std::uint32_t id : conn) ++start[std::size_t{id} + 1];
    for (std::size_t i = 1; i <= n_nodes; ++i) start[i] += start[i - 1];
    std::vector<std::uint32_t> incident(conn.size());
    {
      std::vector<std::size_t> cursor(start.begin(), start.end() - 1);
      for (std::size_t e = 0; e < n_cells; ++e)
        for (std::size_t k = 0; k < d; ++k) incident[cursor[conn[e * d + k]]++] = static_cast<std::uint32_t>(e);
    }
    std::vector<std::size_t> stamp;  // stamp[k] == g: colour k is taken by a neighbour of g
    for (; g < n_cells; ++g) {
      const std::uint32_t* cell = conn.data() + g * d;
      for (std::size_t k = 0; k < d; ++k) {
        for (std::size_t i = start[cell[k]]; i < start[std::size_t{cell[k]} + 1] && incident[i] < g; ++i) {
          const std::uint32_t c = color[incident[i]];
          if (stamp.size() <= c) stamp.resize(std::size_t{c} + 1, static_cast<std::size_t>(-1));
          stamp[c] = g;
        }
      }
      std::size_t pick = 0;
      while (pick < stamp.size() && stamp[pick] == g) ++pick;
      color[g] = static_cast<std::uint32_t>(pick);
      colors = std::max(colors, pick + 1);
    }
  }

  // Groups by counting: every cell in increasing order into its colour's run.
  out.offsets.assign(colors + 1, 0);
  for (std::uint32_t c : color) ++out.offsets[std::size_t{c} + 1];
  for (std::size_t k = 1; k <= colors; ++k) out.offsets[k] += out.offsets[k - 1];
  out.cells.resize(n_cells);
  std::vector<std::size_t> cursor(out.offsets.begin(), out.offsets.end() - 1);
  for (std::size_t e = 0; e < n_cells; ++e) out.cells[cursor[color[e]]++] = e;
  return out;
}

std::shared_ptr<const CellColoring> space_coloring(const SubFiniteElementSpace& space,
                                                   std::span<const std::uint32_t> connectivity) {
  return space.coloring().get_or_fill([&] {
    return std::make_shared<const CellColoring>(
        color_cells(space.cell_count(), space.nodes_per_cell(), connectivity));
  });
}

void prefetch_colorings(const Matrix& matrix) noexcept {
  try {
    std::unordered_set<const void*> done;
    for (const SubMatrixHandle& h : matrix.blocks()) {
      std::optional<SubSpaceHandle> space;
      {
        const auto block = h.read();
        if (block->is_computed()) space = block->recipe()->fespaces.at(0);
      }
      if (!space || !done.insert(space->identity()).second) continue;
      LockSet locks;
      locks.read(*space);
      const SubFiniteElementSpace& s = space->unlocked();
      locks.read(s.submesh());
      space_coloring(s, s.submesh().unlocked().connectivity());
    }
  } catch (...) {
  }
}

}  // namespace pym
