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
// `current`: a cell needs a flip when first_node(cell), its first node, is not `current`.
template <class FirstNode>
ChainCandidate chain_fold_unvisited(std::span<const std::uint32_t> remaining, ChainCandidate start,
                                    std::span<const std::uint8_t> visited, FirstNode&& first_node,
                                    std::uint32_t current) {
  ChainCandidate best = start;
  for (const std::uint32_t c : remaining) {
    if (visited[c]) continue;
    const ChainCandidate candidate{first_node(c) != current, c};
    if (candidate < best) best = candidate;
  }
  return best;
}

// One submesh per SEG2/SEG3 submesh, same kind and face colour, its cells re-ordered so that
// consecutive cells share a node and flipped (through the kind's reversal) to run one way: from
// an end (the one that starts its cell if only one does, else the smaller id) or, on a closed
// curve, from the smallest id. Branches, disjoint pieces and cells on one node are refused.
Mesh chain(const Mesh& mesh);

}  // namespace pym::mesh_ops
