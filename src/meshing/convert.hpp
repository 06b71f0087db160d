// Element-kind conversions that move no node: identity copies and splits of quadrangles and
// hexahedra; the quadrangle generators' last step, which may also promote to quadratic kinds.
#pragma once
#include <string_view>

#include "atoms/element_type.hpp"
#include "containers/mesh.hpp"

namespace pym::mesh_ops {

// Every submesh in the target kind: a copy when it has it, the kind's subdivision otherwise
// (QUA4 → TRI3, HEX8 → TET4). Fails with "coords: mesh has no submeshes" or "convert: no
// <KIND> → <KIND> conversion (supported: identity, QUA4 → TRI3, HEX8 → TET4)".
Mesh convert(const Mesh& mesh, ElementType target);

// QUA4 submeshes cut along the diagonal from their first to their third node ((a, b, c, d) →
// (a, b, c), (a, c, d)); TRI3 submeshes pass through as copies. Another kind fails with
// "split_quads_into_triangles: cannot split a <KIND> submesh (expected QUA4 or TRI3)".
Mesh split_quads_into_triangles(const Mesh& mesh);

// The last step of the quadrangle generators: QUA4 the mesh itself, TRI3 split, TRI6 split then
// to_quadratic, QUA8 to_quadratic, QUA9 to_quadratic then qua8_mesh_to_qua9; another kind fails
// with "<label>: unsupported element type <KIND> (expected QUA4, TRI3, QUA8, QUA9, TRI6)".
Mesh quad_mesh_to_element_type(Mesh mesh, ElementType element_type, std::string_view label);

}  // namespace pym::mesh_ops
