// Entries of the corners of a triangle list grouped by point, in compressed rows.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/parallel.hpp"
#include "base/value_buffer.hpp"

namespace pym::mesh_ops::internal {

// rows[start[p], start[p + 1]) holds make(v, t, k) for every corner k of every triangle t (corners
// v) at point p = v[k], in list order. A stable sort by point: counted and placed in one pass on a
// single thread or for a short list; else in two steps on the pool, by group of 512 points, block
// of triangles by block (at most 64 blocks) at places counted per block, then each group by point.
// Every step keeps the list order, so the rows are the same either way.
template <class Entry, class StartAlloc, class RowAlloc, class Make>
void point_rows(std::size_t points, std::span<const std::uint32_t> tris, std::vector<std::uint32_t, StartAlloc>& start,
                std::vector<Entry, RowAlloc>& rows, Make make) {
  constexpr int kShift = 9;
  const std::size_t count = tris.size() / 3;
  // Triangles per block: at least 4096, and at most 64 blocks, so the per-block places (groups ×
  // blocks) stay within the list's own size.
  const std::size_t per_block = std::max<std::size_t>(4096, (count + 63) / 64);
  if (par::max_threads() == 1 || count < 4 * 4096) {
    start.assign(points + 1, 0);
    for (std::uint32_t v : tris) ++start[std::size_t{v} + 1];
    for (std::size_t p = 0; p < points; ++p) start[p + 1] += start[p];
    rows.resize(tris.size());
    for (std::size_t t = 0; t < count; ++t) {
      const std::uint32_t* v = &tris[3 * t];
      for (std::uint32_t k = 0; k < 3; ++k) rows[start[v[k]]++] = make(v, static_cast<std::uint32_t>(t), k);
    }
    for (std::size_t p = points; p > 0; --p) start[p] = start[p - 1];  // each start moved on to the next's
    start[0] = 0;
    return;
  }
  const std::size_t blocks = (count + per_block - 1) / per_block, groups = (points >> kShift) + 1;
  std::vector<std::uint32_t> at(groups * blocks);  // at[g * blocks + b]: block b's first place in group g
  par::for_ranges(blocks, 1, [&](std::size_t first, std::size_t last) {
    std::vector<std::uint32_t> n(groups);
    for (std::size_t b = first; b < last; ++b) {
      std::fill(n.begin(), n.end(), 0);
      for (std::size_t k = 3 * b * per_block; k < 3 * std::min(count, (b + 1) * per_block); ++k) ++n[tris[k] >> kShift];
      for (std::size_t g = 0; g < groups; ++g) at[g * blocks + b] = n[g];
    }
  });
  std::vector<std::uint32_t> group_start(groups + 1);
  std::uint32_t total = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    group_start[g] = total;
    for (std::size_t b = 0; b < blocks; ++b) total += std::exchange(at[g * blocks + b], total);
  }
  group_start[groups] = total;
  struct Placed {
    Entry entry;
    std::uint32_t point;
  };
  std::vector<Placed, UninitAllocator<Placed>> placed(tris.size());
  par::for_ranges(blocks, 1, [&](std::size_t first, std::size_t last) {
    std::vector<std::uint32_t> to(groups);
    for (std::size_t b = first; b < last; ++b) {
      for (std::size_t g = 0; g < groups; ++g) to[g] = at[g * blocks + b];
      for (std::size_t t = b * per_block; t < std::min(count, (b + 1) * per_block); ++t) {
        const std::uint32_t* v = &tris[3 * t];
        for (std::uint32_t k = 0; k < 3; ++k) placed[to[v[k] >> kShift]++] = {make(v, static_cast<std::uint32_t>(t), k), v[k]};
      }
    }
  });
  start.resize(points + 1);
  rows.resize(tris.size());
  par::for_ranges(groups, 1, [&](std::size_t first, std::size_t last) {
    std::vector<std::uint32_t> n;
    for (std::size_t g = first; g < last; ++g) {
      const std::size_t p0 = g << kShift, p1 = std::min(points, (g + 1) << kShift);
      n.assign(p1 - p0, 0);
      for (std::size_t e = group_start[g]; e < group_start[g + 1]; ++e) ++n[placed[e].point - p0];
      std::uint32_t row = group_start[g];
      for (std::size_t p = p0; p < p1; ++p) {
        start[p] = row;
        row += std::exchange(n[p - p0], row);
      }
      for (std::size_t e = group_start[g]; e < group_start[g + 1]; ++e) rows[n[placed[e].point - p0]++] = placed[e].entry;
    }
  });
  start[points] = total;
}

}  // namespace pym::mesh_ops::internal
