/*
 * Solves a square sparse system directly and words its failures in terms of nodes and variables. A
 * matrix is checked for shape and finite entries and turned into the column form the factorization
 * takes; the factors are then applied to a right-hand side gathered in row order. Before a
 * solution becomes a field it must be finite and leave a small residual against the assembled
 * matrix. The elimination solver uses the same factorization, right-hand side, overflow and
 * residual checks on its reduced system, so a change to them affects both paths.
 */
#include "analysis/solver/lu.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_map>

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/parallel.hpp"
#include "containers/matrix/compressed_rows.hpp"
#include "ops/matrix/dof_field.hpp"
#include "ops/matrix/finalize.hpp"

namespace pym {

namespace {

const char* method_word(SolveMethod m) { return m == SolveMethod::Cholesky ? "cholesky" : "lu"; }

// "nan", "inf", "-inf" or the shortest round-trip form.
std::string number_text(double v) {
  // NaN and the infinities are settled before format_repr, so a NaN reads "nan" whatever its sign
  // bit.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return format_repr(v);
}

// "node 7, 'u'", or "" when the table does not name position i.
std::string dof_text(const DofTable* table, const std::vector<std::string>* names, std::uint64_t i) {
  // Missing tables and a position past the end give an empty text, not a failure, because this
  // runs while another error is being worded.
  if (!table || !names || i >= table->size()) return "";
  const DofKey key = (*table)[i];
  const std::uint32_t var = dof_var(key);
  return "node " + std::to_string(dof_node(key)) + ", '" + (var < names->size() ? (*names)[var] : "?") + "'";
}

// "row 3 (node 7, 'f')" / "column 3 (node 7, 'u')".
std::string position_text(const char* side, const DofTable* table, const std::vector<std::string>* names,
                          std::uint64_t i) {
  const std::string dof = dof_text(table, names, i);
  // Without a name the parentheses go too: position 3 reads "row 3", never "row 3 ()".
  return std::string(side) + " " + std::to_string(i) + (dof.empty() ? "" : " (" + dof + ")");
}

// An n × n matrix in compressed rows, full rows whatever the symmetry.
struct Rows {
  // The spans borrow the caller's arrays, which must outlive this view. lu_factorize fills it with
  // columns, so there "row r" means column r of the real matrix.
  std::uint64_t n;
  std::span<const std::uint64_t> offsets, cols;
  std::span<const double> values;

  // A constraint's multiplier row: some non-zero entry, none on the diagonal.
  bool is_constraint(std::uint64_t r) const {
    // Stored zeros are skipped, so a row with an explicit 0.0 on its diagonal and a 1.0 elsewhere
    // still counts as a constraint, while an empty or all-zero row does not.
    bool any = false;
    for (std::uint64_t e = offsets[r]; e < offsets[r + 1]; ++e) {
      if (values[e] == 0.0) continue;
      if (cols[e] == r) return false;
      any = true;
    }
    return any;
  }
  bool has_constraints() const {
    for (std::uint64_t r = 0; r < n; ++r)
      if (is_constraint(r)) return true;
    return false;
  }
  // The first constraint row that repeats an earlier one up to a factor (the same DOFs in the same
  // proportions: a DOF imposed twice), or n.
  std::uint64_t repeated_constraint() const {
    // Maps a hash of the scaled entries to the constraint rows that have it, so that a row is
    // compared with its own bucket and not with every earlier row.
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> seen;
    auto entries = [&](std::uint64_t r) {
      std::vector<std::pair<std::uint64_t, double>> out;
      double first = 0.0;
      for (std::uint64_t e = offsets[r]; e < offsets[r + 1]; ++e) {
        if (values[e] == 0.0) continue;
        // Dividing by the row's first non-zero entry removes the factor: (2, -4) and (3, -6) over
        // the same columns both become (1, -2). The comparison is exact and follows stored order,
        // so it relies on the columns being ordered alike in every row.
        if (first == 0.0) first = values[e];
        out.emplace_back(cols[e], values[e] / first);
      }
      return out;
    };
    for (std::uint64_t r = 0; r < n; ++r) {
      if (!is_constraint(r)) continue;
      const auto mine = entries(r);
      std::uint64_t h = 1469598103934665603ull;
      for (const auto& [c, v] : mine) h = (h ^ (c * 0x9e3779b97f4a7c15ull ^ std::hash<double>{}(v))) * 1099511628211ull;
      auto& same = seen[h];
      // Equal lists hash alike, so a repeat can only be in this bucket. Different lists may
      // collide, hence the full comparison before a row is called a repeat.
      for (std::uint64_t other : same)
        if (entries(other) == mine) return r;
      same.push_back(r);
    }
    return n;
  }
  // The largest |entry|, by row and column.
  std::pair<std::uint64_t, std::uint64_t> largest() const {
    std::pair<std::uint64_t, std::uint64_t> at{0, 0};
    // Starting below zero lets the first entry win even when it is 0.0. The strict comparison
    // keeps the first of equal magnitudes.
    double most = -1.0;
    for (std::uint64_t r = 0; r < n; ++r) {
      for (std::uint64_t e = offsets[r]; e < offsets[r + 1]; ++e) {
        if (std::fabs(values[e]) > most) {
          most = std::fabs(values[e]);
          at = {r, cols[e]};
        }
      }
    }
    return at;
  }
  // A scan of one row, meant for error messages and not for inner loops. A position that is not
  // stored reads as 0.0.
  double at(std::uint64_t r, std::uint64_t c) const {
    for (std::uint64_t e = offsets[r]; e < offsets[r + 1]; ++e)
      if (cols[e] == c) return values[e];
    return 0.0;
  }
};

const char* const kRigidHint = " \u2014 is every body held against rigid motion?";

// What most likely made the matrix singular, as the end of the message.
std::string singular_hint(const Rows& a, const DofNames& dofs) {
  // Goes from the general to the specific: no constraint rows leaves only rigid motion to suspect,
  // constraints without a repeat add the question of a doubled DOF, and a repeated row is named
  // outright.
  if (!a.has_constraints()) return kRigidHint;
  const std::uint64_t r = a.repeated_constraint();
  if (r == a.n) return " \u2014 is every body held against rigid motion, and is no DOF imposed twice?";
  std::string dof;
  // Stops at the first non-zero entry that has a name. If the tables name none, the text stays
  // empty and the message says "the same DOF".
  for (std::uint64_t e = a.offsets[r]; e < a.offsets[r + 1] && dof.empty(); ++e)
    if (a.values[e] != 0.0) dof = dof_text(dofs.cols, dofs.names, a.cols[e]);
  return " \u2014 a DOF is imposed twice: two constraints hold " + (dof.empty() ? std::string("the same DOF") : dof) +
         " by the same relation (dependent multiplier rows); keep one of them";
}

// The factorization's refusals, worded. `prefix` is "solve: LU failed (singular?): " or
// "solve: Cholesky could not be set up: ". `dofs` names the matrix's rows and columns; `a` holds
// its rows, or its columns when `transposed`.
template <class Factor>
std::shared_ptr<const SparseFactors> factor_or_fail(const char* prefix, const Rows& a, const DofNames& dofs,
                                                    bool transposed, Factor&& factor) {
  // The specific errors are caught ahead of the general Error. An exception thrown by fail inside
  // one handler is not caught by its sibling handlers, so each message leaves with a single
  // prefix.
  try {
    return factor();
  } catch (const SingularMatrix& e) {
    const std::string where = e.column == SingularMatrix::kUnknownColumn
                                  ? std::string("a column")
                                  : position_text("column", dofs.cols, dofs.names, e.column);
    // The hint reads the matrix's rows: a constraint row names the primal DOFs it holds.
    std::string hint;
    // The constraint test and the repeat search only make sense on rows, so columns are transposed
    // back first. `rows` owns the arrays that the temporary view borrows and has to live until the
    // hint is built.
    if (transposed) {
      const CompressedRows rows = transpose_rows(a.n, a.n, a.offsets, a.cols, a.values);
      hint = singular_hint(Rows{a.n, rows.row_offsets, rows.col_indices, rows.values}, dofs);
    } else {
      hint = singular_hint(a, dofs);
    }
    fail(prefix + where + " has no usable pivot (the matrix is singular or nearly so)" + hint);
  } catch (const NotPositiveDefinite& e) {
    fail("solve: Cholesky refused this matrix at pivot " + std::to_string(e.pivot) +
         " \u2014 it is not positive definite. " +
         (a.has_constraints()
              ? "A Lagrange saddle-point never is; solve it with the LU, or eliminate the constraints first."
              : "Solve it with the LU."));
  } catch (const FactorOverflow&) {
    auto [r, c] = a.largest();
    if (transposed) std::swap(r, c);
    fail(prefix + std::string("the factorization overflowed: the matrix's largest entry, ") +
         number_text(a.at(r, c)) + " at " + position_text("row", dofs.rows, dofs.names, r) + ", " +
         position_text("column", dofs.cols, dofs.names, c) + ", is too large for double precision");
  } catch (const Error& e) {
    // A cancelled run passes through unchanged, so that callers can tell it from a matrix that
    // could not be factorized.
    if (e.kind() == Error::Kind::Interrupted) throw;
    fail(prefix + e.display());
  }
}

// A NaN or an infinity among the entries is named before any factorization.
void check_finite_entries(const Rows& a, const DofNames& dofs) {
  // Stops at the first bad entry in stored order. Running before the factorization also means
  // largest() never meets a NaN, which would lose each comparison and go unnoticed.
  for (std::uint64_t r = 0; r < a.n; ++r) {
    for (std::uint64_t e = a.offsets[r]; e < a.offsets[r + 1]; ++e) {
      if (!std::isfinite(a.values[e])) {
        fail("solve: the matrix holds a non-finite entry (" + number_text(a.values[e]) + ") at " +
             position_text("row", dofs.rows, dofs.names, r) + ", " +
             position_text("column", dofs.cols, dofs.names, a.cols[e]));
      }
    }
  }
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  // The largest unit that keeps the number at 1 or more is used: 2500000 ns is below 1e9 but not
  // below 1e6, so it prints as 2.50ms.
  const double ns = static_cast<double>(d.count());
  if (ns >= 1e9) return format_fixed(ns / 1e9, 2) + "s";
  if (ns >= 1e6) return format_fixed(ns / 1e6, 2) + "ms";
  if (ns >= 1e3) return format_fixed(ns / 1e3, 2) + "\u00b5s";
  return format_fixed(ns, 2) + "ns";
}

std::string time_since(std::chrono::steady_clock::time_point start) {
  return duration_text(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start));
}

void report_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed at once so the line shows while a long solve goes on, even when stdout is buffered.
  std::fflush(stdout);
}

void report_factorization(std::uint64_t n, std::uint64_t nnz, SolveMethod method, Verbosity verbosity,
                          std::chrono::steady_clock::time_point start) {
  if (verbosity == Verbosity::Silent) return;
  std::string line = "solve: " + std::to_string(n) + " DOF, " + std::to_string(nnz) + " nnz, " + method_word(method);
  // The time runs from the caller's `start` to this point; factorize_csr takes it on entry, so its
  // checks and any transposition are included.
  if (verbosity == Verbosity::Detailed) line += " \u2014 factorized in " + time_since(start);
  report_line(line + "\n");
}

// The input is already by columns, the form lu_factors takes, so no transposition is needed.
// Unlike factorize_csr this makes no size checks and prints no report.
std::shared_ptr<const SparseFactors> lu_factorize(std::uint64_t n, std::span<const std::uint64_t> col_offsets,
                                                  std::span<const std::uint64_t> row_indices,
                                                  std::span<const double> values, const CancelCheck& cancel,
                                                  const DofNames& dofs) {
  // The columns read as the rows of the transpose, which is singular when the matrix is.
  const Rows a{n, col_offsets, row_indices, values};
  check_finite_entries(a, {});
  return factor_or_fail("solve: LU failed (singular?): ", a, dofs, true,
                        [&] { return lu_factors(CscView{n, col_offsets, row_indices, values}, false, cancel); });
}

std::shared_ptr<const SparseFactors> factorize_csr(std::uint64_t n, std::span<const std::uint64_t> row_offsets,
                                                   std::span<const std::uint64_t> col_indices,
                                                   std::span<const double> values, bool symmetric,
                                                   const SolveOptions& options, const CancelCheck& cancel,
                                                   const DofNames& dofs) {
  const auto start = std::chrono::steady_clock::now();
  if (n == 0) fail("solve: matrix is empty");
  // n rows need n + 1 offsets; with n = 3, a span of 5 offsets means 4 rows and is refused.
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
  const Rows rows{n, row_offsets, col_indices, values};
  check_finite_entries(rows, dofs);
  std::shared_ptr<const SparseFactors> factors;
  // The factorizations take columns. For a symmetric matrix the row arrays already are its
  // columns, so both symmetric branches pass them unchanged and save a transposition.
  if (symmetric && options.method == SolveMethod::Cholesky) {
    // The rows read as columns: the matrix itself when its values are symmetric.
    factors = factor_or_fail("solve: Cholesky could not be set up: ", rows, dofs, false, [&] {
      return cholesky_factors(CscView{n, row_offsets, col_indices, values}, cancel);
    });
  } else if (symmetric) {
    factors = factor_or_fail("solve: LU failed (singular?): ", rows, dofs, false, [&] {
      return lu_factors(CscView{n, row_offsets, col_indices, values}, true, cancel);
    });
  } else {
    // Without symmetry the rows must really be turned into columns. `t` stays alive through the
    // call that reads it, while `rows` is still what the error messages look at, hence
    // `transposed` is false.
    const CompressedRows t = transpose_rows(n, n, row_offsets, col_indices, values);
    factors = factor_or_fail("solve: LU failed (singular?): ", rows, dofs, false, [&] {
      return lu_factors(CscView{n, t.row_offsets, t.col_indices, t.values}, false, cancel);
    });
  }
  report_factorization(n, col_indices.size(), options.method, options.verbosity, start);
  return factors;
}

std::shared_ptr<const Factorization> factorize(const Matrix& matrix, const SolveOptions& options,
                                               const CancelCheck& cancel) {
  // The shape is checked from the layout before the assembled arrays are requested, so a
  // non-square matrix is refused for its shape first.
  const DofLayout layout = dof_layout(matrix);
  if (layout.rows->size() != layout.cols->size()) {
    fail("solve: matrix must be square; got " + std::to_string(layout.rows->size()) + "\u00d7" +
         std::to_string(layout.cols->size()));
  }
  const MatrixCsr* csr = &assembled_state(matrix);
  auto f = std::make_shared<Factorization>();
  f->kind = options.method;
  f->factors = factorize_csr(csr->n_rows(), *csr->row_offsets, *csr->col_indices, csr->values,
                             matrix.is_symmetric(), options, cancel,
                             DofNames{csr->row_dofs.get(), csr->col_dofs.get(), csr->names.get()});
  // The names and row DOFs are shared, not copied, and let a cached factorization gather later
  // right-hand sides. The column DOFs are not kept; solve reads them from the matrix.
  f->names = csr->names;
  f->row_dofs = csr->row_dofs;
  return f;
}

std::vector<double> solve_with_factors(const SparseFactors& factors, std::span<const double> b) {
  return factors.solve(b);
}

const char* method_name(SolveMethod m) { return m == SolveMethod::Cholesky ? "Cholesky" : "LU"; }

double residual_detail::relative(std::span<const double> ax_minus_b, std::span<const double> row_abs,
                                 std::span<const double> x, std::span<const double> b) {
  double r = 0.0, a = 0.0, xn = 0.0, bn = 0.0;
  // Gathers the largest |A·x - b|, absolute row sum, |x| and |b|. std::max(r, NaN) returns r and
  // would hide a NaN, so the loop tests for it explicitly.
  for (std::size_t i = 0; i < ax_minus_b.size(); ++i) {
    r = std::max(r, std::fabs(ax_minus_b[i]));
    a = std::max(a, row_abs[i]);
    xn = std::max(xn, std::fabs(x[i]));
    bn = std::max(bn, std::fabs(b[i]));
    // A NaN anywhere makes the residual NaN.
    if (std::isnan(ax_minus_b[i]) || std::isnan(row_abs[i])) return std::numeric_limits<double>::quiet_NaN();
  }
  // The error is measured against the size of the terms that cancel: with a row sum of 4, |x| up
  // to 2 and |b| up to 8 the scale is 16, so an error of 1.6e-9 gives 1e-10. A zero scale gives 0
  // for an exact result and infinity otherwise.
  const double scale = a * xn + bn;
  return scale > 0.0 ? r / scale : (r > 0.0 ? std::numeric_limits<double>::infinity() : 0.0);
}

double relative_residual(const CsrSystem& a, std::span<const double> x, std::span<const double> b) {
  const std::uint64_t n = a.row_offsets.size() - 1;
  PYM_ASSERT(x.size() == n && b.size() == n, "relative_residual: vectors of the wrong length");
  const auto& off = a.row_offsets;
  const auto& col = a.col_indices;
  const auto& val = a.values;
  // Cholesky uses one triangle, so its residual is taken against the upper triangle mirrored, the
  // matrix that was actually factorized, and stored entries below the diagonal are ignored.
  if (!a.mirrored_upper) {
    return relative_residual_by_rows(
        n, [&](std::size_t i, std::span<const double> v) { return row_product(a, i, v); }, x, b);
  }
  // The upper triangle by rows, then its strict part added as the lower triangle, row by row.
  std::vector<double> y(n), s(n);
  // Each task writes only y[i] and s[i] of its own rows, so this pass can run in parallel. The
  // diagonal is counted here.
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
  // Serial because row i adds into the entries of later rows, which parallel tasks would race on.
  // Skipping the diagonal keeps it from counting twice. With entry (0, 1) = 5 and x = (2, 3), the
  // first pass adds 15 to y[0] and this one adds 10 to y[1].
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
  // Written as "accept if within tolerance" so that a NaN residual, which compares false, falls
  // through to the failure.
  if (residual <= kResidualTolerance) return;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2g", residual);
  fail(std::string(prefix) + ": the " + std::string(method) + " solution is inaccurate (relative residual " + buf +
       " > 1e-10): the matrix is singular or too ill-conditioned for a direct solve \u2014 is every body held "
       "against rigid motion?");
}

void check_finite_rhs(std::string_view prefix, std::span<const double> b, const DofTable& keys,
                      const std::vector<std::string>& names) {
  // `keys` must list the DOFs in the order of `b`, since the position of the first bad value is
  // what names it.
  for (std::uint64_t i = 0; i < b.size(); ++i) {
    if (!std::isfinite(b[i])) {
      fail(std::string(prefix) + ": the right-hand side is not finite at " + dof_text(&keys, &names, i) + " (" +
           number_text(b[i]) + ")");
    }
  }
}

// For a value read on its own and not from a gathered vector, such as the imposed value of a
// relation in solve_eliminate.
void fail_nonfinite_rhs(std::string_view prefix, std::uint64_t node, std::string_view var, double v) {
  fail(std::string(prefix) + ": the right-hand side is not finite at node " + std::to_string(node) + ", '" +
       std::string(var) + "' (" + number_text(v) + ")");
}

void check_finite_solution(std::string_view prefix, std::span<const double> x, const DofTable& x_keys,
                           std::span<const double> b, const DofTable& b_keys, const std::vector<std::string>& names) {
  const auto bad = std::find_if(x.begin(), x.end(), [](double v) { return !std::isfinite(v); });
  if (bad == x.end()) return;
  // The right-hand side's largest magnitude is reported as the probable scale of the problem.
  // Index 0 is only a starting point; an empty `b` is caught before it is read.
  std::uint64_t largest = 0;
  for (std::uint64_t i = 1; i < b.size(); ++i)
    if (std::fabs(b[i]) > std::fabs(b[largest])) largest = i;
  std::string text = std::string(prefix) + ": the solution overflows at " +
                     dof_text(&x_keys, &names, static_cast<std::uint64_t>(bad - x.begin())) + " (" +
                     number_text(*bad) + ")";
  if (!b.empty()) {
    text += ": the right-hand side reaches " + number_text(b[largest]) + " at " + dof_text(&b_keys, &names, largest);
  }
  fail(text + " — scale the problem so that its products stay within double precision");
}

NodeField solve(const Matrix& matrix, const NodeField& rhs, const SolveOptions& options, const CancelCheck& cancel) {
  cancel();
  std::shared_ptr<const Factorization> f;
  if (options.cache) f = matrix.cached<const Factorization>();
  if (!f) {
    f = factorize(matrix, options, cancel);
    // Reached only when factorize returned, so a refused or cancelled factorization is never
    // cached.
    if (options.cache) matrix.store_cached(f);
  }
  cancel();
  // The right-hand side is checked on every call, also when the factors come from the cache, and
  // before any value is gathered from it.
  check_field_coords(matrix, rhs);
  check_rhs_rows("solve", rhs, *f->row_dofs, *f->names);
  const std::vector<double> b = gather_dof_values(rhs, *f->row_dofs, *f->names);
  check_finite_rhs("solve", b, *f->row_dofs, *f->names);
  const std::vector<double> x = solve_with_factors(*f->factors, b);
  cancel();
  const MatrixCsr* csr = matrix.csr();
  PYM_ASSERT(csr && csr->n_rows() == x.size(), "solve: the factorization outlived its assembled matrix");
  // Overflow is tested ahead of the residual, which would otherwise turn a non-finite solution
  // into a message about an ill-conditioned matrix.
  check_finite_solution("solve", x, *csr->col_dofs, b, *f->row_dofs, *f->names);
  // The method is taken from the factorization and not from `options`, because cached factors keep
  // the kind they were built with, and that kind decides which triangle the residual reads.
  check_residual("solve", method_name(f->kind),
                 relative_residual({*csr->row_offsets, *csr->col_indices, csr->values, f->kind == SolveMethod::Cholesky},
                                   x, b));
  cancel();
  return field_from_col_values(matrix, x);
}

}  // namespace pym
