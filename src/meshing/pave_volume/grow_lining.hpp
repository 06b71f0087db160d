// The layer pave_volume grows for triangulate_volume's lining, handed in as the mesher's
// `TriangulateVolumeOptions::lining_layer`.
#pragma once
#include <optional>

#include "base/cancel.hpp"
#include "containers/mesh.hpp"
#include "meshing/tetrahedralization/lining_layer.hpp"

namespace pym::mesh_ops::internal {

// The layer `factor` times the mean facet edge deep, grown and smoothed as pave_volume grows its
// layers and failing as they do; none when the envelope has QUA4 facets (the layer would hold a
// hexahedron or need a pyramid).
std::optional<tet::LiningLayer> grow_lining_layer(const Mesh& envelope, double factor, const CancelCheck& cancel);

}  // namespace pym::mesh_ops::internal
