// Greedy pairing of adjacent triangles into strictly convex quadrangles (every corner below 170°),
// best smallest corner first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "meshing/predicates.hpp"

namespace pym::mesh_ops::internal {

struct QuadPairing {
  std::vector<std::uint32_t> quads;      // four corners each, counter-clockwise, in acceptance order
  std::vector<std::uint32_t> triangles;  // the unpaired triangles, in input order
};

// `triangles`: three point indices each, counter-clockwise.
QuadPairing pair_triangles_into_quads(std::span<const Point2> points, std::span<const std::uint32_t> triangles);

}  // namespace pym::mesh_ops::internal
