// The last stage of paving one domain: triangle pairs merged away, cleanup, flat cells mended,
// unused nodes dropped, smoothing, then the checks that the cells are valid and cover the domain exactly.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "meshing/quad_mesh/paving_mesh.hpp"

namespace pym::paving::internal {

// A finished domain: contour nodes first (ids below contour_ids.size()), then the new nodes.
struct PavedMesh {
  std::vector<Point2> points;
  std::vector<std::uint32_t> contour_ids;
  std::vector<Quad> quads;
  std::vector<Tri> triangles;
};

// `loop_sizes`: the node counts of the contour loops, entered in order from working id 0;
// `contour_area`: the domain's area (outer loop minus holes); `size`: the target size. Cells with a
// flat or straight corner are re-cut with their neighbours first; needles and cells far above the
// size are re-meshed with the cells around them. Fails with the inverted-cell message, the validity rule's
// "<name>: the mesh has an invalid cell: …" or "<name>: the paved mesh does not cover the domain
// near (x, y)", places in the input's units.
PavedMesh finish_mesh(PavingMesh&& mesh, std::span<const std::size_t> loop_sizes, double contour_area, double size,
                      std::string_view name, const CancelCheck& check);

}  // namespace pym::paving::internal
