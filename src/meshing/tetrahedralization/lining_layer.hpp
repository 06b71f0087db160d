// The layer triangulate_volume's lining stands on, and all it asks of the layer growth: one layer
// of prisms grown inward from a TRI3 envelope, and the triangles that bound the void it leaves.
// Declared here by the lining, defined by pave_volume (pave_volume/lining_layer.cpp).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/cancel.hpp"
#include "containers/mesh.hpp"

namespace pym::mesh_ops::internal {

struct LiningLayer {
  // Per node of the layer's front: its Coords id (an envelope node's), whether the layer grew it,
  // and its position in working coordinates (the model's times `scale`).
  std::vector<std::uint32_t> node_ids;
  std::vector<std::uint8_t> grown;
  std::vector<std::array<double, 3>> positions;
  double scale = 1.0;
  // Per prism, in front indices: its inner face, then the envelope facet it grew from.
  std::vector<std::array<std::uint32_t, 6>> prisms;
  // The inner faces that bound the void, wound as the front (none when the void closed).
  std::vector<std::array<std::uint32_t, 3>> void_triangles;
};

// The layer `factor` times the mean facet edge deep, grown and smoothed as pave_volume grows its
// layers and failing as they do; none when the envelope has QUA4 facets (the layer would hold a
// hexahedron or need a pyramid).
std::optional<LiningLayer> grow_lining_layer(const Mesh& envelope, double factor, const CancelCheck& cancel);

}  // namespace pym::mesh_ops::internal
