// Timings and outputs of the paving front pieces; bench_paving_fronts.py runs it and compares.
//   bench_paving_fronts close      closes wavy loops of 4 … 256 nodes, prints time and cells
//   bench_paving_fronts grid N M   builds a ProximityGrid over N points and runs M nearest-point
//                                  queries, prints both times
//   bench_paving_fronts stages pave|grid L W H
//                                  paves the L × W rectangle cut at spacing H (grid: with the grid
//                                  core at size H), prints the seconds of the loop of fronts and of
//                                  finish_mesh and the cell count
// Loops and points come from closed formulas that the Python script repeats.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "meshing/bucket_grid.hpp"
#include "meshing/paving/close.hpp"
#include "meshing/paving/finish_mesh.hpp"
#include "meshing/paving/grid.hpp"
#include "meshing/paving/pave_surface.hpp"

#include "best_ms.hpp"

namespace {

using pym::Point2;

// The wavy loop of n nodes: radius 1 + 0.15 sin(3a), counter-clockwise.
std::vector<Point2> wavy_loop(int n) {
  std::vector<Point2> p;
  for (int k = 0; k < n; ++k) {
    const double a = 2.0 * std::numbers::pi * k / n;
    const double r = 1.0 + 0.15 * std::sin(3.0 * a);
    p.push_back({r * std::cos(a), r * std::sin(a)});
  }
  return p;
}

// Kronecker sequence in the unit square: (frac(k·g1 + s1), frac(k·g2 + s2)).
Point2 kronecker(std::size_t k, double s1, double s2) {
  constexpr double g1 = 0.7548776662466927, g2 = 0.5698402909980532;
  const double x = static_cast<double>(k) * g1 + s1, y = static_cast<double>(k) * g2 + s2;
  return {x - std::floor(x), y - std::floor(y)};
}

void close_loops() {
  for (const int n : {4, 6, 8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256}) {
    const auto points = wavy_loop(n);
    std::vector<std::uint32_t> loop(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) loop[static_cast<std::size_t>(k)] = static_cast<std::uint32_t>(k);
    pym::paving::internal::ClosedCells cells;
    const double ms = best_ms(n <= 64 ? 50 : 10, [&] {
      cells = {};
      pym::paving::internal::close_loop(points, loop, static_cast<std::uint32_t>(n), cells);
    });
    std::printf("loop %d %.6f\n", n, ms);
    for (const Point2& p : cells.new_points) std::printf("point %.17g %.17g\n", p[0], p[1]);
    for (const auto& q : cells.quads) std::printf("quad %u %u %u %u\n", q[0], q[1], q[2], q[3]);
    for (const auto& t : cells.triangles) std::printf("tri %u %u %u\n", t[0], t[1], t[2]);
    std::printf("end\n");
  }
}

void grid(std::size_t n, std::size_t m) {
  std::vector<Point2> points(n), queries(m);
  for (std::size_t k = 0; k < n; ++k) points[k] = kronecker(k, 0.0, 0.0);
  for (std::size_t k = 0; k < m; ++k) queries[k] = kronecker(k, 0.5, 0.25);
  const double radius = 3.0 / std::sqrt(static_cast<double>(n));
  pym::ProximityGrid g = pym::ProximityGrid::from_points(points, 0.0);
  const double build = best_ms(5, [&] { g = pym::ProximityGrid::from_points(points, 0.0); });
  std::size_t found = 0;
  const double query = best_ms(5, [&] {
    found = 0;
    for (const Point2& q : queries) found += g.nearest_point(points, q, radius) ? 1 : 0;
  });
  std::printf("grid %zu %zu %.6f %.6f %zu\n", n, m, build, query, found);
}

// The rectangle's corners, each side cut into pieces of about h, counter-clockwise.
std::vector<Point2> rectangle(double l, double w, double h) {
  const Point2 c[4] = {{0, 0}, {l, 0}, {l, w}, {0, w}};
  std::vector<Point2> out;
  for (int s = 0; s < 4; ++s) {
    const Point2 &a = c[s], &b = c[(s + 1) % 4];
    const int k = std::max(1, static_cast<int>(std::lround(std::hypot(b[0] - a[0], b[1] - a[1]) / h)));
    for (int j = 0; j < k; ++j) out.push_back({a[0] + (b[0] - a[0]) * j / k, a[1] + (b[1] - a[1]) * j / k});
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The driver's stages one by one, as pave_domain runs them for one domain.
void stages(bool grid_mode, double l, double w, double h) {
  namespace pv = pym::paving;
  pym::mesh_ops::ContourDomain domain;
  domain.outer.points = rectangle(l, w, h);
  const std::size_t n = domain.outer.points.size();
  for (std::size_t k = 0; k < n; ++k) domain.outer.nodes.push_back(static_cast<std::uint32_t>(k));
  pv::PavingMesh mesh;
  mesh.add_contour_loop(domain.outer.nodes, domain.outer.points);
  std::vector<std::uint32_t> loop(domain.outer.nodes);
  pv::PaveOptions options;
  options.size = h;
  options.mode = grid_mode ? pv::MesherMode::Grid : pv::MesherMode::Pave;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<pv::FrontLoop> fronts{{loop, false}};
  const std::vector<std::vector<std::uint32_t>> contour{loop};
  if (grid_mode) fronts = pv::internal::grid_front_loops(mesh, domain, contour, h, 0, {}, "stages");
  pv::FrontStore store;
  pv::internal::FrontWork work;
  for (const pv::FrontLoop& f : fronts) {
    if (f.nodes.size() < 3) continue;
    const std::uint32_t head = store.add_loop(f.nodes);
    if (f.frozen) {
      for (const std::uint32_t e : store.walk(head)) store.entries[e].frozen = 1;
    } else if (grid_mode) {
      work.stack.push_back({head, 0});
    } else {
      work.pending.push_back({head, 0});
    }
  }
  pv::internal::run_fronts(mesh, store, std::move(work), h, options, n, 64 * n + 4096, {}, "stages");
  const double fronts_s = seconds_since(t0);
  const auto t1 = std::chrono::steady_clock::now();
  const std::size_t sizes[] = {n};
  const pv::internal::PavedMesh out = pv::internal::finish_mesh(std::move(mesh), sizes, l * w, h, "stages", {});
  std::printf("stages %zu %.6f %.6f %zu\n", n, fronts_s, seconds_since(t1), out.quads.size() + out.triangles.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "close";
  if (mode == "close") {
    close_loops();
  } else if (mode == "grid" && argc == 4) {
    grid(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10));
  } else if (mode == "stages" && argc == 6) {
    stages(std::string(argv[2]) == "grid", std::strtod(argv[3], nullptr), std::strtod(argv[4], nullptr),
           std::strtod(argv[5], nullptr));
  } else {
    std::fprintf(stderr, "usage: bench_paving_fronts close | grid N M | stages pave|grid L W H\n");
    return 2;
  }
  return 0;
}
