// Taking a vertex out of the working tetrahedralization, and with it the surface nodes that
// fitting added at edge midpoints where the mesh allows it.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/cancel.hpp"
#include "meshing/tetrahedralization/delaunay.hpp"
#include "meshing/tetrahedralization/envelope.hpp"

namespace pym::mesh_ops::internal::tet {

// Re-fills the cells around a without it so that the replacement faces (none holding a) become
// faces of the mesh, removing non-envelope edges at a first when the star cannot be re-filled at
// once. True when a is no vertex of any cell any more; false may follow edge removals that
// changed the mesh. A node on the hull has its hull faces replaced by the replacement faces that
// share an edge with them.
bool remove_vertex(TetMesh& mesh, std::uint32_t a, std::span<const Tri> replacement, const EnvelopeTables& tables);

// Takes the edge nodes that subdivision added out of the mesh and the envelope again, newest
// first, where the four facets around a node merge into two and remove_vertex succeeds; nodes
// below `first` stay. Returns the nodes taken out, in that order; `cancel` runs before each.
std::vector<std::uint32_t> uncut_envelope(TetMesh& mesh, Envelope& envelope, std::uint32_t first,
                                          const CancelCheck& cancel);

// The facets that node n, added by `entry`, cut `around` (its facets) from: two for an edge node,
// one for a facet node; none when the facets around n are not that pattern.
std::optional<std::vector<Tri>> merged_facets(std::uint32_t n, const SurfaceSplit& entry, std::span<const Tri> around);

// Drops the cells not flagged inside; the envelope becomes the mesh's hull.
void drop_outside_cells(TetMesh& mesh, std::span<const std::uint8_t> inside);

// Node n on the hull, whose hull faces are a cut of `merged` (wound outward), moves strictly
// inside: its star (grown by up to two layers of neighbours while no place fits) becomes the cone
// from n's new place over the star's boundary with `merged` for n's hull faces, so the hull is
// `merged` there again; n keeps its id. Of a few places along the inward normal and towards the
// region's corners, the one with the best smallest dihedral angle is taken. False, nothing
// changed, when no place leaves every cell positive.
bool move_node_inside(TetMesh& mesh, std::uint32_t n, std::span<const Tri> merged);

// Gives the envelope back its facets as read: each node that subdivision added, newest first, is
// taken out of the mesh (remove_vertex) or else moved inside (move_node_inside), after the cells
// outside the envelope are dropped. The points keep their ids; the envelope's points end at its
// read nodes. False when a node can do neither (the mesh then holds what was done so far).
bool restore_envelope(TetMesh& mesh, Envelope& envelope, std::span<const std::uint8_t> inside,
                      const CancelCheck& cancel);

}  // namespace pym::mesh_ops::internal::tet
