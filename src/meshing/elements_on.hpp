// The cells of a mesh resting on the nodes of a second mesh.
#pragma once
#include "containers/mesh.hpp"

namespace pym::mesh_ops {

// One new submesh per submesh of `mesh` (same kind, face colour and Coords) holding, in order,
// the cells whose nodes all (strict) or at least one (not strict) are used by `points`. Fails
// with "elements_on: mesh and points are not attached to the same Coords" when both have zones.
Mesh elements_on(const Mesh& mesh, const Mesh& points, bool strict);

}  // namespace pym::mesh_ops
