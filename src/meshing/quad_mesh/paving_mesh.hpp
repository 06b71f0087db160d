// The paver's working mesh of one domain, in the coordinates of its meshing plane.
//
// Working node ids: the contour nodes first (outer loop, then holes, in loop order), then the
// nodes the mesher makes. Cells turn counter-clockwise. Quadrangles are removed by flag so that
// the indices in the per-node quadrangle lists stay valid; a triangle is deleted outright (the
// last one moves into its slot). Each node also lists the triangles that use it, kept with every
// triangle write, so that edge counts and merges never scan all triangles: write triangles only
// through add_triangle, set_triangle and delete_triangle.
//
// The working mesh of quad_mesh/'s shared 2-D tools: the paver and the public cleanup and
// regularize work on it.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "meshing/predicates.hpp"

namespace pym::paving {

using Quad = std::array<std::uint32_t, 4>;
using Tri = std::array<std::uint32_t, 3>;

// Where a message puts a plane point: offset + scale · p, the plane in the input's units.
struct PlaceFrame {
  Point2 offset{0.0, 0.0};
  double scale = 1.0;
  Point2 operator()(const Point2& p) const { return {offset[0] + scale * p[0], offset[1] + scale * p[1]}; }
};

class PavingMesh {
 public:
  std::vector<Point2> points;
  std::vector<std::uint8_t> movable;     // 1: made by the mesher and free to move
  std::vector<std::uint8_t> on_contour;  // 1: a contour node, never merged away
  std::vector<std::uint8_t> fine_front;  // 1: left on its front by a coarsening row (none past its end)
  bool coarsen_inside = false;           // every front node may start a coarsening run, not only these
  bool fine_inside = false;  // a coarsening row left a short edge alone for an end that does not coarsen
  bool round_ranks = false;              // choices by a computed length or score rank it rank_rounded
  bool closed_fine = false;  // rows converged on a loop of edges far below the size, closed as it was
  std::vector<Quad> quads;
  std::vector<std::uint8_t> quad_removed;
  std::vector<std::uint32_t> contour_ids;  // Coords id of each contour node
  std::vector<std::vector<std::uint32_t>> node_quads;  // live quadrangles at each node, in attach order
  PlaceFrame place;                                     // for the places messages name

  std::size_t node_count() const { return points.size(); }
  const std::vector<Tri>& triangles() const { return triangles_; }
  // Triangles that use each node (no order).
  const std::vector<std::uint32_t>& node_triangles(std::uint32_t v) const;

  // Appends the nodes of a contour loop (movable 0, on_contour 1) with their Coords ids, and its
  // edges, the closing one included, to the contour edges. Before any mesher node.
  void add_contour_loop(std::span<const std::uint32_t> coords_ids, std::span<const Point2> loop_points);
  // Appends a node; returns its id.
  std::uint32_t add_node(const Point2& p, std::uint8_t movable, std::uint8_t on_contour);
  void add_quad(const Quad& q);
  // Flags quadrangle q removed and drops it from its corners' lists, keeping their order.
  void remove_quad(std::uint32_t q);
  void add_triangle(const Tri& t);
  void set_triangle(std::uint32_t t, const Tri& corners);
  // Moves the last triangle into slot t and shortens the list.
  void delete_triangle(std::uint32_t t);

  bool is_contour_edge(std::uint32_t u, std::uint32_t v) const;
  // Live quadrangles of u having v as a corner (a diagonal counts), plus triangles having both.
  std::uint32_t edge_cell_count(std::uint32_t u, std::uint32_t v) const;
  // True for u = v; else when the edge carries its limit: one cell on a contour edge, two on any other.
  bool edge_is_full(std::uint32_t u, std::uint32_t v) const;
  // True at the first consecutive pair of the path whose edge is full.
  bool path_has_full_edge(std::span<const std::uint32_t> path) const;

  // Moves every cell of `drop` onto `keep` when the result stays valid around `keep`; false
  // leaves the mesh untouched. A contour node is never dropped; a quadrangle holding both
  // nodes collapses to a triangle only when `allow_collapse`.
  bool merge_nodes(std::uint32_t keep, std::uint32_t drop, bool allow_collapse);

  // Hands the triangle list over, leaving none and dropping the per-node triangle lists.
  std::vector<Tri> take_triangles();

 private:
  void check_node(std::uint32_t v) const;
  std::vector<Tri> triangles_;
  std::vector<std::vector<std::uint32_t>> node_triangles_;
  std::unordered_set<std::uint64_t> contour_edges_;  // smaller id << 32 | larger id
};

}  // namespace pym::paving
