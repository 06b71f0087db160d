// Tetrahedral meshes for the benches: a unit cube cut into 6·n³ tetrahedra, or a mesh read from
// a file written by the Python side (u64 node count, u64 cell count, 3 doubles per node, 4 u32 per
// cell).
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

struct MeshData {
  std::vector<double> xyz;
  std::vector<std::uint32_t> tets;
};

inline MeshData unit_cube(std::size_t n) {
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

inline MeshData read_mesh(const std::string& path) {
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
    std::fprintf(stderr, "bench: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return m;
}

}  // namespace bench
