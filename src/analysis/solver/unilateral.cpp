/*
 * Solves a linear system some of whose rows are inequality relations, by an active-set loop: a
 * flag per relation says whether its row is enforced (1) or replaced by a unit row that sets its
 * multiplier to zero (0). solve_unilateral ties the model's relations to matrix rows and columns,
 * reads the right-hand side and hands both to a strategy. The Schur strategy corrects one base
 * factorization by small dense solves, or factorizes directly where that is cheaper; when it gives
 * nothing, the refactorizing strategy takes over. Both run the same loop, which solves, flips the
 * flags that x contradicts, and ends when none flips. Flags, factors and base columns live in an
 * ActiveSetState that can be cached on the matrix, with a separate mutex for each strategy's part.
 */
#include "analysis/solver/unilateral.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <unordered_map>

#include "base/error.hpp"
#include "base/finite.hpp"
#include "base/parallel.hpp"
#include "ops/matrix/dof_field.hpp"
#include "ops/matrix/finalize.hpp"
#include "models/parameter_check.hpp"
#include "analysis/solver/eliminate.hpp"

namespace pym {

namespace {

// Upper bound on the floats the base-column memo holds.
constexpr std::uint64_t kMemoFloats = std::uint64_t{1} << 25;

// Weights of the work estimates that choose between the Schur correction and a factorization, in
// units of the factorization's flops: the ordering and analysis per stored entry of the matrix, a
// substitution (with its refinement) per entry of the factors and of the matrix, a value read
// from memory, a flop of the dense factorization of the correction.
constexpr double kAnalysisWork = 200.0;
constexpr double kSubstitutionWork = 8.0;
constexpr double kMemoryWork = 2.0;
constexpr double kDenseWork = 1.0;

// Keys carry a string_view, so a lookup with a temporary pair copies no characters.
struct LabelHash {
  std::size_t operator()(const std::pair<std::uint32_t, std::string_view>& k) const noexcept {
    return std::hash<std::string_view>{}(k.second) * 31u + k.first;
  }
};
using LabelMap = std::unordered_map<std::pair<std::uint32_t, std::string_view>, std::uint64_t, LabelHash>;

// The keys only view the variable names, so the labels must outlive the map. When a label occurs
// twice, try_emplace keeps the first index.
LabelMap label_map(const std::vector<DofLabel>& labels) {
  LabelMap m;
  m.reserve(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) m.try_emplace({labels[i].node, labels[i].var}, i);
  return m;
}

// The pointers are borrowed from the matrix's assembled state, so the matrix must stay alive while
// the names are in use. Without that state the names are empty.
DofNames dof_names(const Matrix& matrix) {
  const MatrixCsr* csr = matrix.csr();
  return csr ? DofNames{csr->row_dofs.get(), csr->col_dofs.get(), csr->names.get()} : DofNames{};
}

// Keeps base⁻¹·e_r in the memo, dropping the oldest columns beyond its limit.
void remember_column(SchurBaseState& memo, std::uint64_t r, std::shared_ptr<const std::vector<double>> w) {
  // A limit of zero still leaves room for one column.
  const std::size_t limit = std::max<std::size_t>(1, memo.memo_limit);
  // Eviction follows insertion order, not last use. A column that a running correction still holds
  // through its shared_ptr survives its removal here.
  while (memo.memo.size() >= limit && !memo.memo_order.empty()) {
    memo.memo.erase(memo.memo_order.front());
    memo.memo_order.pop_front();
  }
  // The order queue gets a row only when the map really took it, so a repeated row is not queued
  // twice and one eviction matches one entry.
  if (memo.memo.emplace(r, std::move(w)).second) memo.memo_order.push_back(r);
}

std::string not_converged(std::uint64_t max_iter) {
  const std::string head =
      "solve_unilateral: the active set did not converge in " + std::to_string(max_iter) + " iterations";
  if (max_iter == 0) return head + " (max_iter = 0 allows no status solve; give max_iter \u2265 1)";
  return head + " (cycling \u2014 try a looser tol, or check the model)";
}

// b with the rows of released relations set to 0.0.
std::vector<double> status_rhs(const std::vector<UnilateralRelation>& relations, const StatusFlags& flags,
                               std::span<const double> b) {
  // Works on a copy, because b keeps the bounds that apply_status needs for the gaps of released
  // relations.
  std::vector<double> out(b.begin(), b.end());
  const std::size_t n = std::min(flags.size(), relations.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!flags[i]) out[relations[i].row] = 0.0;
  }
  return out;
}

// The dense solve of S·y = m (K × K, by rows) with partial pivoting; none at a zero pivot.
std::optional<std::vector<double>> dense_lu_solve(std::vector<double> s, std::vector<double> m, std::size_t k) {
  // Example with K = 2: S = [0 1; 2 0] and m = [3, 4]. The first column picks row 1 as pivot, so
  // the rows swap to [2 0; 0 1] and [4, 3]; nothing is left to eliminate, and back substitution
  // gives y = [2, 3].
  for (std::size_t c = 0; c < k; ++c) {
    std::size_t p = c;
    for (std::size_t r = c + 1; r < k; ++r) {
      if (std::fabs(s[r * k + c]) > std::fabs(s[p * k + c])) p = r;
    }
    // Comparisons with NaN are false, so a NaN already in the pivot position is never displaced by
    // the search and has to be tested for here.
    if (s[p * k + c] == 0.0 || std::isnan(s[p * k + c])) return std::nullopt;
    if (p != c) {
      for (std::size_t j = 0; j < k; ++j) std::swap(s[p * k + j], s[c * k + j]);
      // The right-hand side moves with its row, so no permutation has to be undone at the end.
      std::swap(m[p], m[c]);
    }
    for (std::size_t r = c + 1; r < k; ++r) {
      const double f = s[r * k + c] / s[c * k + c];
      if (f == 0.0) continue;
      for (std::size_t j = c; j < k; ++j) s[r * k + j] -= f * s[c * k + j];
      m[r] -= f * m[c];
    }
  }
  // Back substitution from the last row up. The test decrements after comparing, so the unsigned
  // index stops at 0 without wrapping and k = 0 runs no pass.
  for (std::size_t c = k; c-- > 0;) {
    double v = m[c];
    for (std::size_t j = c + 1; j < k; ++j) v -= s[c * k + j] * m[j];
    m[c] = v / s[c * k + c];
  }
  return m;
}

double relation_value(const UnilateralRelation& r, std::span<const double> x) {
  // Negative zero is the exact neutral start of a floating-point sum: adding a term of -0.0 keeps
  // its sign, which a start of +0.0 would lose.
  double s = -0.0;
  for (const auto& [col, c] : r.terms) s += c * x[col];
  return s;
}

// The relative residual of x in the status system of the flags: the assembled rows, each released
// relation's row replaced by a unit at its multiplier, against the status right-hand side.
double status_residual(const Matrix& matrix, const std::vector<UnilateralRelation>& relations,
                       const StatusFlags& flags, std::span<const double> x, std::span<const double> b) {
  const MatrixCsr* csr = matrix.csr();
  PYM_ASSERT(csr && csr->n_rows() == x.size() && b.size() == x.size(),
             "solve_unilateral: status system and solution differ in size");
  // The largest 64-bit value marks a row left as assembled; it cannot collide with a column, since
  // columns index x.
  constexpr std::uint64_t kAssembled = ~std::uint64_t{0};
  std::vector<std::uint64_t> unit(x.size(), kAssembled);
  const std::size_t m = std::min(flags.size(), relations.size());
  for (std::size_t i = 0; i < m; ++i) {
    if (!flags[i]) unit[relations[i].row] = relations[i].multiplier_column;
  }
  const CsrSystem rows{*csr->row_offsets, *csr->col_indices, csr->values};
  const std::vector<double> rhs = status_rhs(relations, flags, b);
  return relative_residual_by_rows(
      x.size(),
      [&](std::size_t i, std::span<const double> v) {
        // For a released row the right-hand side is 0.0, so its residual is the value of the
        // multiplier itself, which should vanish.
        return unit[i] != kAssembled ? std::pair{v[unit[i]], 1.0} : row_product(rows, i, v);
      },
      x, rhs);
}

// The flips of one status sweep, applied; how many there were.
std::size_t apply_status(const std::vector<UnilateralRelation>& relations, StatusFlags& flags,
                         std::span<const double> x, std::span<const double> b, double tol) {
  const std::size_t n = std::min(flags.size(), relations.size());
  // Flips are gathered first and applied after the sweep, so the relations are judged against the
  // same solved status.
  std::vector<std::size_t> flips;
  for (std::size_t i = 0; i < n; ++i) {
    const UnilateralRelation& r = relations[i];
    if (r.sense == RelationSense::Equal) panic("internal error: entered unreachable code: equalities are not collected");
    const bool ge = r.sense == RelationSense::GreaterEqual;
    // An active GreaterEqual relation is released when its multiplier exceeds tol: with tol = 1e-8
    // a multiplier of 5 releases it and -5 keeps it. LessEqual mirrors the signs. A NaN flips
    // nothing, so callers must reject non-finite solutions before they get here.
    if (flags[i]) {
      const double lambda = x[r.multiplier_column];
      if (ge ? lambda > tol : lambda < -tol) flips.push_back(i);
    } else {
      // A released relation has no say in x, so its value may cross the bound. For GreaterEqual
      // with bound 0 and value -0.002 the gap is -0.002, below -tol for tol = 1e-8, and the
      // relation becomes active again.
      const double gap = relation_value(r, x) - b[r.row];
      if (ge ? gap < -tol : gap > tol) flips.push_back(i);
    }
  }
  for (std::size_t i : flips) flags[i] = flags[i] ? 0 : 1;
  return flips.size();
}

// How one status system was solved, for the report.
enum class StepKind : std::uint8_t { Factorized, Substituted, Schur };

const char* step_text(StepKind k) {
  switch (k) {
    case StepKind::Factorized: return "factorized";
    case StepKind::Substituted: return "factors reused";
    case StepKind::Schur: return "Schur correction";
  }
  return "";
}

// "solve_unilateral: iteration 2, 12 of 40 relation(s) active, 3 status change(s)", with how the
// status was solved and its time when detailed.
void report_iteration(Verbosity v, std::uint64_t count, const StatusFlags& solved, std::size_t changes, StepKind kind,
                      std::chrono::steady_clock::time_point start) {
  if (v == Verbosity::Silent) return;
  // Counts flags equal to exactly 1, the value that apply_status writes for an active relation.
  const auto active = static_cast<std::size_t>(std::count(solved.begin(), solved.end(), std::uint8_t{1}));
  std::string line = "solve_unilateral: iteration " + std::to_string(count) + ", " + std::to_string(active) + " of " +
                     std::to_string(solved.size()) + " relation(s) active, " + std::to_string(changes) +
                     " status change(s)";
  if (v == Verbosity::Detailed) line += " \u2014 " + std::string(step_text(kind)) + " in " + time_since(start);
  report_line(line + "\n");
}

// The loop common to both strategies; `step` gives x for the flags (none: fall back) and says how.
template <class Step>
std::vector<double> iterate(const ActiveSetState& state, StatusFlags& flags, std::span<const double> b,
                            const UnilateralOptions& options, const CancelCheck& cancel, Step&& step,
                            bool& fell_back) {
  // Counts completed solves. With max_iter = 3, three statuses are solved; if the third still
  // flips a flag, the next pass fails before a fourth solve.
  std::uint64_t count = 0;
  for (;;) {
    if (count >= options.max_iter) fail(not_converged(options.max_iter));
    cancel();
    const auto start = std::chrono::steady_clock::now();
    StepKind kind = StepKind::Schur;
    std::optional<std::vector<double>> x = step(flags, kind);
    // No solution means the strategy gives up, not that the system has none. The empty vector
    // returned must not be used as x; fell_back tells the caller so.
    if (!x) {
      fell_back = true;
      return {};
    }
    ++count;
    cancel();
    // apply_status overwrites the flags, so the report needs a copy of those the solve used; a
    // silent run saves the copy.
    const StatusFlags solved = options.verbosity == Verbosity::Silent ? StatusFlags{} : flags;
    const std::size_t changes = apply_status(state.relations, flags, *x, b, options.tol);
    report_iteration(options.verbosity, count, solved, changes, kind, start);
    // Without a flip the flags are still exactly those x was solved with. Callers rely on this
    // when they measure the residual and store the flags for a later call.
    if (changes == 0) return std::move(*x);
  }
}

}  // namespace

// Translates the model's inequality relations into row and column indices of this matrix, so the
// loop needs no name lookups. A label the matrix lacks is an error, since the matrix then does not
// match the model.
std::shared_ptr<ActiveSetState> build_active_set_state(const Model& model, const Matrix& matrix) {
  auto state = std::make_shared<ActiveSetState>();
  // Kept so that cached_active_set can tell whether a later call passes the same model.
  state->subs = model.subs();
  state->row_dofs = matrix_row_dofs(matrix);
  const std::vector<DofLabel> cols = matrix_col_dofs(matrix);
  if (state->row_dofs.size() != cols.size()) {
    fail("solve_unilateral: matrix must be square; got " + std::to_string(state->row_dofs.size()) + "\u00d7" +
         std::to_string(cols.size()));
  }
  const LabelMap row_of = label_map(state->row_dofs);
  const LabelMap col_of = label_map(cols);
  for (const SubModelConstraints& s : collect_constraints(model)) {
    if (!s.is_constraint) continue;
    for (const ConstraintRelation& r : s.relations) {
      // Equalities have no status to switch: their rows stay as assembled in all status systems,
      // and apply_status panics if one gets in.
      if (r.sense == RelationSense::Equal) continue;
      UnilateralRelation u;
      u.sense = r.sense;
      const auto row = row_of.find({r.multiplier, r.imposed_value});
      if (row == row_of.end()) {
        fail("solve_unilateral: constraint row (" + std::to_string(r.multiplier) + ", '" + r.imposed_value +
             "') is not a row of the matrix \u2014 was it assembled from this model?");
      }
      u.row = row->second;
      // The position of the imposed value among the duals selects the primal at the same position
      // as the multiplier's variable: a value at index 2 of the duals takes primals[2].
      const auto j = std::find(s.duals.begin(), s.duals.end(), r.imposed_value);
      if (j == s.duals.end()) fail("solve_unilateral: '" + r.imposed_value + "' is not a dual variable of " + s.name);
      const auto jj = static_cast<std::size_t>(j - s.duals.begin());
      PYM_ASSERT(jj < s.primals.size(), "solve_unilateral: a physics with fewer primal than dual variables");
      const std::string& mult = s.primals[jj];
      const auto mc = col_of.find({r.multiplier, mult});
      if (mc == col_of.end()) {
        fail("solve_unilateral: multiplier DOF (" + std::to_string(r.multiplier) + ", '" + mult +
             "') is not a column of the matrix");
      }
      u.multiplier_column = mc->second;
      for (const RelationTerm& t : r.terms) {
        const auto c = col_of.find({t.node, t.variable});
        if (c == col_of.end()) {
          fail("solve_unilateral: term (" + std::to_string(t.node) + ", '" + t.variable +
               "') is not a column of the matrix");
        }
        u.terms.emplace_back(c->second, t.coefficient);
      }
      state->relations.push_back(std::move(u));
    }
  }
  return state;
}

// A state built for another model holds indices of other relations, so a mismatch counts as absent
// and solve_unilateral builds a new one.
std::shared_ptr<ActiveSetState> cached_active_set(const Matrix& matrix, const Model& model) {
  auto s = matrix.cached<ActiveSetState>();
  return s && same_subs(s->subs, model) ? s : nullptr;
}

// Copies the matrix column by column, leaves out the rows of released relations and merges in a
// 1.0 at (relation row, multiplier column) for each. The matrix a itself stays unchanged, ready
// for the next status.
std::shared_ptr<const SparseFactors> factorize_status_system(const CscMatrix& a,
                                                             const std::vector<UnilateralRelation>& relations,
                                                             const StatusFlags& flags, const DofNames& dofs,
                                                             Verbosity verbosity) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t n = a.n_cols;
  std::vector<std::uint8_t> blank(a.n_rows, 0);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> units;  // (column, row)
  const std::size_t m = std::min(flags.size(), relations.size());
  for (std::size_t i = 0; i < m; ++i) {
    if (flags[i]) continue;
    blank[relations[i].row] = 1;
    units.emplace_back(relations[i].multiplier_column, relations[i].row);
  }
  // Sorted by column and then row, the units can be merged in one pass with the single cursor u.
  std::sort(units.begin(), units.end());
  std::vector<std::uint64_t> offsets(n + 1, 0), rows;
  std::vector<double> values;
  rows.reserve(a.row_indices.size() + units.size());
  values.reserve(a.row_indices.size() + units.size());
  std::size_t u = 0;
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t k = a.col_offsets[j]; k < a.col_offsets[j + 1]; ++k) {
      const std::uint64_t r = a.row_indices[k];
      if (blank[r]) continue;
      // Units go in before the first kept row beyond them, so that rows stay increasing as CscView
      // requires. Example: column 5 holds rows 2, 7, 9, and the relation at row 7 with multiplier
      // column 5 is released. The old entry at 7 is skipped, the unit enters just before 9, and
      // the column again reads 2, 7, 9.
      while (u < units.size() && units[u].first == j && units[u].second < r) {
        rows.push_back(units[u++].second);
        values.push_back(1.0);
      }
      rows.push_back(r);
      values.push_back(a.values[k]);
    }
    // Units below the last kept entry of the column, or in a column that kept none, are still
    // pending here.
    while (u < units.size() && units[u].first == j) {
      rows.push_back(units[u++].second);
      values.push_back(1.0);
    }
    offsets[j + 1] = rows.size();
  }
  auto factors = lu_factorize(n, offsets, rows, values, {}, dofs);
  report_factorization(n, rows.size(), SolveMethod::Lu, verbosity, start);
  return factors;
}

bool update_status(const std::vector<UnilateralRelation>& relations, StatusFlags& flags, std::span<const double> x,
                   std::span<const double> b, double tol) {
  return apply_status(relations, flags, x, b, tol) != 0;
}

NodeField active_set_refactorize(ActiveSetState& state, const CscMatrix& a, std::span<const double> b,
                                 const Matrix& matrix, const UnilateralOptions& options, const CancelCheck& cancel) {
  StatusFlags flags;
  std::shared_ptr<const SparseFactors> factors;
  {
    // The lock covers just the copy of the stored pair. The solves run outside it on immutable
    // factors kept alive by the shared_ptr, so concurrent calls do not wait for each other's
    // factorizations.
    std::lock_guard<std::mutex> g(state.refactor_mutex);
    if (state.refactor) {
      flags = state.refactor->first;
      factors = state.refactor->second;
    }
  }
  // Without a stored status the loop starts with the relations all active.
  if (flags.empty()) flags.assign(state.relations.size(), 1);
  StatusFlags solved_with;
  bool unused = false;
  const DofNames names = dof_names(matrix);
  const std::vector<double> x = iterate(
      state, flags, b, options, cancel,
      [&](const StatusFlags& f, StepKind& kind) -> std::optional<std::vector<double>> {
        kind = StepKind::Substituted;
        if (!factors || solved_with != f) {
          // On the first step solved_with is empty, and factors taken from the state were stored
          // together with the starting flags, so they fit and are reused. In later steps a change
          // of flags makes the factors stale and forces a factorization.
          if (!solved_with.empty() || !factors) {
            factors = factorize_status_system(a, state.relations, f, names, options.verbosity);
            kind = StepKind::Factorized;
          }
          solved_with = f;
        }
        std::vector<double> x = solve_with_factors(*factors, status_rhs(state.relations, f, b));
        if (!all_finite(x)) {
          fail(
              "solve_unilateral: LU failed (matrix is singular \u2014 check that the structure is supported when "
              "every unilateral relation releases)");
        }
        return x;
      },
      unused);
  // The flags here are those of the final solve, so the residual is measured in the very system x
  // is meant to satisfy.
  check_residual("solve_unilateral", "LU", status_residual(matrix, state.relations, flags, x, b));
  if (options.cache) {
    std::lock_guard<std::mutex> g(state.refactor_mutex);
    // Flags and factors are stored as one pair; the next call trusts that they belong together and
    // skips its first factorization.
    state.refactor.emplace(flags, factors);
  }
  return field_from_col_values(matrix, x);
}

namespace {

// The work estimates, from the latest factorization of a status system.
void note_costs(SchurBaseState& sc, const SparseFactors& f, const CscMatrix& a) {
  // Example: 1000 stored entries, 5000 factor entries and 1e6 flops give 1e6 + 200·1000 = 1.2e6
  // for a factorization and 8·(5000 + 1000) = 48000 for a substitution. If the library counted
  // nothing, the terms from the matrix's entries remain.
  const FactorCost c = f.cost();
  const auto nnz = static_cast<double>(a.row_indices.size());
  sc.factorize_cost = c.flops + kAnalysisWork * nnz;
  sc.substitute_cost = kSubstitutionWork * (c.entries + nnz);
}

// Builds and checks the base (every relation released); false when it is unusable.
bool build_base(SchurBaseState& sc, const CscMatrix& a, const std::vector<UnilateralRelation>& rel,
                const DofNames& names, Verbosity verbosity) {
  const std::uint64_t n = a.n_cols;
  std::shared_ptr<const SparseFactors> base;
  try {
    base = factorize_status_system(a, rel, StatusFlags(rel.size(), 0), names, verbosity);
  } catch (const Error& e) {
    // Cancellation must reach the caller; other errors merely mean that this base cannot be used.
    if (e.kind() == Error::Kind::Interrupted) throw;
    return false;
  }
  // The test right-hand side is the base matrix times a vector of ones: the row sums, and 1.0 for
  // the unit rows of the released relations. The solve must therefore return ones, and a deviation
  // of 1e-6 or more rejects the base.
  std::vector<double> y(a.n_rows, 0.0);
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t k = a.col_offsets[j]; k < a.col_offsets[j + 1]; ++k) y[a.row_indices[k]] += a.values[k];
  }
  for (const UnilateralRelation& r : rel) y[r.row] = 1.0;
  const std::vector<double> z = solve_with_factors(*base, y);
  for (double v : z) {
    if (!std::isfinite(v) || !(std::fabs(v - 1.0) < 1e-6)) return false;
  }
  note_costs(sc, *base, a);
  sc.base = std::move(base);
  return true;
}

// x for the flags by the correction of the base over the K active relations (none: it failed
// numerically). Base columns missing from the memo are solved on the pool.
std::optional<std::vector<double>> schur_step(SchurBaseState& sc, const std::vector<UnilateralRelation>& rel,
                                              const std::vector<std::size_t>& active, std::vector<double> x0) {
  // A status matrix differs from the base only in its active rows, where the relation's terms
  // replace the unit at the multiplier. With w_k the base's solution for a 1 in active row k, x =
  // x0 - Σ y_k·w_k, where S·y = m is K × K. Example with one relation and bound 1: x0 has value 3
  // and multiplier 1, so m = 2; w has value -4 and multiplier 1, so S = -4 - 1 + 1 = -4 and y =
  // -0.5. The corrected value is 3 + 0.5·(-4) = 1, the bound.
  const SparseFactors& base = *sc.base;
  const std::uint64_t n = base.size();
  const std::size_t kk = active.size();
  // With nothing active the base is the status system itself and x0 its solution.
  if (kk == 0) return x0;
  std::vector<std::shared_ptr<const std::vector<double>>> w(kk);
  std::vector<std::size_t> missing;
  for (std::size_t k = 0; k < kk; ++k) {
    const auto it = sc.memo.find(rel[active[k]].row);
    if (it != sc.memo.end()) {
      w[k] = it->second;
    } else {
      missing.push_back(k);
    }
  }
  // Tasks write separate slots of w and leave the memo alone; it is updated afterwards on the
  // calling thread.
  par::for_ranges(missing.size(), 1, [&](std::size_t first, std::size_t last) {
    std::vector<double> e(n, 0.0);
    for (std::size_t i = first; i < last; ++i) {
      const std::uint64_t r = rel[active[missing[i]]].row;
      e[r] = 1.0;
      w[missing[i]] = std::make_shared<const std::vector<double>>(solve_with_factors(base, e));
      // Resetting the entry leaves e all zero again, so one buffer serves the whole range.
      e[r] = 0.0;
    }
  });
  for (std::size_t k : missing) remember_column(sc, rel[active[k]].row, w[k]);
  for (std::size_t k = 0; k < kk; ++k) {
    if (!all_finite(*w[k])) return std::nullopt;
  }
  std::vector<double> s(kk * kk), m(kk);
  par::for_ranges(kk, par::rows_per_task(kk), [&](std::size_t first, std::size_t last) {
    for (std::size_t j = first; j < last; ++j) {
      const UnilateralRelation& r = rel[active[j]];
      for (std::size_t k = 0; k < kk; ++k) {
        const std::vector<double>& wk = *w[k];
        // Entry (j, k) applies the change of row j, its terms minus the multiplier's unit, to w_k;
        // the identity is added on the diagonal.
        s[j * kk + k] = relation_value(r, wk) - wk[r.multiplier_column] + (j == k ? 1.0 : 0.0);
      }
      m[j] = relation_value(r, x0) - x0[r.multiplier_column];
    }
  });
  const std::optional<std::vector<double>> y = dense_lu_solve(std::move(s), std::move(m), kk);
  if (!y || !all_finite(*y)) return std::nullopt;
  // The split is by rows of x0, not by relations, so no two tasks update the same entry.
  par::for_ranges(n, par::kTaskGrain, [&](std::size_t first, std::size_t last) {
    for (std::size_t k = 0; k < kk; ++k) {
      const double yk = (*y)[k];
      const double* wk = w[k]->data();
      for (std::size_t i = first; i < last; ++i) x0[i] -= yk * wk[i];
    }
  });
  return x0;
}

// The work of a correction over `active` with `missing` base columns to solve, in the units of
// the base's factorization flops.
double schur_work(const SchurBaseState& sc, const std::vector<UnilateralRelation>& rel,
                  const std::vector<std::size_t>& active, std::size_t missing, std::uint64_t n) {
  // Example: 2 missing columns at 48000 each, 3 active relations of 2 terms, n = 1000. That is
  // 96000 + 2·3·(9 + 2000) + 27 = 108081, far below a factorization at 1.2e6, so the correction is
  // chosen.
  const auto kk = static_cast<double>(active.size());
  double terms = 0.0;
  for (std::size_t i : active) terms += static_cast<double>(rel[i].terms.size() + 1);
  return static_cast<double>(missing) * sc.substitute_cost + kMemoryWork * kk * (terms + 2.0 * static_cast<double>(n)) +
         kDenseWork * kk * kk * kk;
}

}  // namespace

std::optional<NodeField> active_set_schur(ActiveSetState& state, const CscMatrix& a, std::span<const double> b,
                                          const Matrix& matrix, const UnilateralOptions& options,
                                          const CancelCheck& cancel) {
  // Held for the whole call, because the base, memo, direct factors and costs are read and changed
  // throughout; calls that share this state run one after another.
  std::lock_guard<std::mutex> g(state.schur_mutex);
  SchurBaseState& sc = state.schur;
  const std::vector<UnilateralRelation>& rel = state.relations;
  const std::uint64_t n = a.n_cols;
  const DofNames names = dof_names(matrix);
  // The limit in columns shrinks as n grows, with a floor of 16: n = 1000000 allows 33554432 /
  // 1000000 = 33 columns, n = 10000000 would allow 3 and gets 16.
  sc.memo_limit = static_cast<std::size_t>(std::max<std::uint64_t>(16, kMemoFloats / std::max<std::uint64_t>(n, 1)));
  // Until a factorization tells its work, the matrix's entries stand for it: the analysis, and
  // factors no smaller than the matrix.
  if (!(sc.factorize_cost > 0.0)) {
    const auto nnz = static_cast<double>(a.row_indices.size());
    sc.factorize_cost = kAnalysisWork * nnz;
    sc.substitute_cost = kSubstitutionWork * 2.0 * nnz;
  }
  StatusFlags flags = sc.warm ? *sc.warm : StatusFlags(rel.size(), 1);
  // Tested ahead of the residual after the loop, since a fallback leaves x empty and
  // status_residual asserts matching sizes.
  bool fell_back = false;
  // A status whose correction would cost more than factorizing it is factorized instead; the
  // factors are kept while the statuses stay, and across calls. The base is built when a
  // correction is first worth it; a correction that fails numerically is factorized too.
  auto direct_step = [&](const StatusFlags& f, StepKind& kind) -> std::optional<std::vector<double>> {
    kind = StepKind::Substituted;
    if (!sc.direct || sc.direct->first != f) {
      // Dropping the old factors first keeps two sets from being in memory at once, and leaves no
      // stale pair behind if the factorization throws.
      sc.direct.reset();
      try {
        sc.direct.emplace(f, factorize_status_system(a, rel, f, names, options.verbosity));
      } catch (const Error& e) {
        if (e.kind() == Error::Kind::Interrupted) throw;
        return std::nullopt;
      }
      note_costs(sc, *sc.direct->second, a);
      kind = StepKind::Factorized;
    }
    std::vector<double> x = solve_with_factors(*sc.direct->second, status_rhs(rel, f, b));
    if (!all_finite(x)) return std::nullopt;
    return x;
  };
  const std::vector<double> x = iterate(
      state, flags, b, options, cancel,
      [&](const StatusFlags& f, StepKind& kind) -> std::optional<std::vector<double>> {
        std::vector<std::size_t> active;
        for (std::size_t i = 0; i < std::min(f.size(), rel.size()); ++i) {
          if (f[i]) active.push_back(i);
        }
        std::size_t missing = 0;
        for (std::size_t i : active) missing += sc.memo.count(rel[i].row) ? 0 : 1;
        // A correction needs its base columns to fit in the memo and a usable base. Otherwise
        // factorizing is the only way, and its failure ends the strategy.
        const bool fits = active.size() <= sc.memo_limit && sc.kind != SchurBaseState::Kind::Singular;
        // Factors already at hand for this status cost only a substitution.
        const double direct = (sc.direct && sc.direct->first == f ? 0.0 : sc.factorize_cost) + sc.substitute_cost;
        bool tried = false;
        if (!fits || direct < schur_work(sc, rel, active, missing, n)) {
          if (std::optional<std::vector<double>> x = direct_step(f, kind)) return x;
          if (!fits) return std::nullopt;
          // Records that the direct way failed for this status, so a correction that fails too
          // does not repeat it.
          tried = true;
        }
        // The outcome is kept in the state, so a base found unusable is not tried again by later
        // calls. A cancelled build leaves it NotBuilt.
        if (sc.kind == SchurBaseState::Kind::NotBuilt) {
          const bool built = build_base(sc, a, rel, names, options.verbosity);
          sc.kind = built ? SchurBaseState::Kind::Ready : SchurBaseState::Kind::Singular;
          if (!built) return tried ? std::nullopt : direct_step(f, kind);
        }
        kind = StepKind::Schur;
        std::vector<double> x0 = solve_with_factors(*sc.base, status_rhs(rel, f, b));
        std::optional<std::vector<double>> x;
        if (all_finite(x0)) x = schur_step(sc, rel, active, std::move(x0));
        return x || tried ? x : direct_step(f, kind);
      },
      fell_back);
  // An inaccurate correction falls back like a failed one.
  if (fell_back || !(status_residual(matrix, rel, flags, x, b) <= kResidualTolerance)) {
    if (options.verbosity != Verbosity::Silent) {
      report_line("solve_unilateral: the Schur correction failed \u2014 refactorizing every status\n");
    }
    // The refactorizing strategy then starts from its own stored status, or all active, not from
    // the flags reached here.
    return std::nullopt;
  }
  // Only the starting flags depend on the cache option here; the base, memo and direct factors
  // stay in the state either way, which is discarded with the call when it was not cached.
  if (options.cache) sc.warm = flags;
  return field_from_col_values(matrix, x);
}

NodeField solve_unilateral(const Matrix& matrix, const Model& model, const NodeField& rhs,
                           const UnilateralOptions& options, const CancelCheck& cancel) {
  // A NaN or infinite tolerance flips no status and a negative one flips them for ever.
  checked_parameter(ParameterOwner{{}, "solve_unilateral"}, "tol", options.tol, ParameterRange::NonNegative);
  cancel();
  std::shared_ptr<ActiveSetState> state;
  if (options.cache) state = cached_active_set(matrix, model);
  if (!state) {
    state = build_active_set_state(model, matrix);
    // Stored before the solve, so another call on the same matrix may pick up this state while it
    // is in use; the two mutexes guard what changes in it.
    if (options.cache) matrix.store_cached(state);
  }
  // Without inequalities there is no status to find and one ordinary linear solve is enough; this
  // is where the method option applies.
  if (state->relations.empty()) {
    return solve(matrix, rhs, SolveOptions{options.method, options.cache, options.verbosity}, cancel);
  }
  cancel();
  check_field_coords(matrix, rhs);
  {
    const MatrixCsr& csr = assembled_state(matrix);
    check_rhs_rows("solve_unilateral", rhs, *csr.row_dofs, *csr.names);
  }
  std::vector<double> b(state->row_dofs.size(), 0.0);
  {
    // b is laid out in the order of the matrix rows. A row for which the field has no value counts
    // as 0.0.
    const NodeFieldView view(rhs);
    for (std::size_t i = 0; i < b.size(); ++i)
      b[i] = view.value(state->row_dofs[i].node, state->row_dofs[i].var).value_or(0.0);
  }
  // A non-finite entry is rejected with its node and variable here, before it could spread through
  // a solve and look like a singular matrix.
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (!std::isfinite(b[i])) fail_nonfinite_rhs("solve_unilateral", state->row_dofs[i].node, state->row_dofs[i].var, b[i]);
  }
  const CscMatrix a = matrix_to_csr(matrix);
  if (options.strategy == ActiveSetStrategy::Schur) {
    // An empty result is no error: control falls through to the refactorizing strategy with the
    // same a and b.
    if (std::optional<NodeField> x = active_set_schur(*state, a, b, matrix, options, cancel)) return std::move(*x);
  }
  return active_set_refactorize(*state, a, b, matrix, options, cancel);
}

}  // namespace pym
