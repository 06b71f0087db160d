#include "ops/mesh/tetrahedralization/recovery.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/error.hpp"
#include "ops/mesh/tetrahedralization/intersect.hpp"

namespace pym::mesh_ops::tet {

std::vector<std::uint32_t> edge_corridor(TetMesh& mesh, std::uint32_t a, std::uint32_t b) {
  PYM_ASSERT(a < mesh.points.size() && b < mesh.points.size(), "edge_corridor: vertex id out of range");
  const Point3 &pa = mesh.points[a], &pb = mesh.points[b];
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
    if (!keep) continue;
    kept.push_back(c);
    for (const std::uint32_t n : cell.neighbors)
      if (n != NO_CELL && seen.insert(n).second) stack.push_back(n);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

bool crosses_facet_interior(std::span<const Point3> points, std::uint32_t t, std::uint32_t u, const Tri& f) {
  PYM_ASSERT(t < points.size() && u < points.size() && f[0] < points.size() && f[1] < points.size() && f[2] < points.size(),
             "crosses_facet_interior: vertex id out of range");
  return segment_crosses_triangle(points[t], points[u], points[f[0]], points[f[1]], points[f[2]]);
}

}  // namespace pym::mesh_ops::tet
