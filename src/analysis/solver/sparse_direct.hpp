// Sparse direct factorizations behind a small interface: factorize a matrix given in compressed
// columns, then solve with the factors as often as needed.
//
// Cholesky: CHOLMOD (supernodal; AMD, or METIS nested dissection where it fills less), reading
// the lower triangle of the columns.
// LU: UMFPACK with its automatic strategy (symmetric for a structurally symmetric pattern, else
// unsymmetric with COLAMD; AMD or METIS ordering by fill), row pivoting and iterative refinement
// of every solve.
// One rule for singular matrices, whichever BLAS kernel ran: a pivot that is zero, or negligible
// against its column (below 1e-11 of it, once the matrix is scaled), makes the matrix singular.
// Failures throw the structs below or an Error with the library's description, without any prefix;
// the caller words the complete message. The cancellation check runs between the analysis and the
// numeric factorization and after it. Factors are immutable once made: solves may run concurrently.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/cancel.hpp"

namespace pym {

// An n × n matrix in compressed columns; row indices increasing within a column.
struct CscView {
  std::uint64_t n = 0;
  std::span<const std::uint64_t> col_offsets;  // n + 1
  std::span<const std::uint64_t> row_indices;
  std::span<const double> values;
};

// The work a factorization took and the entries its factors hold (what one substitution reads),
// as the library counted them; zero when it did not.
struct FactorCost {
  double flops = 0.0;
  double entries = 0.0;
};

class SparseFactors {
 public:
  virtual ~SparseFactors() = default;
  virtual std::uint64_t size() const = 0;
  virtual FactorCost cost() const { return {}; }
  // x with A·x = b (b of length size()); b is left untouched.
  virtual std::vector<double> solve(std::span<const double> b) const = 0;
};

// A pivot that is zero or negligible against its column: the matrix is singular. `column` is a
// column of the matrix given (kUnknownColumn when the library could not say).
struct SingularMatrix {
  static constexpr std::uint64_t kUnknownColumn = ~std::uint64_t{0};
  std::uint64_t column;
};

// A Cholesky pivot that is clearly negative (or a diagonal entry that is not positive): the matrix
// is indefinite. `pivot` is the position in the elimination order the library reports.
struct NotPositiveDefinite {
  std::uint64_t pivot;
};

// A factor with non-finite values although the matrix's entries are finite: an entry overflowed.
struct FactorOverflow {};

// L·Lᵀ of the symmetric matrix whose lower triangle the columns hold (entries above the diagonal
// are ignored). Throws SingularMatrix, NotPositiveDefinite, FactorOverflow, or an Error.
std::shared_ptr<const SparseFactors> cholesky_factors(const CscView& lower, const CancelCheck& cancel = {});

// P·A·Q = L·U of the matrix. With `transposed`, the matrix given is the transpose of the one to
// solve with: its factors serve Aᵀ·x = b, which is the wanted system. Throws SingularMatrix,
// FactorOverflow, or an Error with the library's description.
std::shared_ptr<const SparseFactors> lu_factors(const CscView& a, bool transposed, const CancelCheck& cancel = {});

}  // namespace pym
