// Quadratic meshes: one shared node at the middle of every distinct edge, and the centre nodes
// that complete QUA8 cells into QUA9.
#pragma once
#include "containers/mesh.hpp"

namespace pym::mesh_ops {

// Every submesh in its quadratic counterpart (SEG2 → SEG3, TRI3 → TRI6, QUA4 → QUA8, TET4 →
// TET10, PENTA6 → PENTA15, HEX8 → HEX20): corners kept, one new node per distinct edge of the
// whole mesh at its midpoint, mid-edge nodes in the order of the kind's edge list. The new nodes
// form one block, in the order their edges are first met. Fails, adding no node, with
// "coords: mesh has no submeshes", "to_quadratic: <KIND> has no quadratic counterpart" or
// "node <id> not found or collected".
Mesh to_quadratic(const Mesh& mesh);

// QUA8 submeshes completed into QUA9 (eight ids then the centre, the mean of the four corners);
// a TRI6 submesh passes through as a copy. Another kind fails with
// "qua8_mesh_to_qua9: expected QUA8 or TRI6 submeshes, got <KIND>".
Mesh qua8_mesh_to_qua9(const Mesh& mesh);

}  // namespace pym::mesh_ops
