// Stage times of triangulate_volume on one closed triangle surface, for bench_triangulate_volume.py.
//   bench_triangulate_volume < surface   counts (u32 nodes, u32 triangles), float64 xyz, uint32 triangles
// Times the first round's stages on their own (envelope reading, Delaunay insertion, boundary
// recovery, classification), then the whole call without and with surface nodes. Writes
// "read <s> delaunay <s> recovery <s> missing <n> classify <s> call <s> cells <n> call_cut <s> cells_cut <n>
// added <n>" (a refused call gives its time and cells -1).
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "containers/mesh.hpp"
#include "containers/submesh.hpp"
#include "coords.hpp"
#include "ops/mesh/tetrahedralization/classify.hpp"
#include "ops/mesh/tetrahedralization/recovery.hpp"
#include "ops/mesh/triangulate_volume.hpp"

using namespace pym;
using namespace pym::mesh_ops;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The TET4 cell count and added-node count of a call, or -1 when it is refused.
struct Call {
  double seconds = 0;
  long cells = -1, added = 0;
};

Call call(const Mesh& m, bool cut) {
  Call c;
  const auto t0 = Clock::now();
  try {
    const Mesh r = triangulate_volume(m, std::nullopt, cut, CancelCheck{});
    c.seconds = since(t0);
    c.cells = static_cast<long>(r.subs()[0].read()->cell_count());
    if (r.size() > 1) c.added = static_cast<long>(r.subs()[1].read()->cell_count());
  } catch (const Error&) {
    c.seconds = since(t0);
  }
  return c;
}

}  // namespace

int main() {
  std::uint32_t counts[2];
  if (std::fread(counts, sizeof(std::uint32_t), 2, stdin) != 2) return 2;
  std::vector<double> xyz;
  std::vector<std::uint32_t> tris;
  double x;
  for (std::size_t i = 0; i < std::size_t{counts[0]} * 3 && std::fread(&x, sizeof x, 1, stdin) == 1; ++i) xyz.push_back(x);
  std::uint32_t v;
  for (std::size_t i = 0; i < std::size_t{counts[1]} * 3 && std::fread(&v, sizeof v, 1, stdin) == 1; ++i) tris.push_back(v);
  try {
    CoordsHandle c = CoordsHandle::make(Coords::create(3));
    c.write()->add_nodes(xyz);
    Mesh m;
    m.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(c, ElementType::TRI3, tris)));
    auto t0 = Clock::now();
    const tet::Envelope env = tet::Envelope::read(m, CancelCheck{});
    const double read = since(t0);
    t0 = Clock::now();
    tet::TetMesh mesh = tet::TetMesh::bowyer_watson(env.points, CancelCheck{});
    const double delaunay = since(t0);
    t0 = Clock::now();
    const auto missing = tet::recover_boundary(mesh, env, tet::RecoveryEffort{}, CancelCheck{});
    const double recovery = since(t0);
    double classify = 0;
    if (missing.empty()) {
      t0 = Clock::now();
      (void)tet::classify_cells(mesh, env, env.facet_keys(), CancelCheck{});
      classify = since(t0);
    }
    const Call plain = call(m, false), cut = call(m, true);
    std::printf("read %.6g delaunay %.6g recovery %.6g missing %zu classify %.6g call %.6g cells %ld call_cut %.6g "
                "cells_cut %ld added %ld\n",
                read, delaunay, recovery, missing.size(), classify, plain.seconds, plain.cells, cut.seconds, cut.cells,
                cut.added);
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.display().c_str());
    return 1;
  }
  return 0;
}
