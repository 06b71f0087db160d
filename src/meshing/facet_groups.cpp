/*
 * Groups equal facet keys without sorting the whole list. A counting sort places the side indices
 * in buckets by smallest corner, the buckets are then sorted in parallel, and a serial pass turns
 * the flagged group beginnings into starts. Its tables grow with the largest smallest-corner id as
 * well as with the number of sides.
 */
#include "meshing/facet_groups.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "base/parallel.hpp"

namespace pym::mesh_ops {

namespace {
// Element-wise comparisons (the library's array comparison calls memcmp).
bool same(const FacetKey& a, const FacetKey& b) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}
bool before(const FacetKey& a, const FacetKey& b) {
  for (int i = 0; i < 4; ++i)
    if (a[i] != b[i]) return a[i] < b[i];
  return false;
}
}  // namespace

FacetGroups group_facets(std::span<const FacetKey> keys) {
  const std::size_t n = keys.size();
  PYM_ASSERT(n < kNoCorner, "group_facets: too many sides");
  FacetGroups g;
  std::size_t bound = 0;
  for (const FacetKey& k : keys) bound = std::max<std::size_t>(bound, std::size_t{k[0]} + 1);
  std::vector<std::uint32_t> start(bound + 1, 0);
  // Counts go one place up so that the running sum leaves bucket b at start[b] to start[b + 1].
  // Smallest corners 2, 0, 2 give counts 0, 1, 0, 2 and then starts 0, 1, 1, 3.
  for (const FacetKey& k : keys) ++start[std::size_t{k[0]} + 1];
  for (std::size_t i = 0; i < bound; ++i) start[i + 1] += start[i];
  g.order.resize(n);
  {
    std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
    for (std::size_t s = 0; s < n; ++s) g.order[next[keys[s][0]]++] = static_cast<std::uint32_t>(s);
  }
  // Each bucket sorted, and the first place of each of its groups flagged while its keys are at hand.
  std::vector<std::uint8_t> first(n);
  par::for_ranges(bound, par::kTaskGrain, [&](std::size_t a, std::size_t e) {
    for (std::size_t b = a; b < e; ++b) {
      const auto lo = g.order.begin() + start[b], hi = g.order.begin() + start[b + 1];
      std::sort(lo, hi, [&](std::uint32_t x, std::uint32_t y) {
        // std::sort is not stable, so equal keys need the index as tie-break to stay in ascending
        // order.
        return same(keys[x], keys[y]) ? x < y : before(keys[x], keys[y]);
      });
      for (std::size_t i = start[b]; i < start[b + 1]; ++i)
        first[i] = i == start[b] || !same(keys[g.order[i]], keys[g.order[i - 1]]);
    }
  });
  for (std::size_t i = 0; i < n; ++i)
    if (first[i]) g.starts.push_back(static_cast<std::uint32_t>(i));
  g.starts.push_back(static_cast<std::uint32_t>(n));
  return g;
}

}  // namespace pym::mesh_ops
