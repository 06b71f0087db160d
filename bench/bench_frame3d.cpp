// The 12 × 12 Timoshenko stiffness of every cell of a space-frame chain (10^6 cells by default,
// argv[1]): element matrices evaluated on the worker pool, each summed into a checksum Σ K_ij²
// so nothing is kept; then the literal stiffness block (triplets) of 10^5 cells. The chain's
// node i sits at (0.01 i + 0.3 sin 0.1i, 0.2 cos 0.07i, 0.013 i); bench_frame3d_vs_numpy.py
// evaluates the same matrices with numpy and compares the checksum.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/parallel.hpp"
#include "containers/element_field.hpp"
#include "containers/finite_element_space/sub_space.hpp"
#include "containers/submesh.hpp"
#include "atoms/coords.hpp"
#include "models/cell_geometry.hpp"
#include "models/drivers.hpp"
#include "models/timoshenko.hpp"

namespace {

using namespace pym;
using Clock = std::chrono::steady_clock;

// Times stiffness evaluation along a chain of two-node beam cells. chain() builds nodes, mesh,
// model space, model and material into one Chain; element_checksum() then evaluates each cell's
// matrix over parallel ranges and folds it into a sum of squares. main() times that pass three
// times, then builds the stiffness blocks once on a separate smaller chain.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Chain {
  SubSpaceHandle space;
  SubModelHandle model;
  SubElementFieldHandle material;
};

Chain chain(std::size_t cells) {
  auto coords = CoordsHandle::make(Coords::create(3));
  std::vector<double> xyz;
  xyz.reserve(3 * (cells + 1));
  for (std::size_t i = 0; i <= cells; ++i) {
    const double t = static_cast<double>(i);
    xyz.insert(xyz.end(), {0.01 * t + 0.3 * std::sin(0.1 * t), 0.2 * std::cos(0.07 * t), 0.013 * t});
  }
  // The inner scope ends the write access before the mesh is built on the same coordinates; ids
  // outlives it because the connectivity needs it.
  Coords::IdRange ids;
  {
    auto w = coords.write();
    ids = w->add_nodes(xyz);
  }
  std::vector<std::uint32_t> conn;
  conn.reserve(2 * cells);
  // Cell i joins consecutive ids, so this relies on add_nodes giving one contiguous range: with
  // ids.first = 0, cell 2 is {2, 3}.
  for (std::uint32_t i = 0; i < cells; ++i) conn.insert(conn.end(), {ids.first + i, ids.first + i + 1});
  auto mesh = SubMeshHandle::make(SubMesh::from_connectivity(coords, ElementType::SEG2, std::move(conn)));
  // The ids are released only once the mesh has been made from them; releasing them earlier would
  // leave nothing holding the nodes in between.
  coords.write()->decref_all([&] {
    std::vector<std::uint32_t> all;
    for (std::uint32_t i = ids.first; i < ids.end; ++i) all.push_back(i);
    return all;
  }());
  Chain c;
  c.space = SubSpaceHandle::make(SubFiniteElementSpace::create(mesh, Interpolation::MODEL_EMBEDDED, Quadrature::GAUSS));
  c.model = timoshenko(c.space);
  // Names and values pair by position (E = 210, A_sz = 3.5), so both lists must change together.
  c.material = SubElementFieldHandle::make(SubElementField::from_uniform_per_component(
      c.space, {"E", "A", "I_y", "I_z", "J", "G", "A_sy", "A_sz"}, std::vector<double>{210.0, 5.0, 2.0, 3.0, 1.5, 80.0, 4.0, 3.5}));
  return c;
}

double element_checksum(const Chain& c) {
  // The cast is unchecked and relies on chain() having made the model with timoshenko().
  const auto& record = static_cast<const Timoshenko&>(c.model.unlocked().record());
  const ElementKernel kernel = record.element_kernel(BlockKind::Stiffness, *c.material.read(), nullptr);
  const SubSpaceHandle spaces[] = {c.space};
  LockSet locks;
  // The locks are taken once, ahead of the loop, and stay held until the sum returns, since the
  // workers read the material through unlocked().
  CellSide::lock(locks, {spaces}, {}, std::span<const SubElementFieldHandle>(&c.material, 1));
  const CellSide side = CellSide::collect(spaces, "bench");
  const BlockInputs inputs = BlockInputs::plain();
  return par::sum_ranges(side.n_cells, 4096, [&](std::size_t a, std::size_t b, double sum) {
    // 144 = 12 × 12 entries; the buffer is local to the range, so workers share none.
    double block[144];
    for (std::size_t k = a; k < b; ++k) {
      const CellGeometry cell(side.tables[0], *side.coords, side.connectivity, k);
      // Cleared per cell so that nothing from the previous matrix can enter this cell's sum.
      for (double& v : block) v = 0.0;
      record.element_matrix(ElementArgs{std::span(&cell, 1), c.material.unlocked(), kernel, inputs}, block);
      for (double v : block) sum += v * v;
    }
    return sum;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t cells = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const Chain c = chain(cells);
  double checksum = 0.0, best = 1e300;
  for (int r = 0; r < 3; ++r) {
    const auto t0 = Clock::now();
    checksum = element_checksum(c);
    best = std::min(best, ms_since(t0));
  }
  // 17 significant digits let the printed checksum be read back as the same double.
  std::printf("cells %zu\nelements_ms %.3f\nchecksum %.17g\n", cells, best, checksum);
  // Built before the clock starts, so only the block construction is timed.
  const Chain small = chain(100000);
  const auto t0 = Clock::now();
  const auto blocks = small.model.unlocked().record().build_stiffness_blocks(small.material);
  std::printf("triplets_1e5_ms %.3f\n", ms_since(t0));
  return blocks.empty() ? 1 : 0;
}
