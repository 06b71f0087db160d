// Sums, differences and scalings of matrices and blocks.
//
// Arithmetic never rewrites stored entries: a sum or a difference is a new block list, a scalar
// transform changes the factor of copied blocks. Operands are never changed; a result holds
// either an operand's own block handle (shared: later entries show in both) or a copy on a new
// handle. Each source block is read-locked alone, for the length of its copy.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/overflow.hpp"
#include "containers/matrix/matrix.hpp"

namespace pym {

// Why a scalar cannot divide the values of `what` ("matrix", "sub_matrix"): Zero gives
// "<what> division by zero", NonFinite (an infinity or NaN) "<what> division by <x>: every value
// of the result would be non-finite".
struct DivisorRefusal {
  enum class Kind : std::uint8_t { Zero, NonFinite };
  Kind kind;
  std::string message;
};
std::optional<DivisorRefusal> divisor_refusal(std::string_view what, double s);

// A finite scalar that takes finite values past the largest double (a block's factor, the value of
// a literal block at one position, its entries summed, or an assembled value carried over) is
// refused with fail_overflow: "<what> scaling by <s>: the factor of block <i> would be inf (<factor>
// × <s>), past the largest double", "… the entry of block <i> at row (node <a>, '<dual>'), column
// (node <b>, '<primal>') would be …", "… the sum of the <n> entries of block <i> at row …", "… the
// assembled value at row (…), column (…) would be …" ("division by", "/" for a division; "the
// block" for a lone block). Factors that overflow only as their product stay apart: a computed copy
// keeps the scalar as its post factor, a literal copy applies both to its entries, one after the
// other. A non-finite scalar is taken as given; the values of a computed block, unknown here, are
// checked at assembly.

// Block copies on new handles: factor × s, negated (sign bit flipped), factor / s. The divisor
// must pass divisor_refusal (callers check first; otherwise an internal failure). Scaling and
// division refuse values past the largest double as above.
SubMatrixHandle sub_matrix_scaled(const SubMatrixHandle& block, double s);
SubMatrixHandle sub_matrix_negated(const SubMatrixHandle& block);
SubMatrixHandle sub_matrix_divided(const SubMatrixHandle& block, double s);

// a's handles then b's, all shared; no assembled state.
Matrix matrix_concat(std::span<const SubMatrixHandle> a, std::span<const SubMatrixHandle> b);
// The sum of two matrices: matrix_concat of their blocks. A matrix holding values but no block
// could only be dropped from a sum, so either operand being one fails with
// "matrix sum: an operand holds assembled values but no block, so a sum would drop it".
Matrix matrix_sum(const Matrix& a, const Matrix& b);
// The same refusal for another composition of blocks: "matrix <what>: an operand holds assembled
// values but no block, so a <what> would drop it".
void check_blocks_hold_values(const Matrix& m, const std::string& what);
// A copy of the block.
Matrix matrix_from_sub(const SubMatrixHandle& block);
// Copies of a and b.
Matrix matrix_from_sub_pair(const SubMatrixHandle& a, const SubMatrixHandle& b);
// m's handles, then a negated copy of b. The functions taking a Matrix operand refuse one
// without blocks as matrix_sum does.
Matrix matrix_append_sub_copy(const Matrix& m, const SubMatrixHandle& b);
// m's handles, then a negated copy of each of n's blocks.
Matrix matrix_concat_negated(const Matrix& m, const Matrix& n);
// A copy of a, then a negated copy of each of n's blocks.
Matrix matrix_from_sub_minus(const SubMatrixHandle& a, const Matrix& n);

// Copies of every block with the factor transformed; an assembled state is carried with its
// values transformed alike and its structure shared. The cache is never carried. Scaling and
// division refuse values past the largest double as above.
Matrix matrix_scale(const Matrix& m, double s);
Matrix matrix_div_scalar(const Matrix& m, double s);
Matrix matrix_neg(const Matrix& m);

}  // namespace pym
