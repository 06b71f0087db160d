// Point location in a host mesh: for each point, the first cell (lowest cell number) that contains
// it, with its reference coordinates and shape values there.
//
// A sequential phase copies the host's cells (POI1 submeshes skipped) and registers them in a
// uniform bucket grid; a parallel phase locates the points on the worker pool, results in point
// order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "containers/mesh.hpp"
#include "meshing/bucket_grid.hpp"
#include "meshing/geom/host_cells.hpp"

namespace pym {

struct PointLocation {
  std::vector<double> xi;            // reference coordinates in the cell
  std::vector<double> shape_values;  // the cell kind's shape functions at xi, in cell order
  std::vector<std::uint32_t> nodes;  // the cell's node ids
  std::size_t submesh = 0;           // position of the cell's submesh in the host (POI1 counted)
  std::size_t cell = 0;              // index of the cell in its submesh
};

// The grid of a host's cells: per axis n = round(N^(1/d)) cells clamped to [1, 128] over an axis
// whose extent exceeds 1e-12, else 1. Each cell enters every bucket its box overlaps, widened per
// axis by 0.1 of its extent plus 1e-12 when `with_margin`; ids are cell numbers.
BucketGrid<> cell_bucket_grid(const HostCells& host, bool with_margin = true);

// One entry per point (points.size() / dim points, `dim` values each): the location, or none when
// no cell accepts the point. `dim` must be the host Coords' dimension. A dead node of the host
// fails with the Coords error before any point is located.
std::vector<std::optional<PointLocation>> locate_points(const Mesh& host, std::span<const double> points,
                                                        std::size_t dim, double tol);

}  // namespace pym
