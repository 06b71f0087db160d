// Of pave_volume's layer growth (plaster/, see front.hpp).
// Smoothing of the layer nodes on the scaled Jacobian of their cells; envelope nodes stay.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "meshing/plaster/front.hpp"

namespace pym::mesh_ops::internal::plaster {

// Per corner: the corner, then its three edge neighbours, first × second along the third.
inline constexpr std::array<std::array<std::uint8_t, 4>, 8> HEX8_CORNERS{{
    {0, 1, 3, 4}, {1, 2, 0, 5}, {2, 3, 1, 6}, {3, 0, 2, 7}, {4, 7, 5, 0}, {5, 4, 6, 1}, {6, 5, 7, 2}, {7, 6, 4, 3}}};
inline constexpr std::array<std::array<std::uint8_t, 4>, 6> PENTA6_CORNERS{
    {{0, 1, 2, 3}, {1, 2, 0, 4}, {2, 0, 1, 5}, {3, 5, 4, 0}, {4, 3, 5, 1}, {5, 4, 3, 2}}};

using Hexes = std::span<const std::array<std::uint32_t, 8>>;
using Prisms = std::span<const std::array<std::uint32_t, 6>>;

struct SmoothingGraph {
  std::vector<std::vector<std::uint32_t>> neighbours;
  std::vector<std::vector<std::uint32_t>> node_cells;  // tag 2k hex k, 2k + 1 prism k
};

SmoothingGraph smoothing_graph(Hexes hexes, Prisms prisms, std::size_t node_count);

// Smallest corner scaled Jacobian of one cell (0 when a corner has a zero-length edge).
double cell_quality(std::span<const P3> corners);
// The smallest corner sine of a face (0 at a corner with a zero-length edge): the scaled Jacobian
// of the right prism on a triangle.
double face_sine(std::span<const P3> face);
// A cell's scaled Jacobian over that of the right prism (or hex) on its base, the smallest corner
// sine of the face it grew from: the share of what its base allows (its scaled Jacobian for a face
// with a zero-length edge).
double base_share(std::span<const P3> corners);
// The share of its base a move may take a cell down to: a node grown along the bisector of a
// right-angle convex edge leaves the cells beside it at cos 45 degrees. A cell below it is not
// taken lower than it is.
inline constexpr double kShareFloor = 0.7;
// How far the face a cell grew from caps its scaled Jacobian: its smallest corner sine over that of
// a face whose smallest corner is 17.5 degrees, at most 1 (1 for a face with a zero-length edge).
double base_quality(std::span<const P3> corners);
// Worst cell around v with v placed at q, each cell's scaled Jacobian over its base quality, so that
// a cell on a slender face is not mended at the cost of its neighbours (a cell whose base holds v
// as it is); +inf for a node in no cell.
double node_quality(Hexes hexes, Prisms prisms, const std::vector<std::vector<std::uint32_t>>& node_cells,
                    std::span<const P3> positions, std::uint32_t v, const P3& q);
// The worst cell around v at q, each over its base quality (`node_quality`), and, when a cell
// grew from a face on which none can be fair (its smallest corner sine below kFairCell), the worst
// of the cells judged as they are (+inf for none; NaN without such a cell).
struct NodeMeasures {
  double worst;
  double broad;
};
NodeMeasures node_measures(Hexes hexes, Prisms prisms, const std::vector<std::vector<std::uint32_t>>& node_cells,
                           std::span<const P3> positions, std::uint32_t v, const P3& q);
// Where a cell of v grew from a slender envelope facet (its base quality below 1; every node of its
// base off `layer_node`), the share of its base (`base_share`) a move of v may leave each of v's
// cells: kShareFloor, or the worst share round v where less, so that no cell is sheared to mend the
// slender one (the walls of a thin solid); -inf without such a cell.
double share_floor(Hexes hexes, Prisms prisms, const std::vector<std::vector<std::uint32_t>>& node_cells,
                   std::span<const P3> positions, std::span<const std::uint8_t> layer_node, std::uint32_t v);
// Whether every cell of v, with v placed at q, keeps `floor` of its base.
bool keeps_shares(Hexes hexes, Prisms prisms, const std::vector<std::vector<std::uint32_t>>& node_cells,
                  std::span<const P3> positions, std::uint32_t v, const P3& q, double floor);
// What a move must keep of the cells judged as they are, measured where the node stands: kFairCell,
// or less where they are below it already (-inf without a cell on a face that cannot be fair).
double broad_floor(const NodeMeasures& here);
// What the smoothing raises: the worst judged cell, less kBroadWeight times how far the cells
// judged as they are fall below `floor`. A fair cell is not taken below kFairCell, nor a poorer one
// lowered, to mend a cell on a face that cannot be fair, which stays poor whatever the smoothing
// does.
double node_score(const NodeMeasures& at, double floor);
// A layer cell is fair from this scaled Jacobian on.
inline constexpr double kFairCell = 0.2;
// A node whose cells are poor may also move along its rungs, shortening them by at most
// `shortening` of their depth.
std::size_t smooth_layer_nodes(std::vector<P3>& positions, Hexes hexes, Prisms prisms,
                               std::span<const std::uint8_t> layer_node, const SmoothingGraph& graph,
                               std::size_t max_passes, double shortening = 0.12);
// Raises the worst corner of poor cells (a scaled Jacobian below `poor`): each of their layer nodes
// steps up the worst corners around it (the shortest vector in the hull of their gradients, or the
// worst one's gradient), a step kept only when the worst corner of its cells rises. In each of two
// rounds of up to `max_passes` passes a node stays within a third of its shortest edge of where
// the round found it, and each of its cells keeps nearly the depth it had (`cell_depth`; a cell
// grown about `step` deep not below 0.92 `step` nor past 1.05 `step` unless it was there).
// Returns the count of moves.
std::size_t optimise_layer_nodes(std::vector<P3>& positions, Hexes hexes, Prisms prisms,
                                 std::span<const std::uint8_t> layer_node, const SmoothingGraph& graph,
                                 std::size_t max_passes, double step, double poor = 0.45);
// The mean distance of a layer cell's inner nodes from the plane of the face it grew from.
double cell_depth(std::span<const P3> corners);

}  // namespace pym::mesh_ops::internal::plaster
