#include "ops/matrix/finalize.hpp"

#include <algorithm>
#include <memory>

#include "base/error.hpp"
#include "base/parallel.hpp"

namespace pym {

namespace {

// Rows split into two tasks while they hold more entries than this.
constexpr std::uint64_t kSplitEntries = 4095;
constexpr std::size_t kInsertionMax = 20;

void insertion_sort(RowEntry* a, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    const RowEntry x = a[i];
    std::size_t j = i;
    while (j > 0 && a[j - 1].col > x.col) {
      a[j] = a[j - 1];
      --j;
    }
    a[j] = x;
  }
}

// Stable merge sort by column through a scratch buffer of at least n entries.
void merge_sort(RowEntry* a, std::size_t n, RowEntry* tmp) {
  if (n <= kInsertionMax) {
    insertion_sort(a, n);
    return;
  }
  const std::size_t h = n / 2;
  merge_sort(a, h, tmp);
  merge_sort(a + h, n - h, tmp);
  if (a[h - 1].col <= a[h].col) return;
  std::merge(a, a + h, a + h, a + n, tmp, [](const RowEntry& x, const RowEntry& y) { return x.col < y.col; });
  std::copy(tmp, tmp + n, a);
}

void sort_rows(std::span<RowEntry> entries, std::span<const std::uint64_t> offsets, par::FirstError& errors) {
  const std::size_t n_off = offsets.size();
  if (n_off > 2 && offsets.back() - offsets.front() > kSplitEntries) {
    const std::size_t m = (n_off - 1) / 2;
    par::invoke([&] { sort_rows(entries, offsets.first(m + 1), errors); },
                [&] { sort_rows(entries, offsets.subspan(m), errors); });
    return;
  }
  try {
    std::vector<RowEntry> scratch;
    for (std::size_t r = 0; r + 1 < n_off; ++r) {
      const std::uint64_t first = offsets[r], len = offsets[r + 1] - first;
      if (len <= 1) continue;
      if (len <= kInsertionMax) {
        insertion_sort(&entries[first], len);
        continue;
      }
      if (scratch.size() < len) scratch.resize(len);
      merge_sort(&entries[first], len, scratch.data());
    }
  } catch (...) {
    errors.capture();
  }
}

}  // namespace

std::vector<std::uint32_t> global_positions(std::span<const DofKey> keys, const DofLookup& lookup) {
  std::vector<std::uint32_t> out(keys.size());
  par::try_for_ranges(keys.size(), par::kTaskGrain, [&](std::size_t a, std::size_t e, const par::FirstError&) {
    for (std::size_t i = a; i < e; ++i) out[i] = lookup.at(keys[i]);
  });
  return out;
}

void sort_row_entries(std::span<RowEntry> entries, std::span<const std::uint64_t> offsets) {
  if (offsets.size() < 2) return;
  PYM_ASSERT(offsets.front() <= offsets.back() && offsets.back() <= entries.size(),
             "sort_row_entries: offsets outside the entries");
  par::FirstError errors;
  sort_rows(entries, offsets, errors);
  errors.rethrow_if_any();
}

CompressedRows compress_triplets(std::uint64_t n_rows, std::span<const Triplet> triplets) {
  // Counting, then provisional offsets.
  std::vector<std::uint64_t> start(n_rows + 1, 0);
  for (const Triplet& t : triplets) {
    PYM_ASSERT(t.row < n_rows, "compress_triplets: row outside the matrix");
    ++start[t.row + 1];
  }
  for (std::uint64_t i = 1; i <= n_rows; ++i) start[i] += start[i - 1];

  // Scattering in triplet order.
  std::vector<RowEntry> entries(triplets.size());
  {
    std::vector<std::uint64_t> cursor(start.begin(), start.end() - 1);
    for (const Triplet& t : triplets) entries[cursor[t.row]++] = {t.col, t.value};
  }
  sort_row_entries(entries, start);

  // Merging in place: each row keeps its distinct columns at the front of its slice.
  std::vector<std::uint64_t> kept(n_rows + 1, 0);
  par::for_ranges(n_rows, par::kTaskGrain, [&](std::size_t a, std::size_t e) {
    for (std::size_t r = a; r < e; ++r) {
      std::uint64_t w = start[r];
      for (std::uint64_t k = start[r]; k < start[r + 1]; ++k) {
        if (w > start[r] && entries[w - 1].col == entries[k].col) {
          entries[w - 1].value = entries[k].value + entries[w - 1].value;
        } else {
          entries[w++] = entries[k];
        }
      }
      kept[r + 1] = w - start[r];
    }
  });
  for (std::uint64_t i = 1; i <= n_rows; ++i) kept[i] += kept[i - 1];

  CompressedRows out;
  out.col_indices.resize(kept[n_rows]);
  out.values.resize(kept[n_rows]);
  par::for_ranges(n_rows, par::kTaskGrain, [&](std::size_t a, std::size_t e) {
    for (std::size_t r = a; r < e; ++r) {
      const std::uint64_t from = start[r], to = kept[r], n = kept[r + 1] - kept[r];
      for (std::uint64_t k = 0; k < n; ++k) {
        out.col_indices[to + k] = entries[from + k].col;
        out.values[to + k] = entries[from + k].value;
      }
    }
  });
  out.row_offsets = std::move(kept);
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

void finalize(Matrix& matrix) {
  if (matrix.is_assembled()) return;
  for (const auto& h : matrix.blocks()) {
    if (h.read()->is_computed()) {
      fail(
          "Matrix::finalize: this matrix carries a computed block; assemble it with m.assemble() (or "
          "ops::matrix::stiffness), which scatters the kernel into the global CSR — finalize() cannot (it must not "
          "reach into the model/kernel)");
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

}  // namespace pym
