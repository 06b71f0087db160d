// Connectivity cleanup of a quadrangle-dominant planar mesh: doublet merges, diagonal switches and
// the collapses that give up interior nodes of three cells, alone or in pairs.
//
// Cells turn counter-clockwise. A cell is named by its tag: 2i for quadrangle i, 2i + 1 for
// triangle i. Nodes are never renumbered and never moved unless movable; a node given up stays in
// `points` with no cell using it. Cells are removed by flag during the passes and compacted at the end.
//
// One of quad_mesh/'s shared 2-D tools: the paver and the public cleanup and regularize run it.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/cancel.hpp"
#include "meshing/predicates.hpp"
#include "meshing/quad_mesh/paving_mesh.hpp"

namespace pym::paving {


// The caller's arrays, borrowed for one cleanup, with the live flags of the cells.
class CleanupMesh {
 public:
  // Checks that every corner is below the node count and that `movable` covers every node.
  CleanupMesh(std::span<Point2> points, std::span<const std::uint8_t> movable, std::vector<Quad>& quads,
              std::vector<Tri>& triangles);

  std::span<Point2> points;
  std::span<const std::uint8_t> movable;
  std::vector<Quad>& quads;
  std::vector<Tri>& triangles;
  std::vector<std::uint8_t> quad_alive;
  std::vector<std::uint8_t> triangle_alive;
  // Per-node lists a pass may borrow and hand back, so that their storage is reused.
  std::vector<std::vector<std::uint32_t>> spare_cells;

  std::size_t node_count() const { return points.size(); }
  bool alive(std::uint32_t tag) const;
  void set_alive(std::uint32_t tag, bool value);
  // The corners of a tagged cell (three for a triangle).
  std::span<const std::uint32_t> corners(std::uint32_t tag) const;
  // Drops the dead cells, keeping the live ones in order.
  void compact();
};

// Per node, the tags of the live cells using it: quadrangles ascending, then triangles ascending.
using NodeCells = std::vector<std::vector<std::uint32_t>>;

// The long loops of the cleanup run `check` every 4096 items.
void rebuild_node_cells(const CleanupMesh& mesh, NodeCells& node_cells, const CancelCheck& check = {});
// Sum of the cell angles at each node (from −0.0; unsigned angles, 0 at a zero-length edge).
std::vector<double> node_angle_sums(const CleanupMesh& mesh, const NodeCells& node_cells, const CancelCheck& check = {});
// Angle sum over π/2, rounded half away from zero, clamped to 1..6 (1 for NaN).
std::int64_t ideal_valence(double angle_sum);

// (4/√3)·orient2d / 2 over the longest squared edge: 1 for an equilateral triangle, 0 when all
// corners coincide, negative when clockwise.
double triangle_quality(const Point2& p0, const Point2& p1, const Point2& p2);

// Shape score of a tagged cell: quad_quality for a quadrangle; (4/√3)·area / longest² for a
// triangle, 0 when that is 0. Positive exactly when the cell is valid.
double cell_quality(std::uint32_t tag, std::span<const Point2> points, std::span<const Quad> quads,
                    std::span<const Tri> triangles);

// Eight damped Laplacian steps of the movable ring nodes towards their edge neighbours in the
// listed cells; a step that leaves a listed cell at quality ≤ 0 is taken back.
void relax_ring(std::span<Point2> points, std::span<const std::uint8_t> movable, std::span<const std::uint32_t> ring,
                std::span<const std::uint32_t> tags, std::span<const Quad> quads,
                std::span<const Tri> triangles);

struct CleanupStats {
  std::uint64_t doublets = 0;
  std::uint64_t switches = 0;
  std::uint64_t collapses = 0;
  std::uint64_t pair_collapses = 0;
  std::uint64_t total() const { return doublets + switches + collapses + pair_collapses; }
};

// One pass each; they return the number of moves made (the collapses are in collapse.hpp).
std::uint64_t remove_doublets(CleanupMesh& mesh, const NodeCells& node_cells, const CancelCheck& check = {});
std::uint64_t switch_diagonals(CleanupMesh& mesh, const CancelCheck& check = {});

// Cycles of doublets, pair collapses, single collapses and switches until one changes nothing, six
// at most; `check` runs before every cycle and every few thousand items within. The cell lists
// come back compacted.
CleanupStats run_cleanup_passes(std::span<Point2> points, std::span<const std::uint8_t> movable,
                                std::vector<Quad>& quads, std::vector<Tri>& triangles,
                                const CancelCheck& check);

}  // namespace pym::paving
