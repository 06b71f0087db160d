// Smoothing of the free nodes of a planar mesh of quadrangles and triangles, connectivity kept.
//
// Each sweep proposes a move for every movable node from the sweep-start positions (a Jacobi
// update, the same for any thread count), keeps a move only when the worst cell around the node
// stays valid and does not get worse, then puts back the moved corners of any cell the
// simultaneous moves folded. No cell valid before a sweep is folded after it.
//
// One of quad_mesh/'s shared 2-D tools: the paver and the public cleanup and regularize run it.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/cancel.hpp"
#include "meshing/predicates.hpp"
#include "meshing/quad_mesh/paving_mesh.hpp"

namespace pym::paving {

// One-ring table in offset form: the edge neighbours and the cell tags (2i quadrangle i, 2i + 1
// triangle i) of each node, ascending without repeats.
struct NodeRings {
  std::vector<std::uint32_t> neighbour_offsets;
  std::vector<std::uint32_t> neighbours;
  std::vector<std::uint32_t> cell_offsets;
  std::vector<std::uint32_t> cells;

  std::span<const std::uint32_t> neighbours_of(std::uint32_t v) const {
    return std::span<const std::uint32_t>(neighbours).subspan(neighbour_offsets[v],
                                                                neighbour_offsets[v + 1] - neighbour_offsets[v]);
  }
  std::span<const std::uint32_t> cells_of(std::uint32_t v) const {
    return std::span<const std::uint32_t>(cells).subspan(cell_offsets[v], cell_offsets[v + 1] - cell_offsets[v]);
  }
};

// `check` runs every few thousand cells and nodes.
NodeRings build_node_rings(std::span<const Quad> quads, std::span<const Tri> triangles, std::size_t node_count,
                           const CancelCheck& check = {});

// The cells and flags a smoothing run reads.
struct SmoothingMesh {
  std::span<const Quad> quads;
  std::span<const Tri> triangles;
  std::span<const std::uint8_t> movable;
  const NodeRings& rings;
};

// Raw targets and the acceptance of one node, all read from `positions`.
std::optional<Point2> laplacian_target(const SmoothingMesh& mesh, std::span<const Point2> positions, std::uint32_t v);
std::optional<Point2> angle_based_target(const SmoothingMesh& mesh, std::span<const Point2> positions,
                                         std::uint32_t v);
double worst_incident_quality(const SmoothingMesh& mesh, std::span<const Point2> positions, std::uint32_t v,
                              const Point2& p);
std::optional<Point2> propose_node_move(const SmoothingMesh& mesh, std::span<const Point2> positions,
                                        std::uint32_t v, bool angular);

// Up to `sweeps` sweeps (angle-based rule with Laplacian fallback when `angular`, else Laplacian);
// stops at a sweep that keeps no move. `check` runs before every sweep and every few thousand
// nodes while the moves are proposed, before any is made.
void smooth_interior_nodes(std::span<Point2> positions, std::span<const Quad> quads, std::span<const Tri> triangles,
                           std::span<const std::uint8_t> movable, const NodeRings& rings, std::size_t sweeps,
                           bool angular, const CancelCheck& check);

}  // namespace pym::paving
