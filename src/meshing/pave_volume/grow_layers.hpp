// The layer half of the boundary-layer volume mesher: the envelope read as a plaster front,
// checked, grown inward layer by layer and smoothed. Nothing is added to the Coords.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/cancel.hpp"
#include "containers/mesh.hpp"
#include "meshing/plaster/front.hpp"
#include "meshing/tetrahedralization/working_frame.hpp"

namespace pym::mesh_ops::internal {

struct PlasterEnvelope {
  std::vector<std::uint32_t> node_ids;
  std::vector<plaster::P3> positions;
  std::vector<plaster::PlasterFacet> facets;
};

// The envelope's nodes in order of first appearance and one facet per cell, proved closed and
// consistently oriented; `name` prefixes the messages.
PlasterEnvelope read_plaster_envelope(const Mesh& envelope, const std::string& name);

// The refusals of `layers` 0 and of a thickness not > 0 or not finite, in that order.
void check_layer_arguments(std::uint64_t layers, std::optional<double> thickness);

// Grows up to `layers` layers of `thickness` (the mean facet edge when absent), times `factor`,
// inside the envelope and smooths the layer nodes; `cancel` runs before every layer. Refuses up
// front a layer count that cannot fit or whose cells, or those of a core of target edge
// `core_size`, would pass the working ids, or an envelope whose extent makes volumes underflow or
// overflow. The front comes back in the model's coordinates, or, with `working_frame`, in the
// working ones (of the frame written there, the envelope's own).
// With `optimise_cells`, the layer nodes of poor cells are moved last to raise their worst corner;
// a lining the core mesher cuts into tetrahedra leaves its cells as smoothed.
plaster::PlasterFront grow_plaster_layers(const Mesh& envelope, std::uint64_t layers, std::optional<double> thickness,
                                          const CancelCheck& cancel, double factor = 1.0,
                                          std::optional<double> core_size = std::nullopt,
                                          tet::WorkingFrame* working_frame = nullptr, bool optimise_cells = true);

// Fails when a layer cell holds a node twice or has a corner with a scaled Jacobian not above 0;
// the front's positions are in `frame`.
void check_layer_cells(const plaster::PlasterFront& front, const tet::WorkingFrame& frame = {});
// The failure of a flat or inverted cell, named by the centre of its corners brought back from
// `frame` (the model's position).
[[noreturn]] void fail_flat_layer_cell(std::span<const plaster::P3> corners, const tet::WorkingFrame& frame = {});

}  // namespace pym::mesh_ops::internal
