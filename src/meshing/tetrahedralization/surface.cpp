/*
 * Brings a missing edge ab into the hull where it crosses coplanar hull faces, by changing how
 * existing points are joined. The faces crossed are gathered first, from the one the segment
 * enters at a to the one holding b, then reduced to their outline, which ab splits into two
 * polygons to triangulate. Only the last step, the refill, replaces cells, so an earlier failure
 * just returns. Faces are passed along as (cell, face index) pairs, which are good only while
 * those cells stand.
 */
#include "meshing/tetrahedralization/surface.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "base/error.hpp"
#include "meshing/tetrahedralization/fill.hpp"
#include "meshing/tetrahedralization/flips.hpp"
#include "meshing/tetrahedralization/intersect.hpp"
#include "meshing/tetrahedralization/recovery.hpp"
#include "meshing/triangulation.hpp"

namespace pym::mesh_ops::internal::tet {
namespace {

// Bounds the walk of crossed_faces: each move adds one face, so a patch has at most 257 with the
// start face.
constexpr int kMaxMoves = 256;
constexpr std::size_t kSearchFaces = 12;

// Dropping a coordinate may mirror the plane, so callers compare orient2d signs with each other
// and never read one alone as a winding.
Point2 project(const Point3& p, const std::array<std::size_t, 2>& axes) { return {p[axes[0]], p[axes[1]]}; }

}  // namespace

std::vector<FaceHandle> hull_faces_at(TetMesh& mesh, std::uint32_t v) {
  std::vector<FaceHandle> out;
  for (const std::uint32_t c : mesh.star(v))
    for (int f = 0; f < 4; ++f) {
      // No neighbour across a face means that it lies on the hull.
      if (mesh.cells[c].neighbors[static_cast<std::size_t>(f)] != NO_CELL) continue;
      const Tri t = mesh.face_vertices(c, f);
      // Each cell of the star also has a face opposite v, which may be on the hull without holding
      // v.
      if (t[0] == v || t[1] == v || t[2] == v) out.emplace_back(c, f);
    }
  // The searches over this list take the first match, so sorting makes their choice independent of
  // the star's order.
  std::sort(out.begin(), out.end());
  return out;
}

// Tests that q is on b's side of line pa and on a's side of line pb. With p (0,0), a (1,0), b
// (0,1), the point (1,1) passes although it is outside the triangle, while (2,0) lies on a side,
// gives a zero product and fails.
bool wedge_contains(std::span<const Point3> points, const std::array<std::size_t, 2>& axes, const Tri& triangle,
                    std::uint32_t p, std::uint32_t q) {
  std::array<std::uint32_t, 2> other{};
  std::size_t k = 0;
  for (const std::uint32_t v : triangle)
    if (v != p) {
      // A third vertex other than p means that p is no corner of this triangle.
      if (k == 2) return false;
      other[k++] = v;
    }
  if (k != 2) return false;
  const Point2 pp = project(points[p], axes), a = project(points[other[0]], axes), b = project(points[other[1]], axes),
               qq = project(points[q], axes);
  return orient2d(pp, a, qq) * orient2d(pp, a, b) > 0 && orient2d(pp, b, qq) * orient2d(pp, b, a) > 0;
}

namespace {

Tri face_tri(const TetMesh& mesh, const FaceHandle& h) { return mesh.face_vertices(h.first, h.second); }

// The test has no tolerance: any nonzero orient3d counts as off the plane.
bool coplanar(const TetMesh& mesh, const Tri& t, std::uint32_t v) {
  const auto& pts = mesh.points;
  return orient3d(pts[t[0]], pts[t[1]], pts[t[2]], pts[v]) == 0;
}

// The hull face at a, coplanar with b, whose angle at a holds b, and the axes of the plane's
// projection; nothing when there is none.
std::optional<FaceHandle> start_face(TetMesh& mesh, std::uint32_t a, std::uint32_t b, std::array<std::size_t, 2>& axes) {
  const auto& pts = mesh.points;
  const auto at_a = hull_faces_at(mesh, a);
  const auto first =
      std::find_if(at_a.begin(), at_a.end(), [&](const FaceHandle& h) { return coplanar(mesh, face_tri(mesh, h), b); });
  if (first == at_a.end()) return std::nullopt;
  const Tri t0 = face_tri(mesh, *first);
  // The axes are chosen once and handed back, so that the walk compares its signs in the same
  // projection as the wedge test.
  axes = projection_axes(pts[t0[0]], pts[t0[1]], pts[t0[2]]);
  const auto start = std::find_if(at_a.begin(), at_a.end(), [&](const FaceHandle& h) {
    const Tri t = face_tri(mesh, h);
    return coplanar(mesh, t, b) && wedge_contains(pts, axes, t, a, b);
  });
  if (start == at_a.end()) return std::nullopt;
  return *start;
}

// The coplanar hull faces segment ab crosses, from `start` to the one holding b, each across the
// edge the segment leaves the last one by; empty when the walk leaves the plane, meets a vertex
// on the segment or takes too many moves.
std::vector<FaceHandle> crossed_faces(TetMesh& mesh, std::uint32_t a, std::uint32_t b, const FaceHandle& start,
                                      const std::array<std::size_t, 2>& axes) {
  const auto& pts = mesh.points;
  std::vector<FaceHandle> visited{start};
  FaceHandle current = start;
  const Tri st = face_tri(mesh, start);
  if (st[0] == b || st[1] == b || st[2] == b) return visited;
  // The edge through which the segment leaves the current face; its two ends lie on opposite sides
  // of ab.
  std::array<std::uint32_t, 2> e{};
  std::size_t k = 0;
  for (const std::uint32_t v : st)
    if (v != a) {
      PYM_ASSERT(k < 2, "surface_recut: a start face without two other vertices");
      e[k++] = v;
    }
  PYM_ASSERT(k == 2, "surface_recut: a start face without two other vertices");
  const Point2 pa = project(pts[a], axes), pb = project(pts[b], axes);
  for (int move = 0; move < kMaxMoves; ++move) {
    const auto at_e0 = hull_faces_at(mesh, e[0]);
    // Looks for the unvisited hull face on the other side of edge e. Testing b alone is enough for
    // the plane: e is already in it, and e with a point off its line fixes it.
    const auto next = std::find_if(at_e0.begin(), at_e0.end(), [&](const FaceHandle& h) {
      if (h == current || std::find(visited.begin(), visited.end(), h) != visited.end()) return false;
      const Tri t = face_tri(mesh, h);
      return (t[0] == e[1] || t[1] == e[1] || t[2] == e[1]) && coplanar(mesh, t, b);
    });
    if (next == at_e0.end()) return {};
    visited.push_back(*next);
    current = *next;
    const Tri t = face_tri(mesh, current);
    std::uint32_t apex = NO_CELL;
    for (const std::uint32_t v : t)
      if (v != e[0] && v != e[1]) {
        apex = v;
        break;
      }
    if (apex == NO_CELL) return {};
    if (apex == b) return visited;
    const double s = orient2d(pa, pb, project(pts[apex], axes));
    // The apex lies on the line ab, so the segment would run through a vertex and could not become
    // a single edge.
    if (s == 0) return {};
    // The next edge joins the apex to the end of e on the other side of ab. If e[0] and the apex
    // are both left of ab and e[1] is right, the first test fails, the second holds and e becomes
    // {e[1], apex}.
    if (orient2d(pa, pb, project(pts[e[0]], axes)) * s < 0)
      e = {e[0], apex};
    else if (orient2d(pa, pb, project(pts[e[1]], axes)) * s < 0)
      e = {e[1], apex};
    else
      return {};
  }
  return {};
}

// The boundary ring of the patch, in its winding from the smallest vertex; empty unless the
// boundary edges form one simple loop.
std::vector<std::uint32_t> boundary_ring(const std::vector<Tri>& patch) {
  // An edge between two patch triangles is counted twice and one on the outline once, whichever
  // way each triangle runs along it.
  std::unordered_map<EdgeKey, int, KeyHash> count;
  for (const Tri& t : patch)
    for (int k = 0; k < 3; ++k) ++count[EdgeKey{std::min(t[k], t[(k + 1) % 3]), std::max(t[k], t[(k + 1) % 3])}];
  std::unordered_map<std::uint32_t, std::uint32_t> successor;
  std::size_t boundary_edges = 0;
  for (const Tri& t : patch)
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t u = t[k], w = t[(k + 1) % 3];
      if (count[EdgeKey{std::min(u, w), std::max(u, w)}] != 1) continue;
      // A second edge leaving the same vertex means that the outline touches itself there.
      if (!successor.emplace(u, w).second) return {};
      ++boundary_edges;
    }
  if (boundary_edges == 0) return {};
  // Starting from the smallest vertex keeps the ring independent of the hash map's order.
  std::uint32_t ring_start = NO_CELL;
  for (const auto& [v, w] : successor) ring_start = std::min(ring_start, v);
  std::vector<std::uint32_t> ring{ring_start};
  for (std::uint32_t v = ring_start;;) {
    const auto it = successor.find(v);
    if (it == successor.end()) return {};
    v = it->second;
    if (v == ring_start) break;
    if (ring.size() >= boundary_edges) return {};
    ring.push_back(v);
  }
  // A shorter ring leaves edges over, as with a hole: an outline of 6 edges around a hole of 3
  // gives 9 boundary edges but a ring of 6 or 3.
  if (ring.size() != boundary_edges) return {};
  return ring;
}

// Appends the triangles of both chains of the ring between positions pos_a and pos_b, ear-clipped
// in the patch's plane and wound like hull faces (`reference` lies inside, behind the patch);
// false when a chain is flat or cannot be clipped.
bool chain_triangles(std::span<const Point3> pts, const std::vector<std::uint32_t>& ring, std::size_t pos_a,
                     std::size_t pos_b, const Tri& first_face, std::uint32_t reference, std::vector<Tri>& fresh) {
  // Copies the ring from one position to the other, both ends included, wrapping at the end. For
  // the ring a, x, b, y the two calls give a, x, b and b, y, a, so ab closes both polygons.
  const auto chain = [&](std::size_t from, std::size_t to) {
    std::vector<std::uint32_t> c{ring[from]};
    for (std::size_t k = from; k != to;) {
      k = (k + 1) % ring.size();
      c.push_back(ring[k]);
    }
    return c;
  };
  const auto axes = projection_axes(pts[first_face[0]], pts[first_face[1]], pts[first_face[2]]);
  for (const auto& c : {chain(pos_a, pos_b), chain(pos_b, pos_a)}) {
    // a and b are already neighbours on this side of the ring, so there is nothing to fill.
    if (c.size() == 2) continue;
    std::vector<Point2> poly;
    for (const std::uint32_t v : c) poly.push_back(project(pts[v], axes));
    double area = 0.0;
    for (std::size_t k = 0; k < poly.size(); ++k) {
      const Point2 &p = poly[k], &q = poly[(k + 1) % poly.size()];
      area += p[0] * q[1] - q[0] * p[1];
    }
    if (area * 0.5 == 0) return false;
    std::vector<IndexTriangle> ears;
    try {
      ears = ear_clip_2d(poly);
    } catch (const Error&) {
      return false;
    }
    for (const auto& [i, j, k] : ears) {
      PYM_ASSERT(i < c.size() && j < c.size() && k < c.size(), "surface_recut: ear index out of range");
      const std::uint32_t ci = c[i], cj = c[j], ck = c[k];
      // The winding is settled in space against `reference`, since the projection may have
      // mirrored the ears.
      fresh.push_back(orient3d(pts[ci], pts[cj], pts[ck], pts[reference]) < 0 ? Tri{ci, cj, ck} : Tri{ci, ck, cj});
    }
  }
  return true;
}

// Re-fills the cells under the patch, with the fresh triangles in place of the patch's, growing
// the region while the fill fails.
bool refill_under_patch(TetMesh& mesh, const std::vector<FaceHandle>& visited, const std::vector<Tri>& patch,
                        const std::vector<Tri>& fresh, const EnvelopeTables& tables, std::size_t max_cavity_cells) {
  std::vector<std::uint32_t> region;
  for (const FaceHandle& h : visited) region.push_back(h.first);
  // One cell can own several patch faces; it must enter the region once.
  std::sort(region.begin(), region.end());
  region.erase(std::unique(region.begin(), region.end()), region.end());
  std::vector<FaceKey> old_keys;
  for (const Tri& t : patch) old_keys.push_back(face_key(t));
  for (;;) {
    std::vector<Tri> faces = mesh.region_boundary_faces(region);
    // The old patch and the fresh triangles share one outline, so the swap keeps the region's
    // boundary closed. It is redone each round because growing the region changes its other faces.
    std::erase_if(faces, [&](const Tri& f) { return std::find(old_keys.begin(), old_keys.end(), face_key(f)) != old_keys.end(); });
    faces.insert(faces.end(), fresh.begin(), fresh.end());
    FillConstraints constraints;
    constraints.required_faces = cavity_envelope_facets(mesh, region, tables);
    std::vector<Tri> missing;
    if (refill_region(mesh, region, faces, faces.size() <= kSearchFaces ? &faces : nullptr, constraints,
                      "a surface re-cut", true, missing))
      return true;
    const std::size_t before = region.size();
    region = grow_through_faces(mesh, region, missing);
    // The cap applies to grown regions only, after the first attempt; stopping when nothing was
    // added ensures that the loop ends.
    if (region.size() > max_cavity_cells || region.size() <= before) return false;
  }
}

}  // namespace

bool surface_recut(TetMesh& mesh, std::uint32_t a, std::uint32_t b, const EnvelopeTables& tables,
                   std::size_t max_cavity_cells) {
  std::array<std::size_t, 2> axes{};
  const auto start = start_face(mesh, a, b, axes);
  if (!start) return false;
  const std::vector<FaceHandle> visited = crossed_faces(mesh, a, b, *start, axes);
  if (visited.empty()) return false;
  std::vector<Tri> patch;
  for (const FaceHandle& h : visited) patch.push_back(face_tri(mesh, h));
  // An envelope facet in the patch would be cut away by the new triangles, so the re-cut is
  // refused.
  for (const Tri& t : patch)
    if (tables.facet_keys.contains(face_key(t))) return false;
  const std::vector<std::uint32_t> ring = boundary_ring(patch);
  if (ring.empty()) return false;
  const auto ia = std::find(ring.begin(), ring.end(), a), ib = std::find(ring.begin(), ring.end(), b);
  if (ia == ring.end() || ib == ring.end()) return false;
  if (!mesh.live(visited[0].first)) return false;
  // The cell's vertex opposite its patch face lies behind the hull; as the patch is flat, this one
  // point serves to orient all the fresh triangles.
  const std::uint32_t reference = mesh.cells[visited[0].first].vertices[static_cast<std::size_t>(visited[0].second)];
  std::vector<Tri> fresh;
  if (!chain_triangles(mesh.points, ring, static_cast<std::size_t>(ia - ring.begin()),
                       static_cast<std::size_t>(ib - ring.begin()), patch[0], reference, fresh))
    return false;
  return refill_under_patch(mesh, visited, patch, fresh, tables, max_cavity_cells);
}

}  // namespace pym::mesh_ops::internal::tet
