#include "ops/matrix/arithmetic.hpp"

#include <cmath>

#include "base/error.hpp"
#include "base/format.hpp"

namespace pym {

std::optional<DivisorRefusal> divisor_refusal(std::string_view what, double s) {
  if (s == 0.0) return DivisorRefusal{DivisorRefusal::Kind::Zero, std::string(what) + " division by zero"};
  if (!std::isfinite(s)) {
    return DivisorRefusal{DivisorRefusal::Kind::NonFinite, std::string(what) + " division by " + format_number(s) +
                                                               ": every value of the result would be non-finite"};
  }
  return std::nullopt;
}

namespace {

// A refused divisor never reaches a division: the operators refuse it first.
void assert_divisor(double s) {
  if (const auto refusal = divisor_refusal("matrix", s)) panic(refusal->message);
}

template <class Transform>
SubMatrixHandle transformed(const SubMatrixHandle& block, Transform&& f) {
  SubMatrix copy = block.read()->clone();
  copy.set_factor(f(copy.factor()));
  return SubMatrixHandle::make(std::move(copy));
}

template <class Transform>
Matrix transformed(const Matrix& m, Transform&& f) {
  Matrix out;
  for (const auto& h : m.blocks()) out.add_sub(transformed(h, f));
  if (const MatrixCsr* csr = m.csr()) {
    MatrixCsr t;
    t.values.resize(csr->values.size());
    for (std::size_t k = 0; k < csr->values.size(); ++k) t.values[k] = f(csr->values[k]);
    t.row_offsets = csr->row_offsets;
    t.col_indices = csr->col_indices;
    t.n_cols = csr->n_cols;
    t.names = csr->names;
    t.row_dofs = csr->row_dofs;
    t.col_dofs = csr->col_dofs;
    t.layouts = csr->layouts;
    out.install(std::move(t));
  }
  return out;
}

// Negation flips the sign bit only: 0.0 becomes -0.0 and back.
double flip(double x) { return -x; }

void check_summable(const Matrix& m) { check_blocks_hold_values(m, "sum"); }

void append_negated(Matrix& out, std::span<const SubMatrixHandle> blocks) {
  for (const auto& h : blocks) out.add_sub(sub_matrix_negated(h));
}

}  // namespace

// A matrix with values but no block cannot join a composition of blocks without being lost.
void check_blocks_hold_values(const Matrix& m, const std::string& what) {
  if (m.blocks().empty() && m.csr() != nullptr && m.csr()->nnz() > 0)
    fail("matrix " + what + ": an operand holds assembled values but no block, so a " + what + " would drop it");
}

SubMatrixHandle sub_matrix_scaled(const SubMatrixHandle& block, double s) {
  return transformed(block, [s](double f) { return f * s; });
}

SubMatrixHandle sub_matrix_negated(const SubMatrixHandle& block) { return transformed(block, flip); }

SubMatrixHandle sub_matrix_divided(const SubMatrixHandle& block, double s) {
  assert_divisor(s);
  return transformed(block, [s](double f) { return f / s; });
}

Matrix matrix_concat(std::span<const SubMatrixHandle> a, std::span<const SubMatrixHandle> b) {
  Matrix out;
  for (const auto& h : a) out.add_sub(h);
  for (const auto& h : b) out.add_sub(h);
  return out;
}

Matrix matrix_sum(const Matrix& a, const Matrix& b) {
  check_summable(a);
  check_summable(b);
  return matrix_concat(a.blocks(), b.blocks());
}

Matrix matrix_from_sub(const SubMatrixHandle& block) {
  Matrix out;
  out.add_sub(SubMatrixHandle::make(block.read()->clone()));
  return out;
}

Matrix matrix_from_sub_pair(const SubMatrixHandle& a, const SubMatrixHandle& b) {
  const Matrix first = matrix_from_sub(a);
  const Matrix second = matrix_from_sub(b);
  return matrix_concat(first.blocks(), second.blocks());
}

Matrix matrix_append_sub_copy(const Matrix& m, const SubMatrixHandle& b) {
  check_summable(m);
  Matrix out = matrix_concat(m.blocks(), {});
  out.add_sub(sub_matrix_negated(b));
  return out;
}

Matrix matrix_concat_negated(const Matrix& m, const Matrix& n) {
  check_summable(m);
  check_summable(n);
  Matrix negated;
  append_negated(negated, n.blocks());
  return matrix_concat(m.blocks(), negated.blocks());
}

Matrix matrix_from_sub_minus(const SubMatrixHandle& a, const Matrix& n) {
  check_summable(n);
  Matrix out = matrix_from_sub(a);
  append_negated(out, n.blocks());
  return out;
}

Matrix matrix_scale(const Matrix& m, double s) {
  return transformed(m, [s](double v) { return v * s; });
}

Matrix matrix_div_scalar(const Matrix& m, double s) {
  assert_divisor(s);
  return transformed(m, [s](double v) { return v / s; });
}

Matrix matrix_neg(const Matrix& m) { return transformed(m, flip); }

}  // namespace pym
