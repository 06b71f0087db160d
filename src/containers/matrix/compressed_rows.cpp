/*
 * Turns triplets into sorted rows with repeats added up, and transposes such rows. Compression
 * runs in fixed steps, each using the offsets of the one before: count, scatter, sort each row,
 * merge in place, then copy into arrays of the exact size. The parallel steps hand out whole rows,
 * so tasks write to disjoint slices and need no lock. The transpose counts and scatters in the
 * same way but needs no sort.
 */
#include "containers/matrix/compressed_rows.hpp"

#include <algorithm>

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
    // The strict comparison stops at an equal column, so repeats keep their order.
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
  // When the left half ends no later than the right one begins, the slice is already sorted.
  // Equality counts as sorted, which also leaves repeats in order.
  if (a[h - 1].col <= a[h].col) return;
  std::merge(a, a + h, a + h, a + n, tmp, [](const RowEntry& x, const RowEntry& y) { return x.col < y.col; });
  std::copy(tmp, tmp + n, a);
}

void sort_rows(std::span<RowEntry> entries, std::span<const std::uint64_t> offsets, par::FirstError& errors) {
  const std::size_t n_off = offsets.size();
  // A single row has two offsets and is not split, however long it is.
  if (n_off > 2 && offsets.back() - offsets.front() > kSplitEntries) {
    // Both halves include offset m. Five offsets cover 4 rows and give m = 2: the first three
    // describe rows 0 and 1, the last three rows 2 and 3.
    const std::size_t m = (n_off - 1) / 2;
    par::invoke([&] { sort_rows(entries, offsets.first(m + 1), errors); },
                [&] { sort_rows(entries, offsets.subspan(m), errors); });
    return;
  }
  // A failed scratch allocation is recorded rather than thrown out of the task; sort_row_entries
  // rethrows it after the sorting.
  try {
    std::vector<RowEntry> scratch;
    for (std::size_t r = 0; r + 1 < n_off; ++r) {
      const std::uint64_t first = offsets[r], len = offsets[r + 1] - first;
      if (len <= 1) continue;
      if (len <= kInsertionMax) {
        insertion_sort(&entries[first], len);
        continue;
      }
      // The scratch grows to the longest row met so far and is reused for the rows after it.
      if (scratch.size() < len) scratch.resize(len);
      merge_sort(&entries[first], len, scratch.data());
    }
  } catch (...) {
    errors.capture();
  }
}

}  // namespace

void sort_row_entries(std::span<RowEntry> entries, std::span<const std::uint64_t> offsets) {
  if (offsets.size() < 2) return;
  // The offsets between the two ends must be non-decreasing, since row lengths are unsigned
  // differences.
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
    // Counting one place further on lets the running sum yield row starts. Rows 0, 2, 0 of a 3-row
    // matrix count to 0 2 0 1 and sum to 0 2 2 3.
    ++start[t.row + 1];
  }
  for (std::uint64_t i = 1; i <= n_rows; ++i) start[i] += start[i - 1];

  // Scattering in triplet order.
  std::vector<RowEntry> entries(triplets.size());
  {
    // The cursors advance on a copy because start is still needed for sorting and merging.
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
        // The first test keeps a row from merging into the last entry of the row before it.
        // Columns 1, 1, 4 with values 2, 3, 5 become (1, 5), (4, 5). w does not pass k, so no
        // unread entry is overwritten.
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

CompressedRows transpose_rows(std::uint64_t n_rows, std::uint64_t n_cols, std::span<const std::uint64_t> offsets,
                              std::span<const std::uint64_t> cols, std::span<const double> values) {
  CompressedRows t;
  t.row_offsets.assign(n_cols + 1, 0);
  for (std::uint64_t c : cols) {
    PYM_ASSERT(c < n_cols, "transpose_rows: column index outside the matrix");
    ++t.row_offsets[c + 1];
  }
  for (std::uint64_t j = 1; j <= n_cols; ++j) t.row_offsets[j] += t.row_offsets[j - 1];
  t.col_indices.resize(cols.size());
  t.values.resize(cols.size());
  // Each cursor is the next free place of one column, advanced on a copy so the offsets stay
  // intact.
  std::vector<std::uint64_t> cursor(t.row_offsets.begin(), t.row_offsets.end() - 1);
  for (std::uint64_t r = 0; r < n_rows; ++r) {
    for (std::uint64_t k = offsets[r]; k < offsets[r + 1]; ++k) {
      const std::uint64_t at = cursor[cols[k]]++;
      t.col_indices[at] = r;
      t.values[at] = values[k];
    }
  }
  return t;
}

}  // namespace pym
