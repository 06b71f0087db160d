// Sparse direct factorizations behind a small interface: factorize a matrix given in compressed
// columns, then solve with the factors as often as needed.
//
// Cholesky: CHOLMOD (supernodal, AMD ordering), reading the lower triangle of the columns.
// LU: UMFPACK with its automatic strategy (symmetric for a structurally symmetric pattern, else
// unsymmetric with COLAMD; AMD or METIS ordering by fill), row pivoting and iterative refinement
// of every solve.
// A factor whose reciprocal condition estimate is at round-off level counts as singular.
// Failures throw the library's description as an Error message without any prefix; the caller
// words the complete message. Factors are immutable once made: solves may run concurrently.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace pym {

// An n × n matrix in compressed columns; row indices increasing within a column.
struct CscView {
  std::uint64_t n = 0;
  std::span<const std::uint64_t> col_offsets;  // n + 1
  std::span<const std::uint64_t> row_indices;
  std::span<const double> values;
};

class SparseFactors {
 public:
  virtual ~SparseFactors() = default;
  virtual std::uint64_t size() const = 0;
  // x with A·x = b (b of length size()); b is left untouched.
  virtual std::vector<double> solve(std::span<const double> b) const = 0;
};

// Thrown by the factorizations when the Cholesky meets a pivot that is not positive.
struct NotPositiveDefinite {
  std::uint64_t pivot;
};

// L·Lᵀ of the symmetric matrix whose lower triangle the columns hold (entries above the diagonal
// are ignored). Throws NotPositiveDefinite, or an Error with the library's description (a
// numerically singular matrix names its condition estimate).
std::shared_ptr<const SparseFactors> cholesky_factors(const CscView& lower);

// P·A·Q = L·U of the matrix. With `transposed`, the matrix given is the transpose of the one to
// solve with: its factors serve Aᵀ·x = b, which is the wanted system. Throws an Error with the
// library's description (a column without a usable pivot names the column, a numerically singular
// matrix its condition estimate).
std::shared_ptr<const SparseFactors> lu_factors(const CscView& a, bool transposed);

}  // namespace pym
