// Data-parallel helpers on the oneTBB worker pool.
//
// Every loop here
//  - cuts [0, n) into contiguous runs of at least `min_rows` rows (one run when n < 2 * min_rows);
//  - runs isolated (tbb::this_task_arena::isolate): a thread that waits for the loop only takes
//    tasks of this loop, never an outer task that could lock a container this thread holds, so
//    the loops may run under container locks;
//  - returns after every run has finished.
// Loops that can fail keep the first exception stored in time, stop the other runs at their next
// check and rethrow it on the calling thread: no partial result is returned.
// The loops take no container lock: the caller holds what a loop reads for its whole length. A
// task may read-lock one container the caller does not hold (the zone-parallel sums, extrema
// and maps of the field aggregates lock their zone inside the task), in rank order
// (base/handle.hpp); a loop nested under that lock is isolated like any other.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include "base/cancel_poll.hpp"
#include "base/error.hpp"

namespace pym {
namespace par {

// Smallest work of one task, in values.
inline constexpr std::size_t kTaskGrain = 256;

// Rows per task for rows of `width` values: max(1, 256 / width); a width of 0 counts as 1.
constexpr std::size_t rows_per_task(std::size_t width) {
  if (width == 0) return kTaskGrain;
  return width >= kTaskGrain ? 1 : kTaskGrain / width;
}

// The first failure of a loop, and the stop flag the runs poll between items.
class FirstError {
 public:
  bool stopped() const noexcept { return stop_.load(std::memory_order_relaxed); }
  // Call from a catch block: keeps the exception in flight if it is the first one.
  void capture() noexcept {
    {
      std::lock_guard<std::mutex> g(m_);
      if (!first_) first_ = std::current_exception();
    }
    stop_.store(true, std::memory_order_relaxed);
  }
  void rethrow_if_any() {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::exception_ptr first_;
};

// The failure of a loop at its lowest item, whatever the split and the timing: once item k has
// failed, runs skip the items above k and keep going below it, and a failure at a lower item
// replaces k's. An interrupt (a CancelPoller's) stops every run and wins over any item's failure. One
// record may span several loops over parts of one ordering (the colour groups of a mesh, by cell).
class LowestFailure {
 public:
  // Whether item `key` is still to run.
  bool runs(std::size_t key) const noexcept { return key < limit_.load(std::memory_order_relaxed); }
  bool failed() const noexcept { return limit_.load(std::memory_order_relaxed) != kNone; }
  // Polls for an interrupt (`poll`, the run's), then step() for item `key` unless a lower item
  // has failed; false when the run should stop (this item or a lower one failed, or the loop was
  // interrupted).
  template <class Step>
  bool attempt(std::size_t key, const CancelPoller& poll, Step&& step) noexcept {
    if (!runs(key)) return false;
    try {
      poll();
    } catch (...) {
      keep(0, true);
      return false;
    }
    try {
      step();
    } catch (...) {
      keep(key, false);
      return false;
    }
    return true;
  }
  void rethrow_if_any() {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  // Call from a catch block.
  void keep(std::size_t key, bool interrupt) noexcept {
    std::lock_guard<std::mutex> g(m_);
    if (interrupted_) return;
    if (!interrupt && first_ && key >= at_) return;
    first_ = std::current_exception();
    at_ = key;
    interrupted_ = interrupt;
    limit_.store(interrupt ? 0 : key, std::memory_order_relaxed);
  }
  std::atomic<std::size_t> limit_{kNone};
  std::mutex m_;
  std::exception_ptr first_;
  std::size_t at_ = kNone;
  bool interrupted_ = false;
};

namespace detail {
// A blocked_range grain that never yields runs shorter than min_rows: a range is cut only
// from 2 * min_rows rows on, in halves.
constexpr std::size_t range_grain(std::size_t min_rows) { return 2 * (min_rows == 0 ? 1 : min_rows) - 1; }
inline bool one_run(std::size_t n, std::size_t min_rows) { return n / 2 < (min_rows == 0 ? 1 : min_rows); }

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer cannot see the synchronisation inside the (uninstrumented) oneTBB library and
// reports its task hand-offs as races. Its builds run the same runs, cut the same way, on plain
// threads instead, so that the checks bear on our own code.
inline constexpr bool kPlainThreads = true;
#else
inline constexpr bool kPlainThreads = false;
#endif

namespace plain {
// The runs of [0, n) in order, cut in halves as blocked_range does.
std::vector<std::pair<std::size_t, std::size_t>> runs(std::size_t n, std::size_t min_rows);
// run(k, first, last) for every run k, on up to max_threads() threads.
void execute(const std::vector<std::pair<std::size_t, std::size_t>>& runs,
             const std::function<void(std::size_t, std::size_t, std::size_t)>& run);
// f() and g() at once.
void invoke(const std::function<void()>& f, const std::function<void()>& g);
}  // namespace plain

template <class F>
void isolated(F&& f) {
  if constexpr (kPlainThreads) {
    f();
  } else {
    tbb::this_task_arena::isolate(std::forward<F>(f));
  }
}

// Joins the run values up the tree of halvings of [first, last), in run order.
template <class T, class Join>
T join_tree(std::vector<T>& values, std::size_t& next, std::size_t first, std::size_t last, std::size_t grain,
            Join& join) {
  if (last - first <= grain) return std::move(values[next++]);
  const std::size_t mid = first + (last - first) / 2;
  T left = join_tree(values, next, first, mid, grain, join);
  T right = join_tree(values, next, mid, last, grain, join);
  return join(std::move(left), std::move(right));
}

// Reduction whose runs each start from `identity`, joined left with right along a split that
// depends only on n and min_rows, never on the number of threads.
template <class T, class Leaf, class Join>
T reduce(std::size_t n, std::size_t min_rows, const T& identity, Leaf& leaf, Join join) {
  if (n == 0) return identity;
  if (one_run(n, min_rows)) return leaf(std::size_t{0}, n, identity);
  if constexpr (kPlainThreads) {
    const auto cut = plain::runs(n, min_rows);
    std::vector<T> values(cut.size(), identity);
    plain::execute(cut, [&](std::size_t k, std::size_t a, std::size_t b) { values[k] = leaf(a, b, identity); });
    std::size_t next = 0;
    return join_tree(values, next, 0, n, range_grain(min_rows), join);
  } else {
    T total = identity;
    isolated([&] {
      total = tbb::parallel_deterministic_reduce(
          tbb::blocked_range<std::size_t>(0, n, range_grain(min_rows)), identity,
          [&](const tbb::blocked_range<std::size_t>& r, T acc) { return leaf(r.begin(), r.end(), std::move(acc)); },
          join);
    });
    return total;
  }
}

template <class Leaf>
double reduce_sum(std::size_t n, std::size_t min_rows, double start, Leaf& leaf) {
  return reduce<double>(n, min_rows, start, leaf, [](double a, double b) { return a + b; });
}
}  // namespace detail

// body(first, last) over contiguous runs of [0, n). The body must not throw.
template <class Body>
void for_ranges(std::size_t n, std::size_t min_rows, Body&& body) {
  if (n == 0) return;
  if (detail::one_run(n, min_rows)) {
    body(std::size_t{0}, n);
    return;
  }
  if constexpr (detail::kPlainThreads) {
    detail::plain::execute(detail::plain::runs(n, min_rows),
                           [&](std::size_t, std::size_t a, std::size_t b) { body(a, b); });
  } else {
    detail::isolated([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, detail::range_grain(min_rows)),
                        [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
    });
  }
}

// Where the runs of a loop ran, for the next loop handed the same record: runs over the same part
// of the data go back to the threads whose caches hold it (a preference, not a rule).
class Affinity {
 public:
  tbb::affinity_partitioner& partitioner() { return partitioner_; }

 private:
  tbb::affinity_partitioner partitioner_;
};

// for_ranges, its runs placed after `affinity`'s record of the last loop, which it updates.
template <class Body>
void for_ranges(std::size_t n, std::size_t min_rows, Affinity& affinity, Body&& body) {
  if (n == 0) return;
  if (detail::one_run(n, min_rows) || detail::kPlainThreads) {
    for_ranges(n, min_rows, std::forward<Body>(body));
    return;
  }
  detail::isolated([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, detail::range_grain(min_rows)),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); },
                      affinity.partitioner());
  });
}

// f() and g(), possibly at once (both must not throw); f runs on the calling thread.
template <class F, class G>
void invoke(F&& f, G&& g) {
  if constexpr (detail::kPlainThreads) {
    detail::plain::invoke(f, g);
  } else {
    // parallel_invoke hands its first function to the pool and runs the last one itself.
    detail::isolated([&] { tbb::parallel_invoke(g, f); });
  }
}

// g() in an arena of low priority: the pool's threads leave it for work of normal priority
// (g must not throw).
template <class G>
void yielding(G&& g) {
  if constexpr (detail::kPlainThreads) {
    g();
  } else {
    tbb::task_arena low(tbb::task_arena::automatic, 1, tbb::task_arena::priority::low);
    low.execute(g);
  }
}

// f() on the calling thread with g() possibly at once (g must not throw): f's result, or its
// exception rethrown once both have finished.
template <class F, class G>
auto beside(F&& f, G&& g) {
  std::optional<decltype(f())> out;
  std::exception_ptr failed;
  invoke(
      [&] {
        try {
          out.emplace(f());
        } catch (...) {
          failed = std::current_exception();
        }
      },
      g);
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}

namespace detail {
// The run body of a loop that may throw: skips once stopped, keeps the first failure.
template <class Body>
auto catching(FirstError& errors, Body& body) {
  return [&errors, &body](std::size_t first, std::size_t last) {
    if (errors.stopped()) return;
    try {
      body(first, last, static_cast<const FirstError&>(errors));
    } catch (...) {
      errors.capture();
    }
  };
}
}  // namespace detail

// body(first, last, errors) over runs, for a body that may throw; it may poll errors.stopped()
// between items to stop early. The first exception is rethrown after every run has finished.
template <class Body>
void try_for_ranges(std::size_t n, std::size_t min_rows, Body&& body) {
  FirstError errors;
  for_ranges(n, min_rows, detail::catching(errors, body));
  errors.rethrow_if_any();
}

// try_for_ranges with its runs placed after `affinity` (for_ranges above).
template <class Body>
void try_for_ranges(std::size_t n, std::size_t min_rows, Affinity& affinity, Body&& body) {
  FirstError errors;
  for_ranges(n, min_rows, affinity, detail::catching(errors, body));
  errors.rethrow_if_any();
}

// step(i) for every i in [0, n); the first failure stops every run.
template <class Step>
void try_for_each(std::size_t n, std::size_t min_rows, Step&& step) {
  try_for_ranges(n, min_rows, [&](std::size_t first, std::size_t last, const FirstError& errors) {
    for (std::size_t i = first; i < last && !errors.stopped(); ++i) step(i);
  });
}

// Sum over runs: leaf(first, last, acc) returns acc plus the rows of one run, in row order;
// every run starts from -0.0, so a sum over no rows is -0.0. The split depends only on n and
// min_rows, so the result is the same for any number of threads.
template <class Leaf>
double sum_ranges(std::size_t n, std::size_t min_rows, Leaf&& leaf) {
  return detail::reduce_sum(n, min_rows, -0.0, leaf);
}

// out[i] = make(i), in row order whatever the split; the first failure wins and nothing is
// returned.
template <class T, class Make>
std::vector<T> collect(std::size_t n, std::size_t min_rows, Make&& make) {
  std::vector<T> out(n);
  try_for_each(n, min_rows, [&](std::size_t i) { out[i] = make(i); });
  return out;
}

// fill(first, last, list, errors) appends the items of one run to the run's own list; the lists
// are joined in run order, so the result keeps row order whatever the split. The first failure
// wins and nothing is returned.
template <class T, class Fill>
std::vector<T> collect_ranges(std::size_t n, std::size_t min_rows, Fill&& fill) {
  FirstError errors;
  struct Body {
    Fill* fill;
    FirstError* errors;
    std::vector<T> items;
    Body(Fill* f, FirstError* e) : fill(f), errors(e) {}
    Body(Body& o, tbb::split) : fill(o.fill), errors(o.errors) {}
    void operator()(const tbb::blocked_range<std::size_t>& r) {
      if (errors->stopped()) return;
      try {
        (*fill)(r.begin(), r.end(), items, static_cast<const FirstError&>(*errors));
      } catch (...) {
        errors->capture();
      }
    }
    void join(Body& right) {
      if (items.empty()) {
        items = std::move(right.items);
      } else {
        items.insert(items.end(), std::make_move_iterator(right.items.begin()),
                     std::make_move_iterator(right.items.end()));
      }
    }
  };
  Body body(&fill, &errors);
  if (n == 0) return {};
  if (detail::one_run(n, min_rows)) {
    body(tbb::blocked_range<std::size_t>(0, n, n));
  } else if constexpr (detail::kPlainThreads) {
    const auto cut = detail::plain::runs(n, min_rows);
    std::vector<Body> parts(cut.size(), body);
    detail::plain::execute(cut, [&](std::size_t k, std::size_t a, std::size_t b) {
      parts[k](tbb::blocked_range<std::size_t>(a, b, b - a));
    });
    for (auto& part : parts) body.join(part);
  } else {
    detail::isolated([&] {
      tbb::parallel_reduce(tbb::blocked_range<std::size_t>(0, n, detail::range_grain(min_rows)), body);
    });
  }
  errors.rethrow_if_any();
  return std::move(body.items);
}

// Some i in [0, n) with pred(i) true, or none. Once one is found the other runs stop, so which
// one is reported is not fixed when several match.
template <class Pred>
std::optional<std::size_t> find_any(std::size_t n, std::size_t min_rows, Pred&& pred) {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::atomic<std::size_t> found{kNone};
  // A run looks whether another has found one only between pieces of kPiece rows.
  constexpr std::size_t kPiece = 64;
  for_ranges(n, min_rows, [&](std::size_t first, std::size_t last) {
    for (std::size_t a = first; a < last; a += kPiece) {
      if (found.load(std::memory_order_relaxed) != kNone) return;
      const std::size_t e = std::min(last, a + kPiece);
      for (std::size_t i = a; i < e; ++i) {
        if (pred(i)) {
          std::size_t none = kNone;
          found.compare_exchange_strong(none, i, std::memory_order_relaxed);
          return;
        }
      }
    }
  });
  const std::size_t i = found.load();
  if (i == kNone) return std::nullopt;
  return i;
}

// ---- streaming kernels -----------------------------------------------------------------------
// Element-wise loops over contiguous values take kStreamGrain values per task at least; their
// results do not depend on the split. The kernels are functors, so the loops inline and vectorise.

inline constexpr std::size_t kStreamGrain = 8192;

// out[i] = f(in[i]); out may be fresh, uninitialised memory: each task writes its block first.
template <class F>
void transform(std::span<const double> in, std::span<double> out, F f) {
  const double* __restrict src = in.data();
  double* __restrict dst = out.data();
  for_ranges(out.size(), kStreamGrain, [&](std::size_t a, std::size_t b) {
    for (std::size_t i = a; i < b; ++i) dst[i] = f(src[i]);
  });
}

// out[i] = f(x[i], y[i]); x and y may be the same values.
template <class F>
void transform(std::span<const double> x, std::span<const double> y, std::span<double> out, F f) {
  const double* xs = x.data();
  const double* ys = y.data();
  double* __restrict dst = out.data();
  for_ranges(out.size(), kStreamGrain, [&](std::size_t a, std::size_t b) {
    for (std::size_t i = a; i < b; ++i) dst[i] = f(xs[i], ys[i]);
  });
}

// out = in, block by block on the pool.
void copy(std::span<const double> in, std::span<double> out);
// Every value of out becomes v, block by block on the pool.
void fill(std::span<double> out, double v);

// Rows per block of the blocked sums.
inline constexpr std::size_t kSumBlock = 16384;

// Sum of term(i) over rows [first, last) in eight interleaved partial sums (row i goes to sum
// i mod 8, counted from first), joined pairwise: ((s0+s1)+(s2+s3))+((s4+s5)+(s6+s7)).
template <class Term>
double block_sum(std::size_t first, std::size_t last, Term& term) {
  double s[8] = {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
  std::size_t i = first;
  for (; i + 8 <= last; i += 8) {
    for (std::size_t j = 0; j < 8; ++j) s[j] += term(i + j);
  }
  for (std::size_t j = 0; i < last; ++i, ++j) s[j] += term(i);
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// Sum of term(i) for i in [0, n): fixed blocks of kSumBlock rows summed by block_sum, the block
// totals joined along a split that depends only on n. The same result for any number of threads
// and any run; -0.0 for no rows.
template <class Term>
double blocked_sum(std::size_t n, Term&& term) {
  const std::size_t blocks = (n + kSumBlock - 1) / kSumBlock;
  auto leaf = [&](std::size_t a, std::size_t b, double acc) {
    for (std::size_t k = a; k < b; ++k) acc += block_sum(k * kSumBlock, std::min(n, (k + 1) * kSumBlock), term);
    return acc;
  };
  return detail::reduce_sum(blocks, 1, -0.0, leaf);
}

// Caps the pool at n threads while alive (tests and benchmarks).
class ThreadLimit {
 public:
  explicit ThreadLimit(std::size_t n) : control_(tbb::global_control::max_allowed_parallelism, n == 0 ? 1 : n) {}

 private:
  tbb::global_control control_;
};

// The number of threads loops may use now.
std::size_t max_threads();

}  // namespace par

// Row arrays: flat values read as rows of `width` values (the last row may be shorter), one
// value per component, component fastest. Runs take rows_per_task(width) rows at least.

enum class MapOp : std::uint8_t { Add, Subtract, Multiply, Divide, Set };

// row[c] = row[c] op s in every row; other columns are never touched.
void par_map_chunks(std::span<double> values, std::size_t width, std::size_t c, MapOp op, double s);

// Every row becomes a copy of `row` (values.size() must be a multiple of row.size()).
void par_fill_rows(std::span<double> values, std::span<const double> row);

enum class Extremum : std::uint8_t { Largest, Smallest };

// Largest or smallest value of column c, absent without rows. NaN never wins over a number.
std::optional<double> field_extremum_chunks(std::span<const double> values, std::size_t width, std::size_t c,
                                            Extremum which);
// The same over all values (runs of 256 values).
std::optional<double> field_extremum_chunks(std::span<const double> values, Extremum which);

// Sum of contribution(cell) over [first, last): every run starts from 0.0 and walks its cells
// in order; a throwing cell stops every run and its exception is rethrown (no partial sum).
// Runs take rows_per_task(nodes_per_cell) cells at least; the split does not depend on the
// number of threads.
template <class Contribution>
double par_sum_cells(std::size_t first, std::size_t last, std::size_t nodes_per_cell, Contribution&& contribution) {
  if (last <= first) return 0.0;
  par::FirstError errors;
  auto leaf = [&](std::size_t a, std::size_t b, double acc) {
    if (errors.stopped()) return acc;
    try {
      for (std::size_t i = a; i < b && !errors.stopped(); ++i) acc += contribution(first + i);
    } catch (...) {
      errors.capture();
    }
    return acc;
  };
  const double sum = par::detail::reduce_sum(last - first, par::rows_per_task(nodes_per_cell), 0.0, leaf);
  errors.rethrow_if_any();
  return sum;
}

}  // namespace pym
