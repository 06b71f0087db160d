#include "ops/solver/lu.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/parallel.hpp"
#include "ops/matrix/finalize.hpp"

namespace pym {

namespace {

const char* method_word(SolveMethod m) { return m == SolveMethod::Cholesky ? "cholesky" : "lu"; }

// "3.21ms": two decimals in the largest unit the duration reaches at least once.
std::string duration_text(std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  if (ns >= 1e9) return format_fixed(ns / 1e9, 2) + "s";
  if (ns >= 1e6) return format_fixed(ns / 1e6, 2) + "ms";
  if (ns >= 1e3) return format_fixed(ns / 1e3, 2) + "\u00b5s";
  return format_fixed(ns, 2) + "ns";
}

// Reports go straight to file descriptor 1, flushed.
void report(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The rows of an n × n matrix transposed into compressed columns (row indices increasing).
struct Transposed {
  std::vector<std::uint64_t> offsets, indices;
  std::vector<double> values;
};
Transposed transpose(std::uint64_t n, std::span<const std::uint64_t> offsets, std::span<const std::uint64_t> cols,
                     std::span<const double> values) {
  Transposed t;
  t.offsets.assign(n + 1, 0);
  for (std::uint64_t c : cols) {
    PYM_ASSERT(c < n, "factorize_csr: column index outside the matrix");
    ++t.offsets[c + 1];
  }
  for (std::uint64_t j = 1; j <= n; ++j) t.offsets[j] += t.offsets[j - 1];
  t.indices.resize(cols.size());
  t.values.resize(cols.size());
  std::vector<std::uint64_t> cursor(t.offsets.begin(), t.offsets.end() - 1);
  for (std::uint64_t r = 0; r < n; ++r) {
    for (std::uint64_t k = offsets[r]; k < offsets[r + 1]; ++k) {
      const std::uint64_t at = cursor[cols[k]]++;
      t.indices[at] = r;
      t.values[at] = values[k];
    }
  }
  return t;
}

std::shared_ptr<const SparseFactors> lu_of(const CscView& a, bool transposed) {
  try {
    return lu_factors(a, transposed);
  } catch (const Error& e) {
    fail("solve: LU failed (singular?): " + e.display());
  }
}

NodeField field_from_values(const Matrix& matrix, std::span<const double> values, MatrixSide side) {
  const MatrixCsr* csr = matrix.csr();
  if (!csr) fail_not_assembled(matrix);
  const DofTable& table = side == MatrixSide::Rows ? *csr->row_dofs : *csr->col_dofs;
  if (values.size() != table.size()) {
    fail(std::string("field_from_") + (side == MatrixSide::Rows ? "row" : "col") + "_values: " +
         std::to_string(values.size()) + " value(s) for " + std::to_string(table.size()) + " DOF(s)");
  }
  const auto& names = *csr->names;
  const DofLookup lookup = DofLookup::build(table, names.size());
  std::unordered_map<std::string_view, std::uint32_t> var_index;
  for (std::size_t i = 0; i < names.size(); ++i) var_index.try_emplace(names[i], static_cast<std::uint32_t>(i));

  NodeField out;
  for (ZoneLayout& zone : side_layout(matrix, side)) {
    SubNodeField z = SubNodeField::create(zone.support, zone.vars);
    {
      const auto support = zone.support.read();
      const auto nodes = support->connectivity();
      const std::size_t width = zone.vars.size();
      std::vector<std::uint32_t> var_of(width, NodeFieldView::kAbsent);
      for (std::size_t c = 0; c < width; ++c) {
        if (auto it = var_index.find(zone.vars[c]); it != var_index.end()) var_of[c] = it->second;
      }
      const std::span<double> dst = z.values_mut();
      par::for_ranges(nodes.size(), par::rows_per_task(width), [&](std::size_t a, std::size_t e) {
        for (std::size_t p = a; p < e; ++p) {
          for (std::size_t c = 0; c < width; ++c) {
            if (var_of[c] == NodeFieldView::kAbsent) continue;
            if (const auto at = lookup.find(dof_key(nodes[p], var_of[c]))) dst[p * width + c] = values[*at];
          }
        }
      });
    }
    out.add_sub(SubNodeFieldHandle::make(std::move(z)));
  }
  return out;
}

}  // namespace

void check_field_coords(const Matrix& matrix, const NodeField& field) {
  if (field.size() == 0) return;
  const CoordsHandle mine = matrix_coords(matrix);
  if (mine && !field.coords().same(mine)) fail("mismatched Coords");
}

std::shared_ptr<const SparseFactors> lu_factorize(std::uint64_t n, std::span<const std::uint64_t> col_offsets,
                                                  std::span<const std::uint64_t> row_indices,
                                                  std::span<const double> values) {
  return lu_of(CscView{n, col_offsets, row_indices, values}, false);
}

std::shared_ptr<const SparseFactors> factorize_csr(std::uint64_t n, std::span<const std::uint64_t> row_offsets,
                                                   std::span<const std::uint64_t> col_indices,
                                                   std::span<const double> values, bool symmetric,
                                                   const SolveOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  if (n == 0) fail("solve: matrix is empty");
  if (row_offsets.size() != n + 1) {
    fail("solve: matrix must be square; got " + std::to_string(row_offsets.size()) + " row offset(s) for " +
         std::to_string(n) + " column(s)");
  }
  PYM_ASSERT(row_offsets.back() == col_indices.size() && col_indices.size() == values.size(),
             "factorize_csr: stored-entry count and value count differ");
  if (options.method == SolveMethod::Cholesky && !symmetric) {
    fail(
        "solve: Cholesky needs a symmetric matrix, and this one does not declare itself symmetric. A Cholesky reads "
        "only one triangle, so it would not fail on the other half \u2014 it would quietly use the wrong one. Solve "
        "with the LU, or fix the model's symmetry declaration.");
  }
  std::shared_ptr<const SparseFactors> factors;
  if (symmetric) {
    // The rows read as columns: the matrix itself when its values are symmetric.
    const CscView csc{n, row_offsets, col_indices, values};
    if (options.method == SolveMethod::Cholesky) {
      try {
        factors = cholesky_factors(csc);
      } catch (const NotPositiveDefinite& e) {
        fail("solve: Cholesky refused this matrix at pivot " + std::to_string(e.pivot) +
             " \u2014 it is not positive definite. A Lagrange saddle-point never is; solve it with the LU, or "
             "eliminate the constraints first.");
      } catch (const Error& e) {
        fail("solve: Cholesky could not be set up: " + e.display());
      }
    } else {
      factors = lu_of(csc, true);
    }
  } else {
    const Transposed t = transpose(n, row_offsets, col_indices, values);
    factors = lu_of(CscView{n, t.offsets, t.indices, t.values}, false);
  }
  if (options.verbosity != Verbosity::Silent) {
    std::string line = "solve: " + std::to_string(n) + " DOF, " + std::to_string(col_indices.size()) + " nnz, " +
                       method_word(options.method);
    if (options.verbosity == Verbosity::Detailed) {
      line += " \u2014 factorized in " + duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now() - start));
    }
    report(line + "\n");
  }
  return factors;
}

std::shared_ptr<const Factorization> factorize(const Matrix& matrix, const SolveOptions& options) {
  const DofLayout layout = dof_layout(matrix);
  if (layout.rows->size() != layout.cols->size()) {
    fail("solve: matrix must be square; got " + std::to_string(layout.rows->size()) + "\u00d7" +
         std::to_string(layout.cols->size()));
  }
  const MatrixCsr* csr = matrix.csr();
  if (!csr) fail_not_assembled(matrix);
  auto f = std::make_shared<Factorization>();
  f->kind = options.method;
  f->factors = factorize_csr(csr->n_rows(), *csr->row_offsets, *csr->col_indices, csr->values,
                             matrix.is_symmetric(), options);
  f->names = csr->names;
  f->row_dofs = csr->row_dofs;
  return f;
}

std::vector<double> solve_with_factors(const SparseFactors& factors, std::span<const double> b) {
  return factors.solve(b);
}

std::vector<double> gather_dof_values(const NodeField& field, std::span<const DofKey> keys,
                                      std::span<const std::string> names) {
  const NodeFieldView view(field);
  const std::vector<NodeFieldView::ColumnMap> maps = view.column_maps(names);
  std::vector<double> out(keys.size());
  par::for_ranges(keys.size(), par::kTaskGrain, [&](std::size_t a, std::size_t e) {
    for (std::size_t k = a; k < e; ++k) {
      const DofKey key = keys[k];
      PYM_ASSERT(dof_var(key) < names.size(), "gather_dof_values: DOF key outside the name table");
      out[k] = view.value_by_column(dof_node(key), dof_var(key), maps).value_or(0.0);
    }
  });
  return out;
}

NodeField field_from_col_values(const Matrix& matrix, std::span<const double> values) {
  return field_from_values(matrix, values, MatrixSide::Cols);
}

NodeField field_from_row_values(const Matrix& matrix, std::span<const double> values) {
  return field_from_values(matrix, values, MatrixSide::Rows);
}

NodeField solve(const Matrix& matrix, const NodeField& rhs, const SolveOptions& options, const CancelCheck& cancel) {
  cancel();
  std::shared_ptr<const Factorization> f;
  if (options.cache) f = matrix.cached<const Factorization>();
  if (!f) {
    f = factorize(matrix, options);
    if (options.cache) matrix.store_cached(f);
  }
  cancel();
  check_field_coords(matrix, rhs);
  const std::vector<double> b = gather_dof_values(rhs, *f->row_dofs, *f->names);
  const std::vector<double> x = solve_with_factors(*f->factors, b);
  for (double v : x) {
    if (!std::isfinite(v)) fail("solve: LU failed (matrix is singular)");
  }
  cancel();
  return field_from_col_values(matrix, x);
}

}  // namespace pym
