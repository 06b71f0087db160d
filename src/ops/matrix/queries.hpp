// Queries of a matrix in global rows and columns.
//
// dense, mul_dense, row_sums and to_csr need the assembled state and otherwise fail with
// "Matrix has not been finalized; call finalize() before solving". get, the DOF lists and the
// dump text also answer for an unassembled matrix, from the blocks, without changing it.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "containers/matrix/matrix.hpp"
#include "containers/node_field.hpp"

namespace pym {

// The value at that position: from the assembled state (0.0 when not numbered or not stored),
// else the sum over the blocks of their values there, from 0.0. Fails only with OverflowError, when
// finite values sum past the largest double.
double matrix_get(const Matrix& matrix, std::uint32_t row_node, std::string_view row_field, std::uint32_t col_node,
                  std::string_view col_field);

// (node id, variable name) of every global row (column); numbering errors pass through.
std::vector<DofLabel> matrix_row_dofs(const Matrix& matrix);
std::vector<DofLabel> matrix_col_dofs(const Matrix& matrix);

// n_rows × n_cols values, row-major.
std::vector<double> matrix_dense(const Matrix& matrix);
// "row (node <a>, '<dual>'), column (node <b>, '<primal>')": where stored value `at` of an assembled
// state (or of an assembly pattern, which has the same tables) lies.
std::string stored_position_text(std::span<const std::uint64_t> row_offsets, std::span<const std::uint64_t> col_indices,
                                 const DofTable& row_dofs, const DofTable& col_dofs,
                                 const std::vector<std::string>& names, std::uint64_t at);
// A · x, each row summed in stored order from -0.0; fails with
// "mul_dense: x has length a but matrix has n columns", and with OverflowError "mul_dense: the
// product at row (node <a>, '<dual>') would be inf, past the largest double" where finite values
// sum past it (`operation` names the caller).
std::vector<double> matrix_mul_dense(const Matrix& matrix, std::span<const double> x,
                                     const char* operation = "mul_dense");
// The column count mul_dense takes, from the assembled state (not-finalized as above), and its
// refusal of an x of another length.
std::uint64_t matrix_col_count(const Matrix& matrix);
void check_mul_dense_length(const Matrix& matrix, std::uint64_t length);
// A · u: u read at every column DOF (0.0 where it has nothing), the product laid out on the row
// DOFs (field_from_row_values). Numbering errors, then the not-finalized message; a field on
// another Coords is refused with "mismatched Coords", one that holds a value at no column DOF
// with "mul_node_field: no (node, variable) pair of the field is a column of the matrix — the
// field holds <its components>; the matrix's columns are <the column variables>".
NodeField matrix_mul_node_field(const Matrix& matrix, const NodeField& u);
// Each row's stored values added in order from -0.0; finite values summed past the largest double
// fail with OverflowError "lump: the sum of row (node <a>, '<dual>') would be inf, past the largest
// double".
std::vector<double> matrix_row_sums(const Matrix& matrix);

struct CscMatrix {
  std::uint64_t n_rows = 0;
  std::uint64_t n_cols = 0;
  std::vector<std::uint64_t> col_offsets;  // n_cols + 1
  std::vector<std::uint64_t> row_indices;  // increasing within a column
  std::vector<double> values;
};

// The description of the first rule of the compressed-row format that the arrays break, or an
// empty text when they are valid.
std::string csr_format_violation(std::uint64_t n_rows, std::uint64_t n_cols, std::span<const std::uint64_t> offsets,
                                 std::span<const std::uint64_t> cols, std::uint64_t n_values);

// The assembled rows, checked against the format ("to_csr: invalid CSR: …") and handed out as
// compressed columns.
CscMatrix matrix_to_csr(const Matrix& matrix);

}  // namespace pym
