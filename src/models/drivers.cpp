/*
 * Runs cell kernels and Gauss-point closures in parallel over finite-element subspaces and gathers
 * their results as element blocks, triplets, nodal sums or Gauss-point values. The cell drivers
 * take their locks through CellSide::lock and then collect a CellSide, whose views may be used
 * only while those locks are held. Work that adds into shared rows goes colour group by colour
 * group, whereas work that fills a separate slice per cell needs no colouring. Kernel failures are
 * recorded in a LowestFailure, so the error thrown does not depend on how threads were scheduled.
 */
#include "models/drivers.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/cancel_poll.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"
#include "base/value_buffer.hpp"
#include "models/cell_geometry.hpp"
#include "models/point_closures.hpp"
#include "ops/coloring.hpp"
#include "ops/matrix/finalize.hpp"
#include "ops/matrix/pattern.hpp"

namespace pym {
namespace {

// Values of element blocks evaluated ahead of their colour groups at most (unless one group
// needs more).
constexpr std::size_t kBlockBatchValues = std::size_t{1} << 23;
// How many cells ahead the evaluation asks for node positions.
constexpr std::size_t kAhead = 8;

// Runs `step(cell, scratch, geometries)` for every cell of every colour group of the side's
// first space, groups one after another, cells of a group in parallel. Each run has its own
// scratch of `scratch_len` values and geometry list. A failing cell stops the cells above it, in
// this group and the next ones; the lowest failing cell's error is thrown once all are done.
template <class Step>
void for_colored_cells(const SubFiniteElementSpace& space, const CellSide& side, std::size_t scratch_len,
                       std::size_t n_spaces, Step&& step) {
  // Cells of one colour share no node, so the step may add into node rows without atomics while
  // its group runs in parallel.
  const auto coloring = space_coloring(space, side.connectivity);
  const std::size_t grain = par::rows_per_task(side.nodes_per_cell);
  // One record serves all groups. If cell 40 fails in the first group, cell 12 of a later group
  // still runs, and its error replaces that of cell 40 if it fails too.
  par::LowestFailure failure;
  for (std::size_t k = 0; k < coloring->class_count(); ++k) {
    const std::size_t* cells = coloring->cells.data() + coloring->offsets[k];
    const std::size_t n = coloring->offsets[k + 1] - coloring->offsets[k];
    par::try_for_ranges(n, grain, [&](std::size_t a, std::size_t e, const par::FirstError&) {
      // Dropping the whole range on the strength of its first cell relies on the cells of a group
      // standing in increasing order. The return after a failed attempt relies on it too.
      if (!failure.runs(cells[a])) return;
      std::vector<double> scratch(scratch_len);
      std::vector<CellGeometry> cells_geo;
      cells_geo.reserve(n_spaces);
      const CancelPoller poll;
      for (std::size_t i = a; i < e; ++i) {
        const bool ran = failure.attempt(cells[i], poll, [&] {
          side.geometries(cells[i], cells_geo);
          // The scratch is reused along the range, so it must be cleared or the values of the
          // previous cell would leak into this one.
          std::fill(scratch.begin(), scratch.end(), 0.0);
          step(cells[i], std::span<double>(scratch), std::span<const CellGeometry>(cells_geo));
        });
        if (!ran) return;
      }
    });
  }
  failure.rethrow_if_any();
}

// Fills `table` (the ids × the columns, node-major) on the pool, each value from the first zone
// holding the node and carrying the column, 0.0 where none does. Returns the first position no
// zone holds, or kAllHeld.
std::size_t gather_columns(const NodeFieldView& view, std::span<const std::uint32_t> ids,
                           std::span<const std::string> columns, std::span<double> table) {
  const std::size_t k = columns.size();
  // Without columns nothing can be absent, and callers may divide a returned position by the
  // column count only because this case reports kAllHeld.
  if (k == 0) return NodeFieldView::kAllHeld;
  const std::vector<NodeFieldView::ColumnMap> maps = view.column_maps(columns);
  std::atomic<std::size_t> absent{NodeFieldView::kAllHeld};
  par::for_ranges(ids.size(), par::rows_per_task(k), [&](std::size_t a, std::size_t e) {
    // Positions from gather count from the start of the range, so a * k is added to make them
    // positions in the whole table. With k = 2 and a = 100, local position 3 becomes 203, which is
    // node 101, column 1.
    const std::size_t at = view.gather(ids.subspan(a, e - a), maps, table.subspan(a * k, (e - a) * k));
    if (at == NodeFieldView::kAllHeld) return;
    std::size_t seen = absent.load();
    // Keeps the minimum over all ranges. A failed exchange reloads `seen`, so the loop needs no
    // body and ends once this position is stored or a lower one is there. The result is the same
    // for any thread order.
    while (a * k + at < seen && !absent.compare_exchange_weak(seen, a * k + at)) {
    }
  });
  return absent.load();
}

// The columns held at every one of `ids`, in order.
std::vector<std::string> columns_held_everywhere(const NodeFieldView& view, std::span<const std::uint32_t> ids,
                                                 std::span<const std::string> columns) {
  std::vector<std::string> out;
  // The gathered values are thrown away; only the returned position matters here.
  std::vector<double> scratch(ids.size());
  for (const std::string& c : columns) {
    // Columns are tested one at a time because a joint gather would report only the first gap and
    // not which columns are complete.
    if (gather_columns(view, ids, std::span<const std::string>(&c, 1), scratch) == NodeFieldView::kAllHeld)
      out.push_back(c);
  }
  return out;
}

}  // namespace

// ---- the material of a cell ---------------------------------------------------------

std::span<const double> CellMaterial::held(std::string_view owner) const {
  // The cell's description is handed over as a callable, so it is not formatted here on each
  // lookup.
  return held_in_cell(*zone_, cell_->cell(), {kernel_->material, kernel_->optional_material}, owner,
                      [&] { return cell_->cell_text(); });
}

void fail_varies_in_cell(const SubElementField& zone, std::size_t cell, std::uint32_t position, std::size_t g,
                         std::string_view owner, std::string_view cell_text) {
  // Shows the value at point 0 beside the one at point g, so the caller passes the g at which it
  // found a difference.
  fail(std::string(owner) + ": material component `" + zone.components().at(position) + "` varies within " +
       std::string(cell_text) + ": " + parameter_value_text(zone.point_slice(cell, 0)[position]) +
       " at Gauss point 0, " + parameter_value_text(zone.point_slice(cell, g)[position]) + " at Gauss point " +
       std::to_string(g) + " \u2014 a section holds one value per cell");
}

// ---- cell sides ----------------------------------------------------------------------

void CellSide::lock(LockSet& locks, std::initializer_list<std::span<const SubSpaceHandle>> sides,
                    std::span<const SubMeshHandle> supports, std::span<const SubElementFieldHandle> zones) {
  // The order is fixed: field zones, spaces, the spaces' submeshes, further supports, then
  // coordinates. Each stage reads handles through objects locked before it, and a common order
  // keeps concurrent drivers from waiting on each other in a circle. Each side must hold at least
  // one space, as side[0] is read.
  for (const SubElementFieldHandle& z : zones) locks.read(z);
  for (const auto& side : sides)
    for (const SubSpaceHandle& s : side) locks.read(s);
  // Only the first space's submesh is locked. That is enough because collect refuses spaces on any
  // other submesh.
  for (const auto& side : sides) locks.read(side[0].unlocked().submesh());
  std::vector<const SubMeshHandle*> by_address;
  for (const SubMeshHandle& s : supports) by_address.push_back(&s);
  // Sorting by address makes two callers that name the same supports in opposite order lock them
  // in the same one. std::less is used because the built-in comparison of unrelated pointers has
  // no guaranteed total order.
  std::sort(by_address.begin(), by_address.end(), [](const SubMeshHandle* a, const SubMeshHandle* b) {
    return std::less<const void*>()(a->identity(), b->identity());
  });
  for (const SubMeshHandle* s : by_address) locks.read(*s);
  for (const auto& side : sides) locks.read(side[0].unlocked().submesh().unlocked().coords());
}

// The caller must hold the locks taken by CellSide::lock and pass at least one space. Tables and
// derivative classes are stored per space, while connectivity, coordinates and cell count are
// common to all of them.
CellSide CellSide::collect(std::span<const SubSpaceHandle> spaces, const char* share_message) {
  CellSide out;
  const SubMeshHandle& mesh = spaces[0].unlocked().submesh();
  out.tables.reserve(spaces.size());
  for (std::size_t i = 0; i < spaces.size(); ++i) {
    const SubFiniteElementSpace& s = spaces[i].unlocked();
    // Compares handles, so two submeshes with equal contents still count as different.
    if (i > 0 && !s.submesh().same(mesh)) fail(share_message);
    out.tables.push_back(s.gauss_tables());
    out.classes.push_back(derivative_classes(out.tables.back()));
  }
  const SubMesh& m = mesh.unlocked();
  out.connectivity = m.connectivity();
  // A plain pointer and a connectivity view are kept, not copies, so a CellSide must not outlive
  // the caller's LockSet.
  out.coords = &m.coords().unlocked();
  out.n_cells = spaces[0].unlocked().cell_count();
  out.nodes_per_cell = out.tables[0].nodes_per_cell;
  // Done once for the whole connectivity, so the loops need not repeat it for each cell.
  out.coords->check_alive(out.connectivity);
  // append_geometries gives this check to the first space's geometry only; the other spaces sit on
  // the same cells, so repeating it would add nothing.
  out.fold = fold_check(m.element_type(), out.coords->dim(), out.n_cells);
  return out;
}

void CellSide::prefetch_nodes(std::size_t cell) const {
  const std::span<const double> x = coords->active_positions();
  const std::size_t dim = coords->dim();
  for (std::size_t k = 0; k < nodes_per_cell; ++k) {
    // Positions are stored as dim consecutive values per node, so node 7 in 3D starts at entry 21.
    // The bound below keeps the pointer arithmetic inside the array.
    const std::size_t at = std::size_t{connectivity[cell * nodes_per_cell + k]} * dim;
    if (at < x.size()) __builtin_prefetch(x.data() + at);
  }
}

void CellSide::geometries(std::size_t cell, std::vector<CellGeometry>& out) const {
  // clear keeps the capacity, so a list reserved once per range does not allocate again for later
  // cells.
  out.clear();
  append_geometries(cell, out);
}

// Does not clear the list, so the geometries of several sides can be placed one after another in
// it.
void CellSide::append_geometries(std::size_t cell, std::vector<CellGeometry>& out) const {
  for (std::size_t i = 0; i < tables.size(); ++i)
    out.emplace_back(tables[i], *coords, connectivity, cell, classes[i], i == 0 ? &fold : nullptr);
}

// ---- drivers -------------------------------------------------------------------------

namespace {

// A side the workers of a loop read on every cell, on cache lines of its own: on the caller's
// stack it would share lines with what is written there while the loop runs.
struct alignas(128) OwnLines {
  CellSide side;
};
// The side sits on the heap in a 128-byte aligned object, and the pointer to const keeps the
// workers from changing what they share.
std::unique_ptr<const OwnLines> side_on_own_lines(std::span<const SubSpaceHandle> spaces, const char* share_message) {
  return std::make_unique<const OwnLines>(OwnLines{CellSide::collect(spaces, share_message)});
}

// The element blocks of cells `ordered` (increasing; cells 0 … n − 1 when empty) in that order
// into `blocks`, `len` values each. A failing cell is kept in `failure`, which stops the cells
// above it (also those of later calls given the same record).
void evaluate_blocks(const CellSide& side, std::size_t n_spaces, const CellKernel& kernel, std::size_t len,
                     std::span<const std::size_t> ordered, std::size_t n, ValueBuffer& blocks,
                     par::LowestFailure& failure) {
  // Block i belongs to cell_at(i), so in a partial batch the slot is the rank within `ordered` and
  // not the cell number.
  blocks.resize(n * len);
  const auto cell_at = [&](std::size_t i) { return ordered.empty() ? i : ordered[i]; };
  par::try_for_ranges(n, par::rows_per_task(side.nodes_per_cell),
                      [&](std::size_t a, std::size_t e, const par::FirstError&) {
                        // `ordered` has to increase: the first cell is then the lowest of the
                        // range, and skipping the range leaves out no cell that could still give
                        // the reported error.
                        if (!failure.runs(cell_at(a))) return;
                        std::vector<CellGeometry> cells_geo;
                        cells_geo.reserve(n_spaces);
                        const CancelPoller poll;
                        for (std::size_t i = a; i < e; ++i) {
                          const bool ran = failure.attempt(cell_at(i), poll, [&] {
                            // Looks ahead only within this range, since cells past e belong to
                            // another task.
                            if (i + kAhead < e) side.prefetch_nodes(cell_at(i + kAhead));
                            const std::span<double> block(blocks.data() + i * len, len);
                            side.geometries(cell_at(i), cells_geo);
                            // The kernel writes straight into the shared buffer. Blocks do not
                            // overlap, so no colouring is needed at this stage.
                            std::fill(block.begin(), block.end(), 0.0);
                            kernel(cells_geo, block);
                          });
                          if (!ran) return;
                        }
                      });
}

}  // namespace

// Evaluates the blocks of all cells before the matrix is written, in a form that
// element_block_colored accepts as `evaluated`. An empty result is no error: there is either no
// space or too much data to hold at once, and the coloured driver then evaluates for itself.
std::optional<ValueBuffer> element_blocks_ahead(std::span<const SubSpaceHandle> spaces, std::size_t n_dual,
                                                std::size_t n_primal, std::span<const SubElementFieldHandle> zones,
                                                const CellKernel& kernel) {
  if (spaces.empty()) return std::nullopt;
  LockSet locks;
  CellSide::lock(locks, {spaces}, {}, zones);
  const auto own = side_on_own_lines(spaces, "element_block_colored: all FE subspaces of a block must share one submesh");
  const CellSide& side = own->side;
  const std::size_t len = n_dual * n_primal * side.nodes_per_cell * side.nodes_per_cell;
  // For 8-node cells with 3 × 3 variables, len is 9 × 64 = 576, so up to 14563 cells fit within
  // the 8388608 values.
  if (side.n_cells * len > kBlockBatchValues) return std::nullopt;
  ValueBuffer blocks;
  par::LowestFailure failure;
  // The empty cell list stands for all cells in order, so block c is at c * len, the layout the
  // one-batch path of element_block_colored expects.
  evaluate_blocks(side, spaces.size(), kernel, len, {}, side.n_cells, blocks, failure);
  failure.rethrow_if_any();
  return blocks;
}

void element_block_colored(std::span<const SubSpaceHandle> spaces, std::size_t n_dual, std::size_t n_primal,
                           std::span<const SubElementFieldHandle> zones, const CellKernel& kernel,
                           const BlockWriter& writer, std::optional<ValueBuffer> evaluated,
                           const CellHint& ahead) {
  // Unlike element_blocks_ahead, which returns nothing here, this driver cannot do its work
  // without a space.
  if (spaces.empty()) fail("element_block_colored: no FE subspace");
  LockSet locks;
  CellSide::lock(locks, {spaces}, {}, zones);
  const auto own = side_on_own_lines(spaces, "element_block_colored: all FE subspaces of a block must share one submesh");
  const CellSide& side = own->side;
  const std::size_t npc = side.nodes_per_cell;
  const std::size_t len = n_dual * n_primal * npc * npc;
  const std::size_t grain = par::rows_per_task(npc);

  // The element blocks of a batch of whole colour groups are evaluated in cell order into
  // `blocks` (cells close in number read close data), then handed to the writer group by group.
  ValueBuffer blocks;
  std::vector<std::size_t> ordered;  // the batch's cells in increasing order, unless all cells
  // Once a cell fails, the later batches still evaluate their cells below it (and write nothing):
  // the error reported is the lowest failing cell's.
  par::LowestFailure failure;
  // Reads `ordered` by reference: it is empty in the one-batch case, meaning all cells, and filled
  // anew before each partial batch.
  auto evaluate = [&](std::size_t n) {
    evaluate_blocks(side, spaces.size(), kernel, len, ordered, n, blocks, failure);
  };
  auto colors = [&] { return space_coloring(spaces[0].unlocked(), side.connectivity); };
  std::shared_ptr<const CellColoring> coloring;
  const bool one_batch = side.n_cells * len <= kBlockBatchValues;
  // Only the size is compared, so the caller must pass blocks made from the same spaces, zones and
  // kernel. A buffer of another size is ignored and the blocks are evaluated again.
  if (one_batch && evaluated && evaluated->size() == side.n_cells * len) {
    blocks = std::move(*evaluated);
    coloring = colors();
  } else if (one_batch) {
    // Every block at once, beside the colouring (computed here on first use).
    par::beside(
        [&] {
          evaluate(side.n_cells);
          return true;
        },
        [&] {
          // An exception here is dropped on purpose: `coloring` stays null and is computed again
          // below, after cell failures have been thrown. A cell's error therefore takes precedence
          // over one from the colouring.
          try {
            coloring = colors();
          } catch (...) {
          }
        });
    // Thrown before the writer has been called, so in the one-batch case a failing kernel leaves
    // the target untouched.
    failure.rethrow_if_any();
    if (!coloring) coloring = colors();  // the colouring could not be made beside
  } else {
    coloring = colors();
  }

  const std::size_t groups = coloring->class_count();
  // Each group spreads over the whole mesh: a thread takes the same stretch of every group, so
  // the rows it adds into stay in its cache.
  par::Affinity stretches;
  std::vector<std::size_t> at;  // a batch cell's position in `blocks`, unless all cells
  for (std::size_t k0 = 0; k0 < groups;) {
    // Starting at k0 + 1 puts at least one group in each batch, so a group above the limit still
    // goes through. With len = 576 and groups of 6000, 5000 and 4000 cells, the first two (11000
    // cells) form a batch, and the third would make 15000, above 14563, so it starts the next.
    std::size_t k1 = k0 + 1;
    while (k1 < groups && (coloring->offsets[k1 + 1] - coloring->offsets[k0]) * len <= kBlockBatchValues) ++k1;
    const std::size_t n = coloring->offsets[k1] - coloring->offsets[k0];
    if (!one_batch) {
      // Sized once and never cleared. Entries of earlier batches go stale, but only cells of the
      // current batch are looked up.
      if (at.empty()) at.resize(side.n_cells);
      ordered.assign(coloring->cells.begin() + static_cast<std::ptrdiff_t>(coloring->offsets[k0]),
                     coloring->cells.begin() + static_cast<std::ptrdiff_t>(coloring->offsets[k1]));
      // Joining several groups breaks the increasing order that evaluate_blocks needs, so it is
      // restored here. `at` then leads from a cell back to its slot.
      std::sort(ordered.begin(), ordered.end());
      for (std::size_t i = 0; i < n; ++i) at[ordered[i]] = i;
      evaluate(n);
    }
    // Groups run one after another, as cells of different groups may touch the same rows. After a
    // kernel failure no further group is written, but what earlier batches wrote remains in the
    // target.
    for (std::size_t k = k0; k < k1 && !failure.failed(); ++k) {
      const std::size_t* cells = coloring->cells.data() + coloring->offsets[k];
      par::try_for_ranges(coloring->offsets[k + 1] - coloring->offsets[k], grain, stretches,
                          [&](std::size_t a, std::size_t e, const par::FirstError& errors) {
                            CancelPoller poll;
                            // Errors thrown by the writer are not recorded in `failure`; they
                            // travel through the parallel loop, which tells the other ranges to
                            // stop through `errors`.
                            for (std::size_t i = a; i < e && !errors.stopped(); ++i) {
                              poll();
                              if (i + kAhead < e) {
                                // The cells of a group lie apart: their blocks are asked for early.
                                const std::size_t next = one_batch ? cells[i + kAhead] : at[cells[i + kAhead]];
                                // Eight doubles fill 64 bytes, so this touches each cache line of
                                // the block once.
                                for (std::size_t v = 0; v < len; v += 8)
                                  __builtin_prefetch(blocks.data() + next * len + v);
                                // Lets the caller fetch the rows that this later cell will add
                                // into.
                                if (ahead) ahead(cells[i + kAhead]);
                              }
                              // With all cells evaluated in order the slot is the cell number
                              // itself; otherwise it is the rank within the sorted batch.
                              const std::size_t slot = one_batch ? cells[i] : at[cells[i]];
                              writer(cells[i], std::span<const double>(blocks.data() + slot * len, len));
                            }
                          });
    }
    k0 = k1;
  }
  // Thrown only after the remaining batches have evaluated their cells below the failing one,
  // since one of those may hold the error to report.
  failure.rethrow_if_any();
}

SubMatrix element_block_triplets_per_cell(const BlockSpec& layout, const SubElementFieldHandle& material,
                                          const CellKernel& kernel) {
  const std::span<const SubSpaceHandle> spaces = layout.fespaces;
  if (spaces.empty()) fail("element_block_triplets_per_cell: no FE subspace");
  const SubMeshHandle& row_support = layout.row_support();
  const SubMeshHandle& col_support = layout.column_support();
  const std::size_t nr = layout.dual_vars.size(), nc = layout.primal_vars.size();
  // Declared outside the locked block so that the matrix is made from it after the locks are
  // released.
  Coo coo;
  {
    LockSet locks;
    const SubMeshHandle supports[] = {row_support, col_support};
    CellSide::lock(locks, {spaces}, supports, std::span<const SubElementFieldHandle>(&material, 1));
    const CellSide side = CellSide::collect(
        spaces, "element_block_triplets_per_cell: all FE subspaces of a block must share one submesh");
    const NodePositions row_positions(row_support.unlocked());
    std::vector<std::uint32_t> rows, cols;
    // Turns the connectivity into positions within the row support, node by node. A returned id is
    // a node the support lacks, and no row could be given to it.
    if (auto id = row_positions.map(side.connectivity, rows))
      fail("element_block_triplets: node " + std::to_string(*id) + " not in row support");
    // On a square block the second lookup would give the same positions, so they are copied.
    if (row_support.same(col_support)) {
      cols = rows;
    } else if (auto id = NodePositions(col_support.unlocked()).map(side.connectivity, cols)) {
      fail("element_block_triplets: node " + std::to_string(*id) + " not in col support");
    }
    const std::uint64_t n_row_nodes = row_support.unlocked().connectivity().size();
    const std::uint64_t n_col_nodes = col_support.unlocked().connectivity().size();
    const std::size_t m = side.nodes_per_cell;
    const std::size_t width = m * nc, len = m * nr * width;

    par::LowestFailure failure;
    const std::vector<Triplet> triplets = par::collect_ranges<Triplet>(
        side.n_cells, par::rows_per_task(m),
        [&](std::size_t a, std::size_t e, std::vector<Triplet>& items, const par::FirstError&) {
          if (!failure.runs(a)) return;
          std::vector<double> local(len);
          std::vector<CellGeometry> cells;
          cells.reserve(spaces.size());
          // Each cell yields exactly len triplets, zeros included, so the range's total is known
          // beforehand.
          items.reserve(items.size() + (e - a) * len);
          const CancelPoller poll;
          for (std::size_t c = a; c < e; ++c) {
            const bool ran = failure.attempt(c, poll, [&] {
              side.geometries(c, cells);
              std::fill(local.begin(), local.end(), 0.0);
              kernel(cells, local);
            });
            if (!ran) return;
            for (std::size_t i = 0; i < m; ++i) {
              const std::uint32_t r_pos = rows[c * m + i];
              for (std::size_t u = 0; u < nr; ++u) {
                // The layout's ordering decides whether variables or nodes run fastest in the
                // global numbering; the local block below has a fixed order of its own.
                const std::uint64_t row = local_index(layout.ordering, n_row_nodes, nr, {r_pos, u});
                // The local block is row-major with the variable running fastest within a node.
                // With nr = nc = 2 and m = 3, a row has 6 values: dual variable 1 of node 1 starts
                // at 18, and primal variable 0 of node 2 is entry 22.
                const double* line = local.data() + (u + i * nr) * width;
                for (std::size_t j = 0; j < m; ++j) {
                  const std::uint32_t c_pos = cols[c * m + j];
                  // Contributions of neighbouring cells to the same pair stay separate triplets;
                  // nothing is summed in this loop.
                  for (std::size_t w = 0; w < nc; ++w)
                    items.push_back({row, local_index(layout.ordering, n_col_nodes, nc, {c_pos, w}), line[w + j * nc]});
                }
              }
            }
          }
        });
    failure.rethrow_if_any();
    coo.n_rows = n_row_nodes * nr;
    coo.n_cols = n_col_nodes * nc;
    // The triplets are split into the three parallel arrays that Coo holds, in the same order.
    coo.rows.resize(triplets.size());
    coo.cols.resize(triplets.size());
    coo.values.resize(triplets.size());
    for (std::size_t k = 0; k < triplets.size(); ++k) {
      coo.rows[k] = triplets[k].row;
      coo.cols[k] = triplets[k].col;
      coo.values[k] = triplets[k].value;
    }
  }
  return SubMatrix::from_coo(row_support, col_support, layout.dual_vars, layout.primal_vars, layout.ordering,
                             layout.symmetry, std::move(coo));
}

SubNodeField scatter_to_nodes(std::span<const SubSpaceHandle> spaces, const SubMeshHandle& support,
                              std::vector<std::string> components, std::span<const SubElementFieldHandle> zones,
                              const CellKernel& kernel) {
  if (spaces.empty()) fail("scatter_to_nodes: no FE subspace");
  const std::size_t k = components.size();
  // The sums are gathered here and not in the zone itself, which cannot be created until the locks
  // are gone.
  std::vector<double> sums;
  {
    LockSet locks;
    CellSide::lock(locks, {spaces}, std::span<const SubMeshHandle>(&support, 1), zones);
    const CellSide side = CellSide::collect(spaces, "scatter_to_nodes: all FE subspaces must share one submesh");
    const NodePositions positions(support.unlocked());
    std::vector<std::uint32_t> rows;
    // Checked before any kernel runs, so each cell node has a row in `sums` below.
    if (positions.map(side.connectivity, rows)) fail("scatter_to_nodes: support does not cover a cell node");
    const std::size_t m = side.nodes_per_cell;
    sums.assign(positions.size() * k, 0.0);
    for_colored_cells(spaces[0].unlocked(), side, m * k, spaces.size(),
                      [&](std::size_t cell, std::span<double> local, std::span<const CellGeometry> cells) {
                        kernel(cells, local);
                        for (std::size_t w = 0; w < m; ++w) {
                          // This addition is unsynchronised and relies on the colour groups: no
                          // other cell running now has this node.
                          double* row = sums.data() + std::size_t{rows[cell * m + w]} * k;
                          for (std::size_t i = 0; i < k; ++i) row[i] += local[i + w * k];
                        }
                      });
  }
  // Made once no lock is held: creating the zone seals the support.
  SubNodeField zone = SubNodeField::create(support, std::move(components));
  // The zone must use one row of k values per support position, as `sums` does. This checks the
  // total before the copy would run past the end.
  PYM_ASSERT(zone.values().size() == sums.size(), "scatter_to_nodes: the zone and the sums differ in size");
  std::copy(sums.begin(), sums.end(), zone.values_mut().begin());
  return zone;
}

// ---- Gauss-point drivers ------------------------------------------------------------

SubElementField nodal_pointwise(const SubSpaceHandle& space, const NodeField& field,
                                std::span<const std::string> gathered, std::vector<std::string> outputs,
                                const NodalClosure& closure, const AbsentPairs& absent) {
  SubElementField out = SubElementField::create(space, std::move(outputs));
  // The gathered columns at every node of the space, read before the space is locked: the view
  // locks field zones and their supports, which rank around spaces (base/handle.hpp).
  const SubMeshHandle submesh = space.unlocked().submesh();
  // An empty field has no coordinates to compare with. Its columns are then treated as absent by
  // the gather below.
  if (!field.empty()) check_coords_match(field.coords(), SubMesh::coords_of(submesh));
  const std::shared_ptr<const NodeIndex> nodes = submesh.read()->node_index();
  const std::size_t k = gathered.size();
  // One row per distinct node of the submesh, so a node shared by several cells is looked up in
  // the field only once.
  std::vector<double> table(nodes->size() * k);
  const std::span<const std::uint32_t> ids = nodes->distinct();
  // The first (node, column) pair no zone holds, node-major over `checked`.
  std::span<const std::string> checked = gathered;
  std::size_t missing = NodeFieldView::kAllHeld;
  std::vector<std::string> complete;
  {
    const NodeFieldView view(field);
    // Absent pairs are left as 0.0 in the table. Without a `refusing` name that is the final
    // answer and no error follows.
    missing = gather_columns(view, ids, gathered, table);
    if (absent.refusing != nullptr && missing != NodeFieldView::kAllHeld) {
      // With a `required` list only those columns can cause a refusal, and other gaps stay zero.
      // The second gather serves that test alone and writes to a scratch, so `table` keeps the
      // values of all gathered columns.
      if (!absent.required.empty()) {
        checked = absent.required;
        std::vector<double> scratch(ids.size() * checked.size());
        missing = gather_columns(view, ids, checked, scratch);
      }
      // Worked out here because it needs the view, which is gone when the message is built.
      if (missing != NodeFieldView::kAllHeld && absent.hint) complete = columns_held_everywhere(view, ids, gathered);
    }
  }
  if (absent.refusing != nullptr && missing != NodeFieldView::kAllHeld) {
    const std::size_t width = checked.size();
    // Positions are node-major: with 3 checked columns, position 7 is node 2, column 1. The width
    // cannot be zero, because an empty column list reports nothing missing.
    const std::uint32_t id = ids[missing / width];
    const std::string& name = checked[missing % width];
    const auto r = submesh.read();
    const std::span<const std::uint32_t> conn = r->connectivity();
    const std::size_t npc = std::max<std::size_t>(r->nodes_per_cell(), 1);
    // The first occurrence of the node in the connectivity gives the lowest cell using it. Found
    // at entry 10 with 4 nodes per cell, it lies in cell 2.
    const std::size_t cell = static_cast<std::size_t>(std::find(conn.begin(), conn.end(), id) - conn.begin()) / npc;
    std::string message = std::string(absent.refusing) + ": no subfield defines (node " + std::to_string(id) +
                          ", component " + name + ") of cell " + std::to_string(cell) + " of the FE subspace";
    if (!complete.empty()) {
      message += "; the field holds " + name +
                 " at other nodes only — select the components held at every node of the FE subspace, as " +
                 component_selection(complete);
    }
    fail(message);
  }
  // Taken only now, after the view has released its own locks, so that the two sets are never held
  // together.
  LockSet locks;
  const SubSpaceHandle spaces[] = {space};
  CellSide::lock(locks, {spaces}, {}, {});
  const CellSide side = CellSide::collect(spaces, "nodal_pointwise: all FE subspaces must share one submesh");
  const std::size_t m = side.nodes_per_cell;
  // The gather buffer is a fixed array on each worker's stack, so its capacity is checked once
  // here and not in the loop.
  if (m * k > MAX_CELL_DOFS) {
    fail("nodal_pointwise: " + std::to_string(m) + " nodes × " + std::to_string(k) + " components exceeds the " +
         std::to_string(MAX_CELL_DOFS) + " values a cell's gather buffer holds");
  }
  const std::size_t chunk = side.tables[0].n_gauss * out.component_count();
  PYM_ASSERT(chunk != 0, "chunk_size must not be zero");
  // The writable view is obtained once, before the workers start. Each cell then fills only its
  // own chunk, which is why no colouring is used.
  const std::span<double> values = out.values_mut();
  PYM_ASSERT(values.size() == side.n_cells * chunk, "nodal_pointwise: the zone does not fit the space");
  par::LowestFailure failure;
  par::try_for_ranges(side.n_cells, par::rows_per_task(side.tables[0].n_gauss),
                      [&](std::size_t a, std::size_t e, const par::FirstError&) {
                        double buffer[MAX_CELL_DOFS];
                        const CancelPoller poll;
                        for (std::size_t c = a; c < e; ++c) {
                          const bool ran = failure.attempt(c, poll, [&] {
                            const CellGeometry cell(side.tables[0], *side.coords, side.connectivity, c,
                                                    side.classes[0], &side.fold);
                            const auto ids = cell.node_ids();
                            for (std::size_t j = 0; j < ids.size(); ++j) {
                              // The index was built from this same submesh, so each cell node has
                              // an entry, and its value is the node's row in the table.
                              const double* row = table.data() + std::size_t{*nodes->find(ids[j])} * k;
                              std::copy(row, row + k, buffer + j * k);
                            }
                            closure(cell, std::span<const double>(buffer, m * k), values.subspan(c * chunk, chunk));
                          });
                          if (!ran) return;
                        }
                      });
  failure.rethrow_if_any();
  return out;
}

// Interpolates all components of the field on each space, with the same names for input and
// output. The spaces are handled one at a time, each with its own locks.
std::vector<SubElementFieldHandle> nodal_pointwise(const NodeField& field, std::span<const SubSpaceHandle> spaces,
                                                   const AbsentPairs& absent) {
  const std::vector<std::string> names = field.components();
  std::vector<SubElementFieldHandle> out;
  out.reserve(spaces.size());
  for (const SubSpaceHandle& space : spaces) {
    check_not_model_embedded(space, "shape values");
    out.push_back(SubElementFieldHandle::make(nodal_pointwise(space, field, names, names, interpolation_closure(), absent)));
  }
  return out;
}

SubElementField gauss_pointwise(const SubSpaceHandle& space, const SubElementFieldHandle& deformation,
                                const SubElementFieldHandle& previous_state, const SubElementFieldHandle& material,
                                std::vector<std::string> outputs, const PointClosure& op) {
  SubElementField out = SubElementField::create(space, std::move(outputs));
  LockSet locks;
  const SubSpaceHandle spaces[] = {space};
  // This order is shared by `roles` and by the arguments passed to `op`, so all three must change
  // together.
  const SubElementFieldHandle zones[] = {deformation, previous_state, material};
  CellSide::lock(locks, {spaces}, {}, zones);
  const CellSide side = CellSide::collect(spaces, "gauss_pointwise: all FE subspaces must share one submesh");
  const std::size_t n_gauss = side.tables[0].n_gauss;
  const char* roles[] = {"deformation", "previous state", "material"};
  const SubElementField* in[3];
  for (int i = 0; i < 3; ++i) {
    in[i] = &zones[i].unlocked();
    // Compared before the loop so that point_slice is asked only for cells and points the zones
    // have, and the message can name the zone at fault.
    if (in[i]->cell_count() != side.n_cells || in[i]->gauss_count() != n_gauss) {
      fail(std::string(roles[i]) + ": " + std::to_string(in[i]->cell_count()) + " cells × " +
           std::to_string(in[i]->gauss_count()) + " Gauss points, but this FE subspace has " +
           std::to_string(side.n_cells) + " × " + std::to_string(n_gauss));
    }
  }
  const std::size_t n_out = out.component_count();
  const std::span<double> values = out.values_mut();
  par::LowestFailure failure;
  par::try_for_ranges(side.n_cells, par::rows_per_task(n_gauss),
                      [&](std::size_t a, std::size_t e, const par::FirstError&) {
                        const CancelPoller poll;
                        for (std::size_t c = a; c < e; ++c) {
                          const bool ran = failure.attempt(c, poll, [&] {
                            const CellGeometry cell(side.tables[0], *side.coords, side.connectivity, c,
                                                    side.classes[0], &side.fold);
                            // Values run by cell, then Gauss point, then component: with 4 points
                            // and 6 outputs, point 1 of cell 2 starts at (2 × 4 + 1) × 6 = 54.
                            for (std::size_t g = 0; g < n_gauss; ++g) {
                              op(cell, g, in[0]->point_slice(c, g), in[1]->point_slice(c, g),
                                 in[2]->point_slice(c, g), values.subspan((c * n_gauss + g) * n_out, n_out));
                            }
                          });
                          if (!ran) return;
                        }
                      });
  failure.rethrow_if_any();
  return out;
}

// Keeps the order of `names` and drops those missing at even one node of the space. It gives the
// same kind of list that nodal_pointwise offers as a hint in its refusal.
std::vector<std::string> components_held_on(const SubSpaceHandle& space, const NodeField& field,
                                            std::span<const std::string> names) {
  const SubMeshHandle submesh = space.unlocked().submesh();
  if (!field.empty()) check_coords_match(field.coords(), SubMesh::coords_of(submesh));
  const std::shared_ptr<const NodeIndex> nodes = submesh.read()->node_index();
  const NodeFieldView view(field);
  return columns_held_everywhere(view, nodes->distinct(), names);
}

// One name gives field["a"], whereas two give field[["a", "b"]] with a list inside the brackets.
// The names are quoted as they are, without escaping.
std::string component_selection(std::span<const std::string> names) {
  std::string quoted;
  for (const std::string& n : names) quoted += (quoted.empty() ? "\"" : ", \"") + n + "\"";
  return names.size() == 1 ? "field[" + quoted + "]" : "field[[" + quoted + "]]";
}

}  // namespace pym
