// Chains: the cells of line submeshes put in walking order, end to end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "containers/mesh.hpp"

namespace pym::mesh_ops {

// A cell that may continue a chain from a node: whether it must be flipped to leave that node
// (its first node is not the node), and its index. Ordered by (flip, cell).
struct ChainCandidate {
  bool flip = false;
  std::size_t cell = 0;
  auto operator<=>(const ChainCandidate&) const = default;
};

// Among `start` and every cell of `remaining` not yet visited, the smallest candidate for leaving
// `current`; `cells` is the flat connectivity, `width` nodes per cell, first two the ends.
ChainCandidate chain_fold_unvisited(std::span<const std::uint32_t> remaining, ChainCandidate start,
                                    std::span<const std::uint8_t> visited, std::span<const std::uint32_t> cells,
                                    std::size_t width, std::uint32_t current);

// One submesh per SEG2/SEG3 submesh, same kind and face colour, its cells re-ordered so that
// consecutive cells share a node and flipped (through the kind's reversal) to run one way: from
// an end (the one that starts its cell if only one does, else the smaller id) or, on a closed
// curve, from the smallest id. Branches, disjoint pieces and cells on one node are refused.
Mesh chain(const Mesh& mesh);

}  // namespace pym::mesh_ops
