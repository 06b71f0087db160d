/*
 * Produces the texts of matrix blocks and of whole matrices. Block functions ending in _locked
 * format under the caller's read lock, and the handle versions take it for them. A dump collects
 * the values of the top-left corner into a dense row-major window, then passes it to the table
 * printer with functions that label rows and columns. A whole matrix fills its window from the CSR
 * form when there is one, and otherwise numbers its unknowns and goes through triplets. Where
 * numbering fails with an Error, the summary is still returned.
 */
#include "dump/matrix.hpp"

#include "base/error.hpp"
#include "base/format.hpp"
#include "containers/element_field.hpp"
#include "containers/finite_element_space/sub_space.hpp"
#include "models/sub_model.hpp"
#include "ops/matrix/finalize.hpp"

namespace pym {

namespace {

const char* symmetry_word(const BlockSymmetry& s) {
  switch (s.kind) {
    case BlockSymmetry::Kind::Full: return "full";
    case BlockSymmetry::Kind::Half: return "half";
    // None leaves the switch and shares the final return, which also gives a value outside the
    // enumerators a defined result.
    case BlockSymmetry::Kind::None: break;
  }
  return "none";
}

std::string symmetry_repr(const BlockSymmetry& s) {
  switch (s.kind) {
    case BlockSymmetry::Kind::Full: return "Full";
    case BlockSymmetry::Kind::Half: return "Half(" + std::to_string(s.pair_id) + ")";
    case BlockSymmetry::Kind::None: break;
  }
  return "None";
}

const char* ordering_word(DofOrdering o) {
  return o == DofOrdering::VarsThenNodes ? "VarsThenNodes" : "NodesThenVars";
}

std::string joined(const std::vector<std::string>& names, const char* sep) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += sep;
    s += names[i];
  }
  return s;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::vector<std::string> q;
  q.reserve(names.size());
  for (const auto& n : names) q.push_back(quoted(n));
  return bracket_list(q);
}

std::string dof_label(std::uint32_t node, const std::string& var) {
  return "(" + std::to_string(node) + "," + var + ")";
}

// The key carries a node id and an index into the name table, so it can only be read with the
// names its numbering was built from. The index is checked before it is used.
std::string key_label(DofKey key, const std::vector<std::string>& names) {
  PYM_ASSERT(dof_var(key) < names.size(), "Matrix: DOF key outside the name table");
  return dof_label(dof_node(key), names[dof_var(key)]);
}

// ", R row(s) × C col(s)[, symmetric], ~size"
std::string matrix_figures(const Matrix& matrix) {
  // Both counts start at zero and are assigned only after dof_layout has returned, so an Error
  // thrown there leaves them at 0. That lets the summary and repr be built for a matrix that
  // cannot be numbered.
  std::uint64_t rows = 0, cols = 0;
  try {
    const DofLayout layout = dof_layout(matrix);
    rows = layout.rows->size();
    cols = layout.cols->size();
  } catch (const Error&) {
    // an unnumberable matrix shows 0 × 0
  }
  std::string s = ", " + std::to_string(rows) + " row(s) \u00d7 " + std::to_string(cols) + " col(s)";
  if (matrix.is_symmetric()) s += ", symmetric";
  return s + ", ~" + memory_size_text(matrix.memory_bytes());
}

}  // namespace

std::string memory_size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const units[] = {"kB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024.0;
  std::size_t u = 0;
  // Divides until the value drops below 1024 or the units run out: 1536 bytes give 1.5 kB, 3145728
  // bytes give 3.0 MB, and anything beyond the last unit stays in TB. The u + 1 test keeps the
  // index inside the array.
  while (v >= 1024.0 && u + 1 < std::size(units)) {
    v /= 1024.0;
    ++u;
  }
  return format_fixed(v, 1) + " " + units[u];
}

// ---- blocks ----

std::string sub_matrix_str_locked(const SubMatrix& b) {
  std::string s = "SubMatrix: " + std::to_string(b.n_rows()) + " row(s) \u00d7 " + std::to_string(b.n_cols()) +
                  " col(s), ";
  s += b.is_computed() ? std::string("computed (values from recipe)") : std::to_string(b.entry_count()) + " entries";
  if (b.symmetry().is_full()) s += ", symmetric";
  if (!b.physics().empty()) {
    s += ", ";
    for (std::size_t i = 0; i < b.physics().size(); ++i) {
      if (i) s += "+";
      s += physics_category_word(b.physics()[i]);
    }
  }
  // The factor is printed as soon as either one differs from 1, so that a post factor always has a
  // left operand: 1 and 2 print as "×1 × 2", while 2 and 1 print as "×2".
  if (b.factor() != 1.0 || b.post_factor() != 1.0) s += ", \u00d7" + format_shortest(b.factor());
  if (b.post_factor() != 1.0) s += " \u00d7 " + format_shortest(b.post_factor());
  return s;
}

std::string sub_matrix_repr_locked(const SubMatrix& b) {
  return "SubMatrix { n_rows: " + std::to_string(b.n_rows()) + ", n_cols: " + std::to_string(b.n_cols()) +
         ", entries: " + std::to_string(b.entry_count()) + ", memory: " + memory_size_text(b.memory_bytes()) +
         ", symmetry: " + symmetry_repr(b.symmetry()) + ", dual_vars: " + quoted_list(b.dual_vars()) +
         ", primal_vars: " + quoted_list(b.primal_vars()) + ", ordering: " + ordering_word(b.ordering()) +
         ", factor: " + format_repr(b.factor()) +
         (b.post_factor() != 1.0 ? " \u00d7 " + format_repr(b.post_factor()) : std::string()) + " }";
}

std::string sub_matrix_dump_locked(const SubMatrix& b, const DumpOptions& opt) {
  std::string s = sub_matrix_str_locked(b);
  // A block with a recipe lists the handles its values come from and returns here, before any
  // entry is read or any table is laid out.
  if (const auto& recipe = b.recipe()) {
    s += "\n  recipe: submodel " + recipe_sub_model(*recipe).text() + ", fespaces ";
    std::vector<std::string> spaces;
    for (const auto& h : recipe->fespaces) spaces.push_back(h.text());
    s += bracket_list(spaces);
    if (recipe->material) s += ", material " + recipe->material->text();
    s += "\n  dual_vars: [" + joined(b.dual_vars(), ", ") + "]";
    s += "\n  primal_vars: [" + joined(b.primal_vars(), ", ") + "]";
    return s;
  }
  s += "\n  symmetry: ";
  s += symmetry_word(b.symmetry());
  s += ", ordering: ";
  s += ordering_word(b.ordering());
  s += ", factor: " + format_repr(b.factor());
  s += "\n  dual_vars: [" + joined(b.dual_vars(), ", ") + "], primal_vars: [" + joined(b.primal_vars(), ", ") +
       "]\n";

  const DumpWindow w = dump_window(b.n_rows(), b.n_cols(), opt);
  // Row-major and zeroed, so positions without an entry show as 0. With w.cols = 4, the entry at
  // row 1, column 2 lands at index 6.
  std::vector<double> window(w.rows * w.cols, 0.0);
  const Coo& coo = b.coo();
  for (std::size_t k = 0; k < coo.size(); ++k) {
    // Both bounds are tested before indexing, as a column past w.cols would otherwise spill into
    // the next row. Entries repeated at one position add up.
    if (coo.rows[k] < w.rows && coo.cols[k] < w.cols)
      window[coo.rows[k] * w.cols + coo.cols[k]] += coo.values[k] * b.factor();
  }
  // The set must outlive the spans below, because unlocked() takes no lock and the label functions
  // read the connectivities until the return expression is done.
  LockSet locks;
  read_lock_supports(locks, b.row_support(), b.col_support());
  const auto row_nodes = b.row_support().unlocked().connectivity();
  const auto col_nodes = b.col_support().unlocked().connectivity();
  auto label = [&b](std::span<const std::uint32_t> nodes, const std::vector<std::string>& vars, std::size_t i) {
    // Splits a local index into a place in the node list and a place in the variable list,
    // following the block's ordering. Rows use the dual variables and columns the primal ones,
    // each with their own support.
    const LocalDof d = split_local_index(b.ordering(), nodes.size(), vars.size(), i);
    return dof_label(nodes[d.position], vars[d.var]);
  };
  return s + matrix_dump_table(
                 b.n_rows(), b.n_cols(), [&](std::size_t i) { return label(row_nodes, b.dual_vars(), i); },
                 [&](std::size_t j) { return label(col_nodes, b.primal_vars(), j); }, window, opt);
}

std::string sub_matrix_str(const SubMatrixHandle& h) { return sub_matrix_str_locked(*h.read()); }
std::string sub_matrix_repr(const SubMatrixHandle& h) { return sub_matrix_repr_locked(*h.read()); }
std::string sub_matrix_dump_text(const SubMatrixHandle& h, const DumpOptions& opt) {
  return sub_matrix_dump_locked(*h.read(), opt);
}

// ---- matrices ----

std::string matrix_summary(const Matrix& matrix) {
  std::vector<std::string> tags;
  // At most three tags are collected, while the full block count is passed on separately.
  for (std::size_t i = 0; i < matrix.size() && i < 3; ++i) tags.push_back(matrix.blocks()[i].identity_tag());
  return aggregate_summary("Matrix", matrix.size(), "sub-matrix(es)", tags) + matrix_figures(matrix);
}

std::string matrix_str(const Matrix& matrix) { return matrix_summary(matrix); }

std::string matrix_repr(const Matrix& matrix) {
  std::vector<std::string> items;
  items.reserve(matrix.size());
  for (const auto& h : matrix.blocks()) items.push_back(sub_matrix_repr(h));
  // matrix_figures starts with ", " so that it can follow a summary; substr(2) drops those two
  // characters.
  return "Matrix { count: " + std::to_string(matrix.size()) + ", summary: " + matrix_figures(matrix).substr(2) +
         ", items: " + bracket_list(items) + " }";
}

std::string matrix_dump_text(const Matrix& matrix, const DumpOptions& options) {
  // Computed before the tables so that it is also available to the error return below.
  const std::string summary = matrix_summary(matrix);
  std::shared_ptr<const std::vector<std::string>> names;
  std::shared_ptr<const DofTable> rows, cols;
  std::vector<double> window;
  DumpWindow w{};
  if (const MatrixCsr* csr = matrix.csr()) {
    names = csr->names;
    rows = csr->row_dofs;
    cols = csr->col_dofs;
    w = dump_window(rows->size(), cols->size(), options);
    window.assign(w.rows * w.cols, 0.0);
    const auto& offsets = *csr->row_offsets;
    const auto& ci = *csr->col_indices;
    for (std::size_t r = 0; r < w.rows; ++r) {
      // Row r owns the entries from offsets[r] up to, but not including, offsets[r + 1]. The whole
      // row is scanned and each column tested, so no column order is assumed.
      for (std::uint64_t k = offsets[r]; k < offsets[r + 1]; ++k) {
        if (ci[k] < w.cols) window[r * w.cols + ci[k]] += csr->values[k];
      }
    }
  } else {
    try {
      auto n = std::make_shared<const std::vector<std::string>>(matrix.field_names());
      DofTables t = dof_tables(matrix, *n);
      w = dump_window(t.rows.size(), t.cols.size(), options);
      window.assign(w.rows * w.cols, 0.0);
      // The triplets are numbered with the same names and tables that later label the axes, so
      // positions and labels agree. Several triplets may hit one position, hence the sum.
      for (const Triplet& x : literal_triplets(matrix, *n, t.rows, t.cols)) {
        if (x.row < w.rows && x.col < w.cols) window[x.row * w.cols + x.col] += x.value;
      }
      // The moves come after the loop: n is null once moved from, and the tables in t are still
      // needed to produce the triplets.
      names = std::move(n);
      rows = std::make_shared<const DofTable>(std::move(t.rows));
      cols = std::make_shared<const DofTable>(std::move(t.cols));
    } catch (const Error& e) {
      // A matrix that cannot be numbered or expanded shows the error message in angle brackets in
      // place of the table. Exceptions of types other than Error pass through to the caller.
      return summary + "\n<" + e.display() + ">";
    }
  }
  return summary + "\n" +
         matrix_dump_table(
             rows->size(), cols->size(), [&](std::size_t i) { return key_label((*rows)[i], *names); },
             [&](std::size_t j) { return key_label((*cols)[j], *names); }, window, options);
}

}  // namespace pym
