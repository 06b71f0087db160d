// The collapses of the cleanup: interior nodes of three cells given up alone or in pairs, their
// star of cells re-cut with no interior node, the ring relaxed and the move undone when the worst
// cell around gets worse.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "meshing/quad_mesh/cleanup.hpp"

namespace pym::paving {

// Up to two quadrangles and a triangle, counter-clockwise.
struct RecutCandidate {
  std::array<Quad, 2> quads{};
  std::size_t quad_count = 0;
  std::optional<Tri> triangle;
};

// The re-cuts of a star polygon of 3 to 7 sides, in candidate order; none for other sizes.
std::vector<RecutCandidate> recut_candidates(std::span<const std::uint32_t> ring);
// The worst cell of a candidate, 0 when one of its quadrangles is not strictly convex.
double recut_quality(const RecutCandidate& candidate, std::span<const Point2> points);

// The shared step of both collapses: re-cuts the star polygon `ring` (counter-clockwise, simple,
// 3 to 7 nodes) with no interior node, relaxes the ring and keeps the result unless the worst cell
// around got worse. Returns the judged tags (neighbourhood, then the new cells) when it commits;
// otherwise the mesh is as it was.
std::optional<std::vector<std::uint32_t>> recut_star(CleanupMesh& mesh, const NodeCells& node_cells,
                                                     std::span<const std::int64_t> valence,
                                                     std::span<const std::int64_t> ideal,
                                                     std::span<const std::uint32_t> centres,
                                                     std::span<const std::uint32_t> star,
                                                     std::span<const std::uint32_t> ring);

// The boundary walk of a pair's star, from its smallest node; none when it is not one closed loop.
std::optional<std::vector<std::uint32_t>> pair_star_ring(const CleanupMesh& mesh, std::span<const std::uint32_t> star);

// One pass of pair collapses (two neighbouring interior nodes, 3-3 or 3-4 cells) and one of
// single-node collapses (an interior node of three cells); they return the number committed and
// run `check` every 4096 items.
std::uint64_t collapse_node_pairs(CleanupMesh& mesh, const CancelCheck& check = {});
std::uint64_t collapse_single_nodes(CleanupMesh& mesh, const CancelCheck& check = {});

}  // namespace pym::paving
