/*
 * Implements the loop helpers that need no template, and the column operations on flat row arrays.
 * The public functions check their arguments, then pass a small functor to for_ranges or reduce,
 * which cut the rows into runs and return once all have finished. In thread-sanitizer builds those
 * two go through detail::plain instead, where runs lists the pieces and execute works through them
 * on std::thread.
 */
#include "base/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <thread>
#include <string>

namespace pym {

namespace par {

// Reads the limit in force now, so a live ThreadLimit lowers the result.
std::size_t max_threads() {
  return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
}

namespace detail::plain {

// A piece is halved only while it is longer than the grain. For n = 1000 and min_rows = 256 the
// grain is 511, so one cut gives (0, 500) and (500, 1000).
std::vector<std::pair<std::size_t, std::size_t>> runs(std::size_t n, std::size_t min_rows) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const std::size_t grain = range_grain(min_rows);
  // Depth-first halving keeps the runs in order.
  std::vector<std::pair<std::size_t, std::size_t>> todo = {{0, n}};
  while (!todo.empty()) {
    auto [a, b] = todo.back();
    todo.pop_back();
    if (b - a <= grain) {
      out.emplace_back(a, b);
    } else {
      // join_tree halves [0, n) by this same formula and takes the run values one after another,
      // so the two midpoints must stay identical.
      const std::size_t mid = a + (b - a) / 2;
      todo.emplace_back(mid, b);
      todo.emplace_back(a, mid);
    }
  }
  return out;
}

// With 3 threads and 7 runs, thread 0 takes runs 0, 3 and 6, thread 1 takes 1 and 4, thread 2
// takes 2 and 5. run must not throw, because an exception leaving a std::thread ends the program.
void execute(const std::vector<std::pair<std::size_t, std::size_t>>& runs,
             const std::function<void(std::size_t, std::size_t, std::size_t)>& run) {
  // Runs are dealt out in turn with no shared counter, so nothing orders the runs of two
  // threads and the race detector sees every conflict between them.
  const std::size_t count = std::min(max_threads(), runs.size());
  auto work = [&](std::size_t t) {
    for (std::size_t k = t; k < runs.size(); k += count) run(k, runs[k].first, runs[k].second);
  };
  std::vector<std::thread> threads;
  // Needs at least one run: count - 1 is unsigned. The calling thread does share 0 itself.
  threads.reserve(count - 1);
  for (std::size_t t = 1; t < count; ++t) threads.emplace_back(work, t);
  work(0);
  for (auto& t : threads) t.join();
}

// f stays on the calling thread. Neither function may throw: an exception from f would destroy a
// thread not yet joined, which terminates.
void invoke(const std::function<void()>& f, const std::function<void()>& g) {
  std::thread other(g);
  f();
  other.join();
}

}  // namespace detail::plain

// transform loops over out.size() through __restrict pointers, so the lengths must match and the
// spans must not overlap.
void copy(std::span<const double> in, std::span<double> out) {
  PYM_ASSERT(in.size() == out.size(), "copy: lengths differ");
  transform(in, out, [](double v) { return v; });
}

void fill(std::span<double> out, double v) {
  double* dst = out.data();
  for_ranges(out.size(), kStreamGrain, [&](std::size_t a, std::size_t b) {
    for (std::size_t i = a; i < b; ++i) dst[i] = v;
  });
}

}  // namespace par

namespace {

// Rounds up so that a short last row counts: 10 values at width 4 make 3 rows.
std::size_t row_count(std::size_t len, std::size_t width) { return (len + width - 1) / width; }

// values[r * W + c] = op(values[r * W + c]) for every full row; W fixed at compile time when > 0.
template <std::size_t W, class Op>
void map_rows(double* values, std::size_t rows, std::size_t width, std::size_t c, Op op) {
  const std::size_t w = W > 0 ? W : width;
  // Width 3 gives runs of at least 2730 rows; a width above 8192 would divide to 0 and is raised
  // to 1.
  par::for_ranges(rows, std::max<std::size_t>(1, par::kStreamGrain / w), [&](std::size_t first, std::size_t last) {
    double* v = values + c;
    for (std::size_t r = first; r < last; ++r) v[r * w] = op(v[r * w]);
  });
}

template <class Op>
void map_column(std::span<double> values, std::size_t width, std::size_t c, Op op) {
  const std::size_t rows = values.size() / width;
  switch (width) {
    case 1: map_rows<1>(values.data(), rows, width, c, op); break;
    case 2: map_rows<2>(values.data(), rows, width, c, op); break;
    case 3: map_rows<3>(values.data(), rows, width, c, op); break;
    case 4: map_rows<4>(values.data(), rows, width, c, op); break;
    case 6: map_rows<6>(values.data(), rows, width, c, op); break;
    case 9: map_rows<9>(values.data(), rows, width, c, op); break;
    default: map_rows<0>(values.data(), rows, width, c, op); break;
  }
  // A last, shorter row.
  const std::size_t k = rows * width + c;
  // For 10 values at width 4, rows is 2: column 1 gives k = 9 and is updated, column 2 gives k =
  // 10 and does not exist.
  if (k < values.size()) values[k] = op(values[k]);
}

// The better of two values: NaN never wins over a number.
double pick(double a, double b, Extremum which) {
  // Two NaNs give NaN, so a column holding nothing else reports NaN, not an absent value.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  if (which == Extremum::Largest) return a > b ? a : b;
  return a < b ? a : b;
}

// The extremum of a run, or none for a run without values.
struct Partial {
  // While this is false, value is a placeholder that must not be compared.
  bool some = false;
  double value = 0.0;
};

// An empty side yields the other unchanged, which makes Partial{} a true identity for reduce.
Partial join(Partial left, Partial right, Extremum which) {
  if (left.some && right.some) return {true, pick(left.value, right.value, which)};
  return left.some ? left : right;
}

// Extremum of values[r * stride + offset] over the rows that hold that position.
std::optional<double> extremum(std::span<const double> values, std::size_t stride, std::size_t offset,
                               std::size_t min_rows, Extremum which) {
  const std::size_t rows = row_count(values.size(), stride);
  auto run = [&](std::size_t first, std::size_t last, Partial acc) {
    for (std::size_t r = first; r < last; ++r) {
      const std::size_t k = r * stride + offset;
      // Only the last row can be short, so nothing follows it.
      if (k >= values.size()) break;
      acc = acc.some ? Partial{true, pick(acc.value, values[k], which)} : Partial{true, values[k]};
    }
    return acc;
  };
  const Partial p =
      par::detail::reduce(rows, min_rows, Partial{}, run, [&](Partial a, Partial b) { return join(a, b, which); });
  // Reached without rows, or when the only row is too short, as with 2 values, width 3 and column
  // 2.
  if (!p.some) return std::nullopt;
  return p.value;
}

// Must run before the width is used as a divisor.
void check_column(std::size_t width, std::size_t c, const char* what) {
  PYM_ASSERT(width > 0, std::string(what) + ": row width 0");
  PYM_ASSERT(c < width, std::string(what) + ": column outside the row");
}

}  // namespace

void par_map_chunks(std::span<double> values, std::size_t width, std::size_t c, MapOp op, double s) {
  check_column(width, c, "par_map_chunks");
  // The operation is chosen once, outside the loop, so each lambda is compiled into its own row
  // loop.
  switch (op) {
    case MapOp::Add: return map_column(values, width, c, [s](double v) { return v + s; });
    case MapOp::Subtract: return map_column(values, width, c, [s](double v) { return v - s; });
    case MapOp::Multiply: return map_column(values, width, c, [s](double v) { return v * s; });
    case MapOp::Divide: return map_column(values, width, c, [s](double v) { return v / s; });
    case MapOp::Set: return map_column(values, width, c, [s](double) { return s; });
  }
}

void par_fill_rows(std::span<double> values, std::span<const double> row) {
  const std::size_t width = row.size();
  PYM_ASSERT(width > 0, "par_fill_rows: row width 0");
  PYM_ASSERT(values.size() % width == 0, "par_fill_rows: template length differs from the row length");
  par::for_ranges(values.size() / width, par::rows_per_task(width), [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
      for (std::size_t k = 0; k < width; ++k) values[r * width + k] = row[k];
    }
  });
}

std::optional<double> field_extremum_chunks(std::span<const double> values, std::size_t width, std::size_t c,
                                            Extremum which) {
  check_column(width, c, "field_extremum_chunks");
  return extremum(values, width, c, par::rows_per_task(width), which);
}

// Stride 1 and offset 0 make every value a row of its own, so there is no column to check.
std::optional<double> field_extremum_chunks(std::span<const double> values, Extremum which) {
  return extremum(values, 1, 0, par::kTaskGrain, which);
}

}  // namespace pym
