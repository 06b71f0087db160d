// Compressed rows: the sorted, merged rows an assembled matrix stores, built from triplets, and
// their transpose.
//
// Triplets are counted into rows, scattered in order, sorted by column within each row (stably,
// so repeats keep their order) and merged, repeats added into one entry.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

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

// Sorts every row's slice of `entries` by column, stably. `offsets` holds one more element than
// the rows it covers; its values are positions in the whole of `entries`.
void sort_row_entries(std::span<RowEntry> entries, std::span<const std::uint64_t> offsets);

// Triplets (rows below n_rows) into compressed rows, repeated positions added in triplet order.
CompressedRows compress_triplets(std::uint64_t n_rows, std::span<const Triplet> triplets);

// The compressed rows of the transpose of an n_rows × n_cols matrix, that is its compressed
// columns: its entries counted into columns and scattered row by row, so the row indices increase
// within a column and each column keeps the rows' order of its repeats.
CompressedRows transpose_rows(std::uint64_t n_rows, std::uint64_t n_cols, std::span<const std::uint64_t> offsets,
                              std::span<const std::uint64_t> cols, std::span<const double> values);

}  // namespace pym
