// Delaunay refinement of the inside cells: the circumcentre of a badly shaped or too large cell
// is inserted by a cavity confined to the inside, which never crosses an envelope facet; a centre
// inside a facet's diametral sphere is given up (unless the cell is far above the size and the
// centre stands fair over the facet), so the envelope is never split.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/cancel.hpp"
#include "meshing/tetrahedralization/delaunay.hpp"
#include "meshing/tetrahedralization/envelope.hpp"

namespace pym::mesh_ops::internal::tet {

// The centre of the sphere through the four points, by Cramer's rule; nothing when the system is
// singular or not finite.
std::optional<Point3> tet_circumcenter(std::span<const Point3> points, const Quad& cell);
// The shortest of the six edges.
double shortest_edge(std::span<const Point3> points, const Quad& cell);
// False when x lies strictly inside the sphere centred at the triangle's circumcentre through its
// corners; true for a degenerate triangle.
bool outside_diametral_sphere(const Point3& x, const Point3& a, const Point3& b, const Point3& c);

// The most points one refinement inserts: 12 per live cell present at the start, or 12 per cell
// of edge `size` that the inside volume holds when that is more, the latter never above 2^22.
std::size_t refinement_budget(std::size_t live_cells, double inside_volume, double size);

// Inserts circumcentres of inside cells whose radius-to-shortest-edge ratio exceeds 2.05 or whose
// circumradius exceeds √6/4·size, within refinement_budget; that of a cell thrice as large may lie
// inside an envelope facet's diametral sphere where it makes a cell with the facet whose smallest
// dihedral angle is 35° or more. When that puts in fewer than a quarter of the inner points cells
// of the size would have (a coarse envelope's facets keep the centres out), the points of a
// body-centred cubic lattice of spacing `size` over the box of the cells left thrice as large go
// in where the cell holding them is still that large, inside a facet's diametral sphere only where
// they stand fair over it (35°, or 20° where none does at 35°), and the refinement runs again. The
// flags grow with the mesh, every new cell inside. Returns the number of points inserted.
std::size_t refine_cells(TetMesh& mesh, std::vector<std::uint8_t>& inside, const FaceKeySet& protected_faces,
                         double size, const CancelCheck& cancel);

// Inserts the centroid of each inside cell whose four corners are all below `fixed` (envelope
// points) and whose smallest dihedral angle is below `angle`, the worst first (then by their sorted
// corners, so that a turned solid is taken in the same order), by a cavity confined to the inside
// that may come near a facet but never crosses one, and places it by search_vertex_place over its
// star. 2-3 flips (never of an envelope facet) then mend the inside cells below `angle` among the
// star, the cells beside it and those these make; after that, while the angles below `angle` of the
// cells made do not beat those of the cells replaced (better_poor_angles' order), the made cell
// that decides it gets a flip or the removal of an edge no envelope facet holds, each taken only
// where it raises the smallest angle of the cells it replaces. The cells out of smoothing's reach
// are weighed first (those of points below `fixed` alone, and those whose only free corner is the
// new point when no other corner of the cells made is free), all cells only where those tie. The
// point and those changes stay only when the made cells win; else the mesh and the flags are put
// back as they were. Returns the number of points kept.
std::size_t split_envelope_slivers(TetMesh& mesh, std::vector<std::uint8_t>& inside, const FaceKeySet& protected_faces,
                                   const EnvelopeTables& tables, std::size_t fixed, double angle,
                                   const CancelCheck& cancel);
// The same for the live inside cell c alone, whatever its corners; true when a point went in.
bool split_cell(TetMesh& mesh, std::vector<std::uint8_t>& inside, const FaceKeySet& protected_faces, std::uint32_t c);

}  // namespace pym::mesh_ops::internal::tet
