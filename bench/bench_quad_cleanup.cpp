// Cleanup and smoothing of the triangulator's QUA4 output on a disc: prints the mesh before, after
// cleanup + Laplacian smoothing (12 sweeps) and after cleanup + angle-based smoothing (20 sweeps),
// with the best time of each stage. Read by bench_quad_cleanup.py.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "best_ms.hpp"
#include "meshing/quad_mesh/cleanup.hpp"
#include "meshing/quad_mesh/smooth.hpp"
#include "meshing/triangulate_surface/triangulate_surface.hpp"

using namespace pym;
using namespace pym::paving;

namespace {

// Follows one planar mesh through the stages: main triangulates a disc, copies the result into a
// Planar, cleans a copy of that, then smooths two separate copies of the cleaned mesh. The points
// and movable arrays run in parallel, and quads and triangles hold indices into points. Both
// smoothings start from the same cleaned mesh, so their times and results can be compared. Output
// is written once all timing is over: times, stats, then the three meshes.
struct Planar {
  std::vector<Point2> points;
  std::vector<std::uint8_t> movable;
  std::vector<Quad> quads;
  std::vector<Tri> triangles;
};

// The counts in the header tell a reader how many point, quad and triangle lines follow. Seventeen
// significant digits let a double be read back exactly.
void print(const char* label, const Planar& m) {
  std::printf("mesh %s %zu %zu %zu\n", label, m.points.size(), m.quads.size(), m.triangles.size());
  for (const Point2& p : m.points) std::printf("%.17g %.17g\n", p[0], p[1]);
  for (const Quad& q : m.quads) std::printf("%u %u %u %u\n", q[0], q[1], q[2], q[3]);
  for (const Tri& t : m.triangles) std::printf("%u %u %u\n", t[0], t[1], t[2]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_quad_cleanup BOUNDARY_NODES SIZE\n");
    return 2;
  }
  const int n = std::atoi(argv[1]);
  const double h = std::atof(argv[2]);
  mesh_ops::ContourDomain disc;
  // Boundary nodes run counter-clockwise from (1, 0): n = 4 gives (1, 0), (0, 1), (-1, 0), (0, -1)
  // up to rounding. The first one is not repeated at the end.
  for (int i = 0; i < n; ++i) {
    const double a = 2.0 * std::numbers::pi * i / n;
    disc.outer.nodes.push_back(static_cast<std::uint32_t>(i));
    disc.outer.points.push_back({std::cos(a), std::sin(a)});
  }
  mesh_ops::internal::DomainTriangulation t;
  const double tri_ms = best_ms(1, [&] { t = mesh_ops::internal::triangulate_domain(disc, ElementType::QUA4, h, CancelCheck{}); });
  Planar before;
  before.points = t.points;
  before.movable.assign(t.points.size(), 1);
  // Relies on the triangulation listing its boundary points first; clearing their flags marks them
  // as fixed.
  for (std::size_t i = 0; i < t.boundary_count; ++i) before.movable[i] = 0;
  for (std::size_t i = 0; i < t.quads.size(); i += 4)
    before.quads.push_back({t.quads[i], t.quads[i + 1], t.quads[i + 2], t.quads[i + 3]});
  for (std::size_t i = 0; i < t.quad_triangles.size(); i += 3)
    before.triangles.push_back({t.quad_triangles[i], t.quad_triangles[i + 1], t.quad_triangles[i + 2]});

  Planar cleaned;
  CleanupStats stats;
  const double cleanup_ms = best_ms(3, [&] {
    // Each run restarts from the raw mesh, otherwise later runs would time the cleanup of an
    // already cleaned one. The copy counts in the time.
    cleaned = before;
    stats = run_cleanup_passes(cleaned.points, cleaned.movable, cleaned.quads, cleaned.triangles, CancelCheck{});
  });
  const auto smoothed = [&](std::size_t sweeps, bool angular, Planar& out) {
    return best_ms(3, [&] {
      out = cleaned;
      const NodeRings rings = build_node_rings(out.quads, out.triangles, out.points.size());
      smooth_interior_nodes(out.points, out.quads, out.triangles, out.movable, rings, sweeps, angular, CancelCheck{});
    });
  };
  Planar laplace, angle;
  const double laplace_ms = smoothed(12, false, laplace);
  const double angle_ms = smoothed(20, true, angle);
  std::printf("times %.6f %.6f %.6f %.6f\n", tri_ms, cleanup_ms, laplace_ms, angle_ms);
  std::printf("stats %llu %llu %llu %llu\n", static_cast<unsigned long long>(stats.doublets),
              static_cast<unsigned long long>(stats.switches), static_cast<unsigned long long>(stats.collapses),
              static_cast<unsigned long long>(stats.pair_collapses));
  print("before", before);
  print("laplace", laplace);
  print("angle", angle);
  return 0;
}
