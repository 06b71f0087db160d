#include "dump/matrix.hpp"

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/format.hpp"
#include "ops/matrix/queries.hpp"

namespace pym {

namespace {

std::string memory_size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const units[] = {"kB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024.0;
  std::size_t u = 0;
  while (v >= 1024.0 && u + 1 < std::size(units)) {
    v /= 1024.0;
    ++u;
  }
  return format_fixed(v, 1) + " " + units[u];
}

std::string label_text(const DofLabel& d) { return "(" + std::to_string(d.node) + "," + d.var + ")"; }

}  // namespace

std::string matrix_summary(const Matrix& matrix) {
  std::vector<std::string> tags;
  for (std::size_t i = 0; i < matrix.size() && i < 3; ++i) tags.push_back(matrix.blocks()[i].identity_tag());
  std::string s = aggregate_summary("Matrix", matrix.size(), "sub-matrix(es)", tags);
  std::uint64_t rows = 0, cols = 0;
  if (const MatrixCsr* csr = matrix.csr()) {
    rows = csr->row_dofs->size();
    cols = csr->col_dofs->size();
  } else {
    try {
      const DofLayout layout = dof_layout(matrix);
      rows = layout.rows->size();
      cols = layout.cols->size();
    } catch (const Error&) {
      // an unnumberable matrix shows 0 × 0
    }
  }
  s += ", " + std::to_string(rows) + " row(s) \u00d7 " + std::to_string(cols) + " col(s)";
  if (matrix.is_symmetric()) s += ", symmetric";
  s += ", ~" + memory_size_text(matrix.memory_bytes());
  return s;
}

std::string matrix_dump_text(const Matrix& matrix, const DumpOptions& options) {
  const std::string summary = matrix_summary(matrix);
  LabelledDense dense;
  try {
    dense = matrix_labelled_dense(matrix);
  } catch (const Error& e) {
    return summary + "\n<" + e.display() + ">";
  }
  std::vector<std::string> row_labels, col_labels;
  row_labels.reserve(dense.rows.size());
  col_labels.reserve(dense.cols.size());
  for (const auto& d : dense.rows) row_labels.push_back(label_text(d));
  for (const auto& d : dense.cols) col_labels.push_back(label_text(d));
  return summary + "\n" + matrix_dump_table(row_labels, col_labels, dense.values.data(), options);
}

}  // namespace pym
