// The surface re-cut of edge recovery: an envelope edge lying in a flat part of the hull is
// brought in by walking the coplanar hull faces from a to b, cutting that patch along ab into two
// polygons, triangulating both in the plane and re-filling the cells under the patch. Adds no
// point.
#pragma once
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "meshing/tetrahedralization/delaunay.hpp"
#include "meshing/tetrahedralization/envelope.hpp"

namespace pym::mesh_ops::internal::tet {

using FaceHandle = std::pair<std::uint32_t, int>;  // (cell, face index)

// The hull faces holding v, ascending by cell then face.
std::vector<FaceHandle> hull_faces_at(TetMesh& mesh, std::uint32_t v);
// q lies strictly inside the triangle's angle at p, in the projection on `axes`.
bool wedge_contains(std::span<const Point3> points, const std::array<std::size_t, 2>& axes, const Tri& triangle,
                    std::uint32_t p, std::uint32_t q);
// True when the mesh changed; every failure leaves it as it was.
bool surface_recut(TetMesh& mesh, std::uint32_t a, std::uint32_t b, const EnvelopeTables& tables,
                   std::size_t max_cavity_cells);

}  // namespace pym::mesh_ops::internal::tet
