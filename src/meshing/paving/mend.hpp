// Mending of flat cells: a cell with a corner turned clockwise, flat or straight (about 180°) is
// re-cut together with one or two of its neighbours, so that the node at that corner gets an
// inside edge. Only the bad cells and the neighbours they take are changed.
#pragma once
#include <cstddef>
#include <span>
#include <vector>

#include "base/cancel.hpp"
#include "meshing/quad_mesh/paving_mesh.hpp"

namespace pym::paving::internal {

// A cell is unsound when the validity rule refuses it (a corner turned clockwise, flat, or within
// kMinCornerSine of 180°). Re-cuts every unsound cell (alone, with the neighbour
// across one of its edges, or else with two neighbours) into triangles and strictly convex
// quadrangles on the same nodes whose corners are all sound; the union keeps its outline, so the
// mesh stays conforming. Untouched cells keep their order; new cells come after them. Returns the
// number of re-cuts; a cell no re-cut mends is left for the final check. `check` runs every 4096
// cells scanned or linked and every 4096 unsound cells tried.
std::size_t mend_unsound_cells(std::span<const Point2> points, std::vector<Quad>& quads, std::vector<Tri>& triangles,
                               const CancelCheck& check = {});

}  // namespace pym::paving::internal
