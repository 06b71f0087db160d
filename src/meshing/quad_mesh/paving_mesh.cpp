/*
 * Keeps the per-node cell lists of the working mesh in step with its quadrangles and triangles,
 * and answers from them whether an edge can take another cell. Contour loops must go in before
 * other nodes, because contour_ids is indexed by node id. Quadrangle indices stay fixed after
 * removal, but a stored triangle index holds only until the next delete_triangle or
 * take_triangles. edge_cell_count reads both kinds of list, and edge_is_full and
 * path_has_full_edge build on its count.
 */
#include "meshing/quad_mesh/paving_mesh.hpp"

#include <algorithm>

#include "base/error.hpp"

namespace pym::paving {
namespace {

// The same key for both directions of an edge: (7, 3) and (3, 7) both give 3 in the high half and
// 7 in the low half.
std::uint64_t edge_key(std::uint32_t u, std::uint32_t v) {
  if (u > v) std::swap(u, v);
  return (std::uint64_t{u} << 32) | v;
}

void erase_all(std::vector<std::uint32_t>& list, std::uint32_t x) {
  list.erase(std::remove(list.begin(), list.end(), x), list.end());
}

// Lists a triangle once at a node, even when the node stands at two of its corners.
void attach(std::vector<std::uint32_t>& list, std::uint32_t t) {
  if (std::find(list.begin(), list.end(), t) == list.end()) list.push_back(t);
}

template <std::size_t N>
bool has_corner(const std::array<std::uint32_t, N>& cell, std::uint32_t v) {
  return std::find(cell.begin(), cell.end(), v) != cell.end();
}

}  // namespace

void PavingMesh::check_node(std::uint32_t v) const {
  PYM_ASSERT(v < points.size(), "PavingMesh: node out of range");
}

// The reference is to the live list, so copy it before a triangle write at this node. A node past
// the end of the lists reads as having no triangles.
const std::vector<std::uint32_t>& PavingMesh::node_triangles(std::uint32_t v) const {
  static const std::vector<std::uint32_t> kNone;
  check_node(v);
  return v < node_triangles_.size() ? node_triangles_[v] : kNone;
}

void PavingMesh::add_contour_loop(std::span<const std::uint32_t> coords_ids, std::span<const Point2> loop_points) {
  PYM_ASSERT(coords_ids.size() == loop_points.size() && points.size() == contour_ids.size(),
             "PavingMesh: contour nodes come first, one point per id");
  const auto first = static_cast<std::uint32_t>(points.size());
  for (std::size_t k = 0; k < coords_ids.size(); ++k) {
    contour_ids.push_back(coords_ids[k]);
    add_node(loop_points[k], 0, 1);
  }
  const auto n = static_cast<std::uint32_t>(coords_ids.size());
  // The modulo closes the loop: with first = 4 and n = 3 the edges are 4-5, 5-6 and 6-4.
  for (std::uint32_t k = 0; k < n; ++k) contour_edges_.insert(edge_key(first + k, first + (k + 1) % n));
}

std::uint32_t PavingMesh::add_node(const Point2& p, std::uint8_t mov, std::uint8_t contour) {
  PYM_ASSERT(points.size() < 0xffffffffu, "PavingMesh: too many nodes");
  const auto id = static_cast<std::uint32_t>(points.size());
  points.push_back(p);
  movable.push_back(mov);
  on_contour.push_back(contour);
  node_quads.resize(points.size());
  node_triangles_.resize(points.size());
  return id;
}

void PavingMesh::add_quad(const Quad& q) {
  for (const std::uint32_t v : q) check_node(v);
  const auto index = static_cast<std::uint32_t>(quads.size());
  quads.push_back(q);
  quad_removed.push_back(0);
  if (node_quads.size() < points.size()) node_quads.resize(points.size());
  // A repeated corner would list the quadrangle twice at that node; remove_quad erases every copy.
  for (const std::uint32_t v : q) node_quads[v].push_back(index);
}

void PavingMesh::remove_quad(std::uint32_t q) {
  PYM_ASSERT(q < quads.size() && q < quad_removed.size(), "PavingMesh: quadrangle out of range");
  quad_removed[q] = 1;
  for (const std::uint32_t v : quads[q]) erase_all(node_quads[v], q);
}

std::vector<Tri> PavingMesh::take_triangles() {
  std::vector<Tri> out = std::move(triangles_);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  triangles_.clear();
  for (auto& list : node_triangles_) list.clear();
  return out;
}

void PavingMesh::add_triangle(const Tri& t) {
  for (const std::uint32_t v : t) check_node(v);
  const auto index = static_cast<std::uint32_t>(triangles_.size());
  triangles_.push_back(t);
  if (node_triangles_.size() < points.size()) node_triangles_.resize(points.size());
  for (const std::uint32_t v : t) attach(node_triangles_[v], index);
}

void PavingMesh::set_triangle(std::uint32_t t, const Tri& corners) {
  PYM_ASSERT(t < triangles_.size(), "PavingMesh: triangle out of range");
  for (const std::uint32_t v : corners) check_node(v);
  if (node_triangles_.size() < points.size()) node_triangles_.resize(points.size());
  // The old corners must be detached before the slot is overwritten, as they are read from it.
  for (const std::uint32_t v : triangles_[t]) erase_all(node_triangles_[v], t);
  triangles_[t] = corners;
  for (const std::uint32_t v : corners) attach(node_triangles_[v], t);
}

void PavingMesh::delete_triangle(std::uint32_t t) {
  PYM_ASSERT(t < triangles_.size(), "PavingMesh: triangle out of range");
  // Detaching t comes before the renumbering below; otherwise a node shared with the last triangle
  // would lose the entry just renamed to t.
  for (const std::uint32_t v : triangles_[t]) erase_all(node_triangles_[v], t);
  const auto last = static_cast<std::uint32_t>(triangles_.size() - 1);
  if (t != last) {
    // With five triangles and t = 1, triangle 4 becomes triangle 1, so its corners' lists must say
    // 1 instead of 4.
    for (const std::uint32_t v : triangles_[last]) std::replace(node_triangles_[v].begin(), node_triangles_[v].end(), last, t);
    triangles_[t] = triangles_[last];
  }
  triangles_.pop_back();
}

bool PavingMesh::is_contour_edge(std::uint32_t u, std::uint32_t v) const {
  return contour_edges_.contains(edge_key(u, v));
}

std::uint32_t PavingMesh::edge_cell_count(std::uint32_t u, std::uint32_t v) const {
  check_node(u);
  check_node(v);
  std::uint32_t count = 0;
  if (u < node_quads.size()) {
    for (const std::uint32_t q : node_quads[u]) {
      if (quad_removed[q] == 0 && has_corner(quads[q], v)) ++count;
    }
  }
  for (const std::uint32_t t : node_triangles(u)) count += has_corner(triangles_[t], v) ? 1 : 0;
  return count;
}

bool PavingMesh::edge_is_full(std::uint32_t u, std::uint32_t v) const {
  if (u == v) return true;
  const std::uint32_t limit = is_contour_edge(u, v) ? 1 : 2;
  return edge_cell_count(u, v) >= limit;
}

bool PavingMesh::path_has_full_edge(std::span<const std::uint32_t> path) const {
  // Written as k + 1 < size so that an empty path does not wrap around; the edge from last node to
  // first is not tested.
  for (std::size_t k = 0; k + 1 < path.size(); ++k) {
    if (edge_is_full(path[k], path[k + 1])) return true;
  }
  return false;
}

}  // namespace pym::paving
