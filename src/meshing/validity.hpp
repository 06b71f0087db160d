// The validity rule every 2-D mesher applies to its result: each cell turns strictly
// counter-clockwise at every corner (exact orient2d), so no triangle is flat or inside out and
// every quadrangle is strictly convex; no corner is moreover closer to 180° than a sine of
// kMinCornerSine (about 0.006°): a cell of nodes collinear up to rounding has a zero Jacobian
// in all but name.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "meshing/predicates.hpp"

namespace pym {

// A list of cells of `corners` corners each, flat, corners in cell order.
struct CellList {
  std::span<const std::uint32_t> nodes;
  std::size_t corners = 3;
};

inline constexpr double kMinCornerSine = 1e-4;

enum class CellFault : std::uint8_t {
  Coincident,  // two consecutive corners at the same point
  Inverted,    // a triangle turning clockwise, or a quadrangle with no corner turning counter-clockwise
  Flat,        // a triangle of three collinear corners, or a quadrangle of four
  Reflex,      // a quadrangle with a corner turning clockwise
  Straight,    // a corner of 180° in a quadrangle, or within kMinCornerSine of 180° in any cell
  Undefined,   // a corner at a NaN orientation
};

struct CellDefect {
  std::size_t list = 0;    // which list
  std::size_t cell = 0;    // the cell's index in its list
  std::size_t corner = 0;  // the corner (0-based, in cell order) where the fault shows
  CellFault fault = CellFault::Inverted;
};

// The fault of one cell (point indices in cell order), with the corner where it shows, or none.
std::optional<std::pair<CellFault, std::size_t>> cell_fault(std::span<const Point2> points,
                                                            std::span<const std::uint32_t> cell);

// The first invalid cell over the lists in order (list, then cell order), or none. Any cell list
// of 3 or 4 corners; a list of other corner counts is checked corner by corner the same way.
std::optional<CellDefect> first_invalid_cell(std::span<const Point2> points, std::span<const CellList> lists);

// How to name a point index in a message ("node <id>") and where it lies; both optional.
struct PlaceNames {
  std::function<std::string(std::uint32_t)> node;        // default: "node <index>"
  std::function<std::vector<double>(const Point2&)> at;  // default: the plane point itself
};

// "quadrangle 12 (node 4, node 5, node 9, node 8) is not strictly convex: a 180° corner at node 5
// (x, y)"
std::string describe_cell_defect(const CellDefect& d, std::span<const Point2> points, std::span<const CellList> lists,
                                 const PlaceNames& names = {});

// Succeeds when every cell is valid; else fails with "<operation>: a cell came out flat, inside out
// or not strictly convex, which no finite-element code can integrate: " and the description of
// the first one.
void check_cells_valid(std::span<const Point2> points, std::span<const CellList> lists, const std::string& operation,
                       const PlaceNames& names = {});

// "(x, y)" or "(x, y, z)" in shortest round-trip form.
std::string format_point(std::span<const double> xyz);

}  // namespace pym
