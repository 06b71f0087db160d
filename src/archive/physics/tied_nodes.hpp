// What the records of Contact and Embedded share: a mesh of tied nodes, one multiplier node and
// one binding (cell nodes and weights) per tied node, and the support of the tied nodes followed
// by the binding nodes.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "containers/mesh.hpp"

namespace pym::archive {

// The three meshes are one POI1 submesh each on one Coords; one multiplier per tied node and one
// binding per tied node; the nodes and weights of each binding (given as spans) agree in length;
// the support lists the tied nodes, then the binding nodes not listed yet.
struct TieView {
  std::span<const std::uint32_t> nodes;
  std::size_t weights;
};
void check_ties(const Mesh& tied, const Mesh& multipliers, const Mesh& support, std::span<const TieView> bindings,
                std::string_view who);

}  // namespace pym::archive
