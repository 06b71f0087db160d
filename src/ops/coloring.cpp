#include "ops/coloring.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "base/value_buffer.hpp"

namespace pym {

namespace {

constexpr std::uint32_t kNone = 0xffffffffu;

// Node → cells incidence, compressed: each node's cells in increasing order.
struct Incidence {
  std::vector<std::size_t> start;  // n_nodes + 1
  std::vector<std::uint32_t, UninitAllocator<std::uint32_t>> cells;

  Incidence(std::span<const std::uint32_t> conn, std::size_t n_cells, std::size_t d) {
    std::uint32_t max_id = 0;
    for (std::uint32_t id : conn) max_id = std::max(max_id, id);
    const std::size_t n_nodes = conn.empty() ? 0 : std::size_t{max_id} + 1;
    start.assign(n_nodes + 1, 0);
    auto bump = [](std::size_t& x) { return std::atomic_ref<std::size_t>(x).fetch_add(1, std::memory_order_relaxed); };
    par::for_ranges(conn.size(), 4096, [&](std::size_t a, std::size_t e) {
      for (std::size_t i = a; i < e; ++i) bump(start[std::size_t{conn[i]} + 1]);
    });
    for (std::size_t i = 1; i <= n_nodes; ++i) start[i] += start[i - 1];
    cells.resize(conn.size());
    std::vector<std::size_t> cursor(start.begin(), start.end() - 1);
    par::for_ranges(n_cells, par::rows_per_task(d), [&](std::size_t a, std::size_t e) {
      for (std::size_t c = a; c < e; ++c)
        for (std::size_t k = 0; k < d; ++k) cells[bump(cursor[conn[c * d + k]])] = static_cast<std::uint32_t>(c);
    });
    par::for_ranges(n_nodes, 1024, [&](std::size_t a, std::size_t e) {
      for (std::size_t v = a; v < e; ++v) std::sort(cells.begin() + static_cast<std::ptrdiff_t>(start[v]),
                                                    cells.begin() + static_cast<std::ptrdiff_t>(start[v + 1]));
    });
  }
};

// The lowest colour no cell before g sharing one of its nodes has (all coloured). A cell's earlier
// neighbours come first in each incidence list, so the scan of a node stops at the cell itself.
// Colours below 64 are collected in a bit mask; the rare cell whose 64 first colours are all
// taken scans again with a stamp per colour.
std::uint32_t first_fit(std::size_t g, const std::uint32_t* cell, std::size_t d, const Incidence& inc,
                        const std::vector<std::uint32_t>& color, std::vector<std::size_t>& stamp) {
  std::uint64_t taken = 0;
  for (std::size_t k = 0; k < d; ++k) {
    const std::uint32_t* h = inc.cells.data() + inc.start[cell[k]];
    const std::uint32_t* end = inc.cells.data() + inc.start[std::size_t{cell[k]} + 1];
    for (; h != end && *h < g; ++h) {
      const std::uint32_t c = (color[*h]);
      if (c < 64) taken |= std::uint64_t{1} << c;
    }
  }
  std::size_t pick = static_cast<std::size_t>(std::countr_one(taken));
  if (pick < 64) return static_cast<std::uint32_t>(pick);
  for (std::size_t k = 0; k < d; ++k) {
    for (std::size_t i = inc.start[cell[k]]; i < inc.start[std::size_t{cell[k]} + 1] && inc.cells[i] < g; ++i) {
      const std::uint32_t c = (color[inc.cells[i]]);
      if (stamp.size() <= c) stamp.resize(std::size_t{c} + 1, static_cast<std::size_t>(-1));
      stamp[c] = g;
    }
  }
  while (pick < stamp.size() && stamp[pick] == g) ++pick;
  return static_cast<std::uint32_t>(pick);
}

}  // namespace

CellColoring color_cells(std::size_t n_cells, std::size_t d, std::span<const std::uint32_t> connectivity) {
  CellColoring out;
  if (n_cells == 0) return out;
  PYM_ASSERT(connectivity.size() >= n_cells * d, "color_cells: connectivity shorter than the cells");
  const auto conn = connectivity.first(n_cells * d);
  const Incidence inc(conn, n_cells, d);

  // In cell order: each cell's colour reads the colours of the cells before it.
  std::vector<std::uint32_t> color(n_cells, kNone);
  std::vector<std::size_t> stamp;
  for (std::size_t g = 0; g < n_cells; ++g) color[g] = first_fit(g, conn.data() + g * d, d, inc, color, stamp);

  // Groups by counting: every cell in increasing order into its colour's run.
  std::size_t colors = 0;
  for (std::uint32_t c : color) colors = std::max<std::size_t>(colors, std::size_t{c} + 1);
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
    std::vector<SubSpaceHandle> done;
    for (const SubMatrixHandle& h : matrix.blocks()) {
      std::optional<SubSpaceHandle> space;
      {
        const auto block = h.read();
        if (block->is_computed()) space = block->recipe()->fespaces.at(0);
      }
      if (!space || std::any_of(done.begin(), done.end(), [&](const SubSpaceHandle& d) { return d.same(*space); }))
        continue;
      done.push_back(*space);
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
