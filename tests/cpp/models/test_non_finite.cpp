/*
 * Checks that first_non_finite returns the index of the first NaN or infinity, or the length when
 * every value is finite, for lengths on both sides of 1024 and beyond.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "models/non_finite.hpp"

namespace {

using pym::first_non_finite;

TEST(NonFinite, FirstNonFiniteValueOnEitherSideOfABlockEdge) {
  const double kNan = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  const double kMax = std::numeric_limits<double>::max();
  for (std::size_t size : {0u, 1u, 1023u, 1024u, 1025u, 5000u}) {
    std::vector<double> v(size, 1.0);
    EXPECT_EQ(first_non_finite(v), size) << size;
    // The largest finite value and the subnormals are finite.
    if (size > 0) v[size - 1] = kMax, v[0] = -std::numeric_limits<double>::denorm_min();
    EXPECT_EQ(first_non_finite(v), size) << size;
    for (std::size_t at : {std::size_t{0}, size / 2, std::size_t{1023}, std::size_t{1024}, size - 1}) {
      // For size 0, size - 1 wraps to the largest size_t; this bound skips it, and index 0 too,
      // before w is touched.
      if (at >= size) continue;
      for (double bad : {kNan, kInf, -kInf}) {
        std::vector<double> w = v;
        w[at] = bad;
        if (at + 1 < size) w[size - 1] = kNan;  // a later one is not the first
        EXPECT_EQ(first_non_finite(w), at) << size << " " << at << " " << bad;
      }
    }
  }
}

}  // namespace
