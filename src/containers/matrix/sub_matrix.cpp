/*
 * Builds, fills and reads one block of a matrix: a list of (row, column, value) triplets over two
 * mesh supports, each paired with a list of variable names. The factories all go through make,
 * which fixes the block's size. Entries then arrive as a whole list through from_coo or singly
 * through add_entry, and repeats of a position are kept and summed on reading. local_index and
 * split_local_index translate between (node position, variable) and a local row or column, and
 * must stay inverse to each other. get, dense and mul_dense apply factor_ and fail when finite
 * inputs give a result past the largest double, while infinities and NaNs already stored pass
 * through.
 */
#include "containers/matrix/sub_matrix.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <iterator>
#include <new>

#include "base/error.hpp"
#include "base/overflow.hpp"
#include "base/finite.hpp"
#include "base/format.hpp"
#include "containers/matrix/compressed_rows.hpp"
#include "base/parallel.hpp"

namespace pym {

namespace {

// Linear scan that returns the first match, so a name listed twice resolves to its lower index.
std::optional<std::uint64_t> find_name(const std::vector<std::string>& names, std::string_view name) {
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == name) return k;
  }
  return std::nullopt;
}

std::string dims(std::uint64_t rows, std::uint64_t cols) {
  return std::to_string(rows) + "\u00d7" + std::to_string(cols);
}

// Half the largest double: a sum of magnitudes below it leaves room for the rounding of any sum of
// these terms.
constexpr double kRoomy = std::numeric_limits<double>::max() / 2;

// Entries that are not finite are skipped, since one of them would make the total useless as a
// bound. The total itself may still reach infinity; add_entry_in then falls back to its exact
// check.
double magnitude_of(std::span<const double> values) {
  double m = 0.0;
  for (const double v : values)
    if (std::isfinite(v)) m += std::fabs(v);
  return m;
}

std::string dof_text(std::uint32_t node, std::string_view var) {
  return "(node " + std::to_string(node) + ", '" + std::string(var) + "')";
}

}  // namespace

// The second factor is shown only when it differs from exactly 1: factors 2 and 1 give one number,
// factors 2 and 0.5 give a product.
std::string factor_text(const SubMatrix& block) {
  if (block.post_factor() == 1.0) return format_number(block.factor());
  return format_number(block.factor()) + " \u00d7 " + format_number(block.post_factor());
}

// The enumerator's numeric value indexes the table, so the texts must stay in the order of the
// BlockKind values, and a new kind needs its text at the matching place.
std::string_view block_kind_text(BlockKind kind) {
  constexpr std::string_view kTexts[] = {"Stiffness", "Mass", "Geometric", "Tangent"};
  const auto i = static_cast<std::size_t>(kind);
  PYM_ASSERT(i < std::size(kTexts), "BlockKind: value out of range");
  return kTexts[i];
}

// Locks in order of object address, whichever support is passed first, so two threads that lock
// the same pair in opposite roles cannot each wait for the other. std::less is used because the
// built-in < gives no guaranteed order for unrelated pointers.
void read_lock_supports(LockSet& locks, const SubMeshHandle& a, const SubMeshHandle& b) {
  const bool swap = std::less<const void*>()(b.identity(), a.identity());
  locks.read(swap ? b : a);
  locks.read(swap ? a : b);
}

// With 4 nodes and 2 variables, node position 1 and variable 1 give 1 × 4 + 1 = 5 under
// VarsThenNodes and 1 × 2 + 1 = 3 otherwise. Nothing is range-checked here; the caller passes a
// position and variable that exist.
std::uint64_t local_index(DofOrdering ordering, std::uint64_t n_nodes, std::uint64_t n_vars, LocalDof dof) {
  return ordering == DofOrdering::VarsThenNodes ? dof.var * n_nodes + dof.position : dof.position * n_vars + dof.var;
}

// Inverse of local_index. With 4 nodes and 2 variables, index 5 is position 1, variable 1 under
// VarsThenNodes, and position 2, variable 1 otherwise. The assertion keeps the divisions from
// dividing by zero; an index past the side's end comes back as an out-of-range part, which callers
// check.
LocalDof split_local_index(DofOrdering ordering, std::uint64_t n_nodes, std::uint64_t n_vars, std::uint64_t index) {
  PYM_ASSERT(n_nodes != 0 && n_vars != 0, "SubMatrix: index into a side without nodes or variables");
  if (ordering == DofOrdering::VarsThenNodes) return {index % n_nodes, index / n_nodes};
  return {index / n_vars, index % n_vars};
}

// ---- construction ----------------------------------------------------------------------

SubMatrix SubMatrix::make(SubMeshHandle row_support, SubMeshHandle col_support, std::vector<std::string> dual_vars,
                          std::vector<std::string> primal_vars, DofOrdering ordering, BlockSymmetry symmetry) {
  // The supports are sealed before their nodes are counted, because the block's dimensions and
  // every local index depend on the length and order of those node lists.
  SubMesh::seal(row_support);
  SubMesh::seal(col_support);
  const std::uint64_t row_nodes = row_support.read()->connectivity().size();
  const std::uint64_t col_nodes = col_support.read()->connectivity().size();
  SubMatrix b;
  // The sizes are taken before the lists are moved into the block below; a moved-from vector's
  // length can't be relied on. Three nodes and two variables give 6 rows.
  b.coo_.n_rows = dual_vars.size() * row_nodes;
  b.coo_.n_cols = primal_vars.size() * col_nodes;
  b.row_support_ = std::move(row_support);
  b.col_support_ = std::move(col_support);
  b.dual_vars_ = std::move(dual_vars);
  b.primal_vars_ = std::move(primal_vars);
  b.ordering_ = ordering;
  b.symmetry_ = symmetry;
  return b;
}

// Starts without entries; add_entry supplies them one at a time.
SubMatrix SubMatrix::literal(SubMeshHandle row_support, SubMeshHandle col_support, std::vector<std::string> dual_vars,
                             std::vector<std::string> primal_vars, DofOrdering ordering, BlockSymmetry symmetry) {
  return make(std::move(row_support), std::move(col_support), std::move(dual_vars), std::move(primal_vars), ordering,
              symmetry);
}

// The block gets its dimensions but no entries. Holding a recipe is what makes add_entry_in and
// fold_factors refuse it.
SubMatrix SubMatrix::computed(SubMeshHandle row_support, SubMeshHandle col_support, std::vector<std::string> dual_vars,
                              std::vector<std::string> primal_vars, DofOrdering ordering, BlockSymmetry symmetry,
                              ComputedRecipe recipe) {
  SubMatrix b = make(std::move(row_support), std::move(col_support), std::move(dual_vars), std::move(primal_vars),
                     ordering, symmetry);
  b.recipe_ = std::move(recipe);
  return b;
}

SubMatrix SubMatrix::from_coo(SubMeshHandle row_support, SubMeshHandle col_support, std::vector<std::string> dual_vars,
                              std::vector<std::string> primal_vars, DofOrdering ordering, BlockSymmetry symmetry,
                              Coo coo) {
  SubMatrix b = make(std::move(row_support), std::move(col_support), std::move(dual_vars), std::move(primal_vars),
                     ordering, symmetry);
  const std::uint64_t nr = b.coo_.n_rows, nc = b.coo_.n_cols;
  // The triplets' own dimensions must agree with those derived from the supports and variables,
  // because the list is adopted below together with its n_rows and n_cols.
  if (coo.n_rows != nr || coo.n_cols != nc) {
    fail("from_coo: COO is " + dims(coo.n_rows, coo.n_cols) + " but the support/vars imply " + dims(nr, nc));
  }
  // Must come before the search below, which uses the length of values to index rows and cols.
  if (coo.rows.size() != coo.values.size() || coo.cols.size() != coo.values.size()) {
    fail("from_coo: rows, cols and values have lengths " + std::to_string(coo.rows.size()) + ", " +
         std::to_string(coo.cols.size()) + " and " + std::to_string(coo.values.size()) + "; they must be equal");
  }
  // The first entry outside the block, searched on the pool.
  const std::size_t n = coo.values.size();
  // Holds the smallest offending index found so far, with n meaning none, so the error names the
  // same entry however the work is split. Relaxed order is enough, since the index is the only
  // thing the tasks exchange.
  std::atomic<std::size_t> first{n};
  par::for_ranges(n, par::kTaskGrain, [&](std::size_t a, std::size_t e) {
    // A range stops once it passes an offender already known, as it could only find later ones.
    for (std::size_t k = a; k < e && k < first.load(std::memory_order_relaxed); ++k) {
      if (coo.rows[k] < nr && coo.cols[k] < nc) continue;
      std::size_t seen = first.load(std::memory_order_relaxed);
      // A failed exchange reloads seen, so the loop ends when k is stored or a smaller index is
      // there. If entries 7 and 5000 are both bad, 7 remains whichever is found first.
      while (k < seen && !first.compare_exchange_weak(seen, k, std::memory_order_relaxed)) {
      }
      return;
    }
  });
  if (const std::size_t k = first.load(); k < n) {
    fail("from_coo: entry " + std::to_string(k) + " at (" + std::to_string(coo.rows[k]) + ", " +
         std::to_string(coo.cols[k]) + ") lies outside the " + dims(nr, nc) + " block");
  }
  b.coo_ = std::move(coo);
  // add_entry_in extends this total, so it has to cover the adopted entries from the start.
  b.magnitude_ = magnitude_of(b.coo_.values);
  return b;
}

// ---- lookups ---------------------------------------------------------------------------

SubMatrix::Located SubMatrix::locate(const SubMesh& row_support, const SubMesh& col_support, std::uint32_t row_node,
                                     std::string_view row_field, std::uint32_t col_node,
                                     std::string_view col_field) const {
  using Missing = Located::Missing;
  // The checks run in the order row node, row variable, column node, column variable, and the
  // first failure is the one reported. row and col carry a meaning only when missing is Nothing.
  Located at;
  const auto p = row_support.node_position(row_node);
  if (!p) return {Missing::RowNode};
  const auto k = find_name(dual_vars_, row_field);
  if (!k) return {Missing::RowVar};
  const auto q = col_support.node_position(col_node);
  if (!q) return {Missing::ColNode};
  const auto w = find_name(primal_vars_, col_field);
  if (!w) return {Missing::ColVar};
  at.row = local_index(ordering_, row_support.connectivity().size(), dual_vars_.size(), {*p, *k});
  at.col = local_index(ordering_, col_support.connectivity().size(), primal_vars_.size(), {*q, *w});
  return at;
}

// Holds both read locks for the whole insertion, because add_entry_in reads the supports without
// locking them itself.
void SubMatrix::add_entry(std::uint32_t row_node, std::string_view row_field, std::uint32_t col_node,
                          std::string_view col_field, double value) {
  LockSet locks;
  read_lock_supports(locks, row_support_, col_support_);
  add_entry_in(row_support_.unlocked(), col_support_.unlocked(), row_node, row_field, col_node, col_field, value);
}

void SubMatrix::add_entry_in(const SubMesh& row_support, const SubMesh& col_support, std::uint32_t row_node,
                             std::string_view row_field, std::uint32_t col_node, std::string_view col_field,
                             double value) {
  using Missing = Located::Missing;
  if (recipe_) {
    fail(
        "add_entry: this is a computed block (its values come from its recipe at assembly time); literal entries "
        "cannot be added");
  }
  const Located at = locate(row_support, col_support, row_node, row_field, col_node, col_field);
  switch (at.missing) {
    case Missing::Nothing: break;
    case Missing::RowNode: fail("add_entry: row node " + std::to_string(row_node) + " not in row_support");
    case Missing::RowVar: fail("add_entry: row var '" + std::string(row_field) + "' not in dual_vars");
    case Missing::ColNode: fail("add_entry: col node " + std::to_string(col_node) + " not in col_support");
    case Missing::ColVar: fail("add_entry: col var '" + std::string(col_field) + "' not in primal_vars");
  }
  // Grow all three lists before appending, so that a failed allocation leaves them equal.
  if (coo_.values.size() == coo_.values.capacity()) {
    // Capacity doubles from a minimum of 16, so n appends cost on the order of n copies. Growing
    // by one entry each time could copy the whole list on each append.
    const std::size_t cap = std::max<std::size_t>(16, 2 * coo_.values.size());
    coo_.rows.reserve(cap);
    coo_.cols.reserve(cap);
    coo_.values.reserve(cap);
  }
  // The bound keeps the check of the position's sum off the common path.
  const double magnitude = std::isfinite(value) ? magnitude_ + std::fabs(value) : magnitude_;
  // Written as a negated <= so that a NaN bound, such as infinity × 0, also leads to the exact
  // check. With factor 1, a total of 1e300 passes at once, while 1e308 exceeds kRoomy (about
  // 9e307) and triggers the scan. A factor that is not finite is taken as given and skips the
  // check.
  if (std::isfinite(factor_) && !(magnitude * std::fabs(factor_) <= kRoomy))
    check_sum_with(at.row, at.col, value, row_node, row_field, col_node, col_field);
  // The block's entries change only from here on, after every check that can refuse the value, so
  // a refused entry leaves the list and its total as they were.
  coo_.rows.push_back(at.row);
  coo_.cols.push_back(at.col);
  coo_.values.push_back(value);
  magnitude_ = magnitude;
  // Marks the values as changed, so that results derived from the earlier entries can be
  // recognised as stale.
  revision_.bump();
}

namespace {

// The value of a position both ways the readers compute it, (Σ v) × factor and Σ (v × factor),
// unless one of its entries or the factor is not finite (taken as given).
struct PositionSum {
  std::size_t count = 0;
  // Negative zero is the neutral start for a sum: -0.0 + -0.0 stays -0.0, whereas 0.0 + -0.0 gives
  // 0.0. A lone negative zero therefore keeps its sign.
  double sum = -0.0;      // before the factor
  double value = -0.0;    // (Σ v) × factor
  double scaled = 0.0;    // Σ (v × factor)
  bool given = false;     // an entry or the factor is not finite
  bool overflows() const { return !given && !(std::isfinite(value) && std::isfinite(scaled)); }
};

template <class Entries>
PositionSum position_sum(double factor, Entries&& entries) {
  PositionSum p;
  p.given = !std::isfinite(factor);
  entries([&](double v) {
    ++p.count;
    p.given |= !std::isfinite(v);
    p.sum += v;
    p.scaled += v * factor;
  });
  p.value = p.sum * factor;
  return p;
}

// "the entry" or "the sum of the <n> entries", then " at row …, column … would be <x>", with the
// sum and the factor when the factor took it past.
std::string position_overflow_text(const PositionSum& p, const std::string& where, double factor) {
  // Shows whichever of the two results is not finite, preferring the one that is summed first.
  const double shown = std::isfinite(p.value) ? p.scaled : p.value;
  std::string s = (p.count == 1 ? std::string("the entry") : "the sum of the " + std::to_string(p.count) + " entries") +
                  " at " + where + " would be " + format_number(shown);
  // The breakdown appears only when the unscaled sum is finite, as for an entry of 1e308 with
  // factor 10, where the factor is what took it too far.
  if (factor != 1.0 && std::isfinite(p.sum)) s += " (" + format_number(p.sum) + " \u00d7 " + format_number(factor) + ")";
  return s + ", past the largest double";
}

}  // namespace

// Scans all stored entries for the position and adds the pending value, so its cost grows with the
// block. add_entry_in calls it only when its cheap bound fails, and before appending.
void SubMatrix::check_sum_with(std::uint64_t row, std::uint64_t col, double value, std::uint32_t row_node,
                               std::string_view row_field, std::uint32_t col_node, std::string_view col_field) const {
  const PositionSum p = position_sum(factor_, [&](auto&& add) {
    for (std::size_t k = 0; k < coo_.size(); ++k)
      if (coo_.rows[k] == row && coo_.cols[k] == col) add(coo_.values[k]);
    add(value);
  });
  if (!p.overflows()) return;
  fail_overflow("add_entry: " + position_overflow_text(p, "row " + dof_text(row_node, row_field) + ", column " +
                                                              dof_text(col_node, col_field),
                                                       factor_));
}

// Returns quietly when the position does not overflow or holds an entry that is not finite. where
// is a callback so that the position's text is built only for an actual failure.
void SubMatrix::check_position(const std::string& operation, std::uint64_t row, std::uint64_t col,
                               const std::function<std::string()>& where) const {
  const PositionSum p = position_sum(factor_, [&](auto&& add) {
    for (std::size_t k = 0; k < coo_.size(); ++k)
      if (coo_.rows[k] == row && coo_.cols[k] == col) add(coo_.values[k]);
  });
  if (p.overflows()) fail_overflow(operation + ": " + position_overflow_text(p, where(), factor_));
}

// Builds the label lists of both sides to pick one label from each, which suits an error path but
// not a loop. It takes the supports' read locks through row_dofs and col_dofs.
std::string SubMatrix::position_text(std::uint64_t row, std::uint64_t col) const {
  const std::vector<DofLabel> rows = row_dofs(), cols = col_dofs();
  return "row " + dof_text(rows[row].node, rows[row].var) + ", column " + dof_text(cols[col].node, cols[col].var);
}

double SubMatrix::get(std::uint32_t row_node, std::string_view row_field, std::uint32_t col_node,
                      std::string_view col_field) const {
  LockSet locks;
  read_lock_supports(locks, row_support_, col_support_);
  const Located at =
      locate(row_support_.unlocked(), col_support_.unlocked(), row_node, row_field, col_node, col_field);
  // A node or variable the block does not have reads as zero instead of failing, unlike in
  // add_entry.
  if (at.missing != Located::Missing::Nothing) return 0.0;
  double sum = -0.0;
  for (std::size_t k = 0; k < coo_.size(); ++k) {
    if (coo_.rows[k] == at.row && coo_.cols[k] == at.col) sum += coo_.values[k];
  }
  const double value = sum * factor_;
  // A result that is not finite is only a suspicion: check_position fails if finite entries
  // overflowed, otherwise the value is returned as it is. The text comes from the arguments, since
  // position_text would lock the supports again while they are held here.
  if (!std::isfinite(value)) {
    check_position("get", at.row, at.col, [&] {
      return "row " + dof_text(row_node, row_field) + ", column " + dof_text(col_node, col_field);
    });
  }
  return value;
}

// ---- values ----------------------------------------------------------------------------

std::vector<double> SubMatrix::dense() const {
  std::uint64_t cells = 0;
  // Without the overflow test a wrapped product could allocate a small array that the loop below
  // would write past.
  if (__builtin_mul_overflow(coo_.n_rows, coo_.n_cols, &cells) || cells > std::vector<double>().max_size()) {
    throw std::bad_alloc();
  }
  std::vector<double> out(cells, 0.0);
  for (std::size_t k = 0; k < coo_.size(); ++k) {
    PYM_ASSERT(coo_.rows[k] < coo_.n_rows && coo_.cols[k] < coo_.n_cols, "SubMatrix::dense: entry outside the block");
    // Row-major layout: in a block of 2 rows and 3 columns, entry (1, 2) goes to 1 × 3 + 2 = 5.
    // Repeated positions accumulate, each value scaled before it is added.
    out[coo_.rows[k] * coo_.n_cols + coo_.cols[k]] += coo_.values[k] * factor_;
  }
  if (first_non_finite(out) < out.size() && std::isfinite(factor_)) {
    // Positions holding an entry that is not finite keep it as given; the first other one overflowed.
    std::vector<char> given(out.size(), 0);
    for (std::size_t k = 0; k < coo_.size(); ++k)
      if (!std::isfinite(coo_.values[k])) given[coo_.rows[k] * coo_.n_cols + coo_.cols[k]] = 1;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (std::isfinite(out[i]) || given[i]) continue;
      const std::uint64_t r = i / coo_.n_cols, c = i % coo_.n_cols;
      check_position("dense", r, c, [&] { return position_text(r, c); });
    }
  }
  return out;
}

// The product uses column indices directly as positions in x, so the length has to match before
// any of x is read.
void SubMatrix::check_mul_dense_length(std::size_t length) const {
  if (length != coo_.n_cols) {
    fail("mul_dense: x has length " + std::to_string(length) + " but sub-matrix has " + std::to_string(coo_.n_cols) +
         " columns");
  }
}

// Scales the entries, groups them by row with compress_triplets, then sums each row within a
// single task. No two tasks write the same element of y, and the split into ranges does not change
// the order of additions in a row. With factor 2, a row holding 2 and 3 times x = (1, 10) gives 4
// + 60 = 64.
std::vector<double> SubMatrix::mul_dense(std::span<const double> x) const {
  check_mul_dense_length(x.size());
  const double f = factor_;
  std::vector<Triplet> triplets(coo_.size());
  par::for_ranges(coo_.size(), par::kTaskGrain, [&](std::size_t a, std::size_t e) {
    for (std::size_t k = a; k < e; ++k) {
      const double v = f == 1.0 ? coo_.values[k] : coo_.values[k] * f;
      triplets[k] = {coo_.rows[k], coo_.cols[k], v};
    }
  });
  const CompressedRows rows = compress_triplets(coo_.n_rows, triplets);
  std::vector<double> y(coo_.n_rows, 0.0);
  par::for_ranges(coo_.n_rows, par::kTaskGrain, [&](std::size_t a, std::size_t e) {
    for (std::size_t i = a; i < e; ++i) {
      double s = 0.0;
      for (std::uint64_t k = rows.row_offsets[i]; k < rows.row_offsets[i + 1]; ++k) {
        s += rows.values[k] * x[rows.col_indices[k]];
      }
      y[i] = s;
    }
  });
  // Overflow is reported only when the factor and x are finite; otherwise infinities and NaNs are
  // an expected outcome and are returned.
  if (first_non_finite(y) < y.size() && std::isfinite(f) && all_finite(x)) {
    // Rows holding an entry that is not finite keep their product as given.
    std::vector<char> given(y.size(), 0);
    for (std::size_t k = 0; k < coo_.size(); ++k)
      if (!std::isfinite(coo_.values[k])) given[coo_.rows[k]] = 1;
    for (std::size_t i = 0; i < y.size(); ++i) {
      if (std::isfinite(y[i]) || given[i]) continue;
      // Builds the whole label list for a single row, which happens at most once because the next
      // statement fails.
      const DofLabel r = row_dofs()[i];
      fail_overflow("mul_dense: the product at row " + dof_text(r.node, r.var) + " would be " + format_number(y[i]) +
                    ", past the largest double");
    }
  }
  return y;
}

// ---- DOF lists -------------------------------------------------------------------------

std::vector<DofLabel> SubMatrix::side_dofs(const SubMesh& support, const std::vector<std::string>& vars,
                                           std::uint64_t count) const {
  // Labels come out in local index order, so element i describes row or column i. The caller keeps
  // the support readable during the call.
  const auto nodes = support.connectivity();
  std::vector<DofLabel> out;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const LocalDof d = split_local_index(ordering_, nodes.size(), vars.size(), i);
    PYM_ASSERT(d.position < nodes.size() && d.var < vars.size(), "SubMatrix: index outside the support");
    out.push_back({nodes[d.position], vars[d.var]});
  }
  return out;
}

std::vector<DofLabel> SubMatrix::row_dofs() const {
  auto support = row_support_.read();
  return side_dofs(*support, dual_vars_, coo_.n_rows);
}

std::vector<DofLabel> SubMatrix::col_dofs() const {
  auto support = col_support_.read();
  return side_dofs(*support, primal_vars_, coo_.n_cols);
}

// Returns one element per stored triplet in stored order, scaled by factor_; repeats of a position
// stay separate here. Both supports are locked together through read_lock_supports and then read
// unlocked, which keeps the common lock order.
std::vector<BlockEntry> SubMatrix::entries() const {
  LockSet locks;
  read_lock_supports(locks, row_support_, col_support_);
  const auto row_nodes = row_support_.unlocked().connectivity();
  const auto col_nodes = col_support_.unlocked().connectivity();
  std::vector<BlockEntry> out;
  out.reserve(coo_.size());
  for (std::size_t k = 0; k < coo_.size(); ++k) {
    const LocalDof r = split_local_index(ordering_, row_nodes.size(), dual_vars_.size(), coo_.rows[k]);
    const LocalDof c = split_local_index(ordering_, col_nodes.size(), primal_vars_.size(), coo_.cols[k]);
    PYM_ASSERT(r.position < row_nodes.size() && c.position < col_nodes.size() && r.var < dual_vars_.size() &&
                   c.var < primal_vars_.size(),
               "SubMatrix::entries: entry outside the block");
    out.push_back({row_nodes[r.position], dual_vars_[r.var], col_nodes[c.position], primal_vars_[c.var],
                   coo_.values[k] * factor_});
  }
  return out;
}

// Row variables come first, then the column variables not among them: (ux, uy) and (uy, t) give
// (ux, uy, t).
std::vector<std::string> SubMatrix::field_names() const {
  std::vector<std::string> out = dual_vars_;
  for (const std::string& p : primal_vars_) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

std::vector<DofKey> SubMatrix::side_keys(const SubMeshHandle& support, const std::vector<std::string>& vars,
                                         std::uint64_t count, std::span<const std::string> names) const {
  // Resolves each variable to its place in the matrix's name table once, so the loop over the keys
  // does no string search. The keys carry that table index, not the block's own: with the table
  // (t, ux, uy), a block's variable uy gets 2 even if it is the block's first.
  std::vector<std::uint32_t> var_index(vars.size());
  for (std::size_t k = 0; k < vars.size(); ++k) {
    const auto it = std::find(names.begin(), names.end(), vars[k]);
    PYM_ASSERT(it != names.end(), "SubMatrix: variable '" + vars[k] + "' is not in the matrix's name table");
    var_index[k] = static_cast<std::uint32_t>(it - names.begin());
  }
  auto s = support.read();
  const auto nodes = s->connectivity();
  std::vector<DofKey> keys(count);
  // An empty side leaves here, before n_inner, which may then be zero, is used as a divisor.
  if (count == 0) return keys;
  std::uint64_t room = 0;
  // As count is above zero at this point, count <= room also proves that there are nodes and
  // variables, so n_inner is not zero and outer stays within its list.
  PYM_ASSERT(!__builtin_mul_overflow(std::uint64_t{nodes.size()}, std::uint64_t{vars.size()}, &room) && count <= room,
             "SubMatrix: index outside the support");
  // The index splits as (outer, inner), inner fastest: (node, variable) or (variable, node).
  const bool by_node = ordering_ != DofOrdering::VarsThenNodes;
  const std::size_t n_inner = by_node ? vars.size() : nodes.size();
  par::for_ranges(count, 4 * par::kTaskGrain, [&](std::size_t a, std::size_t e) {
    // Each range divides once to find its start, then counts up. With n_inner = 3, a range
    // starting at 7 begins at (2, 1), goes on to (2, 2) and wraps to (3, 0).
    std::size_t outer = a / n_inner, inner = a % n_inner;
    for (std::size_t i = a; i < e; ++i) {
      keys[i] = by_node ? dof_key(nodes[outer], var_index[inner]) : dof_key(nodes[inner], var_index[outer]);
      if (++inner == n_inner) {
        inner = 0;
        ++outer;
      }
    }
  });
  return keys;
}

// Element i is the global key of local row i. names must contain every row variable of the block,
// or side_keys asserts.
std::vector<DofKey> SubMatrix::block_row_keys(std::span<const std::string> names) const {
  return side_keys(row_support_, dual_vars_, coo_.n_rows, names);
}

std::vector<DofKey> SubMatrix::block_col_keys(std::span<const std::string> names) const {
  return side_keys(col_support_, primal_vars_, coo_.n_cols, names);
}

// ---- copies ----------------------------------------------------------------------------

SubMatrix SubMatrix::clone() const { return *this; }

// Works the two given factors into the values and resets both stored factors to 1, so that readers
// do not apply them a second time. The total of magnitudes is rebuilt because it described the old
// values.
void SubMatrix::fold_factors(double first, double post) {
  PYM_ASSERT(!recipe_, "SubMatrix::fold_factors: a computed block holds no values");
  for (double& v : coo_.values) v = v * first * post;
  factor_ = 1.0;
  post_factor_ = 1.0;
  magnitude_ = magnitude_of(coo_.values);
}

// Only the factor's sign changes, so this also works for a computed block, which has no values to
// flip. magnitude_ stays valid because add_entry_in compares it using the factor's absolute value.
SubMatrix SubMatrix::negated() const {
  SubMatrix copy = clone();
  copy.factor_ = -copy.factor_;
  return copy;
}

// Maps each stored entry's local row and column through the two numberings, in stored order and
// with repeats kept. With row numbering (4, 7) and column numbering (2, 5), entry (1, 0) becomes
// (7, 2). Values are not looked at, so a stored zero still yields a pair.
std::vector<PatternPair> literal_block_pattern_pairs(const Coo& coo, std::span<const std::uint32_t> row_numbering,
                                                     std::span<const std::uint32_t> col_numbering) {
  std::vector<PatternPair> pairs;
  pairs.reserve(coo.size());
  for (std::size_t k = 0; k < coo.size(); ++k) {
    PYM_ASSERT(coo.rows[k] < row_numbering.size() && coo.cols[k] < col_numbering.size(),
               "literal_block_pattern_pairs: entry outside the block's numbering");
    pairs.push_back({row_numbering[coo.rows[k]], col_numbering[coo.cols[k]]});
  }
  return pairs;
}

}  // namespace pym
