/*
 * Groups node ids by grid cell with a counting sort. The bounding box and the number of nodes give
 * the cell count of each axis, and these give the strides. Only then can cell_of place a node, so
 * those fields must be filled before the binning loops run. The result is one flat id array plus
 * the start offset of each cell in it.
 */
#include "meshing/node_bucket_grid.hpp"

#include <algorithm>
#include <limits>

#include "base/error.hpp"

namespace pym::mesh_ops {

NodeBucketGrid NodeBucketGrid::build(std::span<const std::uint32_t> ids, const Coords& coords, double tol) {
  NodeBucketGrid g;
  const std::size_t dim = coords.dim();
  g.dim = dim;
  const auto pos = coords.active_positions();
  std::vector<double> lo(dim, std::numeric_limits<double>::infinity());
  std::vector<double> hi(dim, -std::numeric_limits<double>::infinity());
  for (std::uint32_t id : ids) {
    const double* x = pos.data() + std::size_t{id} * dim;
    for (std::size_t a = 0; a < dim; ++a) {
      if (x[a] < lo[a]) lo[a] = x[a];
      if (x[a] > hi[a]) hi[a] = x[a];
    }
  }
  // k counts the axes with extent: 1000 nodes spread over three axes give z = 10 cells per axis,
  // over two axes z = 32. Coincident nodes or an empty list give 0, raised to 1 to keep the
  // exponent finite.
  std::size_t k = 0;
  for (std::size_t a = 0; a < dim; ++a)
    if (hi[a] > lo[a]) ++k;
  if (k == 0) k = 1;
  double z = std::round(std::pow(static_cast<double>(ids.size()), 1.0 / static_cast<double>(k)));
  z = std::max(z, 1.0);
  g.origin = lo;
  g.cells_per_length.assign(dim, 0.0);
  g.cell_counts.assign(dim, 1);
  g.strides.assign(dim, 1);
  for (std::size_t a = 0; a < dim; ++a) {
    const double e = hi[a] - lo[a];
    // A flat axis keeps its single cell and zero scale; so does every axis when ids is empty,
    // where e is minus infinity.
    if (!(e > 0)) continue;
    double n = z;
    // With e = 10 and tol = 3 at most 3 cells fit, each about 3.33 wide; a tol larger than e
    // leaves one cell.
    if (tol > 0) n = std::min(z, std::max(std::floor(e / tol), 1.0));
    // Saturating conversion; the count is at least 1 here.
    const std::uint64_t count = n >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                             : static_cast<std::uint64_t>(n);
    g.cell_counts[a] = std::max<std::uint64_t>(count, 1);
    g.cells_per_length[a] = static_cast<double>(g.cell_counts[a]) / e;
  }
  std::uint64_t total = 1;
  for (std::size_t a = 0; a < dim; ++a) {
    g.strides[a] = total;
    // Dividing the limit instead of multiplying the counts keeps the test itself from overflowing.
    PYM_ASSERT(total <= std::numeric_limits<std::uint64_t>::max() / g.cell_counts[a],
               "NodeBucketGrid: cell count overflows");
    total *= g.cell_counts[a];
  }
  PYM_ASSERT(total < std::numeric_limits<std::size_t>::max() / sizeof(std::uint32_t),
             "NodeBucketGrid: cell count overflows");
  g.cell_start.assign(total + 1, 0);
  std::vector<std::uint64_t> cell(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    cell[i] = g.cell_of(pos.data() + std::size_t{ids[i]} * dim);
    // Counting one slot ahead makes the running sum below produce start offsets: cells of 2, 0 and
    // 3 nodes give 0, 2, 0, 3 and then 0, 2, 2, 5.
    ++g.cell_start[cell[i] + 1];
  }
  for (std::uint64_t c = 0; c < total; ++c) g.cell_start[c + 1] += g.cell_start[c];
  g.sorted_ids.resize(ids.size());
  // A separate write cursor per cell, so cell_start stays intact. Ids are placed in input order,
  // which is what keeps each cell ascending.
  std::vector<std::uint32_t> next(g.cell_start.begin(), g.cell_start.end() - 1);
  for (std::size_t i = 0; i < ids.size(); ++i) g.sorted_ids[next[cell[i]]++] = ids[i];
  return g;
}

}  // namespace pym::mesh_ops
