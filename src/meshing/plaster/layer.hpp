// Of pave_volume's layer growth (plaster/, see front.hpp).
// One boundary layer on the plaster front: damped inward steps, held-back facets, and the merge of
// front parts that ran into each other.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "meshing/plaster/growth.hpp"
#include "meshing/plaster/offsets.hpp"

namespace pym::mesh_ops::internal::plaster {

// The refusal of layers that fold (a cell flat or inside out, a layer with nowhere to go): thinner
// layers may go in where these did not.
class LayerFold : public Error {
 public:
  explicit LayerFold(std::string text) : Error(Error::message(std::move(text))) {}
};

// Every old corner lies strictly on the outer side of its copy's corner; a NaN product passes.
bool offset_facet_is_valid(std::span<const P3> before, std::span<const P3> after);
// The facet test, and no corner of the cell between the facet and its copy has a scaled Jacobian
// of 0 or below (the facet test alone can pass an inverted cell).
bool offset_cell_is_valid(std::span<const P3> before, std::span<const P3> after);
// Whether a cell that cannot be fair keeps kKeptShare of what its rungs allow, the quality of the
// cell a thousandth as deep, which a thinner step approaches. Judged are the cells on a slender
// facet (its right prism below kFairCell) and those whose rungs allow less than half kFairCell
// (run nearly along the facet); what they lose to the depth itself, an inner face squashed between
// rims or rungs that close in (a wall a facet high between two faces' layers), comes back where the
// step is thinner. Other cells are left to the smoothing.
bool offset_cell_keeps_shape(std::span<const P3> before, std::span<const P3> after);
inline constexpr double kKeptShare = 0.8;

// The front nodes in cubic cells of edge r over their box; only occupied cells are stored.
BucketGrid<3> node_grid(std::span<const std::uint32_t> nodes, std::span<const P3> positions, double r);

using CoFacets = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;
using CellsOfNode = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;

// The layer cells (tag 2k hex k, 2k + 1 prism k) of each listed node.
CellsOfNode layer_cells_of(const PlasterFront& front, std::span<const std::uint32_t> nodes);

// Pairs closer than r that share no facet and face each other; a layer node is replaced, an
// envelope node never, and only when none of its layer cells would hold the other node or turn
// flat or inside out.
MergeMap merge_colliding_nodes(const PlasterFront& front, std::span<const std::uint32_t> nodes, const BucketGrid<3>& grid,
                               double r, const CoFacets& co_facets, const NodeVectors& normals,
                               const CellsOfNode& cells);

// The nodes, ascending, whose merge joins a pair not nearer than half the farthest distance its
// nodes made by the layer (from `first` on) moved: fronts still that far apart did not meet in
// this layer. Pairs of older nodes are not listed.
std::vector<std::uint32_t> merges_not_met_in_layer(const PlasterFront& front, std::size_t first,
                                                   const MergeMap& merges);

// Grows layer `layer` (counted from 1) of at most `thickness`.
void advance_layer(PlasterFront& front, double thickness, unsigned layer);

// Every node of a facet of the front, ascending, once.
std::vector<std::uint32_t> front_node_list(const PlasterFront& front);

}  // namespace pym::mesh_ops::internal::plaster
