// Finalisation: the assembled compressed rows of a matrix of literal blocks.
//
// Every stored entry of every block becomes a (global row, global column, value × factor)
// triplet; the triplets become compressed rows (containers/matrix/compressed_rows).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "containers/matrix/compressed_rows.hpp"
#include "containers/matrix/matrix.hpp"

namespace pym {

// Builds the assembled state from the blocks and installs it, which empties the solver cache.
// Does nothing on an assembled matrix. Fails, leaving the matrix unassembled, with
// "Matrix::finalize: this matrix carries a computed block; …" or a numbering error.
void finalize(Matrix& matrix);
// The assembled state, or the refusal of an operation that needs one: "Matrix has not been
// finalized; call finalize() before solving", pointing at assemble() instead when a block is
// computed (finalize() refuses those).
const MatrixCsr& assembled_state(const Matrix& matrix);
[[noreturn]] void fail_not_assembled(const Matrix& matrix);
// Blocks a and (unless the same handle) b, finalized; finalize's errors pass through.
Matrix finalized_pair(const SubMatrixHandle& a, const SubMatrixHandle& b);

// One triplet per stored entry: blocks in order, entries in insertion order. The tables are
// those of dof_tables over `names`; every block DOF must be in them.
std::vector<Triplet> literal_triplets(const Matrix& matrix, std::span<const std::string> names,
                                      std::span<const DofKey> row_table, std::span<const DofKey> col_table);

// The position of every key in the lookup's table; a key that is absent is an internal error.
std::vector<std::uint32_t> global_positions(std::span<const DofKey> keys, const DofLookup& lookup);

}  // namespace pym
