// Local re-meshing of the finished paved mesh around cells the contour does not force: needles
// (a corner far sharper than the contour there) and cells far above the size.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "meshing/paving/paving_mesh.hpp"

namespace pym::paving::internal {

// The cells around each needle or oversized cell are replaced by a fill at size h of the cavity
// they make, when that cavity is one simple loop and the fill is sound and better. A needle has a
// corner under `needle` radians (2° by default; at a contour corner under twice that, under half
// the contour's angle) or, when `thorough`, a quadrangle corner over π − `needle`; `thorough`
// also grows a cavity that cannot be refilled, up to the bad cells around it. Nodes below
// `contour_count` are contour nodes; `loop_sizes` gives their loops, entered in order from id 0.
// New nodes are appended (movable); nodes left without a cell stay for the caller to drop. True
// when a cavity was re-meshed.
bool repair_cells(std::vector<Point2>& points, std::vector<std::uint8_t>& movable, std::vector<Quad>& quads,
                  std::vector<Tri>& triangles, std::span<const std::size_t> loop_sizes, double h,
                  double needle = 0.03490658503988659, bool thorough = false);

}  // namespace pym::paving::internal
