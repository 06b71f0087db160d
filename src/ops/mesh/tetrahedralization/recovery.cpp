/*
 * Forces a wanted edge into the tetrahedralization by rebuilding cells near it, without adding
 * points. recover_edge repeats single repairs, going from local to wide: flip a crossed face,
 * remove a crossed edge, recut the surface, then refill a whole cavity. edge_corridor tells it
 * which cells to work on, and grow_cavity widens the cavity when a refill fails. Cell ids go stale
 * once the mesh changes, so a step ends at its first success and the next one gathers the corridor
 * again.
 */
#include "ops/mesh/tetrahedralization/recovery.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/error.hpp"
#include "ops/mesh/tetrahedralization/fill.hpp"
#include "ops/mesh/tetrahedralization/flips.hpp"
#include "ops/mesh/tetrahedralization/intersect.hpp"
#include "ops/mesh/tetrahedralization/surface.hpp"

namespace pym::mesh_ops::tet {

std::vector<std::uint32_t> edge_corridor(TetMesh& mesh, std::uint32_t a, std::uint32_t b) {
  PYM_ASSERT(a < mesh.points.size() && b < mesh.points.size(), "edge_corridor: vertex id out of range");
  const Point3 &pa = mesh.points[a], &pb = mesh.points[b];
  // The cells of the star hold a, so they are all kept. If a has no cells the result is empty.
  std::vector<std::uint32_t> stack = mesh.star(a), kept;
  std::unordered_set<std::uint32_t> seen(stack.begin(), stack.end());
  while (!stack.empty()) {
    const std::uint32_t c = stack.back();
    stack.pop_back();
    PYM_ASSERT(mesh.live(c), "live cell");
    const TetCell& cell = mesh.cells[c];
    bool keep = cell.holds(a) || cell.holds(b);
    for (int f = 0; f < 4 && !keep; ++f) {
      const Tri t = mesh.face_vertices(c, f);
      keep = segment_meets_triangle(pa, pb, Triangle{mesh.points[t[0]], mesh.points[t[1]], mesh.points[t[2]]});
    }
    // A rejected cell does not pass the search on to its neighbours, which keeps the walk close to
    // the segment.
    if (!keep) continue;
    kept.push_back(c);
    for (const std::uint32_t n : cell.neighbors)
      if (n != NO_CELL && seen.insert(n).second) stack.push_back(n);
  }
  // The order no longer depends on the walk, so callers try repairs in order of cell id.
  std::sort(kept.begin(), kept.end());
  return kept;
}

bool crosses_facet_interior(std::span<const Point3> points, std::uint32_t t, std::uint32_t u, const Tri& f) {
  PYM_ASSERT(t < points.size() && u < points.size() && f[0] < points.size() && f[1] < points.size() && f[2] < points.size(),
             "crosses_facet_interior: vertex id out of range");
  return segment_crosses_triangle(points[t], points[u], points[f[0]], points[f[1]], points[f[2]]);
}

std::vector<std::uint32_t> grow_cavity(std::span<const TetCell> cells, std::span<const std::uint32_t> list) {
  std::vector<std::uint32_t> out(list.begin(), list.end());
  // The loop runs over the input and not over out, so one call adds a single layer. A result of
  // unchanged size means there was no neighbour left to add.
  for (const std::uint32_t c : list) {
    PYM_ASSERT(c < cells.size(), "grow_cavity: cell id out of range");
    for (const std::uint32_t n : cells[c].neighbors)
      if (n != NO_CELL && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool try_remove_edge(TetMesh& mesh, std::uint32_t vi, std::uint32_t vj, const EnvelopeTables& tables,
                     std::size_t max_cavity_cells) {
  // Removing the edge would destroy an envelope facet that the mesh already has. A facet that is
  // not yet a face does not block it.
  if (const auto it = tables.edge_facets.find(EdgeKey{std::min(vi, vj), std::max(vi, vj)}); it != tables.edge_facets.end())
    for (const Tri& f : it->second)
      if (!cells_on_face(mesh, f[0], f[1], f[2]).empty()) return false;
  if (remove_edge(mesh, vi, vj, tables, max_cavity_cells, std::nullopt).done) return true;
  std::vector<std::uint32_t> fan;
  for (const std::uint32_t c : mesh.star(vi))
    if (mesh.cells[c].holds(vj)) fan.push_back(c);
  std::sort(fan.begin(), fan.end());
  for (const std::uint32_t c : fan) {
    PYM_ASSERT(mesh.live(c), "live fan cell");
    for (int i = 0; i < 4; ++i) {
      const std::uint32_t opposite = mesh.cells[c].vertices[static_cast<std::size_t>(i)];
      // Face i lies opposite vertex i, so it holds the whole edge only when that vertex is neither
      // end.
      if (opposite == vi || opposite == vj) continue;
      if (tables.facet_keys.contains(face_key(mesh.face_vertices(c, i)))) continue;
      // Flipping a face that holds the edge leaves one cell fewer around it, say 4 after 5. True
      // therefore means progress: the edge may still exist.
      if (flip_2_3(mesh, c, i).done) return true;
    }
  }
  return false;
}

void recover_edge(TetMesh& mesh, std::uint32_t a, std::uint32_t b, const EnvelopeTables& tables,
                  std::size_t max_cavity_cells, std::size_t max_edge_steps) {
  const auto& p = mesh.points;
  // One repair; false when none applies.
  const auto step = [&]() -> bool {
    const std::vector<std::uint32_t> corridor = edge_corridor(mesh, a, b);
    for (const std::uint32_t c : corridor)
      for (int f = 0; f < 4; ++f) {
        const Tri t = mesh.face_vertices(c, f);
        // A face that holds a or b meets the segment at its end, so it is not in the way.
        if (t[0] == a || t[1] == a || t[2] == a || t[0] == b || t[1] == b || t[2] == b) continue;
        if (tables.facet_keys.contains(face_key(t))) continue;
        if (crosses_facet_interior(p, a, b, t) && flip_2_3(mesh, c, f).done) return true;
      }
    constexpr int kPairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    for (const std::uint32_t c : corridor) {
      PYM_ASSERT(mesh.live(c), "live corridor cell");
      for (const auto& [i, j] : kPairs) {
        const std::uint32_t vi = mesh.cells[c].vertices[i], vj = mesh.cells[c].vertices[j];
        if (vi == a || vi == b || vj == a || vj == b) continue;
        // Where the segment runs through an edge it crosses no face interior there, so the flips
        // above cannot clear it.
        if (!coplanar_segments_cross(p[a], p[b], p[vi], p[vj])) continue;
        if (try_remove_edge(mesh, vi, vj, tables, max_cavity_cells)) return true;
      }
    }
    if (surface_recut(mesh, a, b, tables, max_cavity_cells)) return true;
    if (max_cavity_cells == 0) return false;
    // The size limit below applies to grown cavities; the first one is tried whatever its size.
    std::vector<std::uint32_t> cavity = edge_corridor(mesh, a, b);
    if (cavity.empty()) return false;
    FillConstraints constraints;
    constraints.required_edges = {{a, b}};
    for (;;) {
      const std::vector<Tri> faces = mesh.region_boundary_faces(cavity);
      // The required facets depend on the cavity, so they are collected again after each growth.
      // The search budget also starts afresh.
      constraints.required_faces = cavity_envelope_facets(mesh, cavity, tables);
      std::uint32_t budget = 3000;
      if (const auto cells = fill_by_search(p, faces, constraints, budget)) {
        try {
          (void)mesh.replace_cells(cavity, *cells, "an edge recovery", false);
          // The fill was required to contain ab, so the outer loop finds the edge and stops.
          return true;
        } catch (const Error&) {
          // refused: grow and try again
        }
      }
      // replace_cells makes its tiling checks before it changes any cell, so after a refusal the
      // cavity's ids still hold and it can be grown.
      std::vector<std::uint32_t> grown = grow_cavity(mesh.cells, cavity);
      if (grown.size() > max_cavity_cells || grown.size() == cavity.size()) return false;
      cavity = std::move(grown);
    }
  };
  // The edge is tested before each step, so an edge that already exists costs no repair. Running
  // out of steps or repairs returns without an error.
  for (std::size_t steps = 0; steps < max_edge_steps && !mesh.has_edge(a, b); ++steps)
    if (!step()) return;
}

}  // namespace pym::mesh_ops::tet
