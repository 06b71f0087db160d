// The grid core of grid_surface2: one grid line per node of the contour's aligned sides, bands
// too thin for a cell collapsed and their nodes welded, so that a grid row may bend into a
// polyline; contour nodes near grid nodes are snapped onto them, and the core and band are laid
// as for grid_surface (grid.hpp). A contour far finer than the size has its lines thinned and its
// gaps cut to about the size, so that the core's cells follow the size.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "meshing/bucket_grid.hpp"
#include "meshing/contour.hpp"
#include "meshing/paving/finish_mesh.hpp"
#include "meshing/paving/grid.hpp"

namespace pym::paving::internal {

// Grid vertex (ix, iy) as one sortable key: ix in the high half.
constexpr std::uint64_t grid_key(std::uint64_t ix, std::uint64_t iy) { return (ix << 32) | iy; }

struct PolylineGrid {
  std::vector<double> x_lines;
  std::vector<double> y_lines;
  // Nodes moved off their line crossing, sorted by key, one entry per key.
  std::vector<std::pair<std::uint64_t, Point2>> overrides;
  double hx = 0.0, hy = 0.0;  // spacing measured on the contour
};

struct Snap {
  std::uint64_t key;
  std::uint32_t node;
  Point2 position;
};
// Grid vertices that are contour nodes, sorted by key.
using SnapMap = std::vector<Snap>;

Point2 grid_node_position(const PolylineGrid& grid, std::size_t ix, std::size_t iy);
// The snapped node's position, else the grid node's.
Point2 corner_position(const PolylineGrid& grid, const SnapMap& snaps, std::size_t ix, std::size_t iy);
const Snap* find_snap(const SnapMap& snaps, std::size_t ix, std::size_t iy);

// Sorted, each value within 1e-12 × max(span, 1) of the last kept one dropped.
void sort_dedup_lines(std::vector<double>& lines);
// Gaps wider than 2h and at most 3h cut into round(d / h) equal parts.
std::vector<double> fill_wide_gaps(std::span<const double> lines, double h);
// The lines of a domain in the grid frame (`loops`: outer loop first, then the holes), filled.
PolylineGrid polyline_grid_lines(std::span<const std::vector<Point2>> loops);
// Collapses the bands thinner than half the spacing on one axis (y first, then x), welding the
// nodes of each dropped line onto its surviving line. `contour` indexes `points`, the contour's
// points in the frame.
void collapse_thin_bands(PolylineGrid& grid, bool y_axis, const ProximityGrid& contour,
                         std::span<const Point2> points);
// Contour nodes (`ids`, at `points` in the frame) within 0.25·size of their nearest grid node,
// nearest first, each grid node taken once.
SnapMap snap_contour_nodes(const PolylineGrid& grid, std::span<const std::uint32_t> ids,
                           std::span<const Point2> points, double size);
// Cells that may be core: not cut by a contour edge, at most twice the spacing wide and tall, their
// centroid inside the domain.
CellMask classify_grid2_cells(const PolylineGrid& grid, const SnapMap& snaps,
                              std::span<const std::vector<Point2>> loops, std::size_t nx, std::size_t ny,
                              const CancelCheck& check = {});
// Releases every snap of a kept cell whose shape falls below 0.3 and classifies again, until none
// does; returns the last classification.
CellMask release_poor_snaps(const PolylineGrid& grid, SnapMap& snaps, std::span<const std::vector<Point2>> loops,
                            std::size_t nx, std::size_t ny, const CancelCheck& check = {});

// Grid2 mode of the driver: lays the core into `mesh` and returns the band loops, or the contour
// loops unfrozen when an axis keeps a single line. Fails when the grid would pass 2^31 cells.
std::vector<FrontLoop> build_grid2_core(PavingMesh& mesh, const mesh_ops::ContourDomain& domain,
                                        std::span<const std::vector<std::uint32_t>> contour, double size,
                                        std::uint64_t band, const CancelCheck& check, std::string_view name);

// A domain laid in its own frame: turned to its grid direction, then by the quarter turns that
// bring its area's centroid furthest to the +x side of its bounding box's centre (ties: the turn
// that lays its larger spread along x, then its nodes' mean furthest to +x), centred on that box,
// scaled to a half-extent of 1 and rounded to multiples of 2^-40. The same contour turned, shifted
// or scaled gets the same points, up to the rounding of the turn.
struct OwnFrame {
  GridFrame turn;
  int quarters = 0;  // counter-clockwise quarter turns after `turn`
  Point2 centre{};   // of the box, after the turns
  double scale = 1.0;
  mesh_ops::ContourDomain domain;

  Point2 from_own(const Point2& p) const;
  // The finished mesh back in the frame of `domain`: its contour nodes at the domain's points, the
  // others turned back.
  void back(PavedMesh& m, const mesh_ops::ContourDomain& domain) const;
};
// None when the rounding would bring two consecutive contour points within 2^-28 of each other or
// a coordinate is not finite.
std::optional<OwnFrame> own_frame(const mesh_ops::ContourDomain& domain);

}  // namespace pym::paving::internal
