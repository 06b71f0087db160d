// A uniform grid of buckets over a set of nodes, for neighbour searches within a distance.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "atoms/coords.hpp"

namespace pym::mesh_ops {

struct NodeBucketGrid {
  std::vector<double> origin;            // lower corner of the nodes' bounding box
  std::vector<double> cells_per_length;  // cells / extent per axis (0 on a flat axis)
  std::vector<std::uint64_t> cell_counts;
  std::vector<std::uint64_t> strides;  // axis 0 fastest
  std::vector<std::uint32_t> cell_start;
  std::vector<std::uint32_t> sorted_ids;  // ids grouped by cell, ascending inside a cell
  std::size_t dim = 0;

  // About one cell per node over the axes of non-zero extent, never narrower than `tol` on an
  // axis of several cells (tol > 0). `ids` ascending; positions from the active configuration
  // (the caller holds the Coords read lock).
  static NodeBucketGrid build(std::span<const std::uint32_t> ids, const Coords& coords, double tol);

  // The clamped cell index of x on axis a.
  std::uint64_t axis_cell(std::size_t a, double x) const {
    const double v = std::floor((x - origin[a]) * cells_per_length[a]);
    if (!(v > 0)) return 0;  // NaN too
    const auto last = static_cast<double>(cell_counts[a] - 1);
    return v >= last ? cell_counts[a] - 1 : static_cast<std::uint64_t>(v);
  }
  // The linear index of the cell holding a position.
  std::uint64_t cell_of(const double* x) const {
    std::uint64_t c = 0;
    for (std::size_t a = 0; a < dim; ++a) c += axis_cell(a, x[a]) * strides[a];
    return c;
  }
  std::span<const std::uint32_t> cell_nodes(std::uint64_t c) const {
    return std::span<const std::uint32_t>(sorted_ids).subspan(cell_start[c], cell_start[c + 1] - cell_start[c]);
  }
};

// visit(cell) for every cell overlapping the box x ± tol.
template <class Visit>
void visit_grid_cells_near(const NodeBucketGrid& grid, const double* x, double tol, Visit&& visit) {
  std::uint64_t lo[256], hi[256], at[256];  // a Coords has at most 255 axes
  const std::size_t dim = grid.dim;
  for (std::size_t a = 0; a < dim; ++a) {
    lo[a] = grid.axis_cell(a, x[a] - tol);
    hi[a] = grid.axis_cell(a, x[a] + tol);
    if (hi[a] < lo[a]) return;
    at[a] = lo[a];
  }
  // An odometer over the cell ranges, axis 0 fastest.
  for (;;) {
    std::uint64_t c = 0;
    for (std::size_t a = 0; a < dim; ++a) c += at[a] * grid.strides[a];
    visit(c);
    std::size_t a = 0;
    while (a < dim && at[a] == hi[a]) {
      at[a] = lo[a];
      ++a;
    }
    if (a == dim) return;
    ++at[a];
  }
}

}  // namespace pym::mesh_ops
