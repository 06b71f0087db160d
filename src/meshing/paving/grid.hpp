// The grid core of grid_surface: a tensor grid turned to the contour's main direction, its lines
// pinned on the contour's aligned sides; the grid cells that meet the contour cleanly become
// quadrangles and the band between core and contour is handed to the paver as front loops.
// The frame, runs, masks, outline and band loops are shared with grid_surface2 (grid2.hpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "meshing/contour.hpp"
#include "meshing/paving/front.hpp"
#include "meshing/quad_mesh/paving_mesh.hpp"

namespace pym::paving::internal {

// Grid frame turned by θ: x' = c·x + s·y, y' = c·y − s·x. The identity frame copies points.
struct GridFrame {
  double c = 1.0;
  double s = 0.0;
  bool identity() const { return c == 1.0 && s == 0.0; }
  Point2 to_frame(const Point2& p) const;
  Point2 from_frame(const Point2& p) const;
  static GridFrame turned(double theta);
};

enum class EdgeClass : std::uint8_t { XAligned, YAligned, Oblique };

// A maximal chain of contour edges of one axis class: `along` ascending from its first to its
// last value, `cross` the mean of the other coordinate over its nodes.
struct AxisRun {
  std::vector<double> along;
  double cross = 0.0;
  EdgeClass edge_class = EdgeClass::Oblique;
};

struct TensorGrid {
  std::vector<double> x_lines;
  std::vector<double> y_lines;
};

// One byte per cell, row-major: cell (ix, iy) at iy·nx + ix.
using CellMask = std::vector<std::uint8_t>;

// Working node of each grid vertex ((nx + 1) × (ny + 1) vertices for nx × ny cells).
class NodeMap {
 public:
  static constexpr std::uint32_t kNone = 0xffffffffu;
  NodeMap(std::size_t columns, std::size_t rows);
  std::uint32_t find(std::size_t ix, std::size_t iy) const;  // kNone when absent
  void set(std::size_t ix, std::size_t iy, std::uint32_t node);

 private:
  std::size_t columns_, rows_;
  std::vector<std::uint32_t> nodes_;
};

EdgeClass edge_class(const Point2& p, const Point2& q);
// The grid angle of a domain, in [0, π/2): a contour edge direction gathering at least a fifth of
// the perimeter and more than 2 % over the axes, else 0.
double grid_orientation(const mesh_ops::ContourDomain& domain);
// The grid angle that follows the contour, in [0, π/2): the contour edge direction gathering the
// most aligned length when that is at least a fifth of the perimeter, else the direction of the
// outer loop's major principal axis (0 when its second moments are equal within 1e-6). A turned
// contour gets the turned angle.
double contour_orientation(const mesh_ops::ContourDomain& domain);
// Signed area, centroid and second moments about the centroid (xx = ∫(x − cx)², yy, xy) of loops of
// points (holes clockwise), summed relative to `o`; only the area is set when it is 0.
struct AreaMoments {
  double area = 0.0;
  Point2 centroid{};
  double xx = 0.0, yy = 0.0, xy = 0.0;
};
AreaMoments area_moments(std::span<const std::vector<Point2>> loops, const Point2& o);
mesh_ops::ContourLoop rotate_loop(const mesh_ops::ContourLoop& loop, const GridFrame& frame);
mesh_ops::ContourDomain rotate_domain(const mesh_ops::ContourDomain& domain, const GridFrame& frame);
std::vector<AxisRun> axis_runs(std::span<const Point2> points);
// Clusters of values within `tol` of their running mean, replaced by their means; ascending.
std::vector<double> merge_close_lines(std::vector<double> values, double tol);
// The lines with every gap cut by the best spanning side or into round(g / size) equal cells.
std::vector<double> subdivide_gaps(std::span<const double> lines, std::span<const AxisRun> runs, double size);

struct TensorGridSetup {
  GridFrame frame;
  mesh_ops::ContourDomain rotated;
  TensorGrid grid;
};
// Fails with "<name>: the grid would hold about N cells, more than 2147483648" before building
// the lines when the bounding box at this size passes that count, and after when the lines do.
TensorGridSetup build_tensor_grid(const mesh_ops::ContourDomain& domain, double size, std::string_view name);

// The cell of a coordinate along sorted lines: the last line at or below v, clamped to [0, n − 2].
std::size_t cell_of(std::span<const double> lines, double v);
// The working points of `nodes` in the grid frame.
std::vector<Point2> gather_rotated_points(std::span<const std::uint32_t> nodes, const GridFrame& frame,
                                          std::span<const Point2> points);

// Clears cells with at most one kept edge neighbour and breaks corner-only contacts until stable.
void prune_core_mask(CellMask& mask, std::size_t nx, std::size_t ny, const CancelCheck& check = {});
// The outline of the kept cells, clockwise around them, as working node loops.
std::vector<std::vector<std::uint32_t>> core_outline_loops(const CellMask& mask, std::size_t nx, std::size_t ny,
                                                           const NodeMap& nodes);
// What is left of the contour loops and the outline once their shared edges cancel, chained into
// loops; a loop made only of outline edges is frozen.
std::vector<FrontLoop> band_loops(std::span<const std::vector<std::uint32_t>> contour,
                                  std::span<const std::vector<std::uint32_t>> outline);

// The test point of each cell of row iy, written into `out` (nx points).
using RowPoints = std::function<void(std::size_t iy, std::span<Point2> out)>;
// Even-odd inside mask of the cells' test points: every cell not set in `skip` whose point is
// inside loops[0] and in none of the others. Runs row by row over the edges that reach the row.
CellMask inside_cells(std::span<const std::vector<Point2>> loops, std::size_t nx, std::size_t ny,
                      const CellMask& skip, const RowPoints& row_points, const CancelCheck& check);

// A corner's working node, or NodeMap::kNone.
using VertexNode = std::function<std::uint32_t(std::size_t ix, std::size_t iy)>;
// Danger cells of a kept region: a kept cell with a side on the region's boundary that is not a
// contour edge between the nodes `contour_node` names at its two corners, or a cell at a reflex
// corner of the region.
CellMask danger_cells(const CellMask& kept, std::size_t nx, std::size_t ny, const PavingMesh& mesh,
                      const VertexNode& contour_node, const CancelCheck& check);
// Clears from `core` every cell within Chebyshev distance `band` of a danger cell.
void clear_band(CellMask& core, const CellMask& danger, std::size_t nx, std::size_t ny, std::uint64_t band,
                const CancelCheck& check);
// The core of a kept region: danger cells and their band cleared, pruned, laid as quadrangles
// row by row (a corner's node: `vertex_node` once per vertex, which may add the node), then the
// band loops between its outline and the contour loops.
std::vector<FrontLoop> lay_core(PavingMesh& mesh, const CellMask& kept, std::size_t nx, std::size_t ny,
                                std::span<const std::vector<std::uint32_t>> contour, std::uint64_t band,
                                const VertexNode& contour_node, const VertexNode& vertex_node,
                                const CancelCheck& check);

// The grid core of a domain whose contour loops are mesh nodes `contour` (outer first): lays the
// core's nodes and quadrangles and returns the band loops.
std::vector<FrontLoop> build_grid_core(PavingMesh& mesh, std::span<const std::vector<std::uint32_t>> contour,
                                       const TensorGridSetup& setup, double size, std::uint64_t band,
                                       const CancelCheck& check);

// Grid mode of the driver: the lines, then the core, or the contour loops as they are when an
// axis has a single line.
std::vector<FrontLoop> grid_front_loops(PavingMesh& mesh, const mesh_ops::ContourDomain& domain,
                                        std::span<const std::vector<std::uint32_t>> contour, double size,
                                        std::uint64_t band, const CancelCheck& check, std::string_view name);

// "<name>: the grid would hold about N cells, more than 2147483648" when cells > 2^31 or NaN.
void refuse_large_grid(double cells, std::string_view name);
// Unfrozen copies of the contour loops.
std::vector<FrontLoop> plain_loops(std::span<const std::vector<std::uint32_t>> contour);

}  // namespace pym::paving::internal
