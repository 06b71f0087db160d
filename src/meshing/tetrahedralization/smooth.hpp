// Cell quality measures of the volume mesher and the improvement of the inside cells' shapes.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/cancel.hpp"
#include "meshing/tetrahedralization/delaunay.hpp"
#include "meshing/tetrahedralization/envelope.hpp"
#include "meshing/tetrahedralization/flips.hpp"

namespace pym::mesh_ops::internal::tet {

// The smallest of the six dihedral angles, in degrees; 0 for a degenerate cell.
double min_dihedral_angle(std::span<const Point3> points, const Quad& cell);
// 12 (3V)^(2/3) / Σ edge²: 1 for the regular tetrahedron, 0 for a flat cell.
double mean_ratio_quality(std::span<const Point3> points, const Quad& cell);

// The smallest dihedral angles of the live inside cells, measured on the pool, in slot order.
std::vector<double> inside_angles(const TetMesh& mesh, std::span<const std::uint8_t> inside);

// The first vertex of a live cell that is none of a, b, c.
std::optional<std::uint32_t> opposite_vertex(std::span<const TetCell> cells, std::uint32_t cell, std::uint32_t a,
                                             std::uint32_t b, std::uint32_t c);

// A fingerprint of each point's coordinates, by their bits.
void point_fingerprints(std::span<const Point3> points, std::vector<std::uint64_t>& out);
// A fingerprint, never 0, of what a flip sweep's visit of live cell t reads: its vertices, those
// of the cells across its faces (or their absence) and the fingerprints `points` of all their
// points. With the envelope's face keys given, the visit's outcome is a function of these.
std::uint64_t flip_visit_fingerprint(const TetMesh& mesh, std::span<const std::uint64_t> points, std::uint32_t t);

// Raises the smallest dihedral angles of the inside cells by passes of 2-3 flips, smoothing of
// the free vertices and edge removal (of the cells below 12 degrees, or on a thin solid below
// the share of thin_solid.hpp, at the call's start), never touching an envelope facet, edge or
// point. Returns the smallest angle left among the live inside cells (+inf when there is none).
// An interrupt leaves the mesh valid with the changes made so far. `failed` (when given, kept
// over calls on one mesh and envelope) holds the edge removals that found nothing, the cells none of whose edges
// could go and what the flip visits that flipped nothing read, so that a later call re-examines
// only the cells made or moved since.
double improve_quality(TetMesh& mesh, std::span<const std::uint8_t> inside, std::span<const std::uint8_t> free,
                       const FaceKeySet& keys, const EnvelopeTables& tables, const CancelCheck& cancel,
                       FailedRemovals* failed = nullptr);

// A pattern search on the position of vertex v, over the cells `all` around it and those of them
// inside, `in`, when the smallest angle of `in` is below `below` degrees: steps either way along
// the normal of the worst inside cell's far face and four directions in that face (from its
// centroid towards v's foot, square to that, and the two between), so that a turned mesh is
// searched alike; halved when none gains, each kept only when it raises that angle and leaves
// every cell positive. Returns that angle where v ends (infinity when `in` is empty).
double search_vertex_place(TetMesh& mesh, std::uint32_t v, std::span<const Quad> all, std::span<const Quad> in,
                           double below);

// Moves each free vertex whose inside cells fall below `below` degrees by that search over its
// star. Returns the number of vertices moved.
std::size_t polish_poor_vertices(TetMesh& mesh, std::span<const std::uint8_t> inside, std::span<const std::uint8_t> free,
                                 double below, const CancelCheck& cancel);

}  // namespace pym::mesh_ops::internal::tet
