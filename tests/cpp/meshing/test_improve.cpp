// Improvement of user meshes through the working mesh: results independent of the thread count,
// and the exports on a mesh read back.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "base/parallel.hpp"
#include "containers/mesh.hpp"
#include "atoms/coords.hpp"
#include "meshing/improve/merge_triangles.hpp"
#include "meshing/improve/improve.hpp"

namespace {

using namespace pym;
using namespace pym::mesh_ops;

// A jittered n × n grid of quadrangles with every 7th cell split into two triangles.
Mesh jittered_grid(const CoordsHandle& c, int n) {
  // The fixed seed gives the same jitter on each call, which the comparison between thread counts
  // depends on.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> d(-0.3, 0.3);
  std::vector<double> xy;
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) {
      const bool inner = i > 0 && j > 0 && i < n && j < n;
      // Drawn for boundary nodes too and then dropped there, so the outline stays an exact square
      // and the draw sequence does not depend on which nodes are inner.
      const double dx = d(rng), dy = d(rng);
      xy.push_back(i + (inner ? dx : 0.0));
      xy.push_back(j + (inner ? dy : 0.0));
    }
  const std::uint32_t first = c.write()->add_nodes(xy).first;
  const auto id = [&](int i, int j) { return first + static_cast<std::uint32_t>(j * (n + 1) + i); };
  std::vector<std::uint32_t> quads, tris;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const std::uint32_t a = id(i, j), b = id(i + 1, j), e = id(i + 1, j + 1), f = id(i, j + 1);
      // With n = 4 the split cells are numbers 0, 7 and 14, giving 6 triangles beside 13
      // quadrangles; both halves of a split cell use the diagonal from a to e.
      if ((i + n * j) % 7 == 0) {
        tris.insert(tris.end(), {a, b, e, a, e, f});
      } else {
        quads.insert(quads.end(), {a, b, e, f});
      }
    }
  Mesh m;
  m.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(c, ElementType::QUA4, quads)));
  m.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(c, ElementType::TRI3, tris)));
  return m;
}

// Compared with exact equality, doubles included: a last-bit difference between thread counts
// fails the test.
struct Snapshot {
  std::vector<std::vector<std::uint32_t>> cells;
  std::vector<double> positions;
  bool operator==(const Snapshot&) const = default;
};

Snapshot run_all() {
  // A new registry on each run makes the node ids start alike, so the connectivities of two runs
  // can be compared as plain numbers.
  const CoordsHandle c = CoordsHandle::make(Coords::create(2));
  const Mesh input = jittered_grid(c, 120);
  const Mesh cleaned = cleanup(input, CancelCheck{});
  const Mesh merged = merge_triangles(cleaned, CancelCheck{});
  const Mesh smoothed = regularize(merged, 20, true, false, CancelCheck{});
  Snapshot s;
  for (const Mesh* m : {&cleaned, &merged, &smoothed})
    for (const auto& h : m->subs()) s.cells.emplace_back(h.read()->connectivity().begin(), h.read()->connectivity().end());
  const auto pos = c.read()->active_positions();
  s.positions.assign(pos.begin(), pos.end());
  return s;
}

TEST(Improve, ResultsDoNotDependOnTheThreadCount) {
  Snapshot one;
  {
    par::ThreadLimit limit(1);
    one = run_all();
  }
  // Three results with one submesh each would give 3; a larger count shows that at least one of
  // them still holds several submeshes, so the comparison covers mixed meshes.
  EXPECT_GT(one.cells.size(), 3u);
  for (std::size_t threads : {2u, 8u}) {
    par::ThreadLimit limit(threads);
    EXPECT_TRUE(run_all() == one) << threads << " threads";
  }
}

TEST(Improve, WorkingMeshOfAGrid) {
  const CoordsHandle c = CoordsHandle::make(Coords::create(2));
  const Mesh m = jittered_grid(c, 4);
  const WorkingMesh w = import_working_mesh(m, "cleanup", CancelCheck{});
  // For n = 4 there are (n + 1)² = 25 nodes, and the (n − 1)² = 9 off the outline carry an
  // interior flag of 1.
  EXPECT_EQ(w.positions.size(), 25u);
  EXPECT_FALSE(w.mirrored);
  std::size_t inner = 0;
  for (const std::uint8_t f : w.interior) inner += f;
  EXPECT_EQ(inner, 9u);
  // With nothing moved, the export shares every node and adds none.
  const std::size_t slots = c.read()->node_count();
  const Mesh out = export_working_mesh(w, "cleanup");
  EXPECT_EQ(c.read()->node_count(), slots);
  EXPECT_EQ(out.size(), 2u);
}

}  // namespace
