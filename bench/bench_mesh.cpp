// Timings of the node registry and mesh containers at 10^6 nodes and cells.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "atoms/node.hpp"
#include "containers/mesh.hpp"
#include "containers/submesh.hpp"
#include "atoms/coords.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Measures node insertion, mesh construction, conversion to point cells, nearest-node search and
// garbage collection on one shared set of coordinates. The steps run in a fixed order, because the
// repeated conversion and the later searches are meant to find what the first call prepared.
// Connectivity is computed from grid positions, which assumes node ids count up from 0 in
// insertion order.
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  using namespace pym;
  constexpr std::uint32_t kSide = 1000;  // a kSide x kSide grid of nodes
  constexpr std::uint32_t kNodes = kSide * kSide;

  auto coords = CoordsHandle::make(Coords::create(2));
  auto t0 = Clock::now();
  for (std::uint32_t j = 0; j < kSide; ++j) {
    for (std::uint32_t i = 0; i < kSide; ++i) {
      const double xy[2] = {static_cast<double>(i), static_cast<double>(j)};
      // Write access is taken anew for each node, so the time includes a million acquisitions and
      // not just the insertions.
      coords.write()->add_node(xy);
    }
  }
  std::printf("add_node x %u (write lock per call): %8.1f ms\n", kNodes, ms_since(t0));

  // 10^6 triangles: two per grid square, on 500 x 1000 squares.
  std::vector<std::uint32_t> conn;
  conn.reserve(3u * 1000000u);
  // Both loops test the cap, as the whole grid would give 1996002 triangles. A row holds 999
  // squares, so 500 full rows and 500 squares of the next reach it; 6 entries per square divide
  // 3000000 evenly, so it is never overshot.
  for (std::uint32_t j = 0; j + 1 < kSide && conn.size() < 3u * 1000000u; ++j) {
    for (std::uint32_t i = 0; i + 1 < kSide && conn.size() < 3u * 1000000u; ++i) {
      // For the first square a = 0, b = 1, c = 1000, d = 1001, giving triangles 0-1-1001 and
      // 0-1001-1000.
      const std::uint32_t a = j * kSide + i, b = a + 1, c = a + kSide, d = c + 1;
      conn.insert(conn.end(), {a, b, d, a, d, c});
    }
  }
  // Counted before conn is moved into the mesh.
  const std::size_t cells = conn.size() / 3;
  t0 = Clock::now();
  Mesh mesh = Mesh::from_sub(SubMesh::from_connectivity(coords, ElementType::TRI3, std::move(conn)));
  std::printf("from_connectivity, %zu TRI3 cells:       %8.1f ms\n", cells, ms_since(t0));

  t0 = Clock::now();
  Mesh points = mesh.to_poi1();
  std::printf("to_poi1 (first call, %zu nodes):        %8.1f ms\n", points.cell_count(), ms_since(t0));
  t0 = Clock::now();
  Mesh again = mesh.to_poi1();
  std::printf("to_poi1 (cached):                        %8.3f ms\n", ms_since(t0));

  // Every node of the registry, one point cell each.
  std::vector<std::uint32_t> all(kNodes);
  for (std::uint32_t i = 0; i < kNodes; ++i) all[i] = i;
  Mesh cloud = Mesh::from_sub(SubMesh::poi1_from_ids(coords, all));

  std::mt19937 rng(1);
  // Queries reach up to 10 units outside the grid on each side.
  std::uniform_real_distribution<double> u(-10.0, kSide + 10.0);
  std::vector<std::array<double, 2>> queries(1000);
  for (auto& q : queries) q = {u(rng), u(rng)};
  t0 = Clock::now();
  // Timed apart from the others, since it also pays for the index; the loop below therefore starts
  // at 1.
  std::uint64_t checksum = cloud.nearest_node(queries[0]).id();
  const double first = ms_since(t0);
  t0 = Clock::now();
  for (std::size_t k = 1; k < queries.size(); ++k) checksum += cloud.nearest_node(queries[k]).id();
  std::printf("nearest_node on %u nodes, first query (builds index): %7.1f ms\n", kNodes, first);
  std::printf("nearest_node x %zu more queries:        %8.1f ms (checksum %llu)\n", queries.size() - 1,
              ms_since(t0), static_cast<unsigned long long>(checksum));

  t0 = Clock::now();
  { auto w = coords.write(); w->gc(); }
  std::printf("gc over %u slots:                   %8.1f ms\n", kNodes, ms_since(t0));
  return 0;
}
