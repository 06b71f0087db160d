// Filling of a front loop at the target size, for loops that rows could not advance and whose
// closing by chords between their own nodes would leave cells far larger than the size.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "meshing/paving/close.hpp"

namespace pym::paving::internal {

// The simple counter-clockwise loop of working node ids filled with cells of about size h: a
// constrained Delaunay triangulation of its nodes refined to sides near h, its triangles paired
// into quadrangles. The loop's edges stay as they are (no node is put on them). New nodes are
// numbered from first_new_id. nullopt when the triangulation fails or a cell is not sound.
std::optional<ClosedCells> fill_at_size(std::span<const Point2> points, std::span<const std::uint32_t> loop,
                                        std::uint32_t first_new_id, double h);

// The same for a loop that passes links both ways (a loop joined to the loops it encloses) or
// meets itself at nodes (seams): those links dropped and the walk cut where it meets a node again,
// it falls into counter-clockwise loops, each filled with the clockwise loops inside it. nullopt
// when it does not, or a part cannot be filled.
std::optional<ClosedCells> fill_bridged_at_size(std::span<const Point2> points, std::span<const std::uint32_t> loop,
                                                std::uint32_t first_new_id, double h);

// The signed angle at p from the side towards next to the side towards prev (radians, counter-
// clockwise positive).
double corner_angle(const Point2& prev, const Point2& p, const Point2& next);

// The smallest corner angle of the cells (radians), taking ids at or above first_new_id from
// cells.new_points; π with no cell. With `flat` > 0, a quadrangle corner's supplement times `flat`
// counts as a corner too (a corner near π is as bad as a sharp one).
double smallest_angle(std::span<const Point2> points, const ClosedCells& cells, std::uint32_t first_new_id,
                      double flat = 0);

// The longest edge of the cells that is not an edge of the loop.
double longest_chord(std::span<const Point2> points, std::span<const std::uint32_t> loop, const ClosedCells& cells,
                     std::uint32_t first_new_id);

}  // namespace pym::paving::internal
