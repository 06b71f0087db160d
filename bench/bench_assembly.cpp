// P1 Laplace assembly on tetrahedra: a first assembly (colouring, pattern and values, on a fresh
// space each time) and a repeated one (values into the kept pattern), at 1 thread and at every
// thread; each the best of three runs.
//
// bench_assembly                    a unit cube of 6·40³ tetrahedra, timings only
// bench_assembly MESH [CSR]         the mesh of MESH (u64 node count, u64 cell count, 3 doubles per
//                                   node, 4 u32 per cell); writes the matrix to CSR (u64 rows,
//                                   u64 nnz, row node ids as u32, offsets u64, columns as node ids
//                                   u32, values f64)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "assembly_kernels.hpp"
#include "tet_mesh.hpp"
#include "base/parallel.hpp"
#include "containers/submesh.hpp"
#include "atoms/coords.hpp"
#include "ops/matrix/pattern.hpp"
#include "analysis/scatter.hpp"

using namespace pym;
using bench::MeshData;

namespace {

// A fresh space (no colouring yet) with its Laplace stiffness as a computed block.
struct Problem {
  SubSpaceHandle space;
  Matrix matrix;
};

Problem problem(const CoordsHandle& coords, const MeshData& m) {
  auto cells = SubMeshHandle::make(SubMesh::from_connectivity(coords, ElementType::TET4, m.tets));
  Problem p;
  p.space = SubSpaceHandle::make(SubFiniteElementSpace::create(cells, Interpolation::LAGRANGE1, Quadrature::GAUSS));
  auto support = cells.read()->to_poi1();
  auto sub = SubModel::make<assembly_kernels::Laplace>(p.space, support);
  p.matrix = assembly_kernels::stiffness_matrix(sub, assembly_kernels::uniform_material(p.space, {"k"}, {1.0}));
  return p;
}

double seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void write_csr(const std::string& path, const Matrix& m) {
  const MatrixCsr& csr = *m.csr();
  std::ofstream out(path, std::ios::binary);
  const std::uint64_t n = csr.n_rows(), nnz = csr.nnz();
  out.write(reinterpret_cast<const char*>(&n), 8);
  out.write(reinterpret_cast<const char*>(&nnz), 8);
  for (DofKey k : *csr.row_dofs) {
    const std::uint32_t node = dof_node(k);
    out.write(reinterpret_cast<const char*>(&node), 4);
  }
  out.write(reinterpret_cast<const char*>(csr.row_offsets->data()), static_cast<std::streamsize>(8 * (n + 1)));
  for (std::uint64_t c : *csr.col_indices) {
    const std::uint32_t node = dof_node((*csr.col_dofs)[c]);
    out.write(reinterpret_cast<const char*>(&node), 4);
  }
  out.write(reinterpret_cast<const char*>(csr.values.data()), static_cast<std::streamsize>(8 * nnz));
}

}  // namespace

int main(int argc, char** argv) {
  const MeshData mesh = argc > 1 ? bench::read_mesh(argv[1]) : bench::unit_cube(40);
  auto coords = CoordsHandle::make(Coords::create(3));
  coords.write()->add_nodes(mesh.xyz);
  const std::size_t n_cells = mesh.tets.size() / 4;
  const std::size_t all = par::max_threads();
  std::printf("P1 Laplace, %zu tetrahedra, %zu nodes\n", n_cells, mesh.xyz.size() / 3);
  std::printf("%-10s%14s%16s%14s%16s\n", "threads", "first s", "first cells/s", "repeat s", "repeat cells/s");
  Matrix last;
  for (const std::size_t threads : {std::size_t{1}, all}) {
    par::ThreadLimit limit(threads);
    double first = 1e300;
    Problem p;
    for (int run = 0; run < 3; ++run) {
      p = problem(coords, mesh);
      first = std::min(first, seconds([&] { assemble(p.matrix); }));
    }
    const AssemblyPattern pattern = build_pattern(p.matrix);
    double repeat = 1e300;
    for (int run = 0; run < 3; ++run) {
      repeat = std::min(repeat, seconds([&] {
                          p.matrix.install(csr_from_pattern(pattern, scatter_parallel(p.matrix, pattern)));
                        }));
    }
    std::printf("%-10zu%14.4f%16.3e%14.4f%16.3e\n", threads, first, n_cells / first, repeat, n_cells / repeat);
    last = std::move(p.matrix);
  }
  if (argc > 2) write_csr(argv[2], last);
  return 0;
}
