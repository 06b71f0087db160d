// Transfinite (Coons) patches: a structured quadrangle grid filling four SEG2 sides.
#pragma once
#include "atoms/element_type.hpp"
#include "containers/mesh.hpp"

namespace pym::mesh_ops {

// The (N1 + 1) × (N2 + 1) grid bounded by the closed contour side1 → side2 → side3 → side4
// (side3 and side4 read backwards), interior nodes placed by Coons blending of the four sides,
// QUA4 cells turning the way the contour does; then quad_mesh_to_element_type(…, "transfinite").
Mesh transfinite(const Mesh& side1, const Mesh& side2, const Mesh& side3, const Mesh& side4, ElementType element_type);

}  // namespace pym::mesh_ops
