// Whether every value of a range is finite, and where the first one that is not lies.
#pragma once
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pym {

inline bool all_finite(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Whether some value of the block has the exponent of an infinity or a NaN: an integer OR over the
// block, which the compiler vectorises, where a floating-point test would not be.
inline bool block_has_non_finite(const double* v, std::size_t n) {
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto bits = std::bit_cast<std::uint64_t>(v[i]);
    seen |= ((bits >> 52) & 0x7ffu) == 0x7ffu;
  }
  return seen != 0;
}

// The position of the first value that is not finite, or values.size(); large ranges scanned in
// blocks of 1024.
inline std::size_t first_non_finite(std::span<const double> values) {
  constexpr std::size_t kBlock = 1024;
  for (std::size_t at = 0; at < values.size(); at += kBlock) {
    const std::size_t n = std::min(kBlock, values.size() - at);
    if (!block_has_non_finite(values.data() + at, n)) continue;
    const auto block = values.subspan(at, n);
    return at + static_cast<std::size_t>(
                    std::find_if(block.begin(), block.end(), [](double v) { return !std::isfinite(v); }) - block.begin());
  }
  return values.size();
}

}  // namespace pym
