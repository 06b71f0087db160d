#include "ops/matrix/arithmetic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/overflow.hpp"
#include "base/format.hpp"
#include "ops/matrix/queries.hpp"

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
  [[noreturn]] void fail_at(const std::string& where, const std::string& before, double after) const {
    fail_overflow(std::string(what) + (divide ? " division by " : " scaling by ") + format_number(s) + ": " + where +
                  " would be " + format_number(after) + " (" + before + (divide ? " / " : " \u00d7 ") +
                  format_number(s) + "), past the largest double");
  }
  [[noreturn]] void fail_at(const std::string& where, double before, double after) const {
    fail_at(where, format_number(before), after);
  }
  std::string block_text() const { return block ? "block " + std::to_string(*block) : std::string("the block"); }
};

std::string dof_text(const std::string& var, std::uint32_t node) {
  return "(node " + std::to_string(node) + ", '" + var + "')";
}

// The first position (by its first entry) of a literal block whose value, its entries summed in
// insertion order as the readers sum them, the transform takes past the largest double: `source`
// holds the values before the transform, under `factor`.
void check_positions(double factor, const std::vector<double>& source, const SubMatrix& copy, const Watch& watch) {
  const Coo& coo = copy.coo();
  std::vector<std::size_t> order(coo.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto at = [&](std::size_t k) { return std::pair(coo.rows[k], coo.cols[k]); };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return at(a) < at(b); });
  struct Found {
    std::size_t first, count;
    double before, after;
  };
  std::optional<Found> found;
  for (std::size_t g = 0, e = 0; g < order.size(); g = e) {
    double before = 0.0, after = 0.0;
    for (e = g; e < order.size() && at(order[e]) == at(order[g]); ++e) {
      before += source[order[e]] * factor;
      after += coo.values[order[e]] * copy.factor();
    }
    if (watch.overflows(before, after) && (!found || order[g] < found->first)) found = Found{order[g], e - g, before, after};
  }
  if (!found) return;
  const std::vector<DofLabel> rows = copy.row_dofs(), cols = copy.col_dofs();
  const DofLabel& r = rows[coo.rows[found->first]];
  const DofLabel& c = cols[coo.cols[found->first]];
  const std::string what = found->count == 1 ? "the entry of " : "the sum of the " + std::to_string(found->count) + " entries of ";
  watch.fail_at(what + watch.block_text() + " at row " + dof_text(r.var, r.node) + ", column " + dof_text(c.var, c.node),
                found->before, found->after);
}

// For a literal block, the value at each position after the transform (`factor` and `source`
// before it): one pass bounds them all, the positions are summed only when the bound comes near
// the largest double.
void check_literal(double factor, const std::vector<double>& source, const SubMatrix& copy, bool folded,
                   const Watch& watch) {
  if (!watch.on() || copy.is_computed()) return;
  if (!folded && !(std::fabs(copy.factor()) > std::fabs(factor))) return;
  const double scaled = copy.factor();
  const std::vector<double>& values = copy.coo().values;
  // Four running sums, so that each addition need not wait for the one before.
  double lanes[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t k = 0;
  for (; k + 4 <= values.size(); k += 4)
    for (std::size_t j = 0; j < 4; ++j) lanes[j] += std::fabs(values[k + j] * scaled);
  for (; k < values.size(); ++k) lanes[0] += std::fabs(values[k] * scaled);
  const double total = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  // Half the largest double leaves room for the rounding of any sum of these terms.
  if (total <= std::numeric_limits<double>::max() / 2) return;
  check_positions(factor, source, copy, watch);
}

// The first assembled value the transform took past the largest double.
void check_assembled(const MatrixCsr& csr, std::span<const double> after, const Watch& watch) {
  for (std::size_t k = 0; k < after.size(); ++k) {
    if (!watch.overflows(csr.values[k], after[k])) continue;
    watch.fail_at("the assembled value at " + stored_position_text(*csr.row_offsets, *csr.col_indices, *csr.row_dofs,
                                                                   *csr.col_dofs, *csr.names, k),
                  csr.values[k], after[k]);
  }
}

// A block's two factors (value × first × post).
struct Factors {
  double first = 1.0, post = 1.0;
};

// The factors after the transform: the first takes it where it stays finite (and then absorbs the
// post factor where their product stays finite); where a watched transform takes it past the largest
// double, the post factor takes it instead, so that factors that overflow only as a product stay
// apart. None when both would overflow.
template <class Transform>
std::optional<Factors> transformed_factors(Factors in, Transform&& f, const Watch& watch) {
  const double a = f(in.first);
  if (!watch.overflows(in.first, a)) {
    if (in.post != 1.0 && std::isfinite(a * in.post)) return Factors{a * in.post, 1.0};
    return Factors{a, in.post};
  }
  const double b = f(in.post);
  if (std::isfinite(b)) return Factors{in.first, b};
  return std::nullopt;
}

template <class Transform>
SubMatrixHandle transformed(const SubMatrixHandle& block, Transform&& f, const Watch& watch = {}) {
  SubMatrix copy = block.read()->clone();
  const double factor = copy.factor();
  const std::optional<Factors> t = transformed_factors(Factors{factor, copy.post_factor()}, f, watch);
  if (!t) watch.fail_at("the factor of " + watch.block_text(), factor_text(copy), f(factor * copy.post_factor()));
  if (copy.is_computed() || t->post == 1.0) {
    copy.set_factor(t->first, t->post);
    check_literal(factor, copy.coo().values, copy, false, watch);
  } else {
    // A literal copy takes both factors into its values, checked entry by entry.
    const std::vector<double> source = copy.coo().values;
    copy.fold_factors(t->first, t->post);
    check_literal(factor, source, copy, true, watch);
  }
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
    if (watch.on()) {
      bool beyond = false;
      for (std::size_t k = 0; k < csr->values.size(); ++k) {
        t.values[k] = f(csr->values[k]);
        beyond |= !(std::fabs(t.values[k]) <= std::numeric_limits<double>::max());
      }
      if (beyond) check_assembled(*csr, t.values, watch);
    } else {
      for (std::size_t k = 0; k < csr->values.size(); ++k) t.values[k] = f(csr->values[k]);
    }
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
