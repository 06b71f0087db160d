/*
 * Checks that the parallel loops, sums, searches and buffer kernels give results fixed by the data
 * and the run size, not by how threads are scheduled. Seeded random values of widely differing
 * magnitude feed the helpers, and the results are compared bit by bit, since a changed order of
 * additions often shows only in the last bits. Where thread counts matter, a scoped ThreadLimit
 * sets them, with one thread giving the reference. Other tests cover empty input, NaN, shape
 * errors that panic, and failures thrown from inside a loop body.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "base/value_buffer.hpp"

namespace {

using pym::par::ThreadLimit;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Draws up to 1e6 in size, then scales by 10^-4 to 10^4, so that sums lose low bits and depend on
// the order of additions. The remainder is cast to int before 4 is subtracted, as an unsigned
// difference would wrap.
std::vector<double> random_values(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> d(-1e6, 1e6);
  std::vector<double> v(n);
  for (auto& x : v) x = d(rng) * std::pow(10.0, static_cast<int>(rng() % 9) - 4);
  return v;
}

// Unlike ==, this tells -0.0 from 0.0 and accepts a NaN with identical bits. NaNs with different
// bits do not match, so tests that compute NaNs also accept a pair of them.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

TEST(Parallel, RowsPerTask) {
  struct Case {
    std::size_t width, rows;
  };
  // The expected count is 256 / width rounded down, at least 1: 256 / 3 gives 85 and 1000 still
  // gives one row. Width 0 must not divide and gives 256.
  for (auto c : {Case{0, 256}, Case{1, 256}, Case{3, 85}, Case{6, 42}, Case{256, 1}, Case{1000, 1}}) {
    EXPECT_EQ(pym::par::rows_per_task(c.width), c.rows) << c.width;
  }
}

TEST(Parallel, RunsNeverShorterThanTheMinimum) {
  for (std::size_t n : {1u, 511u, 512u, 1000u, 100003u}) {
    // No run can be longer than n, so n is a valid start for the minimum.
    std::atomic<std::size_t> shortest{n};
    std::atomic<std::size_t> covered{0};
    pym::par::for_ranges(n, 256, [&](std::size_t a, std::size_t b) {
      std::size_t len = b - a;
      std::size_t cur = shortest.load();
      // A failed exchange reloads cur, so the loop ends once this length is stored or another
      // thread has stored one no longer than it.
      while (len < cur && !shortest.compare_exchange_weak(cur, len)) {
      }
      covered += len;
    });
    EXPECT_EQ(covered.load(), n);
    // With n below 256 the whole range must be a single run. 511 cannot be split into two runs of
    // 256, 512 can.
    EXPECT_GE(shortest.load(), std::min<std::size_t>(n, 256)) << n;
  }
}

// Every helper gives the same bits for 1, 2, 3 and 8 threads.
TEST(Parallel, ResultsDoNotDependOnTheThreadCount) {
  const auto values = random_values(200003, 1);
  struct Result {
    double sum, cells, largest;
    std::vector<double> squares;
    std::vector<std::size_t> odd;
  };
  auto run = [&] {
    Result r;
    // The body continues from the acc it is given and returns it; starting from its own 0.0 would
    // lose the sign of a sum of negative zeros.
    r.sum = pym::par::sum_ranges(values.size(), 256, [&](std::size_t a, std::size_t b, double acc) {
      for (std::size_t i = a; i < b; ++i) acc += values[i];
      return acc;
    });
    r.cells = pym::par_sum_cells(3, values.size(), 4, [&](std::size_t c) { return values[c] * 0.5; });
    r.largest = *pym::field_extremum_chunks(values, 3, 1, pym::Extremum::Largest);
    r.squares = pym::par::collect<double>(values.size(), 64, [&](std::size_t i) { return values[i] * values[i]; });
    // Each call appends to the list it is handed, and the lists must be joined in index order
    // whichever run ends first; the check of ref.odd below relies on that.
    r.odd = pym::par::collect_ranges<std::size_t>(
        values.size(), 100, [&](std::size_t a, std::size_t b, std::vector<std::size_t>& out, const auto&) {
          for (std::size_t i = a; i < b; ++i) {
            if (i % 3 == 1) out.push_back(i);
          }
        });
    return r;
  };
  Result ref;
  {
    ThreadLimit one(1);
    ref = run();
  }
  // The indices are 1, 4, 7 and so on, (n + 1) / 3 of them: 200004 / 3 = 66668 here. ASSERT stops
  // before the loop would compare lists of the wrong length.
  ASSERT_EQ(ref.odd.size(), (values.size() + 1) / 3);
  for (std::size_t k = 0; k < ref.odd.size(); ++k) ASSERT_EQ(ref.odd[k], 3 * k + 1);
  for (std::size_t threads : {2u, 3u, 8u}) {
    ThreadLimit limit(threads);
    // Scheduling can differ from one run to the next, so each thread count is tried three times.
    for (int rep = 0; rep < 3; ++rep) {
      Result r = run();
      EXPECT_TRUE(same_bits(r.sum, ref.sum)) << threads;
      EXPECT_TRUE(same_bits(r.cells, ref.cells)) << threads;
      EXPECT_TRUE(same_bits(r.largest, ref.largest)) << threads;
      EXPECT_EQ(r.squares, ref.squares);
      EXPECT_EQ(r.odd, ref.odd);
    }
  }
}

TEST(Parallel, EmptySums) {
  const double none = pym::par::sum_ranges(0, 256, [](std::size_t, std::size_t, double acc) { return acc; });
  // -0.0 is the neutral element of addition: -0.0 + x keeps x even for x = -0.0, while 0.0 + -0.0
  // gives 0.0.
  EXPECT_TRUE(same_bits(none, -0.0));
  // A sum of negative zeros stays -0.0 whatever the split.
  const double zeros = pym::par::sum_ranges(5000, 256, [](std::size_t a, std::size_t b, double acc) {
    for (std::size_t i = a; i < b; ++i) acc += -0.0;
    return acc;
  });
  EXPECT_TRUE(same_bits(zeros, -0.0));
  // The cell range from 4 to 4 is empty, and this sum gives 0.0 there, not the -0.0 of sum_ranges.
  EXPECT_TRUE(same_bits(pym::par_sum_cells(4, 4, 3, [](std::size_t) { return 1.0; }), 0.0));
}

TEST(Parallel, MapChunksTouchesOneColumn) {
  struct Case {
    pym::MapOp op;
    double s;
    double (*expect)(double, double);
  };
  const std::vector<Case> cases = {
      {pym::MapOp::Add, 2.5, [](double v, double s) { return v + s; }},
      {pym::MapOp::Subtract, 2.5, [](double v, double s) { return v - s; }},
      {pym::MapOp::Multiply, -3.0, [](double v, double s) { return v * s; }},
      {pym::MapOp::Divide, 7.0, [](double v, double s) { return v / s; }},
      {pym::MapOp::Set, 1.25, [](double, double s) { return s; }},
  };
  for (std::size_t width : {1u, 3u, 300u}) {
    // Gives columns 0, 1 and 150, each inside its row.
    const std::size_t c = width / 2;
    auto original = random_values(width * 2001, 3);
    // Puts a NaN in the first row of the chosen column: arithmetic must keep it, Set must replace
    // it.
    original[c] = kNaN;
    for (const auto& k : cases) {
      auto v = original;
      pym::par_map_chunks(v, width, c, k.op, k.s);
      for (std::size_t i = 0; i < v.size(); ++i) {
        const double want = i % width == c ? k.expect(original[i], k.s) : original[i];
        ASSERT_TRUE(same_bits(v[i], want) || (std::isnan(v[i]) && std::isnan(want))) << width << " " << i;
      }
    }
  }
  std::vector<double> none;
  pym::par_map_chunks(none, 3, 1, pym::MapOp::Set, 1.0);
  // Column 3 of rows of 3 is out of range and panics even though there are no rows to touch.
  EXPECT_THROW(pym::par_map_chunks(none, 3, 3, pym::MapOp::Set, 1.0), pym::Panic);
}

TEST(Parallel, FillRows) {
  std::vector<double> v(6 * 1000, -1);
  const double row[] = {1, 2, 3, 4, 5, 6};
  pym::par_fill_rows(v, row);
  for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], row[i % 6]);
  std::vector<double> none;
  pym::par_fill_rows(none, row);
  // Seven values are not a whole number of rows of six.
  EXPECT_THROW(pym::par_fill_rows(std::span<double>(v).first(7), row), pym::Panic);
}

TEST(Parallel, ExtremumSkipsNaN) {
  struct Case {
    std::vector<double> values;
    pym::Extremum which;
    std::optional<double> expect;
  };
  // NaN is passed over while a number exists. A column of NaN alone gives NaN, and only an empty
  // one gives no value.
  const std::vector<Case> cases = {
      {{kNaN, 1.0, 3.0, kNaN}, pym::Extremum::Largest, 3.0},
      {{kNaN, 1.0, 3.0, kNaN}, pym::Extremum::Smallest, 1.0},
      {{kNaN, kNaN}, pym::Extremum::Largest, kNaN},
      {{}, pym::Extremum::Largest, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = pym::field_extremum_chunks(c.values, 1, 0, c.which);
    ASSERT_EQ(got.has_value(), c.expect.has_value());
    if (got) {
      EXPECT_TRUE(same_bits(*got, *c.expect) || (std::isnan(*got) && std::isnan(*c.expect)));
    }
  }
  // Column 1 of rows of 2 only, and the flat form over many runs.
  const std::vector<double> rows = {100, 1, -100, 2, 50, kNaN};
  // Column 1 holds 1, 2 and NaN; the 100 in column 0 would win if the columns were mixed up.
  EXPECT_EQ(*pym::field_extremum_chunks(rows, 2, 1, pym::Extremum::Largest), 2.0);
  auto big = random_values(100000, 5);
  // The random values stay within 1e10 in size, so the planted values are sure to be the extremes.
  big[77777] = 1e300;
  big[4242] = -1e300;
  big[3] = kNaN;
  EXPECT_EQ(*pym::field_extremum_chunks(big, pym::Extremum::Largest), 1e300);
  EXPECT_EQ(*pym::field_extremum_chunks(big, pym::Extremum::Smallest), -1e300);
}

TEST(Parallel, FirstFailureEndsTheLoopWithoutAPartialResult) {
  auto failing = [](std::size_t bad1, std::size_t bad2) {
    return [=](std::size_t c) {
      if (c == bad1 || c == bad2) pym::fail("cell " + std::to_string(c) + " failed");
      return 1.0;
    };
  };
  for (std::size_t threads : {1u, 8u}) {
    ThreadLimit limit(threads);
    try {
      pym::par_sum_cells(0, 100000, 1, failing(10, 90000));
      FAIL() << "no error";
    } catch (const pym::Error& e) {
      // Two cells fail, and with several threads either may be reached first, so both messages are
      // accepted.
      EXPECT_TRUE(e.text() == "cell 10 failed" || e.text() == "cell 90000 failed") << e.text();
    }
    try {
      pym::par::collect<double>(50000, 256, failing(49999, 49999));
      FAIL() << "no error";
    } catch (const pym::Error& e) {
      EXPECT_EQ(e.text(), "cell 49999 failed");
    }
    // Internal failures pass through as they are.
    EXPECT_THROW(pym::par::try_for_each(1000, 10, [](std::size_t i) { PYM_ASSERT(i != 500, "broken"); }), pym::Panic);
  }
  // One thread: the other runs stop at their next check, so only the failing run's first
  // steps execute.
  ThreadLimit one(1);
  std::atomic<std::size_t> steps{0};
  EXPECT_THROW(pym::par::try_for_each(100000, 256,
                                      [&](std::size_t i) {
                                        ++steps;
                                        if (i == 0) pym::fail("first");
                                      }),
               pym::Error);
  // The step is counted before the throw, so 1 means that index 0 ran first and nothing ran after
  // it.
  EXPECT_EQ(steps.load(), 1u);
}

TEST(Parallel, FindAny) {
  std::vector<int> v(100000, 0);
  EXPECT_EQ(pym::par::find_any(v.size(), 256, [&](std::size_t i) { return v[i] != 0; }), std::nullopt);
  v[99999] = 1;
  v[12] = 1;
  auto hit = pym::par::find_any(v.size(), 256, [&](std::size_t i) { return v[i] != 0; });
  ASSERT_TRUE(hit.has_value());
  // Any match will do, not the lowest index, so callers must not rely on order.
  EXPECT_TRUE(*hit == 12 || *hit == 99999);
}

}  // namespace

// ---- streaming kernels and blocked sums ----------------------------------------------------

TEST(ParallelKernels, BlockedSumIsFixedByTheBlocksNotTheThreads) {
  using pym::par::blocked_sum;
  using pym::par::kSumBlock;
  // Three full blocks and a remainder of five values, so the short last block is covered too.
  const auto values = random_values(3 * kSumBlock + 5, 3);
  auto term = [&](std::size_t i) { return values[i]; };
  double one;
  {
    ThreadLimit limit(1);
    one = blocked_sum(values.size(), term);
  }
  for (std::size_t threads : {2u, 3u, 8u}) {
    ThreadLimit limit(threads);
    EXPECT_TRUE(same_bits(blocked_sum(values.size(), term), one)) << threads;
  }
  // Within a few ulps of the exact sum (compensated reference).
  long double exact = 0.0L, scale = 0.0L;
  for (double v : values) {
    exact += v;
    scale += std::fabs(v);
  }
  // The bound grows with the sum of magnitudes, not with the sum itself, which cancellation can
  // bring near zero.
  EXPECT_LE(std::fabs(static_cast<long double>(one) - exact), 8 * std::numeric_limits<double>::epsilon() * scale);
  // No rows: -0.0; rows of -0.0 only: -0.0; one block's partial sums join in the stated order.
  EXPECT_TRUE(same_bits(blocked_sum(0, term), -0.0));
  EXPECT_TRUE(same_bits(blocked_sum(20, [](std::size_t) { return -0.0; }), -0.0));
  // Index 8 falls into lane 0 again. Doubles near 1e16 are 2 apart, so each added 1.0 is lost and
  // the lanes give 0.0, whereas adding from left to right would give 2.0. The data thus tells the
  // two orders apart.
  const std::vector<double> small = {1e16, 1.0, -1e16, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0};
  // Lanes: s0 = 1e16 + 1.0, s1 = 1.0, s2 = -1e16, s3 = 1.0, the rest 0; ((s0+s1)+(s2+s3)) + 0.
  const double lanes = ((1e16 + 1.0 + 1.0) + (-1e16 + 1.0)) + 0.0;
  EXPECT_TRUE(same_bits(blocked_sum(small.size(), [&](std::size_t i) { return small[i]; }), lanes));
}

TEST(ParallelKernels, TransformAndFillCoverEveryValue) {
  const auto values = random_values(100003, 4);
  pym::ValueBuffer out(values.size());
  {
    ThreadLimit limit(8);
    pym::par::transform(values, out, [](double v) { return 2.0 * v; });
  }
  // Doubling is exact in binary, so the bits can be compared directly.
  for (std::size_t i = 0; i < values.size(); ++i) ASSERT_TRUE(same_bits(out[i], 2.0 * values[i])) << i;
  // Filling with -0.0 and comparing bits also shows values left at plain zero.
  pym::par::fill(out, -0.0);
  for (double v : out) ASSERT_TRUE(same_bits(v, -0.0));
}

TEST(ParallelKernels, LargeValueBuffersAreKeptForReuse) {
  // 8 MiB of doubles, which is 1048576 values.
  const std::size_t n = (std::size_t{8} << 20) / sizeof(double);
  const double* first = nullptr;
  {
    pym::ValueBuffer a(n, 1.5);  // an explicit value still initialises
    EXPECT_TRUE(same_bits(a.front(), 1.5) && same_bits(a.back(), 1.5));
    // Only the address outlives the buffer; it is compared below and never read through.
    first = a.data();
  }
  // The first buffer must be gone before this one of equal size is made, else its storage could
  // not be handed out again.
  pym::ValueBuffer b(n);
  EXPECT_EQ(b.data(), first);
}
