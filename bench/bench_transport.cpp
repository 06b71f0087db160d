// Transport physics at scale: the Dirichlet record, its two literal blocks and its relations for
// 10⁶ constrained nodes, and the HEX8 heat-conduction kernel (element matrices of every cell of a
// cube, one thread). Prints "dirichlet <n> <build s> <blocks s> <relations s>" and
// "hex8 <cells> <kernel s>"; bench_transport.py compares them with scipy and numpy.
#include <chrono>
#include <iostream>
#include <vector>

#include "containers/element_field.hpp"
#include "models/cell_geometry.hpp"
#include "models/dirichlet.hpp"
#include "models/drivers.hpp"
#include "models/heat_conduction.hpp"
#include "models/model.hpp"

namespace {

using namespace pym;
using Clock = std::chrono::steady_clock;

// Times two independent kernels and prints one line for each. The Dirichlet part makes a record
// tying n nodes to n multipliers, then times its creation, its blocks and its relations one after
// the other, with a single run each. The hexahedron part prepares the kernel, material and locks
// before starting the clock, so its time holds just the loop over cells. Both get their nodes from
// registry and print a size or checksum taken from the results.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Adds the nodes and gives back their creation references at once, so afterwards only the meshes
// built on them hold them. The ids collected are the half-open range from r.first to r.end.
CoordsHandle registry(std::uint8_t dim, const std::vector<double>& xyz) {
  auto h = CoordsHandle::make(Coords::create(dim));
  auto w = h.write();
  const auto r = w->add_nodes(xyz);
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = r.first; i < r.end; ++i) ids.push_back(i);
  w->decref_all(ids);
  return h;
}

void dirichlet_bench(std::uint32_t n) {
  // One coordinate per node, so 2n zeros make 2n nodes, all at x = 0. The first n are constrained
  // and the rest carry the multipliers: for n = 10^6, node 5 is paired with node 1000005.
  const CoordsHandle c = registry(1, std::vector<double>(2 * std::size_t{n}, 0.0));
  std::vector<std::uint32_t> constrained(n), mults(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    constrained[i] = i;
    mults[i] = n + i;
  }
  // A single bar is enough to give the target model its unknown T; no stiffness of the bar itself
  // is requested here.
  const auto bar = SubMeshHandle::make(SubMesh::from_connectivity(c, ElementType::SEG2, {0, 1}));
  Model target;
  target.add_sub(heat_conduction(SubSpaceHandle::make(SubFiniteElementSpace::create(bar, Interpolation::LAGRANGE1,
                                                                                    Quadrature::GAUSS)),
                                 MaterialSymmetry::Isotropic));
  Mesh imposed, multipliers;
  imposed.add_sub(SubMeshHandle::make(SubMesh::poi1_from_ids(c, constrained)));
  multipliers.add_sub(SubMeshHandle::make(SubMesh::poi1_from_ids(c, mults)));
  auto t0 = Clock::now();
  const SubModelHandle d = dirichlet(target, "T", imposed, multipliers, RelationSense::Equal);
  const double build = since(t0);
  t0 = Clock::now();
  const auto plans = d.read()->record().build_blocks(BlockKind::Stiffness, std::nullopt);
  const double blocks = since(t0);
  t0 = Clock::now();
  const auto relations = d.read()->record().constraint_model()->relations();
  const double rel = since(t0);
  std::cout << "dirichlet " << n << " " << build << " " << blocks << " " << rel << " ("
            << plans[0].blocks[0].entry_count() << " entries, " << relations.size() << " relations)\n";
}

void hex8_bench(std::uint32_t n) {
  std::vector<double> xyz;
  for (std::uint32_t k = 0; k <= n; ++k)
    for (std::uint32_t j = 0; j <= n; ++j)
      for (std::uint32_t i = 0; i <= n; ++i) {
        xyz.push_back(double(i) / n);
        xyz.push_back(double(j) / n);
        xyz.push_back(double(k) / n);
      }
  const CoordsHandle c = registry(3, xyz);
  // Node number with i running fastest: for n = 40 there are 41 nodes per edge, so id(1, 1, 1) =
  // (41 + 1) · 41 + 1 = 1723.
  auto id = [&](std::uint32_t i, std::uint32_t j, std::uint32_t k) { return (k * (n + 1) + j) * (n + 1) + i; };
  std::vector<std::uint32_t> conn;
  for (std::uint32_t k = 0; k < n; ++k)
    for (std::uint32_t j = 0; j < n; ++j)
      for (std::uint32_t i = 0; i < n; ++i)
        for (auto [a, b, d] : {std::array<std::uint32_t, 3>{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1},
                               {1, 0, 1}, {1, 1, 1}, {0, 1, 1}})
          conn.push_back(id(i + a, j + b, k + d));
  const auto mesh = SubMeshHandle::make(SubMesh::from_connectivity(c, ElementType::HEX8, std::move(conn)));
  const auto space =
      SubSpaceHandle::make(SubFiniteElementSpace::create(mesh, Interpolation::LAGRANGE1, Quadrature::GAUSS));
  const SubModelHandle heat = heat_conduction(space, MaterialSymmetry::Isotropic);
  const auto& record = heat.unlocked().record();
  const auto material =
      SubElementFieldHandle::make(SubElementField::from_uniform_per_component(space, {"k"}, std::vector<double>{2.0}));
  const ElementKernel kernel = record.domain()->element_kernel(BlockKind::Stiffness, material.unlocked(), nullptr);
  const SubSpaceHandle spaces[] = {space};
  LockSet locks;
  // Locks the space and the material once for the whole loop, which reads them through unlocked
  // access. The LockSet must therefore outlive the loop.
  CellSide::lock(locks, {spaces}, {}, std::span<const SubElementFieldHandle>(&material, 1));
  const CellSide side = CellSide::collect(spaces, "bench");
  std::vector<CellGeometry> cells;
  // 8 × 8 entries: one temperature unknown at each of the eight nodes.
  std::vector<double> block(64);
  const BlockInputs inputs = BlockInputs::plain();
  double checksum = 0.0;
  const auto t0 = Clock::now();
  for (std::size_t cell = 0; cell < side.n_cells; ++cell) {
    side.geometries(cell, cells);
    // The same buffer serves each cell in turn, so the entries of the previous one are cleared
    // first.
    std::fill(block.begin(), block.end(), 0.0);
    record.element_block(BlockKind::Stiffness, ElementArgs{cells, material.unlocked(), kernel, inputs}, block);
    // Reading one entry per cell makes the printed result depend on the matrices computed.
    checksum += block[0];
  }
  std::cout << "hex8 " << side.n_cells << " " << since(t0) << " (checksum " << checksum << ")\n";
}

}  // namespace

int main() {
  try {
    dirichlet_bench(1'000'000);
    // 40 cells per edge give 64000 cells on 41³ = 68921 nodes.
    hex8_bench(40);
  } catch (const Error& e) {
    std::cerr << e.display() << "\n";
    return 1;
  }
  return 0;
}
