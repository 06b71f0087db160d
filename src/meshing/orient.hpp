// Cell orientation: inversion of every cell, and consistent orientation of neighbours.
#pragma once
#include "containers/mesh.hpp"

namespace pym::mesh_ops {

// A new mesh on the same nodes, one new unsealed submesh per submesh (same kind and face colour),
// each cell through its kind's reversing permutation (POI1 cells unchanged). Fails with
// "coords: mesh has no submeshes".
Mesh invert(const Mesh& mesh);
// The same with the cells flipped so that cells sharing a facet traverse it in opposite
// directions: each connected component keeps the orientation of its lowest-numbered cell
// (cells numbered across the mesh, zone after zone). A facet of three or more cells links
// nothing; a one-sided surface is not reported. Fails with "coords: mesh has no submeshes".
Mesh orient(const Mesh& mesh);

}  // namespace pym::mesh_ops
