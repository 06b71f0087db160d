#include "ops/matrix/arithmetic.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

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

// A scaling or a division by a finite scalar, watched for values it takes past the largest double;
// a negation or a non-finite scalar is not watched.
struct Watch {
  const char* what = nullptr;  // "matrix", "sub_matrix"; none for a negation
  double s = 0.0;
  bool divide = false;
  std::optional<std::size_t> block;  // the block's place in its matrix

  bool on() const { return what != nullptr && std::isfinite(s); }
  bool overflows(double before, double after) const { return on() && std::isfinite(before) && !std::isfinite(after); }
  [[noreturn]] void fail_at(const std::string& where, double before, double after) const {
    throw ScalingOverflow(std::string(what) + (divide ? " division by " : " scaling by ") + format_number(s) + ": " +
                          where + " would be " + format_number(after) + " (" + format_number(before) +
                          (divide ? " / " : " \u00d7 ") + format_number(s) + "), past the largest double");
  }
  std::string block_text() const { return block ? "block " + std::to_string(*block) : std::string("the block"); }
};

std::string dof_text(const std::string& var, std::uint32_t node) {
  return "(node " + std::to_string(node) + ", '" + var + "')";
}

// The factor of `copy` (`factor` before the transform) and, for a literal block, each entry times it.
void check_block(double factor, const SubMatrix& copy, const Watch& watch) {
  if (!watch.on()) return;
  if (watch.overflows(factor, copy.factor())) watch.fail_at("the factor of " + watch.block_text(), factor, copy.factor());
  if (copy.is_computed() || !(std::fabs(copy.factor()) > std::fabs(factor))) return;
  // One pass without a branch; the entry is looked for when some product is not finite.
  const Coo& coo = copy.coo();
  const double scaled = copy.factor(), largest = std::numeric_limits<double>::max();
  bool beyond = false;
  for (const double v : coo.values) beyond |= !(std::fabs(v * scaled) <= largest);
  if (!beyond) return;
  for (std::size_t k = 0; k < coo.size(); ++k) {
    const double before = coo.values[k] * factor, after = coo.values[k] * copy.factor();
    if (!watch.overflows(before, after)) continue;
    const std::vector<DofLabel> rows = copy.row_dofs(), cols = copy.col_dofs();
    const DofLabel& r = rows[coo.rows[k]];
    const DofLabel& c = cols[coo.cols[k]];
    watch.fail_at("the entry of " + watch.block_text() + " at row " + dof_text(r.var, r.node) + ", column " +
                      dof_text(c.var, c.node),
                  before, after);
  }
}

template <class Transform>
SubMatrixHandle transformed(const SubMatrixHandle& block, Transform&& f, const Watch& watch = {}) {
  SubMatrix copy = block.read()->clone();
  const double factor = copy.factor();
  copy.set_factor(f(factor));
  check_block(factor, copy, watch);
  return SubMatrixHandle::make(std::move(copy));
}

template <class Transform>
Matrix transformed(const Matrix& m, Transform&& f, Watch watch = {}) {
  Matrix out;
  for (std::size_t i = 0; i < m.blocks().size(); ++i) {
    watch.block = i;
    out.add_sub(transformed(m.blocks()[i], f, watch));
  }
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
  return transformed(block, [s](double f) { return f * s; }, Watch{"sub_matrix", s, false, {}});
}

SubMatrixHandle sub_matrix_negated(const SubMatrixHandle& block) { return transformed(block, flip); }

SubMatrixHandle sub_matrix_divided(const SubMatrixHandle& block, double s) {
  assert_divisor(s);
  return transformed(block, [s](double f) { return f / s; }, Watch{"sub_matrix", s, true, {}});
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
  return transformed(m, [s](double v) { return v * s; }, Watch{"matrix", s, false, {}});
}

Matrix matrix_div_scalar(const Matrix& m, double s) {
  assert_divisor(s);
  return transformed(m, [s](double v) { return v / s; }, Watch{"matrix", s, true, {}});
}

Matrix matrix_neg(const Matrix& m) { return transformed(m, flip); }

}  // namespace pym
