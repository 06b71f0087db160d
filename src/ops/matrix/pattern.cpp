#include "ops/matrix/pattern.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include <tbb/enumerable_thread_specific.h>

#include "base/cancel_poll.hpp"
#include "base/parallel.hpp"
#include "ops/matrix/finalize.hpp"

namespace pym {
namespace {

constexpr std::uint32_t kAbsentPosition = 0xffffffffu;

std::string not_in_support(std::uint32_t id, const char* side) {
  return "coupling block: node " + std::to_string(id) + " is not in the " + side + " support";
}

// Positions of a connectivity in a support; a missing node fails naming `side`.
CellPattern::Positions positions_in(const SubMesh& support, std::span<const std::uint32_t> conn, const char* side) {
  CellPattern::Positions out;
  if (auto missing = NodePositions(support).map(conn, out)) fail(not_in_support(*missing, side));
  return out;
}

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

bool same_handles(const std::vector<SubSpaceHandle>& a, const std::vector<SubSpaceHandle>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!a[i].same(b[i])) return false;
  return true;
}

// One block while the pattern is built.
struct PatternBlock {
  bool computed = false;
  std::vector<PatternPair> pairs;  // literal
  CellPattern cells;               // computed
  std::vector<std::uint32_t> row_map;
  std::vector<std::uint32_t> col_map;

  // Computed: the global rows of every cell (row node slot × variable) and its global columns
  // (column node slot × variable, the same for each of its rows), cell after cell; one array
  // when they are equal.
  std::vector<std::uint32_t, UninitAllocator<std::uint32_t>> cell_rows;
  std::vector<std::uint32_t, UninitAllocator<std::uint32_t>> cell_cols;
  bool rows_are_cols = false;

  std::size_t rows_per_cell() const { return cells.row_nodes_per_cell * cells.n_row_vars; }
  std::size_t columns_per_row() const { return cells.col_nodes_per_cell * cells.n_col_vars; }
  const std::uint32_t* columns_of(std::size_t c) const { return cell_cols.data() + c * columns_per_row(); }
  template <class F>
  void for_each_row(std::size_t c, F&& f) const {
    const std::size_t per = rows_per_cell();
    const std::uint32_t* rows = (rows_are_cols ? cell_cols : cell_rows).data() + c * per;
    for (std::size_t k = 0; k < per; ++k) f(rows[k]);
  }
  // Fills cell_rows and cell_cols from the maps and the cell pattern.
  void global_cells() {
    const CellPattern& p = cells;
    rows_are_cols = p.same_positions && p.n_row_nodes == p.n_col_nodes && p.n_row_vars == p.n_col_vars &&
                    row_map == col_map;
    const std::size_t per_row = columns_per_row(), per_cell = rows_per_cell();
    cell_cols.resize(p.n_cells * per_row);
    if (!rows_are_cols) cell_rows.resize(p.n_cells * per_cell);
    // The map entries of one node's variables: from position × n_vars in steps of 1 (node-major)
    // or from the position in steps of n_nodes (variable-major).
    const bool by_node = p.ordering != DofOrdering::VarsThenNodes;
    auto gather = [by_node](const std::uint32_t* positions, std::size_t nodes, std::size_t n_vars,
                            std::size_t n_nodes, const std::uint32_t* map, std::uint32_t* out) {
      const std::size_t step = by_node ? 1 : n_nodes;
      for (std::size_t j = 0; j < nodes; ++j) {
        const std::uint32_t* first = map + (by_node ? std::size_t{positions[j]} * n_vars : positions[j]);
        for (std::size_t w = 0; w < n_vars; ++w) *out++ = first[w * step];
      }
    };
    const std::uint32_t* col_positions = (p.same_positions ? p.row_positions : p.col_positions).data();
    par::for_ranges(p.n_cells, par::rows_per_task(per_row + per_cell), [&](std::size_t a, std::size_t e) {
      for (std::size_t c = a; c < e; ++c) {
        gather(col_positions + c * p.col_nodes_per_cell, p.col_nodes_per_cell, p.n_col_vars, p.n_col_nodes,
               col_map.data(), cell_cols.data() + c * per_row);
        if (rows_are_cols) continue;
        gather(p.row_positions.data() + c * p.row_nodes_per_cell, p.row_nodes_per_cell, p.n_row_vars, p.n_row_nodes,
               row_map.data(), cell_rows.data() + c * per_cell);
      }
    });
  }
};

// The slot table of one block, sized and formed before the rows fill it.
BlockSlots empty_slots(const PatternBlock& b) {
  BlockSlots t;
  if (!b.computed) {
    t.form = BlockSlots::Form::Literal;
    t.literal.resize(b.pairs.size());
    return t;
  }
  const CellPattern& p = b.cells;
  bool compact = p.n_col_vars > 1 && p.ordering == DofOrdering::NodesThenVars;
  for (std::size_t q = 0; compact && q < p.n_col_nodes; ++q)
    for (std::size_t w = 1; w < p.n_col_vars; ++w)
      if (b.col_map[q * p.n_col_vars + w] != b.col_map[q * p.n_col_vars] + w) compact = false;
  t.form = compact ? BlockSlots::Form::Compact : BlockSlots::Form::Full;
  t.n_col_vars = compact ? p.n_col_vars : 1;
  const std::size_t col_entries = compact ? p.col_nodes_per_cell : p.col_nodes_per_cell * p.n_col_vars;
  t.per_cell = p.n_row_vars * p.row_nodes_per_cell * col_entries;
  t.slots.resize(p.n_cells * t.per_cell);
  return t;
}

// The raw entries of every row, as items: a literal pair, or one row (node slot × variable, in
// for_each_row order) of one cell of a computed block. Items are numbered across the blocks,
// block after block; each row lists the items that land in it, in increasing order.
class RowItems {
 public:
  RowItems(const std::vector<PatternBlock>& blocks, std::size_t n_rows) : blocks_(blocks) {
    std::uint64_t base = 0, total = 0;
    for (const PatternBlock& w : blocks) {
      bases_.push_back(base);
      const std::size_t per = w.rows_per_cell();
      shifts_.push_back(per <= 1 ? 0 : static_cast<unsigned>(std::bit_width(per - 1)));
      base += w.computed ? std::uint64_t{w.cells.n_cells} << shifts_.back() : w.pairs.size();
      total += w.computed ? std::uint64_t{w.cells.n_cells} * per : w.pairs.size();
    }
    // Runs of consecutive items (cells or pairs, across blocks), each with its own count per row:
    // counted, then placed run after run, every pass without atomics. A run holds per_run items
    // or more (a cell's rows stay together), so the counts take at most about twice the memory
    // of the items, however many blocks there are.
    std::uint64_t per_run = std::max<std::uint64_t>({total / (2 * par::max_threads()), n_rows / 2, 4096});
    per_run = std::min<std::uint64_t>(per_run, std::uint64_t{1} << 31);
    std::vector<Segment> run;
    std::uint64_t in_run = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const PatternBlock& w = blocks[b];
      const std::size_t units = w.computed ? w.cells.n_cells : w.pairs.size();
      const std::uint64_t per_unit = w.computed ? w.rows_per_cell() : 1;
      if (per_unit == 0) continue;
      for (std::size_t u = 0; u < units;) {
        const std::uint64_t want = (per_run - in_run + per_unit - 1) / per_unit;
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(units - u, want));
        run.push_back({b, u, u + take});
        in_run += take * per_unit;
        u += take;
        if (in_run >= per_run) {
          runs_.push_back(std::move(run));
          run.clear();
          in_run = 0;
        }
      }
    }
    if (!run.empty()) runs_.push_back(std::move(run));
    const std::size_t n_runs = runs_.size();
    std::vector<std::uint32_t, UninitAllocator<std::uint32_t>> counts(n_runs * n_rows);
    par::for_ranges(n_runs, 1, [&](std::size_t k0, std::size_t k1) {
      for (std::size_t k = k0; k < k1; ++k) {
        std::uint32_t* count = counts.data() + k * n_rows;
        std::fill(count, count + n_rows, 0u);
        for_each_item(runs_[k], [&](std::uint32_t r, std::uint64_t) { ++count[r]; });
      }
    });
    // Each run's count becomes its first place within the row.
    start_.assign(n_rows + 1, 0);
    par::for_ranges(n_rows, 1024, [&](std::size_t r0, std::size_t r1) {
      for (std::size_t k = 0; k < n_runs; ++k) {
        std::uint32_t* count = counts.data() + k * n_rows;
        for (std::size_t r = r0; r < r1; ++r) {
          const std::uint32_t c = count[r];
          count[r] = static_cast<std::uint32_t>(start_[r + 1]);
          start_[r + 1] += c;
        }
      }
    });
    for (std::size_t r = 1; r <= n_rows; ++r) start_[r] += start_[r - 1];
    items_.resize(start_[n_rows]);
    par::for_ranges(n_runs, 1, [&](std::size_t k0, std::size_t k1) {
      for (std::size_t k = k0; k < k1; ++k) {
        std::uint32_t* place = counts.data() + k * n_rows;
        for_each_item(runs_[k], [&](std::uint32_t r, std::uint64_t item) { items_[start_[r] + place[r]++] = item; });
      }
    });
  }

  std::span<const std::uint64_t> of(std::size_t r) const {
    return {items_.data() + start_[r], items_.data() + start_[r + 1]};
  }
  // What an item is: its block, and the pair index (literal) or the cell and its row (node slot ×
  // variable, for_each_row order) (computed).
  struct Item {
    std::size_t block;
    std::uint64_t index;
    std::size_t row;
  };
  // `hint` is a block to try first, then the one after it (the last one found: a row's items run
  // in increasing order, mostly within one block); it is updated.
  Item locate(std::uint64_t item, std::size_t& hint) const {
    auto holds = [&](std::size_t b) {
      return b < bases_.size() && bases_[b] <= item && (b + 1 == bases_.size() || item < bases_[b + 1]);
    };
    std::size_t b = hint;
    if (!holds(b) && holds(b + 1)) b = hint = b + 1;
    if (!holds(b)) {
      // The last block starting at or before the item (blocks without items share their base).
      const auto at = std::upper_bound(bases_.begin(), bases_.end(), item);
      PYM_ASSERT(at != bases_.begin(), "build_pattern: an item before the first block");
      b = hint = static_cast<std::size_t>(at - bases_.begin()) - 1;
    }
    const std::uint64_t k = item - bases_[b];
    if (!blocks_[b].computed) return {b, k, 0};
    return {b, k >> shifts_[b], static_cast<std::size_t>(k & ((std::uint64_t{1} << shifts_[b]) - 1))};
  }

 private:
  struct Segment {
    std::size_t block, first, last;  // cells or pairs [first, last) of the block
  };
  // f(row, item) for every item of a run, in order.
  template <class F>
  void for_each_item(const std::vector<Segment>& run, F&& f) const {
    for (const Segment& seg : run) {
      const PatternBlock& w = blocks_[seg.block];
      const std::uint64_t base = bases_[seg.block];
      if (!w.computed) {
        for (std::size_t k = seg.first; k < seg.last; ++k) f(w.pairs[k].row, base + k);
        continue;
      }
      const unsigned shift = shifts_[seg.block];
      for (std::size_t c = seg.first; c < seg.last; ++c) {
        std::uint64_t item = base + (std::uint64_t{c} << shift);
        w.for_each_row(c, [&](std::uint32_t r) { f(r, item++); });
      }
    }
  }

  const std::vector<PatternBlock>& blocks_;
  std::vector<std::uint64_t> bases_;
  std::vector<unsigned> shifts_;  // computed: an item is (cell << shift) | row of the cell
  std::vector<std::vector<Segment>> runs_;
  std::vector<std::uint64_t> start_;
  std::vector<std::uint64_t, UninitAllocator<std::uint64_t>> items_;
};

}  // namespace

// ---- node positions ------------------------------------------------------------------

NodePositions::NodePositions(const SubMesh& support) {
  const auto nodes = support.connectivity();
  size_ = nodes.size();
  // Ids few against the list: a table by id.
  std::uint32_t top = 0;
  for (std::uint32_t id : nodes) top = std::max(top, id);
  if (!nodes.empty() && std::size_t{top} < 4 * nodes.size() + 4096) {
    first_position_.assign(std::size_t{top} + 1, kAbsentPosition);
    for (std::size_t j = nodes.size(); j-- > 0;) first_position_[nodes[j]] = static_cast<std::uint32_t>(j);
    return;
  }
  index_ = support.node_index();
  if (index_->size() == size_) return;  // no repeats: ranks are positions
  first_position_.assign(index_->size(), kAbsentPosition);
  for (std::size_t j = 0; j < nodes.size(); ++j) {
    const std::uint32_t r = *index_->find(nodes[j]);
    if (first_position_[r] == kAbsentPosition) first_position_[r] = static_cast<std::uint32_t>(j);
  }
}

std::optional<std::uint32_t> NodePositions::find(std::uint32_t id) const {
  if (!index_) {
    if (id >= first_position_.size() || first_position_[id] == kAbsentPosition) return std::nullopt;
    return first_position_[id];
  }
  const auto r = index_->find(id);
  if (!r || first_position_.empty()) return r;
  return first_position_[*r];
}

std::optional<std::uint32_t> NodePositions::map_into(std::span<const std::uint32_t> ids, std::uint32_t* out) const {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::atomic<std::size_t> first_missing{kNone};
  auto missing = [&](std::size_t i) {
    std::size_t seen = first_missing.load(std::memory_order_relaxed);
    while (i < seen && !first_missing.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
    }
  };
  if (!index_) {
    // A table by id: one read per id.
    const std::uint32_t* table = first_position_.data();
    const std::size_t n = first_position_.size();
    par::for_ranges(ids.size(), 4096, [&](std::size_t a, std::size_t e) {
      for (std::size_t i = a; i < e; ++i) {
        const std::uint32_t id = ids[i];
        const std::uint32_t p = id < n ? table[id] : kAbsentPosition;
        if (p == kAbsentPosition) return missing(i);
        out[i] = p;
      }
    });
  } else {
    par::for_ranges(ids.size(), 4096, [&](std::size_t a, std::size_t e) {
      for (std::size_t i = a; i < e; ++i) {
        const auto p = find(ids[i]);
        if (!p) return missing(i);
        out[i] = *p;
      }
    });
  }
  const std::size_t m = first_missing.load();
  if (m == kNone) return std::nullopt;
  return ids[m];
}

// ---- cell patterns -------------------------------------------------------------------

CellPattern cell_pattern_single(const SubSpaceHandle& space, const SubMeshHandle& row_support,
                                const SubMeshHandle& col_support, std::size_t n_row_vars, std::size_t n_col_vars,
                                DofOrdering ordering) {
  LockSet locks;
  locks.read(space);
  const SubFiniteElementSpace& s = space.unlocked();
  locks.read(s.submesh());
  read_lock_supports(locks, row_support, col_support);
  const auto conn = s.submesh().unlocked().connectivity();
  CellPattern p;
  p.n_cells = s.cell_count();
  p.row_nodes_per_cell = p.n_cells == 0 ? 0 : conn.size() / p.n_cells;
  p.col_nodes_per_cell = p.row_nodes_per_cell;
  p.n_row_nodes = row_support.unlocked().connectivity().size();
  p.n_col_nodes = col_support.unlocked().connectivity().size();
  p.n_row_vars = n_row_vars;
  p.n_col_vars = n_col_vars;
  p.ordering = ordering;
  p.row_positions = positions_in(row_support.unlocked(), conn, "row");
  p.same_positions = row_support.same(col_support);
  if (!p.same_positions) p.col_positions = positions_in(col_support.unlocked(), conn, "column");
  return p;
}

CellPattern cell_pattern_coupling(const SubSpaceHandle& row_space, const SubSpaceHandle& col_space,
                                  const SubMeshHandle& row_support, const SubMeshHandle& col_support,
                                  std::size_t n_row_vars, std::size_t n_col_vars, DofOrdering ordering) {
  LockSet locks;
  locks.read(row_space);
  locks.read(col_space);
  const SubFiniteElementSpace& a = row_space.unlocked();
  const SubFiniteElementSpace& b = col_space.unlocked();
  locks.read(a.submesh());
  locks.read(b.submesh());
  read_lock_supports(locks, row_support, col_support);
  const std::size_t n_row = a.cell_count(), n_col = b.cell_count();
  check_conforming(n_row, n_col);
  const auto row_conn = a.submesh().unlocked().connectivity();
  const auto col_conn = b.submesh().unlocked().connectivity();
  CellPattern p;
  p.n_cells = n_row;
  p.row_nodes_per_cell = n_row == 0 ? 0 : row_conn.size() / n_row;
  p.col_nodes_per_cell = n_row == 0 ? 0 : col_conn.size() / n_row;
  p.n_row_nodes = row_support.unlocked().connectivity().size();
  p.n_col_nodes = col_support.unlocked().connectivity().size();
  p.n_row_vars = n_row_vars;
  p.n_col_vars = n_col_vars;
  p.ordering = ordering;
  p.row_positions = positions_in(row_support.unlocked(), row_conn, "row");
  p.col_positions = positions_in(col_support.unlocked(), col_conn, "column");
  return p;
}

void check_conforming(std::size_t n_row, std::size_t n_col) {
  if (n_row != n_col) {
    fail("coupling block: the two sides of an interface must be conforming — " + std::to_string(n_row) +
         " cell(s) facing " + std::to_string(n_col));
  }
}

// ---- shapes --------------------------------------------------------------------------

BlockShape BlockShape::of(const SubMatrix& block) {
  BlockShape s;
  s.computed = block.is_computed();
  s.row_support = block.row_support();
  s.col_support = block.col_support();
  if (s.computed) {
    s.fespaces = block.recipe()->fespaces;
    s.col_fespaces = block.recipe()->col_fespaces;
  }
  s.dual_vars = block.dual_vars();
  s.primal_vars = block.primal_vars();
  s.ordering = block.ordering();
  s.symmetry = block.symmetry();
  const Coo& coo = block.coo();
  s.entries = coo.size();
  std::uint64_t h = 0x9e3779b97f4a7c15ull ^ coo.size();
  for (std::size_t k = 0; k < coo.size(); ++k) h = mix(mix(h ^ coo.rows[k]) ^ coo.cols[k]);
  s.pairs_hash = h;
  return s;
}

bool BlockShape::same(const BlockShape& o) const {
  return computed == o.computed && row_support.same(o.row_support) && col_support.same(o.col_support) &&
         same_handles(fespaces, o.fespaces) && same_handles(col_fespaces, o.col_fespaces) &&
         dual_vars == o.dual_vars && primal_vars == o.primal_vars && ordering == o.ordering &&
         symmetry == o.symmetry && entries == o.entries && pairs_hash == o.pairs_hash;
}

std::vector<BlockShape> block_shapes(const Matrix& matrix) {
  std::vector<BlockShape> out;
  out.reserve(matrix.size());
  for (const SubMatrixHandle& h : matrix.blocks()) out.push_back(BlockShape::of(*h.read()));
  return out;
}

bool same_shapes(std::span<const BlockShape> a, std::span<const BlockShape> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!a[i].same(b[i])) return false;
  return true;
}

// ---- limits --------------------------------------------------------------------------

void check_slot_limit(std::uint64_t nnz) {
  if (nnz > 0xffffffffull) {
    fail("build_pattern: " + std::to_string(nnz) +
         " stored entries exceed the 4294967295 a 32-bit slot index can name — this problem is past what an "
         "assembled matrix holds");
  }
}

void check_dof_limit(std::uint64_t n, const char* side) {
  if (n >= DofLookup::kAbsent) {
    fail("build_pattern: " + std::to_string(n) + " " + side +
         " DOFs exceed the 4294967294 a 32-bit position can name — this problem is past what an assembled matrix "
         "holds");
  }
}

// ---- build ---------------------------------------------------------------------------

namespace {

// Maps and pairs or cell patterns, one block at a time under its read lock; each block's shape
// goes to `shapes`.
std::vector<PatternBlock> read_blocks(const Matrix& matrix, const std::vector<std::string>& names,
                                      const DofLookup& row_lookup, const DofLookup& col_lookup,
                                      std::vector<BlockShape>& shapes) {
  std::vector<PatternBlock> blocks(matrix.size());
  shapes.reserve(matrix.size());
  for (std::size_t i = 0; i < matrix.size(); ++i) {
    auto b = matrix.blocks()[i].read();
    PatternBlock& w = blocks[i];
    shapes.push_back(BlockShape::of(*b));
    w.row_map = global_positions(b->block_row_keys(names), row_lookup);
    w.col_map = global_positions(b->block_col_keys(names), col_lookup);
    w.computed = b->is_computed();
    if (!w.computed) {
      w.pairs = literal_block_pattern_pairs(b->coo(), w.row_map, w.col_map);
      continue;
    }
    const ComputedRecipe& r = *b->recipe();
    PYM_ASSERT(!r.fespaces.empty(), "build_pattern: a computed block whose recipe lists no FE subspace");
    w.cells = r.col_fespaces.empty()
                  ? cell_pattern_single(r.fespaces[0], b->row_support(), b->col_support(), b->dual_vars().size(),
                                        b->primal_vars().size(), b->ordering())
                  : cell_pattern_coupling(r.fespaces[0], r.col_fespaces[0], b->row_support(), b->col_support(),
                                          b->dual_vars().size(), b->primal_vars().size(), b->ordering());
  }
  return blocks;
}

// f(column) for every raw column of an item.
template <class F>
void for_each_column(const std::vector<PatternBlock>& blocks, const RowItems::Item& it, F&& f) {
  const PatternBlock& w = blocks[it.block];
  if (!w.computed) {
    f(w.pairs[it.index].col);
    return;
  }
  const std::size_t per_row = w.columns_per_row();
  const std::uint32_t* cc = w.columns_of(it.index);
  for (std::size_t j = 0; j < per_row; ++j) f(cc[j]);
}

// The distinct columns of every row, sorted, and its items' slots as positions within the row.
// Rows run in chunks of `row_grain`, each thread with a column stamp (the last row that met a
// column) and the column's position in that row: a row's distinct columns are found without
// sorting its raw entries, then sorted and kept with the chunk.
class ColumnPass {
 public:
  ColumnPass(const std::vector<PatternBlock>& blocks, const RowItems& items, std::size_t n_rows, std::size_t n_cols)
      : blocks_(blocks), items_(items), n_rows_(n_rows), n_cols_(n_cols) {
    for (const PatternBlock& w : blocks)
      if (w.computed) widest_item_ = std::max(widest_item_, w.columns_per_row());
  }

  std::size_t row_grain() const { return row_grain_; }

  // Fills the chunks' columns, each row's count at offsets[r + 1], and the slots of every item
  // (positions within its row).
  void run(std::vector<std::vector<std::uint32_t, UninitAllocator<std::uint32_t>>>& chunk_cols,
           std::vector<std::uint64_t>& offsets, std::vector<BlockSlots>& slots) const {
    chunk_cols.resize(n_chunks_);
    offsets.assign(n_rows_ + 1, 0);
    tbb::enumerable_thread_specific<Scratch> scratch([&] {
      return Scratch{std::vector<std::uint32_t>(n_cols_, kUnseen), std::make_unique_for_overwrite<std::uint32_t[]>(n_cols_)};
    });
    par::try_for_ranges(n_chunks_, 1, [&](std::size_t c0, std::size_t c1, const par::FirstError& errors) {
      Scratch& own = scratch.local();
      std::size_t hint = 0;
      const CancelPoller poll;
      for (std::size_t chunk = c0; chunk < c1 && !errors.stopped(); ++chunk) {
        // Filled here, stored once full: the chunks' lists lie side by side.
        auto kept = std::move(chunk_cols[chunk]);
        const std::size_t row_end = std::min(n_rows_, (chunk + 1) * row_grain_);
        for (std::size_t r = chunk * row_grain_; r < row_end; ++r) {
          poll();
          const std::size_t first = kept.size();
          distinct_columns(r, own.stamp.data(), hint, kept);
          for (std::size_t k = first; k < kept.size(); ++k)
            own.position[kept[k]] = static_cast<std::uint32_t>(k - first);
          offsets[r + 1] = kept.size() - first;
          slots_within_row(r, own.position.get(), hint, slots);
        }
        chunk_cols[chunk] = std::move(kept);
      }
    });
  }

 private:
  static constexpr std::uint32_t kUnseen = 0xffffffffu;
  struct Scratch {
    std::vector<std::uint32_t> stamp;
    std::unique_ptr<std::uint32_t[]> position;  // read only where stamped
  };

  // Appends row r's distinct columns to `kept`, sorted; `seen` is the thread's column stamp.
  void distinct_columns(std::size_t r, std::uint32_t* const seen, std::size_t& hint,
                        std::vector<std::uint32_t, UninitAllocator<std::uint32_t>>& kept) const {
    const auto row = static_cast<std::uint32_t>(r);
    const std::size_t first = kept.size();
    // Room for every distinct column of the row (left uninitialised); the distinct ones are kept.
    kept.resize(first + std::min(items_.of(r).size() * widest_item_, n_cols_));
    std::uint32_t* const row_cols = kept.data() + first;
    std::size_t n_distinct = 0;
    for (std::uint64_t item : items_.of(r)) {
      for_each_column(blocks_, items_.locate(item, hint), [&](std::uint32_t c) {
        if (seen[c] != row) {
          seen[c] = row;
          row_cols[n_distinct++] = c;
        }
      });
    }
    kept.resize(first + n_distinct);
    std::sort(kept.begin() + static_cast<std::ptrdiff_t>(first), kept.end());
  }

  // Writes the slots of row r's items as the positions of their columns within the row; the
  // row's offset is added once all rows are counted.
  void slots_within_row(std::size_t r, const std::uint32_t* const position, std::size_t& hint,
                        std::vector<BlockSlots>& slots) const {
    for (std::uint64_t item : items_.of(r)) {
      const RowItems::Item it = items_.locate(item, hint);
      const PatternBlock& w = blocks_[it.block];
      BlockSlots& t = slots[it.block];
      if (!w.computed) {
        t.literal[it.index] = position[w.pairs[it.index].col];
        continue;
      }
      const std::size_t col_entries = t.per_cell / w.rows_per_cell();
      const std::uint32_t* cc = w.columns_of(it.index);
      std::uint32_t* slot = t.slots.data() + it.index * t.per_cell + it.row * col_entries;
      const std::size_t step = t.form == BlockSlots::Form::Compact ? t.n_col_vars : 1;
      for (std::size_t j = 0; j < col_entries; ++j) slot[j] = position[cc[j * step]];
    }
  }

  const std::vector<PatternBlock>& blocks_;
  const RowItems& items_;
  std::size_t n_rows_, n_cols_;
  std::size_t widest_item_ = 1;  // the most raw columns one item gives
  std::size_t row_grain_ = std::max<std::size_t>(par::kTaskGrain, n_rows_ / (4 * par::max_threads() + 1));
  std::size_t n_chunks_ = (n_rows_ + row_grain_ - 1) / row_grain_;
};

// The columns of all rows, copied chunk by chunk into a fresh array.
std::shared_ptr<std::vector<std::uint64_t>> gathered_columns(
    const std::vector<std::vector<std::uint32_t, UninitAllocator<std::uint32_t>>>& chunk_cols, std::size_t row_grain,
    const std::vector<std::uint64_t>& offsets) {
  auto cols = std::make_shared<std::vector<std::uint64_t>>(offsets.back());
  par::for_ranges(chunk_cols.size(), 1, [&](std::size_t c0, std::size_t c1) {
    for (std::size_t chunk = c0; chunk < c1; ++chunk)
      std::copy(chunk_cols[chunk].begin(), chunk_cols[chunk].end(),
                cols->begin() + static_cast<std::ptrdiff_t>(offsets[chunk * row_grain]));
  });
  return cols;
}

// Each slot, a position within its row, becomes a position in the whole array: the row's offset
// added, cell by cell.
void add_row_offsets(const std::vector<PatternBlock>& blocks, const std::vector<std::uint64_t>& offsets,
                     std::vector<BlockSlots>& slots) {
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const PatternBlock& w = blocks[b];
    BlockSlots& t = slots[b];
    if (!w.computed) {
      for (std::size_t k = 0; k < w.pairs.size(); ++k) t.literal[k] += offsets[w.pairs[k].row];
      continue;
    }
    const std::size_t per_cell_rows = w.rows_per_cell();
    if (per_cell_rows == 0 || t.per_cell == 0) continue;
    const std::size_t col_entries = t.per_cell / per_cell_rows;
    par::for_ranges(w.cells.n_cells, par::rows_per_task(t.per_cell), [&](std::size_t a, std::size_t e) {
      for (std::size_t c = a; c < e; ++c) {
        std::uint32_t* slot = t.slots.data() + c * t.per_cell;
        w.for_each_row(c, [&](std::uint32_t r) {
          const auto at = static_cast<std::uint32_t>(offsets[r]);
          for (std::size_t j = 0; j < col_entries; ++j) slot[j] += at;
          slot += col_entries;
        });
      }
    });
  }
}

}  // namespace

AssemblyPattern build_pattern(const Matrix& matrix, const std::function<void(std::uint64_t nnz)>& beside) {
  AssemblyPattern out;
  const MatrixCsr* csr = matrix.csr();
  out.names = csr ? csr->names : std::make_shared<const std::vector<std::string>>(matrix.field_names());
  DofLayout layout = dof_layout(matrix);
  check_dof_limit(layout.rows->size(), "row");
  check_dof_limit(layout.cols->size(), "column");
  out.row_dofs = std::move(layout.rows);
  out.col_dofs = std::move(layout.cols);
  const std::vector<std::string>& names = *out.names;
  const std::size_t n_rows = out.row_dofs->size();
  const DofLookup row_lookup = DofLookup::build(*out.row_dofs, names.size());
  const DofLookup col_lookup = DofLookup::build(*out.col_dofs, names.size());
  std::vector<PatternBlock> blocks = read_blocks(matrix, names, row_lookup, col_lookup, out.shapes);
  // Ctrl-C is looked at between the steps, each a parallel pass (base/cancel_poll.hpp).
  poll_cancel_step();

  // The global rows and columns of every cell of each computed block.
  for (PatternBlock& w : blocks)
    if (w.computed) w.global_cells();
  poll_cancel_step();
  const RowItems items(blocks, n_rows);
  poll_cancel_step();
  out.slots.reserve(blocks.size());
  for (const PatternBlock& w : blocks) out.slots.push_back(empty_slots(w));
  const ColumnPass pass(blocks, items, n_rows, out.col_dofs->size());
  std::vector<std::vector<std::uint32_t, UninitAllocator<std::uint32_t>>> chunk_cols;
  std::vector<std::uint64_t> offsets;
  pass.run(chunk_cols, offsets, out.slots);
  poll_cancel_step();
  for (std::size_t r = 1; r <= n_rows; ++r) offsets[r] += offsets[r - 1];
  check_slot_limit(offsets[n_rows]);

  // The columns and `beside(nnz)`, each filling a fresh array on one thread, beside the slots on
  // the others.
  std::shared_ptr<std::vector<std::uint64_t>> cols;
  par::FirstError errors;
  auto guarded = [&](auto&& step) {
    try {
      step();
    } catch (...) {
      errors.capture();
    }
  };
  par::invoke([&] { guarded([&] { cols = gathered_columns(chunk_cols, pass.row_grain(), offsets); }); },
              [&] {
                par::invoke([&] { guarded([&] { if (beside) beside(offsets[n_rows]); }); },
                            [&] { guarded([&] { add_row_offsets(blocks, offsets, out.slots); }); });
              });
  errors.rethrow_if_any();
  out.row_offsets = std::make_shared<const std::vector<std::uint64_t>>(std::move(offsets));
  out.col_indices = std::move(cols);
  return out;
}

}  // namespace pym
