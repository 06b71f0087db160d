// P1 Laplace assembly on tetrahedra: a first assembly (colouring, pattern and values) and a
// repeated one (values into the kept pattern), at 1 thread and at every thread.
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
#include "base/parallel.hpp"
#include "containers/submesh.hpp"
#include "coords.hpp"
#include "ops/matrix/pattern.hpp"
#include "ops/scatter.hpp"

using namespace pym;

namespace {

struct MeshData {
  std::vector<double> xyz;
  std::vector<std::uint32_t> tets;
};

MeshData unit_cube(std::size_t n) {
  MeshData m;
  for (std::size_t k = 0; k <= n; ++k)
    for (std::size_t j = 0; j <= n; ++j)
      for (std::size_t i = 0; i <= n; ++i) m.xyz.insert(m.xyz.end(), {double(i) / n, double(j) / n, double(k) / n});
  auto id = [&](std::size_t i, std::size_t j, std::size_t k) {
    return static_cast<std::uint32_t>((k * (n + 1) + j) * (n + 1) + i);
  };
  const int tets[6][4] = {{0, 1, 2, 6}, {0, 2, 3, 6}, {0, 3, 7, 6}, {0, 7, 4, 6}, {0, 4, 5, 6}, {0, 5, 1, 6}};
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t v[8] = {id(i, j, k),     id(i + 1, j, k),     id(i + 1, j + 1, k),     id(i, j + 1, k),
                                    id(i, j, k + 1), id(i + 1, j, k + 1), id(i + 1, j + 1, k + 1), id(i, j + 1, k + 1)};
        for (const auto& t : tets)
          for (int a : t) m.tets.push_back(v[a]);
      }
  return m;
}

MeshData read_mesh(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::uint64_t n_nodes = 0, n_cells = 0;
  in.read(reinterpret_cast<char*>(&n_nodes), 8);
  in.read(reinterpret_cast<char*>(&n_cells), 8);
  MeshData m;
  m.xyz.resize(3 * n_nodes);
  m.tets.resize(4 * n_cells);
  in.read(reinterpret_cast<char*>(m.xyz.data()), static_cast<std::streamsize>(8 * m.xyz.size()));
  in.read(reinterpret_cast<char*>(m.tets.data()), static_cast<std::streamsize>(4 * m.tets.size()));
  if (!in) {
    std::fprintf(stderr, "bench_assembly: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return m;
}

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
  const MeshData mesh = argc > 1 ? read_mesh(argv[1]) : unit_cube(40);
  auto coords = CoordsHandle::make(Coords::create(3));
  coords.write()->add_nodes(mesh.xyz);
  const std::size_t n_cells = mesh.tets.size() / 4;
  const std::size_t all = par::max_threads();
  std::printf("P1 Laplace, %zu tetrahedra, %zu nodes\n", n_cells, mesh.xyz.size() / 3);
  std::printf("%-10s%14s%16s%14s%16s\n", "threads", "first s", "first cells/s", "repeat s", "repeat cells/s");
  Matrix last;
  for (const std::size_t threads : {std::size_t{1}, all}) {
    par::ThreadLimit limit(threads);
    Problem p = problem(coords, mesh);
    const double first = seconds([&] { assemble(p.matrix); });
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
