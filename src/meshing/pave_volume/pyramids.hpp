// The junction between the boundary layers and the tetrahedral core: one PYRA5 on the core side
// of every QUA4 face left on the front, and the triangles that bound the core.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "meshing/plaster/front.hpp"
#include "meshing/tetrahedralization/working_frame.hpp"

namespace pym::mesh_ops::internal {

// A node of a pyramid or core triangle before registration: a front-local index, or, with this
// bit set, a provisional apex whose index in the apex table is held below it. The bit lies above
// every u32, so no Coords id or front index can be taken for an apex.
using CapNode = std::uint64_t;
inline constexpr CapNode APEX_PENDING_BIT = CapNode{1} << 32;

using CapPyramid = std::array<CapNode, 5>;   // base against the facet's order, then the apex
using CapTriangle = std::array<CapNode, 3>;  // wound as the front, normal away from the core

struct PyramidCap {
  std::vector<CapPyramid> pyramids;    // in the order of the QUA4 facets
  std::vector<CapTriangle> triangles;  // in the order they are made
  std::vector<double> apexes;          // x, y, z per apex, in the order of creation
};

std::array<plaster::P3, 4> quad_corner_positions(std::span<const plaster::P3> positions,
                                                 const plaster::PlasterFacet& facet);

// Pyramids under the front's QUA4 facets (apexes that agree to 1e-7 of the mean edge are one)
// and the core's triangles. Fails with the layer-cell message when a pyramid is not positive at
// every base corner, naming it at the model's position (the front's brought back from `frame`).
PyramidCap cap_quads_with_pyramids(const plaster::PlasterFront& front, const tet::WorkingFrame& frame = {});

// Keeps, in order, the triangles whose three nodes no other triangle has.
std::vector<CapTriangle> drop_paired_triangles(std::span<const CapTriangle> triangles);

// The Coords id of an entry: a front index through `node_ids`, an apex from `first_apex` on.
std::uint32_t cap_node_id(CapNode entry, std::span<const std::uint32_t> node_ids, std::uint32_t first_apex,
                          std::size_t apex_count);

// The flat connectivity of the cells in Coords ids.
template <std::size_t N>
std::vector<std::uint32_t> cap_connectivity(std::span<const std::array<CapNode, N>> cells,
                                            std::span<const std::uint32_t> node_ids, std::uint32_t first_apex,
                                            std::size_t apex_count) {
  std::vector<std::uint32_t> out;
  out.reserve(N * cells.size());
  for (const auto& c : cells)
    for (const CapNode e : c) out.push_back(cap_node_id(e, node_ids, first_apex, apex_count));
  return out;
}

}  // namespace pym::mesh_ops::internal
