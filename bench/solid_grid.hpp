// A structured grid of unit cells for the solid benches: n × n QUA4 cells in 2-D, n × n × n HEX8
// cells in 3-D, with its LAGRANGE1 / GAUSS space.
#pragma once
#include <cstdint>
#include <vector>

#include "containers/finite_element_space/sub_space.hpp"
#include "containers/submesh.hpp"
#include "atoms/coords.hpp"

namespace pym {

// Nodes sit at integer coordinates from 0 to n along each axis, so there are (n + 1)² of them in
// 2-D and (n + 1)³ in 3-D.
inline SubSpaceHandle grid(std::size_t dim, std::size_t n) {
  auto coords = CoordsHandle::make(Coords::create(static_cast<std::uint8_t>(dim)));
  std::vector<double> xyz;
  std::vector<std::uint32_t> conn;
  // The node loop below includes its upper bound, so 0 here still gives the single plane of nodes
  // a 2-D grid needs.
  const std::size_t nz = dim == 3 ? n : 0;
  // Must follow the push order of the node loop, i fastest and k slowest: with n = 2, id(1, 2, 1)
  // = (1·3 + 2)·3 + 1 = 16.
  auto id = [&](std::size_t i, std::size_t j, std::size_t k) {
    return static_cast<std::uint32_t>((k * (n + 1) + j) * (n + 1) + i);
  };
  for (std::size_t k = 0; k <= nz; ++k)
    for (std::size_t j = 0; j <= n; ++j)
      for (std::size_t i = 0; i <= n; ++i) {
        xyz.push_back(double(i));
        xyz.push_back(double(j));
        if (dim == 3) xyz.push_back(double(k));
      }
  for (std::size_t k = 0; k < (dim == 3 ? n : 1); ++k)
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t q[4] = {id(i, j, k), id(i + 1, j, k), id(i + 1, j + 1, k), id(i, j + 1, k)};
        conn.insert(conn.end(), q, q + 4);
        if (dim == 3) {
          // The upper face follows the lower one in the same turning order, so node a + 4 lies
          // above node a.
          const std::uint32_t t[4] = {id(i, j, k + 1), id(i + 1, j, k + 1), id(i + 1, j + 1, k + 1),
                                      id(i, j + 1, k + 1)};
          conn.insert(conn.end(), t, t + 4);
        }
      }
  // The connectivity uses id() without an offset, which relies on these being the first nodes of
  // the registry.
  coords.write()->add_nodes(xyz);
  auto cells = SubMeshHandle::make(
      SubMesh::from_connectivity(coords, dim == 3 ? ElementType::HEX8 : ElementType::QUA4, std::move(conn)));
  return SubSpaceHandle::make(SubFiniteElementSpace::create(cells, Interpolation::LAGRANGE1, Quadrature::GAUSS));
}

}  // namespace pym
