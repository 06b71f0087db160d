// Timings of the structured generators at 10^6 cells and of border and chain on 10^6 edges, at 1
// thread and at every thread: extrude (100 × 100 QUA4 in 100 layers → HEX8), revolve (the same grid
// in a meridian plane, a full turn in 100 layers), transfinite (1000 × 1000 QUA4 patch), border
// (500 × 500 QUA4 grid), chain (a closed polyline of 10^6 SEG2 cells, shuffled and half flipped).
// bench_structured.py builds the same arrays with numpy.
#include <algorithm>
#include <cstdio>
#include <numbers>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "atoms/node.hpp"
#include "base/parallel.hpp"
#include "containers/mesh.hpp"
#include "atoms/coords.hpp"
#include "meshing/border.hpp"
#include "meshing/chain.hpp"
#include "meshing/circle.hpp"
#include "meshing/sweep_kernel.hpp"
#include "meshing/transfinite.hpp"

#include "best_ms.hpp"

namespace {

using namespace pym;

// Nodes added with their creation references given back once `conn` holds them.
Mesh zone_on(const CoordsHandle& coords, const std::vector<double>& xyz, ElementType type,
             std::vector<std::uint32_t> conn) {
  const auto made = coords.write()->add_nodes(xyz);
  for (auto& id : conn) id += made.first;
  Mesh m = Mesh::from_sub(SubMesh::from_connectivity(coords, type, std::move(conn)));
  std::vector<std::uint32_t> ids(made.size());
  for (std::uint32_t i = 0; i < ids.size(); ++i) ids[i] = made.first + i;
  coords.write()->decref_all(ids);
  return m;
}

// An n × n QUA4 grid over [x0, x0 + 1] × [0, 1]; in 3-D the second axis is z (a meridian plane).
Mesh quad_grid(const CoordsHandle& coords, std::uint32_t n, double x0, bool meridian) {
  const std::size_t dim = coords.read()->dim();
  std::vector<double> xyz;
  for (std::uint32_t j = 0; j <= n; ++j)
    for (std::uint32_t i = 0; i <= n; ++i) {
      const double a = x0 + double(i) / n, b = double(j) / n;
      if (dim == 2) xyz.insert(xyz.end(), {a, b});
      else if (meridian) xyz.insert(xyz.end(), {a, 0.0, b});
      else xyz.insert(xyz.end(), {a, b, 0.0});
    }
  std::vector<std::uint32_t> conn;
  for (std::uint32_t j = 0; j < n; ++j)
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t k = j * (n + 1) + i;
      conn.insert(conn.end(), {k, k + 1, k + n + 2, k + n + 1});
    }
  return zone_on(coords, xyz, ElementType::QUA4, std::move(conn));
}

}  // namespace

int main() {
  constexpr double kTwoPi = 2 * std::numbers::pi;
  const auto c3 = CoordsHandle::make(Coords::create(3));
  const auto c2 = CoordsHandle::make(Coords::create(2));
  const Mesh flat = quad_grid(c3, 100, 0.0, false);
  const Mesh meridian = quad_grid(c3, 100, 1.0, true);
  const Mesh surface = quad_grid(c2, 500, 0.0, false);
  // Four sides of 1000 elements around the unit square.
  c2.write()->add_nodes(std::vector<double>{0, 0, 1, 0, 1, 1, 0, 1});
  const std::uint32_t corner = c2.read()->capacity() - 4;
  std::vector<Mesh> sides;
  for (std::uint32_t k = 0; k < 4; ++k) {
    sides.push_back(mesh_ops::line(Node::acquire(c2, corner + k), Node::acquire(c2, corner + (k + 1) % 4), 1000,
                                   ElementType::SEG2));
  }
  // A closed polyline of 10^6 cells in random order, half of them flipped.
  constexpr std::uint32_t kEdges = 1000000;
  std::vector<double> ring(2 * std::size_t{kEdges});
  for (std::uint32_t k = 0; k < kEdges; ++k) {
    ring[2 * k] = std::cos(kTwoPi * k / kEdges);
    ring[2 * k + 1] = std::sin(kTwoPi * k / kEdges);
  }
  std::vector<std::uint32_t> order(kEdges);
  for (std::uint32_t k = 0; k < kEdges; ++k) order[k] = k;
  std::mt19937 rng(1);
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<std::uint32_t> segs;
  for (const std::uint32_t k : order) {
    const std::uint32_t a = k, b = (k + 1) % kEdges;
    if (rng() & 1) segs.insert(segs.end(), {b, a});
    else segs.insert(segs.end(), {a, b});
  }
  const Mesh polyline = zone_on(c2, ring, ElementType::SEG2, std::move(segs));

  const std::size_t all = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t counts[2] = {1, all};
  double t[5][2] = {};
  std::size_t sink = 0;
  const double up[] = {0.0, 0.0, 1.0};
  const double origin[] = {0.0, 0.0, 0.0};
  for (int c = 0; c < 2; ++c) {
    par::ThreadLimit limit(counts[c]);
    t[0][c] = best_ms(3, [&] {
      sink += mesh_ops::extrude(flat, up, 100).cell_count();
      c3.write()->gc();
    });
    t[1][c] = best_ms(3, [&] {
      sink += mesh_ops::revolve(meridian, kTwoPi, 100, origin, std::span<const double>(up)).cell_count();
      c3.write()->gc();
    });
    t[2][c] = best_ms(3, [&] {
      sink += mesh_ops::transfinite(sides[0], sides[1], sides[2], sides[3], ElementType::QUA4).cell_count();
      c2.write()->gc();
    });
    t[3][c] = best_ms(3, [&] { sink += mesh_ops::border(surface, std::nullopt).cell_count(); });
    t[4][c] = best_ms(3, [&] { sink += mesh_ops::chain(polyline).cell_count(); });
  }
  std::printf("times are the best of 3 runs\n");
  std::printf("%-28s %12s %12s\n", "operation", "1 thread", "threads");
  const char* names[] = {"extrude", "revolve", "transfinite", "border", "chain"};
  for (int k = 0; k < 5; ++k) std::printf("%-28s %9.2f ms %9.2f ms\n", names[k], t[k][0], t[k][1]);
  std::printf("(%zu threads; checksum %zu)\n", all, sink);
  return 0;
}
