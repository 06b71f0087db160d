// The poor-cell rework's tries run ahead on the pool: the mesh comes out as with one thread.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "atoms/coords.hpp"
#include "base/parallel.hpp"
#include "containers/mesh.hpp"
#include "meshing/pave_volume/grow_lining.hpp"
#include "meshing/triangulate_volume.hpp"

using namespace pym;

namespace {

// A triangular prism along x, its ends unit triangles, each side one quadrangle of two facets:
// at a size well under its width, nearly every cell is poor and the rework keeps tries in
// overlapping regions, so tries run ahead often read what a kept one changed.
Mesh thin_prism(double length) {
  const std::array<std::array<double, 2>, 3> tri{{{0.0, 0.0}, {1.0, 0.0}, {0.5, std::sqrt(3.0) / 2}}};
  std::vector<double> xyz;
  for (const double x : {0.0, length})
    for (const auto& [y, z] : tri) xyz.insert(xyz.end(), {x, y, z});
  std::vector<std::uint32_t> conn{0, 2, 1, 3, 4, 5};
  for (std::uint32_t k = 0; k < 3; ++k) {
    const std::uint32_t k1 = (k + 1) % 3;
    conn.insert(conn.end(), {k, k1, 3 + k1, k, 3 + k1, 3 + k});
  }
  CoordsHandle c = CoordsHandle::make(Coords::create(3));
  const std::uint32_t first = c.write()->add_nodes(xyz).first;
  for (auto& v : conn) v += first;
  Mesh envelope;
  envelope.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(c, ElementType::TRI3, std::move(conn))));
  return envelope;
}

// The cells and the positions of the nodes they name, in cell order.
std::pair<std::vector<std::uint32_t>, std::vector<std::array<double, 3>>> cells_and_points(const Mesh& r) {
  const auto sub = r.sub(0).read();
  const auto coords = r.coords().read();
  std::vector<std::uint32_t> cells(sub->connectivity().begin(), sub->connectivity().end());
  std::vector<std::array<double, 3>> points;
  for (const std::uint32_t id : cells) points.push_back(coords->point3(id));
  return {cells, points};
}

TEST(PoorCellRework, TriesRunAheadGiveTheMeshOfOneThread) {
  const auto run = [](std::size_t threads) {
    const par::ThreadLimit limit(threads);
    return cells_and_points(mesh_ops::triangulate_volume(
        thin_prism(4.0), {.size = 0.2, .lining_layer = mesh_ops::internal::grow_lining_layer}, CancelCheck{}));
  };
  const auto one = run(1);
  ASSERT_GT(one.first.size(), 4 * 200u);
  for (const std::size_t threads : {2u, 8u}) {
    const auto many = run(threads);
    EXPECT_EQ(many.first, one.first) << threads;
    // Bit for bit: the same tries kept, the same points moved.
    EXPECT_EQ(many.second, one.second) << threads;
  }
}

}  // namespace
