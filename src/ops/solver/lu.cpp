/*
 * Solves a square sparse system by direct factorization, LU or Cholesky, and returns the solution
 * only if its residual is small. solve() takes the factorization cached on the matrix or has
 * factorize() build one from the assembled rows; factorize_csr() hands those rows to the
 * column-based factorizations, transposing them only when the matrix is not declared symmetric.
 * The right-hand side is gathered in the order stored with the factors, and the solution is tested
 * against the assembled matrix, which must therefore still be there after the solve.
 */
#include "ops/solver/lu.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/parallel.hpp"
#include "ops/matrix/dof_field.hpp"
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
// A counting sort by column. Counts are stored one place to the right, so the running sum leaves
// offsets[j] at the start of column j: for rows with columns {0, 1} and {1}, the counts 0, 1, 2
// become 0, 1, 3.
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
  // The cursors advance as columns fill, so they are a copy of the starts. Visiting the rows in
  // order is what makes the row indices increase within each column.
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

// Only an Error gets the prefix; a std::bad_alloc from lu_factors passes through unchanged.
std::shared_ptr<const SparseFactors> lu_of(const CscView& a, bool transposed) {
  try {
    return lu_factors(a, transposed);
  } catch (const Error& e) {
    fail("solve: LU failed (singular?): " + e.display());
  }
}

}  // namespace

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
  // Tested first, so that row_offsets holds at least two entries when back() is read below.
  if (n == 0) fail("solve: matrix is empty");
  if (row_offsets.size() != n + 1) {
    fail("solve: matrix must be square; got " + std::to_string(row_offsets.size()) + " row offset(s) for " +
         std::to_string(n) + " column(s)");
  }
  PYM_ASSERT(row_offsets.back() == col_indices.size() && col_indices.size() == values.size(),
             "factorize_csr: stored-entry count and value count differ");
  // Only the declaration is tested; the values of the two triangles are not compared.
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
        // Read as columns, the upper triangle of the rows is the lower triangle that the Cholesky
        // takes. relative_residual mirrors this same half.
        factors = cholesky_factors(csc);
      } catch (const NotPositiveDefinite& e) {
        fail("solve: Cholesky refused this matrix at pivot " + std::to_string(e.pivot) +
             " \u2014 it is not positive definite. A Lagrange saddle-point never is; solve it with the LU, or "
             "eliminate the constraints first.");
      } catch (const Error& e) {
        fail("solve: Cholesky could not be set up: " + e.display());
      }
    } else {
      // These columns are the transpose of the matrix, so the factors are told to solve with their
      // transpose. That gives the matrix itself even where its two halves differ by round-off.
      factors = lu_of(csc, true);
    }
  } else {
    const Transposed t = transpose(n, row_offsets, col_indices, values);
    // The LU factors copy the arrays, so t may end with this block.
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
  // Compared on the layout, before the assembled state is asked for.
  if (layout.rows->size() != layout.cols->size()) {
    fail("solve: matrix must be square; got " + std::to_string(layout.rows->size()) + "\u00d7" +
         std::to_string(layout.cols->size()));
  }
  const MatrixCsr* csr = &assembled_state(matrix);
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

const char* method_name(SolveMethod m) { return m == SolveMethod::Cholesky ? "Cholesky" : "LU"; }

// The largest |Ax - b| divided by the largest row sum of |A| times the largest |x|, plus the
// largest |b|. With a = 4, xn = 1 and bn = 4, an error of 8e-9 gives 1e-9. Multiplying A and b by
// one common factor leaves the ratio as it was, up to round-off.
double residual_detail::relative(std::span<const double> ax_minus_b, std::span<const double> row_abs,
                                 std::span<const double> x, std::span<const double> b) {
  double r = 0.0, a = 0.0, xn = 0.0, bn = 0.0;
  // std::max(r, NaN) returns r, so a NaN would drop out of the maxima without the test at the end
  // of the loop body.
  for (std::size_t i = 0; i < ax_minus_b.size(); ++i) {
    r = std::max(r, std::fabs(ax_minus_b[i]));
    a = std::max(a, row_abs[i]);
    xn = std::max(xn, std::fabs(x[i]));
    bn = std::max(bn, std::fabs(b[i]));
    // A NaN anywhere makes the residual NaN.
    if (std::isnan(ax_minus_b[i]) || std::isnan(row_abs[i])) return std::numeric_limits<double>::quiet_NaN();
  }
  const double scale = a * xn + bn;
  // With a zero scale, a zero error counts as exact instead of giving 0/0.
  return scale > 0.0 ? r / scale : (r > 0.0 ? std::numeric_limits<double>::infinity() : 0.0);
}

double relative_residual(const CsrSystem& a, std::span<const double> x, std::span<const double> b) {
  const std::uint64_t n = a.row_offsets.size() - 1;
  PYM_ASSERT(x.size() == n && b.size() == n, "relative_residual: vectors of the wrong length");
  const auto& off = a.row_offsets;
  const auto& col = a.col_indices;
  const auto& val = a.values;
  if (!a.mirrored_upper) {
    return relative_residual_by_rows(
        n, [&](std::size_t i, std::span<const double> v) { return row_product(a, i, v); }, x, b);
  }
  // The upper triangle by rows, then its strict part added as the lower triangle, row by row.
  std::vector<double> y(n), s(n);
  // Each task writes y and s only for its own rows. Entries below the diagonal are skipped even if
  // stored, since the mirrored half takes their place.
  par::for_ranges(n, par::kTaskGrain, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      double yi = 0.0, si = 0.0;
      for (std::uint64_t k = off[i]; k < off[i + 1]; ++k) {
        if (col[k] < i) continue;
        yi += val[k] * x[col[k]];
        si += std::fabs(val[k]);
      }
      y[i] = yi;
      s[i] = si;
    }
  });
  // An entry of row i is added into row col[k], which other rows may reach too, so this pass runs
  // on one thread. For upper rows {2, 1} and {3} with x = (1, 1), the first pass gives y = (3, 3)
  // and this one adds 1 to y[1], making 4.
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t k = off[i]; k < off[i + 1]; ++k) {
      if (col[k] <= i) continue;
      y[col[k]] += val[k] * x[i];
      s[col[k]] += std::fabs(val[k]);
    }
  }
  for (std::uint64_t i = 0; i < n; ++i) y[i] -= b[i];
  return residual_detail::relative(y, s, x, b);
}

void check_residual(std::string_view prefix, std::string_view method, double residual) {
  // A NaN compares false here and so goes on to the failure.
  if (residual <= kResidualTolerance) return;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2g", residual);
  fail(std::string(prefix) + ": the " + std::string(method) + " solution is inaccurate (relative residual " + buf +
       " > 1e-10): the matrix is singular or too ill-conditioned for a direct solve \u2014 is every body held "
       "against rigid motion?");
}

NodeField solve(const Matrix& matrix, const NodeField& rhs, const SolveOptions& options, const CancelCheck& cancel) {
  // Cancellation is polled between the stages; a factorization under way is not interrupted by it.
  cancel();
  std::shared_ptr<const Factorization> f;
  if (options.cache) f = matrix.cached<const Factorization>();
  if (!f) {
    f = factorize(matrix, options);
    if (options.cache) matrix.store_cached(f);
  }
  cancel();
  check_field_coords(matrix, rhs);
  // The names and rows stored with the factors fix the order of b, so it fits them also when they
  // come from the cache.
  const std::vector<double> b = gather_dof_values(rhs, *f->row_dofs, *f->names);
  const std::vector<double> x = solve_with_factors(*f->factors, b);
  for (double v : x) {
    if (!std::isfinite(v)) fail("solve: LU failed (matrix is singular)");
  }
  const MatrixCsr* csr = matrix.csr();
  PYM_ASSERT(csr && csr->n_rows() == x.size(), "solve: the factorization outlived its assembled matrix");
  // The kind stored with the factors decides how the matrix is read: a Cholesky was computed from
  // the upper half of the rows alone, so its residual uses that half, mirrored.
  check_residual("solve", method_name(f->kind),
                 relative_residual({*csr->row_offsets, *csr->col_indices, csr->values, f->kind == SolveMethod::Cholesky},
                                   x, b));
  cancel();
  return field_from_col_values(matrix, x);
}

}  // namespace pym
