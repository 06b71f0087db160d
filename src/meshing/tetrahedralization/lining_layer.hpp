// The layer triangulate_volume's lining stands on, and all it asks of the layer growth its caller
// hands in: one layer of prisms grown inward from a TRI3 envelope, and the triangles that bound
// the void it leaves.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/cancel.hpp"
#include "containers/mesh.hpp"
#include "meshing/tetrahedralization/envelope.hpp"

namespace pym::mesh_ops::internal::tet {

struct LiningLayer {
  // Per node of the layer's front: its Coords id (an envelope node's), whether the layer grew it,
  // and its position in the working coordinates of `frame`.
  std::vector<std::uint32_t> node_ids;
  std::vector<std::uint8_t> grown;
  std::vector<std::array<double, 3>> positions;
  WorkingFrame frame{};
  // Per prism, in front indices: its inner face, then the envelope facet it grew from.
  std::vector<std::array<std::uint32_t, 6>> prisms;
  // The inner faces that bound the void, wound as the front (none when the void closed).
  std::vector<std::array<std::uint32_t, 3>> void_triangles;
};

// The layer `factor` times the mean facet edge deep grown inward from `envelope`, failing by
// throwing; none when the envelope cannot carry a layer of prisms alone.
using GrowLiningLayer =
    std::function<std::optional<LiningLayer>(const Mesh& envelope, double factor, const CancelCheck& cancel)>;

}  // namespace pym::mesh_ops::internal::tet
