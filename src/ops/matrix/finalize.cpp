#include "ops/matrix/finalize.hpp"

#include <algorithm>
#include <memory>

#include "base/error.hpp"
#include "base/parallel.hpp"

namespace pym {

std::vector<std::uint32_t> global_positions(std::span<const DofKey> keys, const DofLookup& lookup) {
  std::vector<std::uint32_t> out(keys.size());
  par::try_for_ranges(keys.size(), par::kTaskGrain, [&](std::size_t a, std::size_t e, const par::FirstError&) {
    for (std::size_t i = a; i < e; ++i) out[i] = lookup.at(keys[i]);
  });
  return out;
}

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

const MatrixCsr& assembled_state(const Matrix& matrix) {
  const MatrixCsr* csr = matrix.csr();
  if (!csr) fail_not_assembled(matrix);
  return *csr;
}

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

  MatrixCsr csr;
  csr.values = std::move(rows.values);
  csr.row_offsets = std::make_shared<const std::vector<std::uint64_t>>(std::move(rows.row_offsets));
  csr.col_indices = std::make_shared<const std::vector<std::uint64_t>>(std::move(rows.col_indices));
  csr.n_cols = tables.cols.size();
  csr.names = std::move(names);
  csr.row_dofs = std::make_shared<const DofTable>(std::move(tables.rows));
  csr.col_dofs = std::make_shared<const DofTable>(std::move(tables.cols));
  matrix.install(std::move(csr));
}

Matrix finalized_pair(const SubMatrixHandle& a, const SubMatrixHandle& b) {
  Matrix m;
  m.add_sub(a);
  if (!b.same(a)) m.add_sub(b);
  finalize(m);
  return m;
}

}  // namespace pym
