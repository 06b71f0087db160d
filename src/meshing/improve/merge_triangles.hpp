// Merging the triangles of a quadrangle-dominant 2-D mesh in pairs: direct merges into convex
// quadrangles, hexagon re-splits with one or two neighbouring quadrangles, and migration of a
// triangle across at most 24 quadrangles to the nearest other triangle. Every quadrangle these
// make is strictly convex with no corner above kMaxQuadCorner (170°), the bound of
// triangulate_surface's pairing. No node moves or is added. Every sign is taken by the exact
// predicates and every angle from differences of positions, on positions scaled by a power of two
// to an extent near 1: a mesh merges alike wherever it sits and at any scale. Pairs wait in queues
// by edge key and a failed test is not run again until a cell it read changes, so the work grows
// as n log n.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "containers/mesh.hpp"
#include "meshing/improve/improve.hpp"

namespace pym::mesh_ops {

// Rewrites the cells of a working mesh; the quadrangles keep their order ahead of the new ones.
// `check` runs first, then every thousand or so tests or cells.
void merge_working_triangles(WorkingMesh& working, const CancelCheck& check);

// Import, merge, export on the input's node ids. Fails with the import's messages.
Mesh merge_triangles(const Mesh& mesh, const CancelCheck& check);

}  // namespace pym::mesh_ops
