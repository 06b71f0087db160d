// Finalisation: the assembled compressed rows of a matrix of literal blocks.
//
// Every stored entry of every block becomes a (global row, global column, value × factor)
// triplet; the triplets are counted into rows, scattered in order, sorted by column within each
// row (stably, so repeats keep their order) and merged, repeats added into one entry.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "containers/matrix/matrix.hpp"

namespace pym {

struct Triplet {
  std::uint64_t row;
  std::uint64_t col;
  double value;
};

struct RowEntry {
  std::uint64_t col;
  double value;
};

struct CompressedRows {
  std::vector<std::uint64_t> row_offsets;  // n_rows + 1
  std::vector<std::uint64_t> col_indices;  // strictly increasing within a row
  std::vector<double> values;
};

// Builds the assembled state from the blocks and installs it, which empties the solver cache.
// Does nothing on an assembled matrix. Fails, leaving the matrix unassembled, with
// "Matrix::finalize: this matrix carries a computed block; …" or a numbering error.
void finalize(Matrix& matrix);

// One triplet per stored entry: blocks in order, entries in insertion order. The tables are
// those of dof_tables over `names`; every block DOF must be in them.
std::vector<Triplet> literal_triplets(const Matrix& matrix, std::span<const std::string> names,
                                      std::span<const DofKey> row_table, std::span<const DofKey> col_table);

// The position of every key in the lookup's table; a key that is absent is an internal error.
std::vector<std::uint32_t> global_positions(std::span<const DofKey> keys, const DofLookup& lookup);

// Sorts every row's slice of `entries` by column, stably. `offsets` holds one more element than
// the rows it covers; its values are positions in the whole of `entries`.
void sort_row_entries(std::span<RowEntry> entries, std::span<const std::uint64_t> offsets);

// Triplets (rows below n_rows) into compressed rows, repeated positions added in triplet order.
CompressedRows compress_triplets(std::uint64_t n_rows, std::span<const Triplet> triplets);

}  // namespace pym
