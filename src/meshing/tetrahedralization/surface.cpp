#include "meshing/tetrahedralization/surface.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/error.hpp"
#include "meshing/tetrahedralization/fill.hpp"
#include "meshing/tetrahedralization/flips.hpp"
#include "meshing/tetrahedralization/intersect.hpp"
#include "meshing/tetrahedralization/recovery.hpp"
#include "meshing/triangulation.hpp"

namespace pym::mesh_ops::internal::tet {
namespace {

constexpr int kMaxMoves = 256;
constexpr std::size_t kSearchFaces = 12;

Point2 project(const Point3& p, const std::array<std::size_t, 2>& axes) { return {p[axes[0]], p[axes[1]]}; }

}  // namespace

std::vector<FaceHandle> hull_faces_at(TetMesh& mesh, std::uint32_t v) {
  std::vector<FaceHandle> out;
  for (const std::uint32_t c : mesh.star(v))
    for (int f = 0; f < 4; ++f) {
      if (mesh.cells[c].neighbors[static_cast<std::size_t>(f)] != NO_CELL) continue;
      const Tri t = mesh.face_vertices(c, f);
      if (t[0] == v || t[1] == v || t[2] == v) out.emplace_back(c, f);
    }
  std::sort(out.begin(), out.end());
  return out;
}

bool wedge_contains(std::span<const Point3> points, const std::array<std::size_t, 2>& axes, const Tri& triangle,
                    std::uint32_t p, std::uint32_t q) {
  std::array<std::uint32_t, 2> other{};
  std::size_t k = 0;
  for (const std::uint32_t v : triangle)
    if (v != p) {
      if (k == 2) return false;
      other[k++] = v;
    }
  if (k != 2) return false;
  const Point2 pp = project(points[p], axes), a = project(points[other[0]], axes), b = project(points[other[1]], axes),
               qq = project(points[q], axes);
  return orient2d(pp, a, qq) * orient2d(pp, a, b) > 0 && orient2d(pp, b, qq) * orient2d(pp, b, a) > 0;
}

bool surface_recut(TetMesh& mesh, std::uint32_t a, std::uint32_t b, const EnvelopeTables& tables,
                   std::size_t max_cavity_cells) {
  const auto& pts = mesh.points;
  const auto tri = [&](const FaceHandle& h) { return mesh.face_vertices(h.first, h.second); };
  const auto coplanar = [&](const Tri& t, std::uint32_t v) { return orient3d(pts[t[0]], pts[t[1]], pts[t[2]], pts[v]) == 0; };

  // Plane and start.
  const auto at_a = hull_faces_at(mesh, a);
  const auto first = std::find_if(at_a.begin(), at_a.end(), [&](const FaceHandle& h) { return coplanar(tri(h), b); });
  if (first == at_a.end()) return false;
  const Tri t0 = tri(*first);
  auto axes = projection_axes(pts[t0[0]], pts[t0[1]], pts[t0[2]]);
  const auto start = std::find_if(at_a.begin(), at_a.end(), [&](const FaceHandle& h) {
    const Tri t = tri(h);
    return coplanar(t, b) && wedge_contains(pts, axes, t, a, b);
  });
  if (start == at_a.end()) return false;

  // Walk across the coplanar hull faces the segment crosses.
  std::vector<FaceHandle> visited{*start};
  FaceHandle current = *start;
  const Tri st = tri(*start);
  if (st[0] != b && st[1] != b && st[2] != b) {
    std::array<std::uint32_t, 2> e{};
    std::size_t k = 0;
    for (const std::uint32_t v : st)
      if (v != a) {
        PYM_ASSERT(k < 2, "surface_recut: a start face without two other vertices");
        e[k++] = v;
      }
    PYM_ASSERT(k == 2, "surface_recut: a start face without two other vertices");
    const Point2 pa = project(pts[a], axes), pb = project(pts[b], axes);
    bool reached = false;
    for (int move = 0; move < kMaxMoves && !reached; ++move) {
      const auto at_e0 = hull_faces_at(mesh, e[0]);
      const auto next = std::find_if(at_e0.begin(), at_e0.end(), [&](const FaceHandle& h) {
        if (h == current || std::find(visited.begin(), visited.end(), h) != visited.end()) return false;
        const Tri t = tri(h);
        return (t[0] == e[1] || t[1] == e[1] || t[2] == e[1]) && coplanar(t, b);
      });
      if (next == at_e0.end()) return false;
      visited.push_back(*next);
      current = *next;
      const Tri t = tri(current);
      std::uint32_t apex = NO_CELL;
      for (const std::uint32_t v : t)
        if (v != e[0] && v != e[1]) {
          apex = v;
          break;
        }
      if (apex == NO_CELL) return false;
      if (apex == b) {
        reached = true;
        break;
      }
      const double s = orient2d(pa, pb, project(pts[apex], axes));
      if (s == 0) return false;
      if (orient2d(pa, pb, project(pts[e[0]], axes)) * s < 0)
        e = {e[0], apex};
      else if (orient2d(pa, pb, project(pts[e[1]], axes)) * s < 0)
        e = {e[1], apex};
      else
        return false;
    }
    if (!reached) return false;
  }

  // The patch and its boundary ring.
  std::vector<Tri> patch;
  for (const FaceHandle& h : visited) patch.push_back(tri(h));
  for (const Tri& t : patch)
    if (tables.facet_keys.contains(face_key(t))) return false;
  std::unordered_map<EdgeKey, int, KeyHash> count;
  for (const Tri& t : patch)
    for (int k = 0; k < 3; ++k) ++count[EdgeKey{std::min(t[k], t[(k + 1) % 3]), std::max(t[k], t[(k + 1) % 3])}];
  std::unordered_map<std::uint32_t, std::uint32_t> successor;
  std::size_t boundary_edges = 0;
  for (const Tri& t : patch)
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t u = t[k], w = t[(k + 1) % 3];
      if (count[EdgeKey{std::min(u, w), std::max(u, w)}] != 1) continue;
      if (!successor.emplace(u, w).second) return false;
      ++boundary_edges;
    }
  if (boundary_edges == 0) return false;
  std::uint32_t ring_start = NO_CELL;
  for (const auto& [v, w] : successor) ring_start = std::min(ring_start, v);
  std::vector<std::uint32_t> ring{ring_start};
  for (std::uint32_t v = ring_start;;) {
    const auto it = successor.find(v);
    if (it == successor.end()) return false;
    v = it->second;
    if (v == ring_start) break;
    if (ring.size() >= boundary_edges) return false;
    ring.push_back(v);
  }
  if (ring.size() != boundary_edges) return false;
  const auto ia = std::find(ring.begin(), ring.end(), a), ib = std::find(ring.begin(), ring.end(), b);
  if (ia == ring.end() || ib == ring.end()) return false;
  const auto chain = [&](std::size_t from, std::size_t to) {
    std::vector<std::uint32_t> c{ring[from]};
    for (std::size_t k = from; k != to;) {
      k = (k + 1) % ring.size();
      c.push_back(ring[k]);
    }
    return c;
  };
  const auto pos_a = static_cast<std::size_t>(ia - ring.begin()), pos_b = static_cast<std::size_t>(ib - ring.begin());

  // New triangles, wound like hull faces.
  axes = projection_axes(pts[patch[0][0]], pts[patch[0][1]], pts[patch[0][2]]);
  if (!mesh.live(visited[0].first)) return false;
  const std::uint32_t reference = mesh.cells[visited[0].first].vertices[static_cast<std::size_t>(visited[0].second)];
  std::vector<Tri> fresh;
  for (const auto& c : {chain(pos_a, pos_b), chain(pos_b, pos_a)}) {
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
      fresh.push_back(orient3d(pts[ci], pts[cj], pts[ck], pts[reference]) < 0 ? Tri{ci, cj, ck} : Tri{ci, ck, cj});
    }
  }

  // Re-fill the cells under the patch, growing the region while the fill fails.
  std::vector<std::uint32_t> region;
  for (const FaceHandle& h : visited) region.push_back(h.first);
  std::sort(region.begin(), region.end());
  region.erase(std::unique(region.begin(), region.end()), region.end());
  std::vector<FaceKey> old_keys;
  for (const Tri& t : patch) old_keys.push_back(face_key(t));
  for (;;) {
    std::vector<Tri> faces = mesh.region_boundary_faces(region);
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
    if (region.size() > max_cavity_cells || region.size() <= before) return false;
  }
}

}  // namespace pym::mesh_ops::internal::tet
