/*
 * Answers questions about a matrix in global rows and columns: single values, DOF labels, a dense
 * copy, products, row sums and a compressed-column copy. Value and label lookups read the
 * assembled arrays when matrix.csr() gives them and otherwise work from the blocks, while the
 * other queries go through assembled_state first. The node-field product gathers the field into a
 * plain vector, runs the vector product and lays the result back on the row DOFs. Products and row
 * sums fill their rows in parallel and look for results past the finite range only afterwards.
 */
#include "ops/matrix/queries.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "base/error.hpp"
#include "base/overflow.hpp"
#include "base/finite.hpp"
#include "base/format.hpp"
#include "base/parallel.hpp"
#include "containers/matrix/compressed_rows.hpp"
#include "ops/matrix/dof_field.hpp"
#include "ops/matrix/finalize.hpp"

namespace pym {

namespace {


// The product is checked before allocating: 2^33 rows by 2^31 columns would wrap to 0 cells, and
// matrix_dense would then write outside the array. A size that wraps or exceeds max_size ends in
// the same bad_alloc as a failed allocation.
std::vector<double> zeroed(std::uint64_t rows, std::uint64_t cols) {
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(rows, cols, &cells) || cells > std::vector<double>().max_size()) throw std::bad_alloc();
  return std::vector<double>(cells, 0.0);
}

// Keeps the table's order, so entry i labels global row or column i.
std::vector<DofLabel> labels(const DofTable& table, const std::vector<std::string>& names) {
  std::vector<DofLabel> out;
  out.reserve(table.size());
  for (DofKey k : table) {
    PYM_ASSERT(dof_var(k) < names.size(), "Matrix: DOF key outside the name table");
    out.push_back({dof_node(k), names[dof_var(k)]});
  }
  return out;
}

// Both label lists of the matrix, from the assembled state or computed from the blocks.
std::pair<std::vector<DofLabel>, std::vector<DofLabel>> dof_labels(const Matrix& matrix, bool rows, bool cols) {
  std::pair<std::vector<DofLabel>, std::vector<DofLabel>> out;
  // A key holds a variable number that indexes the name table it was built with, so the assembled
  // tables are read with csr->names and the freshly computed ones with field_names().
  if (const MatrixCsr* csr = matrix.csr()) {
    if (rows) out.first = labels(*csr->row_dofs, *csr->names);
    if (cols) out.second = labels(*csr->col_dofs, *csr->names);
    return out;
  }
  const auto names = matrix.field_names();
  // Both sides are numbered whichever list was asked for, so a numbering failure surfaces for
  // either request.
  const DofTables t = dof_tables(matrix, names);
  if (rows) out.first = labels(t.rows, names);
  if (cols) out.second = labels(t.cols, names);
  return out;
}

// "node <id>, '<var>'"
std::string dof_key_text(DofKey key, const std::vector<std::string>& names) {
  // A variable number outside the table prints as "?", so composing an error text does not itself
  // read out of range.
  return "node " + std::to_string(dof_node(key)) + ", '" + (dof_var(key) < names.size() ? names[dof_var(key)] : "?") +
         "'";
}

// Refuses the first row whose result `out` finite terms took past the largest double: the
// product with x (mul_dense) or, x empty, the sum of the row (lump). A row holding a value that
// is not finite, or meeting one in x, keeps its result as given. One scan of the results.
void check_row_results(const char* operation, const MatrixCsr& csr, std::span<const double> out,
                       std::span<const double> x) {
  // With all results finite the index equals the size, and the function ends without touching the
  // stored values.
  std::size_t i = first_non_finite(out);
  if (i == out.size()) return;
  const auto& offsets = *csr.row_offsets;
  const auto& cols = *csr.col_indices;
  for (; i < out.size(); ++i) {
    if (std::isfinite(out[i])) continue;
    // Tells overflow from input that was already non-finite. A row {1e308, 1e308} times x = {1, 1}
    // gives inf with `given` still false and is refused; a row {inf, 1} sets it, keeps its inf,
    // and the scan moves on to the next row.
    bool given = false;
    for (std::uint64_t k = offsets[i]; k < offsets[i + 1] && !given; ++k)
      given = !std::isfinite(csr.values[k]) || (!x.empty() && !std::isfinite(x[cols[k]]));
    if (given) continue;
    fail_overflow(std::string(operation) + (x.empty() ? ": the sum of row (" : ": the product at row (") +
                  dof_key_text((*csr.row_dofs)[i], *csr.names) + ") would be " + format_number(out[i]) +
                  ", past the largest double");
  }
}

}  // namespace

std::string stored_position_text(std::span<const std::uint64_t> row_offsets, std::span<const std::uint64_t> col_indices,
                                 const DofTable& row_dofs, const DofTable& col_dofs,
                                 const std::vector<std::string>& names, std::uint64_t at) {
  PYM_ASSERT(at < col_indices.size(), "stored_position_text: position outside the stored values");
  // The first offset greater than `at` closes the row holding it, hence the minus one. With
  // offsets {0, 2, 2, 5} and at = 2 the search stops at index 3, giving row 2; the empty row 1 is
  // passed over.
  const auto row = static_cast<std::uint64_t>(std::upper_bound(row_offsets.begin(), row_offsets.end(), at) -
                                              row_offsets.begin()) - 1;
  return "row (" + dof_key_text(row_dofs[row], names) + "), column (" + dof_key_text(col_dofs[col_indices[at]], names) +
         ")";
}

// In the assembled case the names and both DOF tables are searched linearly and only the row's
// columns by bisection, so one call costs time in proportion to the number of DOFs. It suits
// single lookups rather than loops over the matrix.
double matrix_get(const Matrix& matrix, std::uint32_t row_node, std::string_view row_field, std::uint32_t col_node,
                  std::string_view col_field) {
  if (const MatrixCsr* csr = matrix.csr()) {
    const auto& names = *csr->names;
    const auto rv = std::find(names.begin(), names.end(), row_field);
    const auto cv = std::find(names.begin(), names.end(), col_field);
    if (rv == names.end() || cv == names.end()) return 0.0;
    const DofKey rk = dof_key(row_node, static_cast<std::uint32_t>(rv - names.begin()));
    const DofKey ck = dof_key(col_node, static_cast<std::uint32_t>(cv - names.begin()));
    const auto ri = std::find(csr->row_dofs->begin(), csr->row_dofs->end(), rk);
    const auto ci = std::find(csr->col_dofs->begin(), csr->col_dofs->end(), ck);
    if (ri == csr->row_dofs->end() || ci == csr->col_dofs->end()) return 0.0;
    const std::uint64_t row = ri - csr->row_dofs->begin(), col = ci - csr->col_dofs->begin();
    const auto& offsets = *csr->row_offsets;
    const auto first = csr->col_indices->begin() + offsets[row], last = csr->col_indices->begin() + offsets[row + 1];
    // Bisection relies on the column indices increasing within the row. An empty row has first ==
    // last and falls through to 0.0.
    const auto at = std::lower_bound(first, last, col);
    if (at == last || *at != col) return 0.0;
    // Column indices and values run in parallel, so the position found in one indexes the other.
    return csr->values[at - csr->col_indices->begin()];
  }
  double sum = 0.0;
  for (const auto& h : matrix.blocks()) sum += h.read()->get(row_node, row_field, col_node, col_field);
  // Each block's value is finite or its own: a sum of finite ones past the largest double is refused.
  if (!std::isfinite(sum)) {
    // The blocks are read a second time only when the sum is not finite. Two blocks of 1e308 each
    // are refused as an overflow, whereas a NaN or inf held by one block is returned as the sum
    // gave it.
    bool given = false;
    for (const auto& h : matrix.blocks())
      given |= !std::isfinite(h.read()->get(row_node, row_field, col_node, col_field));
    if (!given) {
      fail_overflow("get: the sum of the blocks' values at row (node " + std::to_string(row_node) + ", '" +
                    std::string(row_field) + "'), column (node " + std::to_string(col_node) + ", '" +
                    std::string(col_field) + "') would be " + format_number(sum) + ", past the largest double");
    }
  }
  return sum;
}

std::vector<DofLabel> matrix_row_dofs(const Matrix& matrix) { return dof_labels(matrix, true, false).first; }

std::vector<DofLabel> matrix_col_dofs(const Matrix& matrix) { return dof_labels(matrix, false, true).second; }

std::vector<double> matrix_dense(const Matrix& matrix) {
  const MatrixCsr& csr = assembled_state(matrix);
  const std::uint64_t n_rows = csr.n_rows(), n_cols = csr.col_dofs->size();
  std::vector<double> out = zeroed(n_rows, n_cols);
  const auto& offsets = *csr.row_offsets;
  const auto& cols = *csr.col_indices;
  // Row i writes only cells i * n_cols to i * n_cols + n_cols - 1, so tasks never share a cell.
  // With 4 columns, row 2 and column 3 land in cell 11.
  par::for_ranges(n_rows, par::kTaskGrain, [&](std::size_t a, std::size_t e) {
    for (std::size_t i = a; i < e; ++i) {
      for (std::uint64_t k = offsets[i]; k < offsets[i + 1]; ++k) out[i * n_cols + cols[k]] += csr.values[k];
    }
  });
  return out;
}

std::uint64_t matrix_col_count(const Matrix& matrix) { return assembled_state(matrix).col_dofs->size(); }

void check_mul_dense_length(const Matrix& matrix, std::uint64_t length) {
  const std::uint64_t n_cols = matrix_col_count(matrix);
  if (length != n_cols) {
    fail("mul_dense: x has length " + std::to_string(length) + " but matrix has " + std::to_string(n_cols) +
         " columns");
  }
}

std::vector<double> matrix_mul_dense(const Matrix& matrix, std::span<const double> x, const char* operation) {
  const MatrixCsr& csr = assembled_state(matrix);
  // Must come before the loop, which indexes x by column number without a bounds check.
  check_mul_dense_length(matrix, x.size());
  const auto& offsets = *csr.row_offsets;
  const auto& cols = *csr.col_indices;
  std::vector<double> y(csr.n_rows());
  // Each row is summed by one task in stored order, so the rounding does not depend on how the
  // rows are split.
  par::for_ranges(y.size(), par::kTaskGrain, [&](std::size_t a, std::size_t e) {
    for (std::size_t i = a; i < e; ++i) {
      // -0.0 is the neutral start of a sum: -0.0 + -0.0 stays -0.0, while 0.0 + -0.0 would lose
      // the sign. A row without entries yields -0.0, which compares equal to 0.0.
      double s = -0.0;
      for (std::uint64_t k = offsets[i]; k < offsets[i + 1]; ++k) s += csr.values[k] * x[cols[k]];
      y[i] = s;
    }
  });
  check_row_results(operation, csr, y, x);
  return y;
}

NodeField matrix_mul_node_field(const Matrix& matrix, const NodeField& u) {
  const MatrixCsr* csr = matrix.csr();
  // On an unassembled matrix assembled_state fails, so csr is not null from here on.
  if (!csr) {
    (void)dof_layout(matrix);  // a numbering failure is reported first
    assembled_state(matrix);
  }
  check_field_coords(matrix, u);
  bool met = false;
  const std::vector<double> x = gather_dof_values(u, *csr->col_dofs, *csr->names, &met);
  // Values on no column are left out (a solution's multipliers), but a field that meets no
  // column at all would give a product of zeros.
  if (!met && !csr->col_dofs->empty()) {
    std::string held;
    for (const std::string& c : u.components()) held += (held.empty() ? "" : ", ") + c;
    fail("mul_node_field: no (node, variable) pair of the field is a column of the matrix \u2014 the field holds " +
         (held.empty() ? std::string("no component") : held) + "; the matrix's columns are " +
         variable_list(*csr->col_dofs, *csr->names));
  }
  // The operation name is passed down so that an overflow is reported under mul_node_field rather
  // than mul_dense.
  return field_from_row_values(matrix, matrix_mul_dense(matrix, x, "mul_node_field"));
}

std::vector<double> matrix_row_sums(const Matrix& matrix) {
  const MatrixCsr& csr = assembled_state(matrix);
  const auto& offsets = *csr.row_offsets;
  std::vector<double> sums(csr.n_rows());
  par::for_ranges(sums.size(), par::kTaskGrain, [&](std::size_t a, std::size_t e) {
    for (std::size_t i = a; i < e; ++i) {
      double s = -0.0;
      for (std::uint64_t k = offsets[i]; k < offsets[i + 1]; ++k) s += csr.values[k];
      sums[i] = s;
    }
  });
  // The empty x makes the check look at the stored values alone and word its message as a row sum.
  check_row_results("lump", csr, sums, {});
  return sums;
}

// The order of the tests matters, as each one makes the next one's reads valid: the length test
// guarantees that front() and back() exist, and the offset tests keep every k of the last loop
// inside `cols`.
std::string csr_format_violation(std::uint64_t n_rows, std::uint64_t n_cols, std::span<const std::uint64_t> offsets,
                                 std::span<const std::uint64_t> cols, std::uint64_t n_values) {
  using std::to_string;
  if (offsets.size() != n_rows + 1) {
    return "the row offsets hold " + to_string(offsets.size()) + " value(s), expected " + to_string(n_rows + 1) +
           " (one more than the rows)";
  }
  if (cols.size() != n_values) {
    return "there are " + to_string(cols.size()) + " column index(es) for " + to_string(n_values) + " value(s)";
  }
  if (offsets.front() != 0) return "the first row offset is " + to_string(offsets.front()) + ", expected 0";
  if (offsets.back() != n_values) {
    return "the last row offset is " + to_string(offsets.back()) + " but there are " + to_string(n_values) +
           " entries";
  }
  // A full pass of its own before any column is read. Offsets {0, 9, 3} with 3 values pass the
  // tests on both ends, and checking row by row would read `cols` up to position 8 before reaching
  // the decrease at row 1.
  for (std::uint64_t r = 0; r < n_rows; ++r) {
    if (offsets[r + 1] < offsets[r]) {
      return "the row offsets decrease at row " + to_string(r) + " (" + to_string(offsets[r]) + " then " +
             to_string(offsets[r + 1]) + ")";
    }
  }
  for (std::uint64_t r = 0; r < n_rows; ++r) {
    for (std::uint64_t k = offsets[r]; k < offsets[r + 1]; ++k) {
      if (cols[k] >= n_cols) {
        return "column index " + to_string(cols[k]) + " in row " + to_string(r) + " is not below the column count " +
               to_string(n_cols);
      }
      // An equal neighbour fails too, so a column stored twice in a row is caught. The first entry
      // of a row is not compared, because columns may drop from one row to the next.
      if (k > offsets[r] && cols[k] <= cols[k - 1]) {
        return "the column indices of row " + to_string(r) + " are not strictly increasing (" + to_string(cols[k - 1]) +
               " then " + to_string(cols[k]) + ")";
      }
    }
  }
  return {};
}

CscMatrix matrix_to_csr(const Matrix& matrix) {
  const MatrixCsr& csr = assembled_state(matrix);
  const auto& offsets = *csr.row_offsets;
  const auto& cols = *csr.col_indices;
  // Empty offsets would wrap 0 - 1 to a huge count. With 0 rows instead, the format check reports
  // 0 offsets where 1 is expected.
  const std::uint64_t n_rows = offsets.empty() ? 0 : offsets.size() - 1;
  if (std::string why = csr_format_violation(n_rows, csr.n_cols, offsets, cols, csr.values.size()); !why.empty()) {
    fail("to_csr: invalid CSR: " + why);
  }
  // The compressed rows of the transpose are the compressed columns of the matrix, so below its
  // row offsets become column offsets and its column indices become row indices.
  CompressedRows t = transpose_rows(n_rows, csr.n_cols, offsets, cols, csr.values);
  CscMatrix out;
  out.n_rows = n_rows;
  out.n_cols = csr.n_cols;
  out.col_offsets = std::move(t.row_offsets);
  out.row_indices = std::move(t.col_indices);
  out.values = std::move(t.values);
  return out;
}

}  // namespace pym
