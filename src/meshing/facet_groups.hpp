// Sides of cells matched by their corner ids: the facet matching of skins and orientation.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace pym::mesh_ops {

// The corner ids of a side in ascending order, the unused places kNoCorner: a point, an edge, a
// triangle and a quadrangle never share a key.
using FacetKey = std::array<std::uint32_t, 4>;
inline constexpr std::uint32_t kNoCorner = std::numeric_limits<std::uint32_t>::max();

// The key of k ≤ 4 corners.
inline FacetKey facet_key(const std::uint32_t* corners, std::size_t k) {
  FacetKey key;
  for (std::size_t i = 0; i < 4; ++i) key[i] = i < k ? corners[i] : kNoCorner;  // a fixed count: no block copy
  for (std::size_t i = 1; i < k; ++i)  // insertion sort of at most four ids
    for (std::size_t j = i; j > 0 && key[j] < key[j - 1]; --j) std::swap(key[j], key[j - 1]);
  return key;
}

// The sides (indices into `keys`) with equal keys made adjacent: group g is
// order[starts[g]] … order[starts[g + 1] − 1], its sides in ascending index; groups by their
// smallest corner, then by key. Linear: a counting sort on the smallest corner, then a small sort
// inside each of its buckets, on the pool.
struct FacetGroups {
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> starts;  // one per group, then order.size()
};
FacetGroups group_facets(std::span<const FacetKey> keys);

}  // namespace pym::mesh_ops
