// Skin of a volume mesh: its boundary facets grouped into flat faces.
#pragma once
#include "containers/mesh.hpp"

namespace pym::mesh_ops {

// A new mesh on the same nodes: one submesh per flat face and facet kind (kinds in the
// alphabetical order of their names), faces in the order of their first facet. A boundary
// facet is a side no other cell carries (sides matched by their sorted corner ids), its nodes
// ordered to face away from its cell's other corners whatever the cell's own node order; faces
// grow across shared corner edges while neighbouring unit normals differ by at most angle_deg.
// Fails with "coords: mesh has no submeshes", "skin: only 3-D volume meshes are supported, got
// dim=<d>", "skin: only volume meshes are supported, got <TYPE> (topological dim <d>)",
// "skin: mesh has no volume cells" or "node <id> not found or collected".
Mesh skin(const Mesh& mesh, double angle_deg);

}  // namespace pym::mesh_ops
