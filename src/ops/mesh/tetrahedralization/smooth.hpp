// Cell quality measures of the volume mesher.
#pragma once
#include <span>

#include "ops/mesh/tetrahedralization/delaunay.hpp"

namespace pym::mesh_ops::tet {

// The smallest of the six dihedral angles, in degrees; 0 for a degenerate cell.
double min_dihedral_angle(std::span<const Point3> points, const Quad& cell);
// 12 (3V)^(2/3) / Σ edge²: 1 for the regular tetrahedron, 0 for a flat cell.
double mean_ratio_quality(std::span<const Point3> points, const Quad& cell);

}  // namespace pym::mesh_ops::tet
