/*
 * Grows one layer of cells from the masked facets of a front and moves those facets onto the new
 * nodes, then offers the cleanup needed after nodes are merged. Growth only appends nodes and
 * cells, so existing indices stay valid. After a merge, degenerate facets are dropped first, then
 * the keys of the remaining facets are counted, and last the facets that share a key are removed.
 */
#include "meshing/plaster/growth.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "base/error.hpp"

namespace pym::mesh_ops::internal::plaster {

void grow_layer(PlasterFront& front, const RowMap& rows, std::span<const P3> offsets,
                std::span<const std::uint8_t> mask) {
  const std::size_t nf = front.facets.size();
  if (mask.size() < nf) panic("grow_layer: mask shorter than the facet list");
  std::vector<std::uint32_t> grown;
  for (std::size_t f = 0; f < nf; ++f)
    if (mask[f])
      for (std::size_t i = 0; i < front.facets[f].size(); ++i) grown.push_back(front.facets[f].nodes[i]);
  if (grown.empty()) return;
  // The ascending order is relied on: advance_layer takes the i-th new node to be the copy of the
  // i-th smallest grown node.
  std::sort(grown.begin(), grown.end());
  grown.erase(std::unique(grown.begin(), grown.end()), grown.end());

  std::unordered_map<std::uint32_t, std::uint32_t> copy;
  copy.reserve(grown.size());
  for (const auto v : grown) {
    const auto it = rows.find(v);
    if (it == rows.end() || it->second >= offsets.size())
      panic("grow_layer: node " + std::to_string(v) + " has no offset row");
    copy.emplace(v, front.add_node(UNREGISTERED_NODE, offsets[it->second], 1));
  }
  const auto c = [&](std::uint32_t v) { return copy.at(v); };

  // Cells and walls are made while the facets still name their old nodes; moving the facets first
  // would lose the outer faces.
  for (std::size_t f = 0; f < nf; ++f) {
    if (!mask[f]) continue;
    const auto& n = front.facets[f].nodes;
    if (front.facets[f].kind == 1)
      front.hexes.push_back({c(n[0]), c(n[1]), c(n[2]), c(n[3]), n[0], n[1], n[2], n[3]});
    else
      front.prisms.push_back({c(n[0]), c(n[1]), c(n[2]), n[0], n[1], n[2]});
  }

  // Directed edges of the facets held back. A neighbour walks a shared edge the opposite way,
  // hence the lookup of (b, a) below.
  std::unordered_set<std::uint64_t> held;
  const auto edge = [](std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; };
  for (std::size_t f = 0; f < nf; ++f) {
    if (mask[f]) continue;
    const auto& fa = front.facets[f];
    for (std::size_t i = 0; i < fa.size(); ++i) held.insert(edge(fa.nodes[i], fa.nodes[(i + 1) % fa.size()]));
  }
  std::vector<PlasterFacet> walls;
  if (!held.empty())
    for (std::size_t f = 0; f < nf; ++f) {
      if (!mask[f]) continue;
      const auto& fa = front.facets[f];
      for (std::size_t i = 0; i < fa.size(); ++i) {
        const std::uint32_t a = fa.nodes[i], b = fa.nodes[(i + 1) % fa.size()];
        // The wall walks a to b in place of the facet that moves away, and c(b) to c(a) against
        // that facet's new edge, so the front stays closed and consistently turned.
        if (held.count(edge(b, a))) walls.push_back({1, {a, b, c(b), c(a)}});
      }
    }

  for (std::size_t f = 0; f < nf; ++f) {
    if (!mask[f]) continue;
    auto& fa = front.facets[f];
    for (std::size_t i = 0; i < fa.size(); ++i) fa.nodes[i] = c(fa.nodes[i]);
  }
  // Walls go in last, so that the mask still matches the facets by index until then.
  front.facets.insert(front.facets.end(), walls.begin(), walls.end());
}

// Sorting drops the starting corner and the turning direction, so two facets lying face to face
// get the same key.
std::vector<std::uint32_t> facet_key(const PlasterFacet& facet) {
  std::vector<std::uint32_t> key(facet.nodes.begin(), facet.nodes.begin() + static_cast<std::ptrdiff_t>(facet.size()));
  std::sort(key.begin(), key.end());
  return key;
}

// A quadrangle with a single collapsed edge goes as a whole; it is not turned into a triangle.
void drop_degenerate_facets(PlasterFront& front) {
  std::erase_if(front.facets, [](const PlasterFacet& f) {
    const auto key = facet_key(f);
    return std::adjacent_find(key.begin(), key.end()) != key.end();
  });
}

KeyCounts count_facet_keys(const PlasterFront& front) {
  KeyCounts counts;
  for (const auto& f : front.facets) ++counts[facet_key(f)];
  return counts;
}

// Needs counts taken from the current facets. They stay unchanged during the removal, so both
// facets of a pair read 2 and go together.
void drop_paired_facets(PlasterFront& front, const KeyCounts& counts) {
  std::erase_if(front.facets, [&](const PlasterFacet& f) {
    const auto it = counts.find(facet_key(f));
    if (it == counts.end()) panic("drop_paired_facets: facet key missing from the count map");
    return it->second != 1;
  });
}

}  // namespace pym::mesh_ops::internal::plaster
