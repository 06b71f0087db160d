// Ear clipping of simple polygons and the inverted-cell check of the 2-D meshers' output.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "meshing/predicates.hpp"
#include "meshing/validity.hpp"

namespace pym {

using IndexTriangle = std::array<std::size_t, 3>;

// Triangles of a simple polygon given in loop order (either orientation, the closing vertex not
// repeated), as indices into `points`, in clipping order; each turns counter-clockwise. Fails with
// "ear_clip_2d: polygon must have ≥ 3 vertices, got n", "ear_clip_2d: polygon has zero (or
// near-zero) signed area" or "ear_clip_2d: no ear found — polygon is non-simple or degenerate".
std::vector<IndexTriangle> ear_clip_2d(std::span<const Point2> points);

// Succeeds when every cell of the lists turns strictly counter-clockwise at every corner; else
// fails with "<operation>: <count> cell(s) came out turned inside out or flat, the worst of them
// near (x, y) in the meshing plane. …", the worst cell being the one of least corner value, the
// first met among equals.
void check_not_inverted(std::span<const Point2> points, std::span<const CellList> lists, std::string_view operation);

// The surface triangulator's check: triangles, quadrangles, then a second list of triangles.
void check_triangulation_not_inverted(std::span<const Point2> points, std::span<const std::uint32_t> triangles,
                                      std::span<const std::uint32_t> quadrangles,
                                      std::span<const std::uint32_t> more_triangles);
// The paving and grid meshers' check: quadrangles, then triangles.
void check_cells_not_inverted(std::span<const Point2> points, std::span<const std::uint32_t> quadrangles,
                              std::span<const std::uint32_t> triangles, std::string_view operation);

}  // namespace pym
