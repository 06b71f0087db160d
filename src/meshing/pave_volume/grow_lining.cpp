/*
 * Runs the layer grower for a single layer, caps the resulting front, and repacks its nodes,
 * prisms and inner triangles as the lining handed to the core mesher.
 */
#include "meshing/pave_volume/grow_lining.hpp"

#include <utility>

#include "meshing/pave_volume/grow_layers.hpp"
#include "meshing/pave_volume/pyramids.hpp"

namespace pym::mesh_ops::internal {

std::optional<tet::LiningLayer> grow_lining_layer(const Mesh& envelope, double factor, const CancelCheck& cancel) {
  double scale = 1.0;
  // With no thickness given, the step is the mean edge length times `factor`: 0.5 grows half an
  // edge deep. A fold throws instead of returning none.
  plaster::PlasterFront front = grow_plaster_layers(envelope, 1, std::nullopt, cancel, factor, std::nullopt, &scale,
                                                     /*optimise_cells=*/false);
  const PyramidCap cap = cap_quads_with_pyramids(front, scale);
  // The result carries prisms only, so a hexahedron or a pyramid rules it out.
  if (!cap.pyramids.empty() || !front.hexes.empty()) return std::nullopt;
  // Moving empties the front's arrays, so the cap and the test above must come first.
  tet::LiningLayer layer{std::move(front.node_ids), std::move(front.layer_node), std::move(front.positions),
                         scale,                     std::move(front.prisms),     {}};
  // Without pyramids there is no apex: every entry is a front index.
  for (const CapTriangle& t : drop_paired_triangles(cap.triangles))
    layer.void_triangles.push_back(
        {static_cast<std::uint32_t>(t[0]), static_cast<std::uint32_t>(t[1]), static_cast<std::uint32_t>(t[2])});
  return layer;
}

}  // namespace pym::mesh_ops::internal
