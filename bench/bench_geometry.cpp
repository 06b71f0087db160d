// Timings of the geometry kernel: the exact predicates on random inputs (the filter answers) and
// on lattice inputs (degenerate: the exact stage runs), point location and projection.
// Prints "<name> <count> <ms>" lines that bench_geometry_vs_numpy.py reads.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "containers/mesh.hpp"
#include "atoms/coords.hpp"
#include "meshing/geom/locate.hpp"
#include "meshing/geom/project.hpp"
#include "meshing/predicates.hpp"

#include "best_ms.hpp"

namespace {

// Feeds random and lattice point sets to the geometric predicates, then locates random points in a
// tetrahedral grid and projects others onto folded triangle surfaces of growing size. One
// generator with a fixed seed supplies the inputs in sequence, so adding or moving a draw changes
// the data of every later section. Timed results end in this volatile variable or in a printed
// count, which keeps the optimiser from dropping the work.
volatile double sink = 0;

}  // namespace

int main() {
  using namespace pym;
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(0, 1);
  std::uniform_int_distribution<int> lat(-20, 20);

  // Predicates: n point sets each, random then lattice (collinear, coplanar, cospherical).
  const std::size_t n = 1000000;
  // Each set has 15 doubles, room for five 3-D points. orient2d reads the first 6 as three 2-D
  // points, orient3d the first 12, insphere all 15.
  std::vector<double> r(15 * n), l(15 * n);
  for (double& v : r) v = u(rng);
  for (std::size_t i = 0; i < n; ++i) {
    double* p = &l[15 * i];
    // Integers from −20 to 20, both ends included, are exact in a double, so the inputs carry no
    // rounding.
    for (int k = 0; k < 15; ++k) p[k] = lat(rng);
    // orient2d: c on the line through a and b (lattice collinear): c = a + 2 (b − a).
    p[4] = p[0] + 2 * (p[2] - p[0]);
    p[5] = p[1] + 2 * (p[3] - p[1]);
    // orient3d / insphere: points on the plane z = x (coplanar, cospherical-or-coplanar).
    for (int k = 0; k < 5; ++k) p[3 * k + 2] = p[3 * k];
  }
  // The results are summed and the sum stored in sink, because calls with unused results could be
  // optimised away.
  auto run2 = [&](const std::vector<double>& v) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += orient2d(&v[15 * i], &v[15 * i + 2], &v[15 * i + 4]);
    sink = s;
  };
  auto run3 = [&](const std::vector<double>& v) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += orient3d(&v[15 * i], &v[15 * i + 3], &v[15 * i + 6], &v[15 * i + 9]);
    sink = s;
  };
  // The number of sets is a parameter here, since the lattice run takes only a tenth of them.
  auto runs = [&](const std::vector<double>& v, std::size_t m) {
    double s = 0;
    for (std::size_t i = 0; i < m; ++i)
      s += insphere(&v[15 * i], &v[15 * i + 3], &v[15 * i + 6], &v[15 * i + 9], &v[15 * i + 12]);
    sink = s;
  };
  std::printf("orient2d_random %zu %.3f\n", n, best_ms(3, [&] { run2(r); }));
  std::printf("orient2d_lattice %zu %.3f\n", n, best_ms(3, [&] { run2(l); }));
  std::printf("orient3d_random %zu %.3f\n", n, best_ms(3, [&] { run3(r); }));
  std::printf("orient3d_lattice %zu %.3f\n", n, best_ms(3, [&] { run3(l); }));
  std::printf("insphere_random %zu %.3f\n", n, best_ms(3, [&] { runs(r, n); }));
  const std::size_t ns = n / 10;
  std::printf("insphere_lattice %zu %.3f\n", ns, best_ms(1, [&] { runs(l, ns); }));

  // Location: an m³ grid of cubes split into five tetrahedra each, 10^6 random points.
  const int m = 20;
  auto coords = CoordsHandle::make(Coords::create(3));
  std::vector<double> xyz;
  for (int k = 0; k <= m; ++k)
    for (int j = 0; j <= m; ++j)
      for (int i = 0; i <= m; ++i) xyz.insert(xyz.end(), {double(i) / m, double(j) / m, double(k) / m});
  coords.write()->add_nodes(xyz);
  // Repeats the order of the node loops, x fastest, and assumes ids start at 0. With m = 20, id(1,
  // 2, 3) = 1 + 21 · (2 + 21 · 3) = 1366.
  auto id = [&](int i, int j, int k) { return static_cast<std::uint32_t>(i + (m + 1) * (j + (m + 1) * k)); };
  std::vector<std::uint32_t> tets;
  for (int k = 0; k < m; ++k)
    for (int j = 0; j < m; ++j)
      for (int i = 0; i < m; ++i) {
        // Corners 0 to 3 go round the lower face and 4 to 7 sit above them in the same order;
        // kSplit indexes this array.
        const std::uint32_t c[8] = {id(i, j, k),         id(i + 1, j, k),         id(i + 1, j + 1, k),
                                    id(i, j + 1, k),     id(i, j, k + 1),         id(i + 1, j, k + 1),
                                    id(i + 1, j + 1, k + 1), id(i, j + 1, k + 1)};
        // Four tetrahedra cut off corners 0, 2, 5 and 7, each with 1/6 of the cube's volume; the
        // central one, 1-3-4-6, takes the remaining 1/3.
        static constexpr int kSplit[5][4] = {{0, 1, 3, 4}, {1, 2, 3, 6}, {1, 3, 4, 6}, {1, 4, 5, 6}, {3, 4, 6, 7}};
        for (const auto& t : kSplit)
          for (int a : t) tets.push_back(c[a]);
      }
  Mesh host;
  host.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(coords, ElementType::TET4, tets)));
  std::vector<double> pts(3 * 1000000);
  for (double& v : pts) v = u(rng);
  std::size_t located = 0;
  const double t_locate = best_ms(3, [&] {
    const auto found = locate_points(host, pts, 3, 1e-12);
    // Reset in each run, so the printed count is that of one run and not the total of three.
    located = 0;
    for (const auto& f : found) located += f.has_value();
  });
  std::printf("locate_points %zu %.3f (%d tets, %zu located)\n", pts.size() / 3, t_locate, 5 * m * m * m, located);

  // Projection onto a folded surface of F triangles, P points.
  for (const int q : {30, 100, 224}) {
    auto c2 = CoordsHandle::make(Coords::create(3));
    std::vector<double> s;
    for (int j = 0; j <= q; ++j)
      for (int i = 0; i <= q; ++i) {
        const double x = double(i) / q, y = double(j) / q;
        // The first term is a zigzag in x of period 0.5: height 0.2 at x = 0, 0 at x = 0.25, and
        // 0.2 again at x = 0.5. The sine adds a smooth bend in y.
        s.insert(s.end(), {x, y, 0.2 * std::fabs(std::fmod(4 * x, 2.0) - 1) + 0.1 * std::sin(3 * y)});
      }
    c2.write()->add_nodes(s);
    std::vector<std::uint32_t> tri;
    for (int j = 0; j < q; ++j)
      for (int i = 0; i < q; ++i) {
        // Both triangles share the diagonal a-c. For q = 30 the first square has a = 0, b = 1, c =
        // 32, d = 31.
        const std::uint32_t a = i + (q + 1) * j, b = a + 1, c = a + q + 2, d = a + q + 1;
        tri.insert(tri.end(), {a, b, c, a, c, d});
      }
    Mesh surf;
    surf.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(c2, ElementType::TRI3, tri)));
    const std::size_t p = 100000;
    std::vector<double> x(3 * p);
    for (std::size_t i = 0; i < p; ++i) {
      // x and y span −0.2 to 1.2 and z spans −0.3 to 0.5, so points fall on both sides of the
      // surface and beyond its border.
      x[3 * i] = 1.4 * u(rng) - 0.2;
      x[3 * i + 1] = 1.4 * u(rng) - 0.2;
      x[3 * i + 2] = 0.8 * u(rng) - 0.3;
    }
    // Storing one distance is enough to keep the whole call alive; x must not be empty, as back()
    // needs an element.
    const double t = best_ms(1, [&] { sink = project_points(surf, x, 3).back().distance; });
    std::printf("project_points %zu %.3f (%zu facets)\n", p, t, tri.size() / 3);
  }
  return 0;
}
