#include "ops/matrix/lump.hpp"

#include <numeric>

#include "base/error.hpp"
#include "ops/matrix/finalize.hpp"
#include "ops/matrix/queries.hpp"

namespace pym {

Matrix lump(const Matrix& matrix) {
  const MatrixCsr* csr = &assembled_state(matrix);
  const std::uint64_t n = csr->row_dofs->size();
  if (n != csr->col_dofs->size()) {
    fail("lump: matrix must be square, got " + std::to_string(n) + "\u00d7" + std::to_string(csr->col_dofs->size()));
  }
  MatrixCsr out;
  out.values = matrix_row_sums(matrix);
  std::vector<std::uint64_t> offsets(n + 1), cols(n);
  std::iota(offsets.begin(), offsets.end(), std::uint64_t{0});
  std::iota(cols.begin(), cols.end(), std::uint64_t{0});
  out.row_offsets = std::make_shared<const std::vector<std::uint64_t>>(std::move(offsets));
  out.col_indices = std::make_shared<const std::vector<std::uint64_t>>(std::move(cols));
  out.n_cols = n;
  out.names = csr->names;
  out.row_dofs = csr->row_dofs;
  out.col_dofs = csr->col_dofs;
  if (matrix.blocks().empty()) {
    out.layouts = csr->layouts;
  } else {
    out.layouts = std::make_shared<const SideLayouts>(
        SideLayouts{side_layout(matrix, MatrixSide::Rows), side_layout(matrix, MatrixSide::Cols)});
  }
  Matrix lumped;
  lumped.install(std::move(out));
  return lumped;
}

}  // namespace pym
