// The cost of the fold test in a stiffness-like cell loop (geometry, gradients and the
// gradient products of every Gauss point), as the same-run ratio of the loop with the test to
// the loop without it, on one thread and on the pool: QUA4 and TRI3 in 2-D, HEX8 and TET4 in 3-D.
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/parallel.hpp"
#include "containers/finite_element_space/finite_element_space.hpp"
#include "containers/mesh.hpp"
#include "atoms/coords.hpp"
#include "models/cell_geometry.hpp"
#include "models/drivers.hpp"
#include "meshing/convert.hpp"
#include "meshing/sweep_kernel.hpp"

namespace {

using namespace pym;
using Clock = std::chrono::steady_clock;

// An n^d grid of unit cells of `type` (QUA4, TRI3, HEX8 or TET4): a line extruded once or twice,
// then cut into simplices.
Mesh grid(ElementType type, std::uint32_t n) {
  const bool volume = type == ElementType::HEX8 || type == ElementType::TET4;
  const std::size_t dim = volume ? 3 : 2;
  auto coords = CoordsHandle::make(Coords::create(dim));
  std::vector<double> xyz((n + 1) * dim, 0.0);
  for (std::uint32_t i = 0; i <= n; ++i) xyz[i * dim] = i;
  std::vector<std::uint32_t> conn, ids;
  {
    auto w = coords.write();
    const auto range = w->add_nodes(xyz);
    for (std::uint32_t i = 0; i < n; ++i) conn.insert(conn.end(), {range.first + i, range.first + i + 1});
    for (std::uint32_t i = 0; i <= n; ++i) ids.push_back(range.first + i);
  }
  Mesh mesh = Mesh::from_sub(SubMesh::from_connectivity(coords, ElementType::SEG2, std::move(conn)));
  coords.write()->decref_all(ids);
  std::vector<double> step(dim, 0.0);
  step[1] = n;
  mesh = mesh_ops::extrude(mesh, step, n);
  if (volume) {
    step[1] = 0.0;
    step[2] = n;
    mesh = mesh_ops::extrude(mesh, step, n);
  }
  if (type == ElementType::TRI3 || type == ElementType::TET4) mesh = mesh_ops::convert(mesh, type);
  return mesh;
}

// Σ over the cells of the trace of Σ_g w·∇N∇Nᵀ, each cell's geometry made with or without the test.
double stiffness_like(const CellSide& side, bool check) {
  const GaussTables& t = side.tables[0];
  const std::size_t npc = side.nodes_per_cell, dim = t.space_dim;
  return par_sum_cells(0, side.n_cells, npc, [&](std::size_t c) {
    const CellGeometry cell(t, *side.coords, side.connectivity, c, side.classes[0], check ? &side.fold : nullptr);
    double grad[MAX_CELL_DOFS], block[MAX_CELL_DOFS * MAX_CELL_DOFS / 4] = {};
    for (std::size_t g = 0; g < t.n_gauss; ++g) {
      cell.shape_gradients(g, grad);
      add_gradient_products(grad, npc, dim, cell.integration_weight(g), block);
    }
    double s = 0.0;
    for (std::size_t p = 0; p < npc; ++p) s += block[p * npc + p];
    return s;
  });
}

double best_ms(const CellSide& side, bool check, double& sum) {
  double best = 1e300;
  for (int r = 0; r < 5; ++r) {
    const auto t0 = Clock::now();
    sum = stiffness_like(side, check);
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

void run(const char* label, ElementType type, std::uint32_t n) {
  const Mesh mesh = grid(type, n);
  const FiniteElementSpace space = FiniteElementSpace::lagrange1(mesh);
  const SubSpaceHandle spaces[] = {space.sub(0)};
  LockSet locks;
  CellSide::lock(locks, {spaces}, {}, {});
  const CellSide side = CellSide::collect(spaces, "bench");
  double with = 0.0, without = 0.0;
  // Interleaved, best of five each.
  double t_without = best_ms(side, false, without), t_with = best_ms(side, true, with);
  t_without = std::min(t_without, best_ms(side, false, without));
  t_with = std::min(t_with, best_ms(side, true, with));
  std::printf("%-5s %9zu cells  without %8.2f ms  with %8.2f ms  ratio %5.3f  (sums agree: %s)\n", label, side.n_cells,
              t_without, t_with, t_with / t_without, with == without ? "yes" : "NO");
}

}  // namespace

int main() {
  for (const std::size_t threads : {std::size_t{1}, par::max_threads()}) {
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    std::printf("threads: %zu\n", threads);
    run("QUA4", ElementType::QUA4, 700);
    run("TRI3", ElementType::TRI3, 500);
    run("HEX8", ElementType::HEX8, 60);
    run("TET4", ElementType::TET4, 40);
  }
  return 0;
}
