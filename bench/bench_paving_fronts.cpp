// Timings and outputs of the paving front pieces; bench_paving_fronts.py runs it and compares.
//   bench_paving_fronts close      closes wavy loops of 4 … 256 nodes, prints time and cells
//   bench_paving_fronts grid N M   builds a ProximityGrid over N points and runs M nearest-point
//                                  queries, prints both times
// Loops and points come from closed formulas that the Python script repeats.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "ops/mesh/paving/close.hpp"
#include "ops/mesh/paving/proximity.hpp"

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
    pym::paving::ClosedCells cells;
    const double ms = best_ms(n <= 64 ? 50 : 10, [&] {
      cells = {};
      pym::paving::close_loop(points, loop, static_cast<std::uint32_t>(n), cells);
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
  pym::paving::ProximityGrid g = pym::paving::ProximityGrid::from_points(points, 0.0);
  const double build = best_ms(5, [&] { g = pym::paving::ProximityGrid::from_points(points, 0.0); });
  std::size_t found = 0;
  const double query = best_ms(5, [&] {
    found = 0;
    for (const Point2& q : queries) found += g.nearest_point(points, q, radius) ? 1 : 0;
  });
  std::printf("grid %zu %zu %.6f %.6f %zu\n", n, m, build, query, found);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "close";
  if (mode == "close") {
    close_loops();
  } else if (mode == "grid" && argc == 4) {
    grid(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10));
  } else {
    std::fprintf(stderr, "usage: bench_paving_fronts close | grid N M\n");
    return 2;
  }
  return 0;
}
