// Elasticity stiffness assembly (first assembly: colouring, pattern and values), at 1 thread and
// at every thread, in plane strain on triangles and in 3-D on tetrahedra.
//
// bench_elasticity                  a unit square of 2·400² triangles and a cube of 6·40³ tetrahedra
// bench_elasticity MESH             the mesh of MESH: u64 dimension, u64 nodes per cell, u64 node
//                                   count, u64 cell count, dimension doubles per node, then the
//                                   cells as u32 node indices
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "assembly_kernels.hpp"
#include "tet_mesh.hpp"
#include "base/parallel.hpp"
#include "containers/submesh.hpp"
#include "atoms/coords.hpp"
#include "models/elasticity.hpp"
#include "ops/matrix/pattern.hpp"
#include "analysis/scatter.hpp"

using namespace pym;

namespace {

struct BenchMesh {
  std::size_t dim = 3;
  std::vector<double> xyz;
  std::vector<std::uint32_t> cells;
};

BenchMesh unit_square(std::size_t n) {
  BenchMesh m;
  m.dim = 2;
  for (std::size_t j = 0; j <= n; ++j)
    for (std::size_t i = 0; i <= n; ++i) m.xyz.insert(m.xyz.end(), {double(i) / n, double(j) / n});
  auto id = [&](std::size_t i, std::size_t j) { return static_cast<std::uint32_t>(j * (n + 1) + i); };
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i)
      m.cells.insert(m.cells.end(),
                     {id(i, j), id(i + 1, j), id(i + 1, j + 1), id(i, j), id(i + 1, j + 1), id(i, j + 1)});
  return m;
}

BenchMesh read_mesh(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::uint64_t head[4] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  BenchMesh m;
  m.dim = head[0];
  m.xyz.resize(head[0] * head[2]);
  m.cells.resize(head[1] * head[3]);
  in.read(reinterpret_cast<char*>(m.xyz.data()), static_cast<std::streamsize>(8 * m.xyz.size()));
  in.read(reinterpret_cast<char*>(m.cells.data()), static_cast<std::streamsize>(4 * m.cells.size()));
  if (!in || (m.dim != 2 && m.dim != 3)) {
    std::fprintf(stderr, "bench_elasticity: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return m;
}

struct Times {
  double first = 1e300, repeat = 1e300;
};

double seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A first assembly, then the values again into the kept pattern.
Times assembly_times(const CoordsHandle& coords, const BenchMesh& m) {
  const ElementType type = m.dim == 2 ? ElementType::TRI3 : ElementType::TET4;
  auto cells = SubMeshHandle::make(SubMesh::from_connectivity(coords, type, m.cells));
  auto space = SubSpaceHandle::make(SubFiniteElementSpace::create(cells, Interpolation::LAGRANGE1, Quadrature::GAUSS));
  const SubModelHandle sub = elasticity_sub_model(space, m.dim == 2 ? Kinematics::PlaneStrain : Kinematics::Full3D,
                                                  MaterialSymmetry::Isotropic);
  Matrix matrix =
      assembly_kernels::stiffness_matrix(sub, assembly_kernels::uniform_material(space, {"E", "nu"}, {210.0, 0.3}));
  Times t;
  t.first = seconds([&] { assemble(matrix); });
  const AssemblyPattern pattern = build_pattern(matrix);
  for (int r = 0; r < 3; ++r)
    t.repeat = std::min(t.repeat, seconds([&] {
                          matrix.install(csr_from_pattern(pattern, scatter_parallel(matrix, pattern)));
                        }));
  return t;
}

void run(const BenchMesh& m) {
  auto coords = CoordsHandle::make(Coords::create(static_cast<std::uint8_t>(m.dim)));
  coords.write()->add_nodes(m.xyz);
  const std::size_t n_cells = m.cells.size() / (m.dim + 1);
  std::printf("Elasticity %s, %zu cells, %zu nodes\n", m.dim == 2 ? "plane strain TRI3" : "3-D TET4", n_cells,
              m.xyz.size() / m.dim);
  std::printf("%-10s%14s%16s%14s%16s\n", "threads", "first s", "first cells/s", "repeat s", "repeat cells/s");
  for (const std::size_t threads : {std::size_t{1}, par::max_threads()}) {
    par::ThreadLimit limit(threads);
    const Times t = assembly_times(coords, m);
    std::printf("%-10zu%14.4f%16.3e%14.4f%16.3e\n", threads, t.first, n_cells / t.first, t.repeat,
                n_cells / t.repeat);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    run(read_mesh(argv[1]));
    return 0;
  }
  run(unit_square(400));
  const bench::MeshData cube = bench::unit_cube(40);
  run(BenchMesh{3, cube.xyz, cube.tets});
  return 0;
}
