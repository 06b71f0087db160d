// Local re-meshing of the finished paved mesh around cells the contour does not force: needles
// (a corner far sharper than the contour there) and cells far above the size.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "base/cancel.hpp"
#include "meshing/quad_mesh/paving_mesh.hpp"

namespace pym::paving::internal {

// What the repair takes for bad, and what it keeps.
enum class RepairMode : std::uint8_t {
  // A corner under the needle bound where the contour's corner is not under twice it, or an
  // oversized cell; a fill is kept for a large gain.
  Needles,
  // Besides, a quadrangle corner within the bound of π, and a corner under half the contour's at
  // a contour corner under twice the bound; corners near π count as their supplement, and a fill
  // is kept for any gain.
  Shape,
  // Shape without the oversized cells; a cavity that cannot be refilled grows up to the bad cells
  // around it.
  Thorough,
};

// The corner bounds of the repair before and after smoothing (radians: 2° and 11°).
inline constexpr double kNeedleCorner = 0.03490658503988659;
inline constexpr double kSharpCorner = 0.19198621771937624;

// The cells around each bad cell are replaced by a fill at size h of the cavity they make, when
// that cavity is one simple loop and the fill is sound and better. `needle` is the bound on
// corners (radians, 2° by default). Nodes below `contour_count` are contour nodes; `loop_sizes`
// gives their loops, entered in order from id 0. New nodes are appended (movable); nodes left
// without a cell stay for the caller to drop. True when a cavity was re-meshed. `check` runs
// every few thousand cells measured and every few cavities tried.
bool repair_cells(std::vector<Point2>& points, std::vector<std::uint8_t>& movable, std::vector<Quad>& quads,
                  std::vector<Tri>& triangles, std::span<const std::size_t> loop_sizes, double h,
                  const CancelCheck& check, double needle = kNeedleCorner, RepairMode mode = RepairMode::Needles);

}  // namespace pym::paving::internal
