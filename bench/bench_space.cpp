// Timings of finite-element spaces at 10^6 cells: building the space, then the Jacobian, its
// measure and the physical derivatives of every cell at every Gauss point, on the worker pool.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "containers/finite_element_space/finite_element_space.hpp"
#include "containers/finite_element_space/geometry.hpp"
#include "containers/mesh.hpp"
#include "containers/submesh.hpp"
#include "atoms/coords.hpp"
#include "base/parallel.hpp"

namespace {

using namespace pym;
using Clock = std::chrono::steady_clock;

// Builds a sheared grid of 10^6 cells, first quadrilaterals and then hexahedra, and times three
// things on each: creating the space, a parallel sweep over its cells, and a serial loop through
// the per-call interface. grid makes the mesh, run does the timing and printing, and sweep
// computes the two sums. The sums are printed beside the times, so the computed values are used
// and the two ways of getting the measure can be checked for plausibility.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A structured grid of n0 × n1 (× n2) unit cells, slightly sheared so the Jacobians vary.
Mesh grid(std::uint32_t n0, std::uint32_t n1, std::uint32_t n2) {
  // A zero n2 selects the plane case: one layer of nodes, two coordinates per node and four nodes
  // per cell.
  const bool volume = n2 > 0;
  const std::uint32_t m0 = n0 + 1, m1 = n1 + 1, m2 = volume ? n2 + 1 : 1;
  auto coords = CoordsHandle::make(Coords::create(volume ? 3 : 2));
  std::vector<double> xyz;
  xyz.reserve(std::size_t{m0} * m1 * m2 * (volume ? 3 : 2));
  for (std::uint32_t k = 0; k < m2; ++k)
    for (std::uint32_t j = 0; j < m1; ++j)
      for (std::uint32_t i = 0; i < m0; ++i) {
        xyz.push_back(i + 0.1 * std::sin(0.01 * j));
        xyz.push_back(j + 0.05 * i * 0.001);
        if (volume) xyz.push_back(k + 0.02 * std::cos(0.003 * i));
      }
  Coords::IdRange ids;
  {
    // The inner scope ends the write access as soon as the nodes are added, before the mesh is
    // built on the same coords.
    auto w = coords.write();
    ids = w->add_nodes(xyz);
  }
  // Node number with i running fastest, then j, then k: in the 100 × 100 × 100 grid m0 = m1 = 101,
  // so at(1, 1, 1) = (101 + 1) · 101 + 1 = 10303. These numbers go into conn without adding
  // ids.first, so they presume a fresh coords that numbers from 0.
  auto at = [&](std::uint32_t i, std::uint32_t j, std::uint32_t k) { return (k * m1 + j) * m0 + i; };
  std::vector<std::uint32_t> conn;
  conn.reserve(std::size_t{n0} * n1 * (volume ? n2 * 8 : 4));
  for (std::uint32_t k = 0; k < (volume ? n2 : 1); ++k)
    for (std::uint32_t j = 0; j < n1; ++j)
      for (std::uint32_t i = 0; i < n0; ++i) {
        // Goes round the face at level k; a hexahedron then appends the same four corners at k +
        // 1, in the same order.
        conn.insert(conn.end(), {at(i, j, k), at(i + 1, j, k), at(i + 1, j + 1, k), at(i, j + 1, k)});
        if (volume)
          conn.insert(conn.end(),
                      {at(i, j, k + 1), at(i + 1, j, k + 1), at(i + 1, j + 1, k + 1), at(i, j + 1, k + 1)});
      }
  Mesh mesh = Mesh::from_sub(SubMesh::from_connectivity(coords, volume ? ElementType::HEX8 : ElementType::QUA4,
                                                        std::move(conn)));
  // The cells alone hold the nodes.
  std::vector<std::uint32_t> all(ids.size());
  for (std::uint32_t i = 0; i < ids.size(); ++i) all[i] = ids.first + i;
  // Gives back the references taken when the nodes were created. This has to follow the building
  // of the mesh, so that the cells already hold the nodes.
  coords.write()->decref_all(all);
  return mesh;
}

// Σ_cells Σ_g w_g·|J| and a checksum of the physical derivatives, over the whole sub-space.
struct Sweep {
  // Total area or volume; the shear barely changes the unit cells, so a full grid gives about
  // 10^6.
  double measure = 0.0;
  double gradients = 0.0;
};

Sweep sweep(const SubSpaceHandle& space) {
  // Read access to the space, submesh and coords is taken once and held until the return, so the
  // worker lambdas use these references without locking per cell.
  auto sp = space.read();
  const SubMeshHandle& submesh = sp->submesh();
  auto sm = submesh.read();
  auto coords = sm->coords().read();
  const std::size_t npc = sp->nodes_per_cell(), sd = sp->space_dim(), rd = sp->ref_dim(), n_g = sp->gauss_count();
  const auto conn = sm->connectivity();
  const auto w = sp->gauss_weights();
  Sweep out;
  out.measure = par_sum_cells(0, sp->cell_count(), npc, [&](std::size_t c) {
    // Local to the call, so cells handled by different threads share no scratch memory.
    CellBuffer x;
    gather_positions(*coords, conn.subspan(c * npc, npc), x);
    double s = 0.0;
    for (std::size_t g = 0; g < n_g; ++g) {
      SmallMat j{};
      jacobian_into(x, sp->dn_at_g(g), sd, rd, npc, j);
      s += w[g] * jacobian_measure(j, sd, rd);
    }
    return s;
  });
  // A second full pass that gathers the positions and computes the Jacobians again; the time
  // printed by run covers both passes.
  out.gradients = par_sum_cells(0, sp->cell_count(), npc, [&](std::size_t c) {
    CellBuffer x, d;
    gather_positions(*coords, conn.subspan(c * npc, npc), x);
    double s = 0.0;
    for (std::size_t g = 0; g < n_g; ++g) {
      const auto dn = sp->dn_at_g(g);
      SmallMat j{};
      jacobian_into(x, dn, sd, rd, npc, j);
      physical_derivatives(j, dn, sd, rd, npc, d);
      // One entry per Gauss point is enough for a checksum; the square keeps positive and negative
      // derivatives from cancelling.
      s += d[0] * d[0];
    }
    return s;
  });
  return out;
}

void run(const char* label, const Mesh& mesh) {
  auto t0 = Clock::now();
  const FiniteElementSpace space = FiniteElementSpace::lagrange1(mesh);
  const SubSpaceHandle& sub = space.sub(0);
  const std::size_t cells = sub.read()->cell_count();
  std::printf("%s: build space over %zu cells:               %8.2f ms\n", label, cells, ms_since(t0));

  t0 = Clock::now();
  const Sweep s = sweep(sub);
  std::printf("%s: |J| and dN/dx at %zu points, parallel:   %8.1f ms (measure %.6f, checksum %.6f)\n", label,
              cells * sub.read()->gauss_count(), ms_since(t0), s.measure, s.gradients);

  // The per-call API (locks and an owned result per call) on the first 10^5 cells, for scale.
  const std::size_t few = cells < 100000 ? cells : 100000;
  t0 = Clock::now();
  double total = 0.0;
  {
    auto sp = sub.read();
    for (std::size_t c = 0; c < few; ++c)
      for (std::size_t g = 0; g < sp->gauss_count(); ++g) total += sp->gauss_weight(g) * sp->det_jacobian(c, g);
  }
  std::printf("%s: det_jacobian per call, %zu cells, serial: %8.1f ms (measure %.6f)\n", label, few, ms_since(t0),
              total);
}

}  // namespace

int main() {
  std::printf("worker threads: %zu\n", par::max_threads());
  auto t0 = Clock::now();
  const Mesh quads = grid(1000, 1000, 0);
  std::printf("QUA4 grid of 10^6 cells built:                   %8.1f ms\n", ms_since(t0));
  run("QUA4", quads);
  t0 = Clock::now();
  const Mesh hexes = grid(100, 100, 100);
  std::printf("HEX8 grid of 10^6 cells built:                   %8.1f ms\n", ms_since(t0));
  run("HEX8", hexes);
  return 0;
}
