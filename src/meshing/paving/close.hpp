// Closing of small loops: the polygon a front loop encloses, filled with quadrangles where it can
// and triangles where it must. Appends to a collector and changes nothing else.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "meshing/predicates.hpp"
#include "meshing/quad_mesh/paving_mesh.hpp"

namespace pym::paving::internal {

struct ClosedCells {
  std::vector<Quad> quads;          // counter-clockwise
  std::vector<Tri> triangles;       // counter-clockwise
  std::vector<Point2> new_points;   // node first_new_id + k is new_points[k]
};

// Fills the counter-clockwise loop of working node ids. In a loop of four nodes an id at or
// above points.size() names new_points[id − points.size()]. A loop of 3 or more always gets cells.
// With `round_ranks`, the shapes that choose an ear or a split are ranked rank_rounded.
void close_loop(std::span<const Point2> points, std::span<const std::uint32_t> loop, std::uint32_t first_new_id,
                ClosedCells& out, bool round_ranks = false);

// Whether the chord between loop positions i and j can serve as an inside diagonal: it touches
// no loop edge away from its ends and leaves position i into the inside.
bool diagonal_is_inside(std::span<const Point2> points, std::span<const std::uint32_t> loop, std::size_t i,
                        std::size_t j);

// Shape of a triangle: 1 when equilateral and counter-clockwise, negative when clockwise, 0 when
// its longest edge has zero length.
double triangle_shape(const Point2& a, const Point2& b, const Point2& c);

}  // namespace pym::paving::internal
