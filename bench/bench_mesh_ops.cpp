// Timings of the mesh conversions on a block of 100 × 100 × 100 HEX8 cells (10^6 cells), at 1
// thread and at every thread: to_quadratic (HEX8 → HEX20), convert (HEX8 → TET4) and translate.
// Nodes sit at integer coordinates, cells numbered x fastest; bench_mesh_ops.py builds the same
// block with numpy.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/parallel.hpp"
#include "containers/mesh.hpp"
#include "atoms/coords.hpp"
#include "meshing/convert.hpp"
#include "meshing/quadratic.hpp"
#include "meshing/transform.hpp"

#include "best_ms.hpp"

int main() {
  using namespace pym;
  constexpr std::uint32_t n = 100;
  auto coords = CoordsHandle::make(Coords::create(3));
  std::vector<double> xyz;
  xyz.reserve(std::size_t{n + 1} * (n + 1) * (n + 1) * 3);
  for (std::uint32_t k = 0; k <= n; ++k)
    for (std::uint32_t j = 0; j <= n; ++j)
      for (std::uint32_t i = 0; i <= n; ++i) xyz.insert(xyz.end(), {double(i), double(j), double(k)});
  const auto made = coords.write()->add_nodes(xyz);
  const auto id = [&](std::uint32_t i, std::uint32_t j, std::uint32_t k) { return (k * (n + 1) + j) * (n + 1) + i; };
  std::vector<std::uint32_t> conn;
  conn.reserve(std::size_t{n} * n * n * 8);
  for (std::uint32_t k = 0; k < n; ++k)
    for (std::uint32_t j = 0; j < n; ++j)
      for (std::uint32_t i = 0; i < n; ++i) {
        conn.insert(conn.end(), {id(i, j, k), id(i + 1, j, k), id(i + 1, j + 1, k), id(i, j + 1, k), id(i, j, k + 1),
                                 id(i + 1, j, k + 1), id(i + 1, j + 1, k + 1), id(i, j + 1, k + 1)});
      }
  const Mesh mesh = Mesh::from_sub(SubMesh::from_connectivity(coords, ElementType::HEX8, std::move(conn)));
  std::vector<std::uint32_t> ids(made.size());
  for (std::uint32_t i = 0; i < ids.size(); ++i) ids[i] = made.first + i;
  coords.write()->decref_all(ids);

  const std::size_t all = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t counts[2] = {1, all};
  double t[3][2] = {};
  std::size_t sink = 0;
  const double shift[] = {0.5, -1.0, 2.0};
  for (int c = 0; c < 2; ++c) {
    par::ThreadLimit limit(counts[c]);
    // Each result is dropped and its nodes collected before the next run.
    t[0][c] = best_ms(3, [&] {
      sink += mesh_ops::to_quadratic(mesh).cell_count();
      coords.write()->gc();
    });
    t[1][c] = best_ms(3, [&] { sink += mesh_ops::convert(mesh, ElementType::TET4).cell_count(); });
    t[2][c] = best_ms(3, [&] {
      sink += mesh_ops::translate(mesh, shift).cell_count();
      coords.write()->gc();
    });
  }
  std::printf("%u^3 HEX8 cells; times are the best of 3 runs\n", n);
  std::printf("%-28s %12s %12s\n", "operation", "1 thread", "threads");
  std::printf("%-28s %9.2f ms %9.2f ms\n", "to_quadratic", t[0][0], t[0][1]);
  std::printf("%-28s %9.2f ms %9.2f ms\n", "convert", t[1][0], t[1][1]);
  std::printf("%-28s %9.2f ms %9.2f ms\n", "translate", t[2][0], t[2][1]);
  std::printf("(%zu threads; checksum %zu)\n", all, sink);
  return 0;
}
