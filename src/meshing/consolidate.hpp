// Consolidation: one submesh per element type, duplicate cells dropped.
#pragma once
#include "containers/mesh.hpp"

namespace pym::mesh_ops {

// One new unsealed submesh per element type, in the order the types first occur, holding the
// cells of every submesh of that type in mesh order, a cell equal (same ids in the same order)
// to one already kept dropped; the face colour of the first submesh of the type. Fails with
// "coords: mesh has no submeshes".
Mesh consolidate_mesh(const Mesh& mesh);

}  // namespace pym::mesh_ops
