// Direct solve of an assembled square matrix by a sparse LU or Cholesky factorization, kept in
// the matrix's solver cache so that later solves only substitute.
//
// The right-hand side is read at the factorization's row DOFs (0.0 where the field has nothing);
// the solution is laid out on the matrix's column DOFs, one zone per distinct column support.
#pragma once
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/option_enums.hpp"
#include "base/parallel.hpp"
#include "containers/matrix/matrix.hpp"
#include "containers/node_field.hpp"
#include "analysis/solver/sparse_direct.hpp"

namespace pym {

struct SolveOptions {
  SolveMethod method = SolveMethod::Lu;
  bool cache = true;
  Verbosity verbosity = Verbosity::Silent;
};

// One factorization with the numbering it was computed for.
struct Factorization {
  SolveMethod kind = SolveMethod::Lu;
  std::shared_ptr<const SparseFactors> factors;
  std::shared_ptr<const std::vector<std::string>> names;
  std::shared_ptr<const DofTable> row_dofs;
};

// Solves A·x = rhs. Reuses the cached factorization when `cache` is set (whatever the method,
// silently), else factorizes and, with `cache`, stores it (only once it is complete). Fails with
// the numbering, squareness, finalisation and factorization messages, "mismatched Coords" for a
// right-hand side on another Coords, a message naming the DOF of a non-finite right-hand side
// entry, and one naming where the solution overflows. The cancellation check runs before and
// after the factorization's analysis and numeric steps, before the substitution and after it.
NodeField solve(const Matrix& matrix, const NodeField& rhs, const SolveOptions& options, const CancelCheck& cancel);

// The checks on the matrix ("solve: matrix must be square; got R×C", then the not-finalized
// message) and the factorization of its assembled rows.
std::shared_ptr<const Factorization> factorize(const Matrix& matrix, const SolveOptions& options,
                                               const CancelCheck& cancel = {});

// Names the positions of an assembled system in messages ("node 7, 'u'"); null tables name none.
struct DofNames {
  const DofTable* rows = nullptr;
  const DofTable* cols = nullptr;
  const std::vector<std::string>* names = nullptr;
};

// The factors of an n × n matrix in compressed rows. A matrix that declares itself symmetric is
// handed over as it is (the Cholesky reads the upper triangle of the rows; the LU factorizes the
// transpose and solves through it); any other is transposed into compressed columns first.
// Refuses a non-finite entry. A singular matrix (a pivot zero or negligible against its column)
// fails with one message whichever kernel found it, with a hint that fits the matrix: a free body,
// a DOF imposed twice, a saddle point given to the Cholesky. Prints the report line unless silent.
std::shared_ptr<const SparseFactors> factorize_csr(std::uint64_t n, std::span<const std::uint64_t> row_offsets,
                                                   std::span<const std::uint64_t> col_indices,
                                                   std::span<const double> values, bool symmetric,
                                                   const SolveOptions& options, const CancelCheck& cancel = {},
                                                   const DofNames& dofs = {});

// LU factors of an n × n matrix in compressed columns; fails with "solve: LU failed (singular?): …",
// naming the pivot's column by `dofs`.
std::shared_ptr<const SparseFactors> lu_factorize(std::uint64_t n, std::span<const std::uint64_t> col_offsets,
                                                  std::span<const std::uint64_t> row_indices,
                                                  std::span<const double> values, const CancelCheck& cancel = {},
                                                  const DofNames& dofs = {});

// Fails with "{prefix}: the right-hand side is not finite at node N, 'v' (nan)" for the first
// non-finite entry of b, whose positions `keys` names.
void check_finite_rhs(std::string_view prefix, std::span<const double> b, const DofTable& keys,
                      const std::vector<std::string>& names);

// Fails with "{prefix}: the right-hand side is not finite at node N, 'v' (nan)" for a value v read
// at (node, var).
[[noreturn]] void fail_nonfinite_rhs(std::string_view prefix, std::uint64_t node, std::string_view var, double v);

// Fails, for a solution with a non-finite entry, with "{prefix}: the solution overflows at …",
// naming the first such entry (x_keys) and the right-hand side's largest entry (b_keys). Returns
// when every entry is finite.
void check_finite_solution(std::string_view prefix, std::span<const double> x, const DofTable& x_keys,
                           std::span<const double> b, const DofTable& b_keys, const std::vector<std::string>& names);

std::vector<double> solve_with_factors(const SparseFactors& factors, std::span<const double> b);

// Solver reports go straight to file descriptor 1, flushed.
void report_line(const std::string& line);
// "3.21ms": two decimals in the largest unit the duration reaches at least once.
std::string duration_text(std::chrono::nanoseconds d);
std::string time_since(std::chrono::steady_clock::time_point start);
// "solve: N DOF, E nnz, lu" (" — factorized in 3.21ms" when detailed) and a line break; nothing
// when silent.
void report_factorization(std::uint64_t n, std::uint64_t nnz, SolveMethod method, Verbosity verbosity,
                          std::chrono::steady_clock::time_point start);

// Largest relative residual a direct solve may leave.
inline constexpr double kResidualTolerance = 1e-10;

// An n × n matrix in compressed rows, as a factorization read it: with `mirrored_upper`, the
// symmetric matrix whose upper triangle (column ≥ row) the rows hold, which is what the Cholesky
// factorizes.
struct CsrSystem {
  std::span<const std::uint64_t> row_offsets;  // n + 1
  std::span<const std::uint64_t> col_indices;
  std::span<const double> values;
  bool mirrored_upper = false;
};

// (A·x)_i and Σ_j |a_ij| over the stored entries of row i.
inline std::pair<double, double> row_product(const CsrSystem& a, std::size_t i, std::span<const double> x) {
  double y = 0.0, s = 0.0;
  for (std::uint64_t k = a.row_offsets[i]; k < a.row_offsets[i + 1]; ++k) {
    y += a.values[k] * x[a.col_indices[k]];
    s += std::fabs(a.values[k]);
  }
  return {y, s};
}

// ‖A·x − b‖∞ / (‖A‖∞·‖x‖∞ + ‖b‖∞), 0.0 when the denominator is; x and b of length n.
double relative_residual(const CsrSystem& a, std::span<const double> x, std::span<const double> b);

// The same with the rows given by row(i, x) → {(A·x)_i, Σ_j |a_ij|}, evaluated on the pool.
template <class Row>
double relative_residual_by_rows(std::uint64_t n, Row&& row, std::span<const double> x, std::span<const double> b);

// Fails with "{prefix}: the {method} solution is inaccurate (relative residual R > 1e-10): …"
// when the residual exceeds kResidualTolerance (or is NaN).
void check_residual(std::string_view prefix, std::string_view method, double residual);
const char* method_name(SolveMethod m);

// ---- implementation ----

namespace residual_detail {
double relative(std::span<const double> ax_minus_b, std::span<const double> row_abs, std::span<const double> x,
                std::span<const double> b);
}

template <class Row>
double relative_residual_by_rows(std::uint64_t n, Row&& row, std::span<const double> x, std::span<const double> b) {
  std::vector<double> r(n), s(n);
  par::for_ranges(n, par::kTaskGrain, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      const std::pair<double, double> v = row(i, x);
      r[i] = v.first - b[i];
      s[i] = v.second;
    }
  });
  return residual_detail::relative(r, s, x, b);
}

}  // namespace pym
