// Meshes of points: cell centroids and the live nodes of a registry.
#pragma once
#include "containers/mesh.hpp"

namespace pym::mesh_ops {

// One POI1 submesh per submesh, in order, with one fresh node per cell at the mean of all its
// nodes (a node listed twice counts twice). A mesh without submeshes gives an empty mesh.
// Fails with "node <id> not found or collected" for the first dead node in submesh, cell and
// node order; the submeshes built before it are released with their nodes.
Mesh barycenter(const Mesh& mesh);

// One POI1 submesh of every live node of the registry, in increasing id order (nodes without
// references included, each gaining one).
Mesh from_live_nodes(const CoordsHandle& coords);

}  // namespace pym::mesh_ops
