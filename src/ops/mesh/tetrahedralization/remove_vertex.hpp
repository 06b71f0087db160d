// Taking a vertex out of the working tetrahedralization, and with it the surface nodes that
// fitting added at edge midpoints where the mesh allows it.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "base/cancel.hpp"
#include "ops/mesh/tetrahedralization/delaunay.hpp"
#include "ops/mesh/tetrahedralization/envelope.hpp"

namespace pym::mesh_ops::tet {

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

}  // namespace pym::mesh_ops::tet
