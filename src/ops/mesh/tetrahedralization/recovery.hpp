// Read-only queries of boundary recovery on the working tetrahedralization.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "ops/mesh/tetrahedralization/delaunay.hpp"

namespace pym::mesh_ops::tet {

// The cells in the way of the segment ab: those holding a or b or with a face the closed segment
// meets, reached from the star of a through such cells; ascending.
std::vector<std::uint32_t> edge_corridor(TetMesh& mesh, std::uint32_t a, std::uint32_t b);
// The segment tu passes strictly through the inside of the triangle f.
bool crosses_facet_interior(std::span<const Point3> points, std::uint32_t t, std::uint32_t u, const Tri& f);

}  // namespace pym::mesh_ops::tet
