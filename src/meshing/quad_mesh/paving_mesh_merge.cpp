// PavingMesh::merge_nodes: every cell of one node moved onto another, all or nothing.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

#include "base/error.hpp"
#include "meshing/planar.hpp"
#include "meshing/quad_mesh/paving_mesh.hpp"

namespace pym::paving {
namespace {

// What the commit does to one quadrangle of the dropped node. For a collapse, corners still holds
// the old quadrangle and only triangle is used.
struct QuadPlan {
  std::uint32_t q;
  bool collapse;
  Quad corners;  // the rewritten quadrangle
  Tri triangle;  // the collapse triangle
};

// What the commit does to one triangle of the dropped node; corners is the rewritten triangle
// unless remove is set.
struct TriPlan {
  std::uint32_t t;
  bool remove;
  Tri corners;
};

template <std::size_t N>
int position_of(const std::array<std::uint32_t, N>& cell, std::uint32_t v) {
  for (std::size_t k = 0; k < N; ++k) {
    if (cell[k] == v) return static_cast<int>(k);
  }
  return -1;
}

// Directed edges at one node: how many cells run node → neighbour and neighbour → node.
class EdgeTally {
 public:
  explicit EdgeTally(std::uint32_t node) : node_(node) {}

  // In the cell {5, 8, 9, 6} node 8 gets one in from 5 and one out to 9. Adding N - 1 instead of
  // subtracting 1 keeps the unsigned index from wrapping.
  template <std::size_t N>
  void add(const std::array<std::uint32_t, N>& cell) {
    for (std::size_t k = 0; k < N; ++k) {
      if (cell[k] != node_) continue;
      at(cell[(k + N - 1) % N]).in += 1;
      at(cell[(k + 1) % N]).out += 1;
    }
  }
  // Each directed edge in one cell at most, a contour edge in one cell at most.
  bool valid(const PavingMesh& mesh) const {
    // Two counter-clockwise cells on either side of an edge run it in opposite directions, giving
    // in 1 and out 1. A count of 2 one way means both lie on the same side and overlap.
    for (const Count& c : counts_) {
      if (c.in > 1 || c.out > 1) return false;
      if (c.in + c.out > 1 && mesh.is_contour_edge(node_, c.neighbour)) return false;
    }
    return true;
  }

 private:
  struct Count {
    std::uint32_t neighbour;
    std::uint32_t in = 0, out = 0;
  };
  // The reference lasts only until the next call, since appending may move the counts.
  Count& at(std::uint32_t neighbour) {
    for (Count& c : counts_) {
      if (c.neighbour == neighbour) return c;
    }
    return counts_.emplace_back(Count{neighbour});
  }
  std::uint32_t node_;
  std::vector<Count> counts_;
};

}  // namespace

// Plans all rewrites against the unchanged mesh, tallies the edges that would surround keep, and
// writes only once every test has passed. The position of keep does not change, and drop stays in
// points without cells.
bool PavingMesh::merge_nodes(std::uint32_t keep, std::uint32_t drop, bool allow_collapse) {
  check_node(keep);
  check_node(drop);
  if (keep == drop || on_contour[drop] != 0) return false;

  // Quadrangles of drop: collapse those holding keep too, rewrite the others.
  const std::vector<std::uint32_t> quads_of_drop = node_quads[drop];
  std::vector<QuadPlan> quad_plans;
  for (const std::uint32_t q : quads_of_drop) {
    PYM_ASSERT(q < quads.size(), "merge_nodes: quadrangle out of range");
    const Quad& c = quads[q];
    const int g = position_of(c, drop);
    if (g < 0) continue;
    if (std::any_of(quad_plans.begin(), quad_plans.end(), [&](const QuadPlan& p) { return p.q == q; })) continue;
    if (const int f = position_of(c, keep); f >= 0) {
      // Opposite corners cannot merge: g = 3 and f = 1 give (1 - 3 + 4) % 4 = 2. Adjacent ones
      // give 1 or 3.
      if (!allow_collapse || (f - g + 4) % 4 == 2) return false;
      // Leaving out drop keeps the turning sense: {4, 5, 6, 7} with drop 5 and keep 4 becomes {6,
      // 7, 4}.
      const Tri t{c[(g + 1) % 4], c[(g + 2) % 4], c[(g + 3) % 4]};
      if (!(orient2d(points[t[0]], points[t[1]], points[t[2]]) > 0.0)) return false;
      quad_plans.push_back({q, true, c, t});
    } else {
      Quad r = c;
      r[static_cast<std::size_t>(g)] = keep;
      if (!quad_is_convex(points[r[0]], points[r[1]], points[r[2]], points[r[3]])) return false;
      quad_plans.push_back({q, false, r, {}});
    }
  }

  // Triangles of drop, in index order: delete those holding keep, rewrite the others.
  std::vector<std::uint32_t> tris_of_drop = node_triangles(drop);
  // The per-node lists have no order, so sorting makes the result independent of how they were
  // built up.
  std::sort(tris_of_drop.begin(), tris_of_drop.end());
  std::vector<TriPlan> tri_plans;
  for (const std::uint32_t t : tris_of_drop) {
    Tri c = triangles_[t];
    if (position_of(c, keep) >= 0) {
      tri_plans.push_back({t, true, c});
      continue;
    }
    c[static_cast<std::size_t>(position_of(c, drop))] = keep;
    if (!(orient2d(points[c[0]], points[c[1]], points[c[2]]) > 0.0)) return false;
    tri_plans.push_back({t, false, c});
  }

  // The cells around keep after the merge.
  EdgeTally tally(keep);
  for (const QuadPlan& p : quad_plans) {
    if (p.collapse) tally.add(p.triangle); else tally.add(p.corners);
  }
  for (const std::uint32_t q : node_quads[keep]) {
    // Quadrangles of drop were tallied from their plans above; counting one that also holds keep
    // again would spoil the tally.
    if (quad_removed[q] != 0 || std::find(quads_of_drop.begin(), quads_of_drop.end(), q) != quads_of_drop.end()) continue;
    tally.add(quads[q]);
  }
  for (const std::uint32_t t : node_triangles(keep)) {
    if (std::none_of(tri_plans.begin(), tri_plans.end(), [&](const TriPlan& p) { return p.t == t; })) tally.add(triangles_[t]);
  }
  for (const TriPlan& p : tri_plans) {
    if (!p.remove) tally.add(p.corners);
  }
  if (!tally.valid(*this)) return false;

  // Commit.
  for (const QuadPlan& p : quad_plans) {
    PYM_ASSERT(position_of(quads[p.q], drop) >= 0, "merge_nodes: planned quadrangle lost its node");
    if (p.collapse) {
      // New triangles go to the end of the list, so the triangle indices in tri_plans stay good.
      add_triangle(p.triangle);
      remove_quad(p.q);
    } else {
      quads[p.q] = p.corners;
      node_quads[keep].push_back(p.q);
    }
  }
  std::vector<std::uint32_t> removed;
  for (const TriPlan& p : tri_plans) {
    if (p.remove) removed.push_back(p.t); else set_triangle(p.t, p.corners);
  }
  // Largest index first, because each deletion moves the last triangle into the gap. With six
  // triangles and {2, 5} to delete, taking 2 first would move 5 into slot 2 and leave index 5 out
  // of range.
  std::sort(removed.begin(), removed.end(), std::greater<>());
  for (const std::uint32_t t : removed) delete_triangle(t);
  node_quads[drop].clear();
  PYM_ASSERT(node_triangles(drop).empty(), "merge_nodes: a triangle kept the dropped node");
  return true;
}

}  // namespace pym::paving
