// Mending of flat cells: a cell with a corner turned clockwise, flat or straight (about 180°) is
// re-cut together with one of its neighbours, so that the node at that corner gets an inside
// edge. Only the bad cells and the neighbour each one takes are changed.
#pragma once
#include <cstddef>
#include <span>
#include <vector>

#include "ops/mesh/paving/mod.hpp"

namespace pym::paving {

// A corner that opens wider than 90° counts as straight when the sine of its angle is below this.
inline constexpr double kStraightSine = 1e-4;

// Whether the corner (a, b, c) turns strictly counter-clockwise (exact orient2d) and is not straight.
bool corner_is_sound(const Point2& a, const Point2& b, const Point2& c);

// Re-cuts every unsound cell, with the neighbour across one of its edges or alone, into triangles
// and strictly convex quadrangles whose corners are all sound; the union keeps its outline, so the
// mesh stays conforming. Untouched cells keep their order; new cells come after them. Returns the
// number of re-cuts; a cell no re-cut mends is left for the final check.
std::size_t mend_unsound_cells(std::span<const Point2> points, std::vector<Quad>& quads, std::vector<Tri>& triangles);

}  // namespace pym::paving
