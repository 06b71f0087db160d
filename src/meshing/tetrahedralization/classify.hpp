// Which cells of the recovered tetrahedralization lie inside the envelope: each side of every
// envelope facet is seeded from the facet's orientation and flooded across faces that are not
// envelope facets; every live cell must be reached from exactly one side.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "base/cancel.hpp"
#include "meshing/tetrahedralization/envelope.hpp"

namespace pym::mesh_ops::internal::tet {

// One byte per cell slot: 1 inside, 0 outside or dead.
std::vector<std::uint8_t> classify_cells(TetMesh& mesh, const Envelope& envelope, const FaceKeySet& keys,
                                         const CancelCheck& cancel);
// Marks every cell connected to a seed through faces whose key is not in `keys`.
void flood_cells(const TetMesh& mesh, const FaceKeySet& keys, std::span<const std::uint32_t> seeds,
                 std::vector<std::uint8_t>& marks, const CancelCheck& cancel);

}  // namespace pym::mesh_ops::internal::tet
