// Node welding, skins and value-band selection: results that must not depend on the thread count,
// and the grid's neighbour walk against a brute-force search.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "base/parallel.hpp"
#include "containers/mesh.hpp"
#include "atoms/coords.hpp"
#include "meshing/merge_nodes.hpp"
#include "meshing/skin.hpp"

namespace {

using namespace pym;
using Ids = std::vector<std::uint32_t>;

// Copies the ids out submesh by submesh, so the result outlives the read handles. Comparing two
// results checks submesh order, cell order and node ids at once.
std::vector<Ids> connectivities(const Mesh& m) {
  std::vector<Ids> out;
  for (const auto& h : m.subs()) {
    const auto s = h.read();
    out.emplace_back(s->connectivity().begin(), s->connectivity().end());
  }
  return out;
}

// n random points in the unit cube, a tenth of them repeated with a small jitter, as POI1 cells
// and as SEG2 cells joining consecutive points.
Mesh cloud(const CoordsHandle& c, std::size_t n) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> xyz;
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) xyz.push_back(u(rng));
  for (std::size_t i = 0; i < n / 10; ++i) {
    const std::size_t j = rng() % n;
    // The jitter stays below about 1e-7 per axis, so a repeat lies within roughly 1.73e-7 of its
    // original, well inside the 1e-6 tolerance used below.
    for (int k = 0; k < 3; ++k) xyz.push_back(xyz[3 * j + k] + 1e-7 * u(rng));
  }
  const auto r = c.write()->add_nodes(xyz);
  Ids points, segs;
  for (std::uint32_t i = r.first; i < r.end; ++i) points.push_back(i);
  for (std::uint32_t i = r.first; i + 1 < r.end; ++i) {
    segs.push_back(i);
    segs.push_back(i + 1);
  }
  Mesh m;
  m.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(c, ElementType::POI1, points)));
  m.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(c, ElementType::SEG2, segs)));
  // add_nodes leaves one reference on each new node. It is dropped after the cells have taken
  // theirs, so the nodes are held by the mesh alone; dropping it earlier would leave them
  // unreferenced.
  c.write()->decref_all(points);
  return m;
}

TEST(MergeNodes, ResultsDoNotDependOnTheThreadCount) {
  const CoordsHandle c = CoordsHandle::make(Coords::create(3));
  const Mesh m = cloud(c, 20000);
  // Tolerance 0 asks for coincident points and 1e-6 reaches the jittered repeats. 0.02 also
  // reaches unrelated points: among 22000 points in the unit cube, a ball of that radius holds
  // about 0.7 others on average, so chains of close points occur.
  for (double tol : {0.0, 1e-6, 0.02}) {
    std::vector<Ids> one;
    {
      par::ThreadLimit limit(1);
      one = connectivities(mesh_ops::merge_nodes(m, tol, false));
    }
    for (std::size_t threads : {2u, 8u}) {
      par::ThreadLimit limit(threads);
      EXPECT_EQ(connectivities(mesh_ops::merge_nodes(m, tol, false)), one) << tol << " " << threads;
    }
  }
}

TEST(WeldGrid, NeighbourWalkFindsEveryPairWithinTol) {
  const CoordsHandle c = CoordsHandle::make(Coords::create(2));
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> xy;
  for (int i = 0; i < 600; ++i) {
    xy.push_back(u(rng));
    xy.push_back(i % 3 == 0 ? 0.5 : u(rng) * 0.01);  // a flat band and a line
  }
  const auto r = c.write()->add_nodes(xy);
  Ids ids;
  for (std::uint32_t i = r.first; i < r.end; ++i) ids.push_back(i);
  const auto coords = c.read();
  // Two points are at most about 1.12 apart, so 2.0 must yield all 600 · 599 / 2 = 179700 pairs,
  // while 0 accepts coincident points alone.
  for (double tol : {0.0, 0.003, 0.05, 2.0}) {
    const auto grid = mesh_ops::internal::weld_grid(ids, *coords, tol);
    const auto pos = coords->active_positions();
    const auto d2 = [&](std::uint32_t a, std::uint32_t b) {
      const double dx = pos[2 * a] - pos[2 * b], dy = pos[2 * a + 1] - pos[2 * b + 1];
      return dx * dx + dy * dy;
    };
    std::set<std::pair<std::uint32_t, std::uint32_t>> found, brute;
    for (std::uint32_t i : ids) {
      // A visited cell may hold points farther than tol, so the exact distance decides. The test j
      // < i records a pair once, larger id first, and drops the point itself.
      grid.visit_near(pos.data() + 2 * i, tol, [&](std::uint64_t cell) {
        for (std::uint32_t j : grid.bucket(cell))
          if (j < i && d2(i, j) <= tol * tol) found.emplace(i, j);
        return false;
      });
      for (std::uint32_t j : ids)
        if (j < i && d2(i, j) <= tol * tol) brute.emplace(i, j);
    }
    EXPECT_EQ(found, brute) << tol;
    EXPECT_EQ(grid.stored(), ids.size());
  }
}

TEST(Skin, ResultsDoNotDependOnTheThreadCount) {
  const CoordsHandle c = CoordsHandle::make(Coords::create(3));
  const int n = 12;
  std::vector<double> xyz;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-0.2, 0.2);
  for (int k = 0; k <= n; ++k)
    for (int j = 0; j <= n; ++j)
      for (int i = 0; i <= n; ++i) {
        // Outer nodes stay on the grid, so the cube keeps six flat faces for the skin to find.
        const bool inner = i > 0 && i < n && j > 0 && j < n && k > 0 && k < n;
        xyz.insert(xyz.end(), {i + (inner ? u(rng) : 0.0), j + (inner ? u(rng) : 0.0), k + (inner ? u(rng) : 0.0)});
      }
  const auto r = c.write()->add_nodes(xyz);
  const auto id = [&](int i, int j, int k) { return r.first + static_cast<std::uint32_t>((k * (n + 1) + j) * (n + 1) + i); };
  Ids tets;
  // The bits of a corner number are its steps along i, j and k: corner 5 = 101b is (i + 1, j, k +
  // 1). The six tetrahedra share the diagonal 0–7, and using the same split in each cube makes
  // neighbouring cubes agree on their common face diagonals.
  const int t[6][4] = {{0, 1, 3, 7}, {0, 1, 7, 5}, {0, 5, 7, 4}, {0, 3, 2, 7}, {0, 2, 6, 7}, {0, 6, 4, 7}};
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i)
        for (const auto& tet : t)
          for (int q : tet) tets.push_back(id(i + (q & 1), j + (q >> 1 & 1), k + (q >> 2 & 1)));
  Mesh m;
  m.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(c, ElementType::TET4, tets)));
  std::vector<Ids> one;
  {
    par::ThreadLimit limit(1);
    one = connectivities(mesh_ops::skin(m, 1.0));
  }
  ASSERT_EQ(one.size(), 6u);
  std::size_t facets = 0;
  for (const Ids& z : one) facets += z.size() / 3;
  // Each cube face has 12 × 12 squares cut into 2 triangles, so 6 · 2 · 144 = 1728 facets; an
  // unmatched inner facet would raise the count.
  EXPECT_EQ(facets, 6u * 2 * n * n);
  for (std::size_t threads : {2u, 8u}) {
    par::ThreadLimit limit(threads);
    EXPECT_EQ(connectivities(mesh_ops::skin(m, 1.0)), one) << threads;
  }
}

}  // namespace
