/*
 * Turns the literal blocks of a matrix into compressed rows and installs them as its assembled
 * state. Names and DOF tables are fixed first, then each stored entry becomes a triplet in global
 * numbering, the triplets are merged, and the merged values are checked for overflow before
 * anything is installed. The order of the triplets, block after block, is a contract between
 * literal_triplets and check_merged, which uses it to name the blocks behind a bad sum. Other
 * operations reach the finished state through assembled_state, which fails when there is none.
 */
#include "ops/matrix/finalize.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/overflow.hpp"
#include "base/finite.hpp"
#include "base/format.hpp"
#include "base/parallel.hpp"
#include "ops/matrix/queries.hpp"

namespace pym {

// Slot i is written by the one task that owns key i, so the result follows the order of the keys.
// The error-aware loop is used because at() fails on an absent key.
std::vector<std::uint32_t> global_positions(std::span<const DofKey> keys, const DofLookup& lookup) {
  std::vector<std::uint32_t> out(keys.size());
  par::try_for_ranges(keys.size(), par::kTaskGrain, [&](std::size_t a, std::size_t e, const par::FirstError&) {
    for (std::size_t i = a; i < e; ++i) out[i] = lookup.at(keys[i]);
  });
  return out;
}

// Maps in two steps: a block's local index selects a key of that block, and the key's position in
// the table is the global index. If row_map[3] is 17, an entry in local row 3 with value 2.0 and
// block factor 0.5 becomes a triplet in row 17 with value 1.0.
std::vector<Triplet> literal_triplets(const Matrix& matrix, std::span<const std::string> names,
                                      std::span<const DofKey> row_table, std::span<const DofKey> col_table) {
  const DofLookup rows = DofLookup::build(row_table, names.size());
  const DofLookup cols = DofLookup::build(col_table, names.size());
  std::vector<Triplet> out;
  out.reserve(matrix.entry_count());
  for (const auto& h : matrix.blocks()) {
    auto block = h.read();
    const Coo& coo = block->coo();
    if (coo.size() == 0) continue;
    const auto row_map = global_positions(block->block_row_keys(names), rows);
    const auto col_map = global_positions(block->block_col_keys(names), cols);
    const double f = block->factor();
    // The block's triplets fill the range starting at base, entry k at base + k. Growing the
    // vector before the parallel loop lets tasks write their own slots without moving the storage.
    const std::size_t base = out.size();
    out.resize(base + coo.size());
    par::try_for_ranges(coo.size(), par::kTaskGrain, [&](std::size_t a, std::size_t e, const par::FirstError&) {
      for (std::size_t k = a; k < e; ++k) {
        PYM_ASSERT(coo.rows[k] < row_map.size() && coo.cols[k] < col_map.size(),
                   "literal_triplets: entry outside its block");
        out[base + k] = {row_map[coo.rows[k]], col_map[coo.cols[k]], coo.values[k] * f};
      }
    });
  }
  return out;
}

// One computed block is enough to choose the message about assemble(), since finalize() would
// refuse the whole matrix.
void fail_not_assembled(const Matrix& matrix) {
  for (const auto& h : matrix.blocks()) {
    if (h.read()->is_computed()) {
      fail(
          "Matrix has not been finalized; it holds computed blocks, which finalize() refuses \u2014 call assemble() "
          "before solving");
    }
  }
  fail("Matrix has not been finalized; call finalize() before solving");
}

// The reference points into the matrix's own state, so it must not be used after that state is
// replaced or the matrix is gone.
const MatrixCsr& assembled_state(const Matrix& matrix) {
  const MatrixCsr* csr = matrix.csr();
  if (!csr) fail_not_assembled(matrix);
  return *csr;
}

namespace {

// Refuses the first merged value that finite triplets summed past the largest double; a position
// holding a triplet that is not finite keeps it as given. One scan of the values; the triplets
// are read only when one is not finite.
void check_merged(const Matrix& matrix, std::span<const Triplet> triplets, const CompressedRows& rows,
                  const DofTables& tables, const std::vector<std::string>& names) {
  // The usual case ends here: with all values finite the search returns the size, and neither
  // triplets nor blocks are read.
  if (first_non_finite(rows.values) == rows.values.size()) return;
  // (row, column) of every value that is not finite, in stored order, so sorted.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> beyond;
  // Runs parallel to `beyond`: at[i] is the index into rows.values of the i-th non-finite value,
  // needed later to describe its position.
  std::vector<std::uint64_t> at;
  for (std::uint64_t r = 0; r + 1 < rows.row_offsets.size(); ++r) {
    for (std::uint64_t k = rows.row_offsets[r]; k < rows.row_offsets[r + 1]; ++k) {
      if (std::isfinite(rows.values[k])) continue;
      beyond.emplace_back(r, rows.col_indices[k]);
      at.push_back(k);
    }
  }
  std::vector<char> given(beyond.size(), 0);
  std::vector<std::size_t> count(beyond.size(), 0);
  std::vector<std::string> blocks(beyond.size());
  std::vector<std::size_t> last(beyond.size(), SIZE_MAX);  // the last block named for each
  // The block each triplet comes from: blocks in order, the empty ones adding none.
  std::vector<std::size_t> block_end;
  // Running totals of entries: blocks of 2, 0 and 3 entries give ends 2, 2, 5. Triplet 2 then
  // skips both ends equal to 2 and is credited to block 2, not to the empty block 1.
  for (const auto& h : matrix.blocks()) {
    block_end.push_back((block_end.empty() ? 0 : block_end.back()) + h.read()->coo().size());
  }
  // Triplets lie in block order, so b moves forward and is never reset.
  for (std::size_t t = 0, b = 0; t < triplets.size(); ++t) {
    while (b < block_end.size() && block_end[b] <= t) ++b;
    const auto it = std::lower_bound(beyond.begin(), beyond.end(), std::pair(triplets[t].row, triplets[t].col));
    if (it == beyond.end() || *it != std::pair(triplets[t].row, triplets[t].col)) continue;
    const std::size_t i = static_cast<std::size_t>(it - beyond.begin());
    // One non-finite triplet excuses the whole position. The test sees the value after the block
    // factor was applied, so a product that is already infinite counts as given.
    given[i] |= !std::isfinite(triplets[t].value);
    ++count[i];
    // A block's triplets are contiguous, so comparing with the last block named is enough to list
    // each block once per position.
    if (last[i] != b) blocks[i] += (blocks[i].empty() ? "" : ", ") + std::to_string(b);
    last[i] = b;
  }
  for (std::size_t i = 0; i < beyond.size(); ++i) {
    // Two finite entries of 1e308 that sum to inf are refused; an entry of inf plus 1.0 stays inf
    // and passes.
    if (given[i]) continue;
    const bool several = blocks[i].find(',') != std::string::npos;
    fail_overflow("finalize: the sum of the " + std::to_string(count[i]) + " entries of block" + (several ? "s " : " ") +
                  blocks[i] + " at " +
                  stored_position_text(rows.row_offsets, rows.col_indices, tables.rows, tables.cols, names, at[i]) +
                  " would be " + format_number(rows.values[at[i]]) + ", past the largest double");
  }
}

}  // namespace

// The matrix is left untouched until install at the end, so a failure in numbering, merging or
// checking leaves it unassembled.
void finalize(Matrix& matrix) {
  if (matrix.is_assembled()) return;
  for (const auto& h : matrix.blocks()) {
    if (h.read()->is_computed()) {
      fail(
          "Matrix::finalize: this matrix carries a computed block; assemble it with m.assemble() (or build it "
          "assembled with stiffness(model, materials)), which scatters the kernel into the global CSR — finalize() "
          "cannot (it must not reach into the model/kernel)");
    }
  }
  auto names = std::make_shared<const std::vector<std::string>>(matrix.field_names());
  DofTables tables = dof_tables(matrix, *names);
  const std::vector<Triplet> triplets = literal_triplets(matrix, *names, tables.rows, tables.cols);
  CompressedRows rows = compress_triplets(tables.rows.size(), triplets);
  // Has to run before the moves below, because it reads the merged rows and both tables to build
  // its message.
  check_merged(matrix, triplets, rows, tables, *names);

  MatrixCsr csr;
  csr.values = std::move(rows.values);
  csr.row_offsets = std::make_shared<const std::vector<std::uint64_t>>(std::move(rows.row_offsets));
  csr.col_indices = std::make_shared<const std::vector<std::uint64_t>>(std::move(rows.col_indices));
  // Read before the column table is moved into the state a few lines down; afterwards its size
  // would be lost.
  csr.n_cols = tables.cols.size();
  csr.names = std::move(names);
  csr.row_dofs = std::make_shared<const DofTable>(std::move(tables.rows));
  csr.col_dofs = std::make_shared<const DofTable>(std::move(tables.cols));
  matrix.install(std::move(csr));
}

Matrix finalized_pair(const SubMatrixHandle& a, const SubMatrixHandle& b) {
  Matrix m;
  m.add_sub(a);
  // The same handle given twice is added once; otherwise its entries would be summed twice.
  if (!b.same(a)) m.add_sub(b);
  finalize(m);
  return m;
}

}  // namespace pym
