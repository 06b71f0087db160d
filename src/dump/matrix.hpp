// Text views (str, repr, dump) of matrix blocks and matrices.
#pragma once
#include <cstdint>
#include <string>

#include "containers/matrix/matrix.hpp"
#include "dump/table.hpp"

namespace pym {

// "72 B", "2.3 kB", … (one decimal from 1024 bytes on, up to TB).
std::string memory_size_text(std::uint64_t bytes);

// A block's texts; the caller holds the block's read lock.
std::string sub_matrix_str_locked(const SubMatrix& b);
std::string sub_matrix_repr_locked(const SubMatrix& b);
// Literal: the summary, symmetry/ordering/factor and names lines, then the table of the cells
// shown (only those are computed). Computed: the summary, the recipe and the names; no table.
std::string sub_matrix_dump_locked(const SubMatrix& b, const DumpOptions& opt);

// The same, each under the block's read lock.
std::string sub_matrix_str(const SubMatrixHandle& h);
std::string sub_matrix_repr(const SubMatrixHandle& h);
std::string sub_matrix_dump_text(const SubMatrixHandle& h, const DumpOptions& opt);

// "Matrix: n sub-matrix(es) [tags], R row(s) × C col(s)[, symmetric], ~size".
std::string matrix_summary(const Matrix& matrix);
std::string matrix_str(const Matrix& matrix);
std::string matrix_repr(const Matrix& matrix);
// The summary, a line break and the table of the whole matrix over the cells shown, read from
// the compressed rows or, unassembled, from the blocks' entries; on a numbering failure the
// summary, a line break and the message in angle brackets.
std::string matrix_dump_text(const Matrix& matrix, const DumpOptions& options);

}  // namespace pym
