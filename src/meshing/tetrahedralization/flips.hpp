// Local changes of the working tetrahedralization shared by recovery, improvement and vertex
// removal: the 2-3 flip and edge removal by re-filling a growing region. Both change the mesh only
// through replace_cells, so an attempt that is not possible leaves it as it was.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "meshing/tetrahedralization/delaunay.hpp"
#include "meshing/tetrahedralization/envelope.hpp"

namespace pym::mesh_ops::internal::tet {

struct EdgeRemovalOutcome {
  bool done = false;
  std::vector<std::uint32_t> cells;  // the new cells, when done
};

// Cell t and its neighbour across face i become three cells around the segment of their apexes.
// A refusal of replace_cells is thrown unchanged.
EdgeRemovalOutcome flip_2_3(TetMesh& mesh, std::uint32_t t, int i);
// Re-fills the cells around edge ab without it, growing the region by layers of neighbours up to
// max_cells; with a floor, only a re-fill whose smallest dihedral angle beats it is taken.
EdgeRemovalOutcome remove_edge(TetMesh& mesh, std::uint32_t a, std::uint32_t b, const EnvelopeTables& tables,
                               std::size_t max_cells, std::optional<double> quality_floor);
// The envelope facets that are faces of the region's cells, sorted by their stored ids.
std::vector<Tri> cavity_envelope_facets(TetMesh& mesh, std::span<const std::uint32_t> region, const EnvelopeTables& tables);

}  // namespace pym::mesh_ops::internal::tet
