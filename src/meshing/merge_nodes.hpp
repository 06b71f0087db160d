// Node welding: the nodes a mesh's cells use that lie within `tol` of each other (transitively)
// become one node, the smallest id of each cluster, at its own position.
#pragma once
#include <cstdint>
#include <span>

#include "containers/mesh.hpp"
#include "meshing/bucket_grid.hpp"

namespace pym::mesh_ops {

// By copy: a new mesh, one unsealed submesh per submesh (same kind and face colour), cells
// redirected to the representatives, collapsing cells dropped. In place: every submesh's
// connectivity rewritten after every submesh has been checked (none sealed, no cell would
// collapse); the result lists the same handles. Prints a one-line tally on stdout on success.
// Fails with "merge_nodes: tol must be ≥ 0, got <tol>", "coords: mesh has no submeshes",
// "merge_nodes: node <id> does not belong to this Coords", "node <id> not found or collected"
// or the in-place refusals, changing nothing.
Mesh merge_nodes(const Mesh& mesh, double tol, bool in_place);

namespace internal {

// The grid the weld searches: the nodes `ids` (ascending) at their active positions (the caller
// holds the Coords read lock), about one cell per node over the axes of non-zero extent, never
// narrower than `tol` on an axis of several cells (tol > 0). Each cell keeps its ids ascending.
BucketGrid<> weld_grid(std::span<const std::uint32_t> ids, const Coords& coords, double tol);

}  // namespace internal

}  // namespace pym::mesh_ops
