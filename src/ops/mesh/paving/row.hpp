// Row generation: one row of quadrangles laid along a whole front ring, on its unmeshed (left)
// side. Reads the front and the positions only; the caller commits the row.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <variant>
#include <vector>

#include "ops/mesh/paving/front.hpp"
#include "ops/mesh/predicates.hpp"

namespace pym::paving::internal {

// A corner of a row cell: an existing working node (kind 0) or an index into the row's new
// points (kind 1).
struct RowCorner {
  std::uint32_t kind = 0;
  std::uint32_t value = 0;
  bool operator==(const RowCorner&) const = default;
};

struct Row {
  std::vector<Point2> new_points;           // final new points, by their first raw point
  std::vector<std::uint32_t> ring;          // the new ring, as indices into new_points
  std::vector<std::array<RowCorner, 4>> cells;  // counter-clockwise quadrangles
  std::vector<std::uint64_t> origins;       // the ring position that emitted each cell
};

// A ring position → a length (row height or target size); pure, may be called more than once.
using PositionLength = std::function<double(std::uint64_t)>;

// The row along the ring of `head`, or the ring positions where it cannot be laid: empty for a
// ring of fewer than 3 positions, [i] for the first position with a size or height that is not
// positive, [i] for a zero-length edge from a non-end position, else the positions that emitted
// cells that are not strictly convex, ascending and each once.
std::variant<Row, std::vector<std::uint64_t>> generate_row(const FrontStore& front, std::uint32_t head,
                                                            std::span<const Point2> points,
                                                            const PositionLength& row_height,
                                                            const PositionLength& target_size);

}  // namespace pym::paving::internal
