// The assembly pattern: global numbering, compressed-row sparsity and, per block, the slots of
// the value array its values are added at.
//
// The pattern is computed from the blocks alone, before any value exists: literal blocks give
// one (row, column) pair per stored entry, computed blocks the pairs their cells couple (cell
// patterns). Filling a matrix is then pure arithmetic: one table read and one add per value.
//
// Element block layout (every computed-block kernel): dense, row-major, (row nodes per cell ×
// row vars) rows and (column nodes per cell × column vars) columns; row index = node slot ×
// n_row_vars + variable, column index likewise, whatever the block's DofOrdering.
//
// A pattern also records what it was built from (BlockShape per block), so that a stored
// pattern is reused only for blocks of the same shape.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/value_buffer.hpp"
#include "containers/finite_element_space/sub_space.hpp"
#include "containers/matrix/matrix.hpp"

namespace pym {

// Positions of node ids in a support's node list (the first position of an id listed twice).
// Built under the support's read lock; read without locks afterwards.
class NodePositions {
 public:
  explicit NodePositions(const SubMesh& support);
  std::optional<std::uint32_t> find(std::uint32_t id) const;
  std::size_t size() const { return size_; }
  // Every id through find() into `out` (resized); returns the first id missing, if any.
  template <class Vector>
  std::optional<std::uint32_t> map(std::span<const std::uint32_t> ids, Vector& out) const {
    out.resize(ids.size());
    return map_into(ids, out.data());
  }

 private:
  std::optional<std::uint32_t> map_into(std::span<const std::uint32_t> ids, std::uint32_t* out) const;

  std::shared_ptr<const NodeIndex> index_;     // when ids are sparse
  std::vector<std::uint32_t> first_position_;  // by rank, or by id without index; empty when ranks are positions
  std::size_t size_ = 0;
};

// Which nodes every cell of a computed block couples, as support positions.
struct CellPattern {
  using Positions = std::vector<std::uint32_t, UninitAllocator<std::uint32_t>>;
  Positions row_positions;  // n_cells × row_nodes_per_cell
  Positions col_positions;  // n_cells × col_nodes_per_cell, empty when same_positions
  bool same_positions = false;               // the columns' positions are row_positions
  std::size_t n_cells = 0;
  std::size_t row_nodes_per_cell = 0;
  std::size_t col_nodes_per_cell = 0;
  std::size_t n_row_nodes = 0;
  std::size_t n_col_nodes = 0;
  std::size_t n_row_vars = 0;
  std::size_t n_col_vars = 0;
  DofOrdering ordering = DofOrdering::NodesThenVars;

  // Block row of (cell, row node slot, variable), block column likewise.
  std::uint64_t block_row(std::size_t cell, std::size_t slot, std::size_t var) const {
    return local_index(ordering, n_row_nodes, n_row_vars, {row_positions[cell * row_nodes_per_cell + slot], var});
  }
  std::uint64_t block_col(std::size_t cell, std::size_t slot, std::size_t var) const {
    const Positions& cols = same_positions ? row_positions : col_positions;
    return local_index(ordering, n_col_nodes, n_col_vars, {cols[cell * col_nodes_per_cell + slot], var});
  }
};

// Both sides are the cells of one space. A cell node missing from a support fails with
// "coupling block: node <id> is not in the row|column support".
CellPattern cell_pattern_single(const SubSpaceHandle& space, const SubMeshHandle& row_support,
                                const SubMeshHandle& col_support, std::size_t n_row_vars, std::size_t n_col_vars,
                                DofOrdering ordering);
// Rows follow the cells of the row space, columns those of the column space, cell i facing cell
// i; different cell counts fail with "coupling block: the two sides of an interface must be
// conforming — <n> cell(s) facing <m>".
CellPattern cell_pattern_coupling(const SubSpaceHandle& row_space, const SubSpaceHandle& col_space,
                                  const SubMeshHandle& row_support, const SubMeshHandle& col_support,
                                  std::size_t n_row_vars, std::size_t n_col_vars, DofOrdering ordering);

// The refusal of two interface sides with different cell counts.
void check_conforming(std::size_t n_row_cells, std::size_t n_col_cells);

// Where one block's values go in the value array.
struct BlockSlots {
  enum class Form : std::uint8_t { Literal = 0, Full = 1, Compact = 2 };
  Form form = Form::Literal;
  std::vector<std::uint64_t> literal;  // Literal: one slot per stored entry, in entry order
  std::vector<std::uint32_t, UninitAllocator<std::uint32_t>> slots;  // Full, Compact: cell-major, per_cell per cell
  std::size_t per_cell = 0;
  std::size_t n_col_vars = 1;          // Compact: the slots of a column node's variables follow

  bool is_literal() const { return form == Form::Literal; }
};

// What a pattern was built from, per block: the form, the supports and spaces (held, compared by
// identity), the variables, ordering and symmetry and, for a literal block, its entry count and
// a hash of its (row, column) pairs.
struct BlockShape {
  bool computed = false;
  SubMeshHandle row_support;
  SubMeshHandle col_support;
  std::vector<SubSpaceHandle> fespaces;
  std::vector<SubSpaceHandle> col_fespaces;
  std::vector<std::string> dual_vars;
  std::vector<std::string> primal_vars;
  DofOrdering ordering = DofOrdering::NodesThenVars;
  BlockSymmetry symmetry;
  std::uint64_t entries = 0;
  std::uint64_t pairs_hash = 0;

  // The shape of a block (read-locked by the caller).
  static BlockShape of(const SubMatrix& block);
  bool same(const BlockShape& o) const;
};

// The shapes of the blocks of a matrix, each block read-locked in turn.
std::vector<BlockShape> block_shapes(const Matrix& matrix);
bool same_shapes(std::span<const BlockShape> a, std::span<const BlockShape> b);

struct AssemblyPattern {
  std::vector<BlockSlots> slots;   // one per block, in block order
  std::vector<BlockShape> shapes;  // one per block, in block order
  std::shared_ptr<const std::vector<std::string>> names;
  std::shared_ptr<const DofTable> row_dofs;
  std::shared_ptr<const DofTable> col_dofs;
  std::shared_ptr<const std::vector<std::uint64_t>> row_offsets;
  std::shared_ptr<const std::vector<std::uint64_t>> col_indices;

  std::uint64_t nnz() const { return col_indices ? col_indices->size() : 0; }
};

// The pattern of a matrix's blocks; the matrix is not changed. Fails with the numbering errors,
// the cell-pattern errors, and the limits below. `beside`, when set, is called with nnz once it
// is known, on one thread beside the last steps (a caller's value array zeroed there costs no
// wait); its exception, if any, is rethrown.
AssemblyPattern build_pattern(const Matrix& matrix, const std::function<void(std::uint64_t nnz)>& beside = {});

// The limits of 32-bit slots and positions: nnz below 2^32 ("build_pattern: <nnz> stored
// entries exceed the 4294967295 a 32-bit slot index can name — …"), DOF tables below 2^32 − 1
// entries ("build_pattern: <n> row|column DOFs exceed …").
void check_slot_limit(std::uint64_t nnz);
void check_dof_limit(std::uint64_t n, const char* side);

// Asks for the cache lines of a cell's slots (Full, Compact).
inline void prefetch_cell_slots(const BlockSlots& table, std::size_t cell) {
  const std::uint32_t* s = table.slots.data() + cell * table.per_cell;
  for (std::size_t k = 0; k < table.per_cell; k += 16) __builtin_prefetch(s + k);
}

// Adds one cell's element block × factor into `values` at the cell's slots (Full, Compact);
// does nothing for a Literal table.
inline void add_block_to_csr(const BlockSlots& table, std::size_t cell, std::span<const double> ev,
                             std::span<double> values, double factor) {
  if (table.form == BlockSlots::Form::Literal) return;
  const std::size_t base = cell * table.per_cell;
  PYM_ASSERT(base + table.per_cell <= table.slots.size(), "add_block_to_csr: cell outside the slot table");
  const std::uint32_t* s = table.slots.data() + base;
  double* val = values.data();
  if (table.form == BlockSlots::Form::Full) {
    PYM_ASSERT(ev.size() >= table.per_cell, "add_block_to_csr: element block shorter than the table");
    for (std::size_t k = 0; k < table.per_cell; ++k) val[s[k]] += ev[k] * factor;
    return;
  }
  const std::size_t m = table.n_col_vars;
  PYM_ASSERT(ev.size() >= table.per_cell * m, "add_block_to_csr: element block shorter than the table");
  const double* e = ev.data();
  for (std::size_t k = 0; k < table.per_cell; ++k, e += m) {
    double* v = val + s[k];
    for (std::size_t w = 0; w < m; ++w) v[w] += e[w] * factor;
  }
}

}  // namespace pym
