// Of pave_volume's layer growth (plaster/, see front.hpp).
// One layer of HEX8/PENTA6 cells grown from the front, and the cleanup that carries node merges
// into the cells and facets.
#pragma once
#include <cstdint>
#include <map>
#include <span>
#include <unordered_map>
#include <vector>

#include "meshing/plaster/front.hpp"

namespace pym::mesh_ops::internal::plaster {

using RowMap = std::unordered_map<std::uint32_t, std::size_t>;
using MergeMap = std::unordered_map<std::uint32_t, std::uint32_t>;
using KeyCounts = std::map<std::vector<std::uint32_t>, std::uint32_t>;

// Copies the nodes of the masked facets to their offset positions, makes one cell per masked
// facet, walls against unmasked neighbours, and moves the masked facets to their copies.
void grow_layer(PlasterFront& front, const RowMap& rows, std::span<const P3> offsets,
                std::span<const std::uint8_t> mask);

// Follows each index through the merge map, at most 9 steps.
template <std::size_t N>
std::array<std::uint32_t, N> resolve_merged_nodes(std::array<std::uint32_t, N> nodes, const MergeMap& merges) {
  for (auto& v : nodes)
    for (int step = 0; step < 9; ++step) {
      const auto it = merges.find(v);
      if (it == merges.end()) break;
      v = it->second;
    }
  return nodes;
}

std::vector<std::uint32_t> facet_key(const PlasterFacet& facet);
void drop_degenerate_facets(PlasterFront& front);
KeyCounts count_facet_keys(const PlasterFront& front);
void drop_paired_facets(PlasterFront& front, const KeyCounts& counts);

}  // namespace pym::mesh_ops::internal::plaster
