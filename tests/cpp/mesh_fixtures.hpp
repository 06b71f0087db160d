// Small meshes and measures shared by the mesh-operation tests.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "atoms/element_kind/element_kind.hpp"
#include "containers/mesh.hpp"
#include "atoms/coords.hpp"

namespace pym::mesh_testing {

using Ids = std::vector<std::uint32_t>;
using Vec = std::vector<double>;

// Builds small meshes for tests and reads back what mesh operations change in them. Nodes live in
// a coordinate registry that hands out ids and counts references, and zones of cells name those
// ids in their connectivity. A test makes a registry, builds zones over it and gathers them into a
// mesh, or lets Block do all of this for a regular grid. Positions, reference counts and
// connectivity are then read through the handles, and the Jacobian determinant shows whether a
// cell kept its orientation and size.
inline CoordsHandle registry(std::uint8_t dim, const Vec& xyz) {
  CoordsHandle c = CoordsHandle::make(Coords::create(dim));
  // An empty list leaves a registry without nodes; otherwise the values are interleaved, so with
  // dim 2 {0, 0, 1, 0} gives two nodes.
  if (!xyz.empty()) c.write()->add_nodes(xyz);
  return c;
}

inline SubMeshHandle zone(const CoordsHandle& c, ElementType type, Ids conn) {
  return SubMeshHandle::make(SubMesh::from_connectivity(c, type, std::move(conn)));
}

inline Mesh mesh_of(std::initializer_list<SubMeshHandle> zones) {
  Mesh m;
  for (const auto& z : zones) m.add_sub(z);
  return m;
}

inline Vec position(const CoordsHandle& c, std::uint32_t id) { return c.read()->position_copy(id); }
inline std::uint32_t refs(const CoordsHandle& c, std::uint32_t id) { return c.read()->refcount(id); }
inline std::uint32_t capacity(const CoordsHandle& c) { return c.read()->capacity(); }
inline Ids conn_of(const SubMeshHandle& h) {
  // Kept in a local so that both iterators below come from one read access, still held while the
  // ids are copied.
  const auto s = h.read();
  return Ids(s->connectivity().begin(), s->connectivity().end());
}
inline ElementType type_of(const SubMeshHandle& h) { return h.read()->element_type(); }

// A structured block of nx × ny × nz cells of `type` (QUA4 or TRI3 in 2-D with nz = 0, HEX8 or
// TET4 in 3-D), every cell numbered alike, nodes at integer coordinates.
struct Block {
  CoordsHandle coords;
  SubMeshHandle cells;
  Block(ElementType type, std::uint32_t nx, std::uint32_t ny, std::uint32_t nz) {
    const bool solid = nz > 0;
    coords = CoordsHandle::make(Coords::create(solid ? 3 : 2));
    Vec xyz;
    // A solid has one more layer of nodes than of cells, a plane grid just one: 2 x 1 x 1 cells
    // need 3 * 2 * 2 = 12 nodes.
    const std::uint32_t kz = solid ? nz + 1 : 1;
    for (std::uint32_t k = 0; k < kz; ++k)
      for (std::uint32_t j = 0; j <= ny; ++j)
        for (std::uint32_t i = 0; i <= nx; ++i) {
          xyz.insert(xyz.end(), {double(i), double(j)});
          if (solid) xyz.push_back(double(k));
        }
    coords.write()->add_nodes(xyz);
    // Must follow the push order above, i fastest, then j, then k: with nx = 2 and ny = 1, id(1,
    // 1, 0) = (0 + 1) * 3 + 1 = 4.
    const auto id = [&](std::uint32_t i, std::uint32_t j, std::uint32_t k) {
      return (k * (ny + 1) + j) * (nx + 1) + i;
    };
    Ids conn;
    // The lower bound of 1 gives the plane case, where nz is 0, its single pass.
    for (std::uint32_t k = 0; k < std::max<std::uint32_t>(nz, 1); ++k)
      for (std::uint32_t j = 0; j < ny; ++j)
        for (std::uint32_t i = 0; i < nx; ++i) {
          // Corners run around the face: the first cell of a 2 x 1 grid is {0, 1, 4, 3}, which as
          // triangles becomes {0, 1, 4} and {0, 4, 3}.
          const Ids quad = {id(i, j, k), id(i + 1, j, k), id(i + 1, j + 1, k), id(i, j + 1, k)};
          if (!solid) {
            if (type == ElementType::TRI3) {
              conn.insert(conn.end(), {quad[0], quad[1], quad[2], quad[0], quad[2], quad[3]});
            } else {
              conn.insert(conn.end(), quad.begin(), quad.end());
            }
            continue;
          }
          const Ids hex = {quad[0],           quad[1],           quad[2],           quad[3],
                           id(i, j, k + 1),   id(i + 1, j, k + 1), id(i + 1, j + 1, k + 1), id(i, j + 1, k + 1)};
          if (type == ElementType::TET4) {
            // The split lists local corner numbers of the hexahedron, which hex turns into node
            // ids.
            const auto split = element_kind(ElementType::HEX8).split_into(ElementType::TET4);
            for (LocalIndex l : split->nodes) conn.push_back(hex[l]);
          } else {
            conn.insert(conn.end(), hex.begin(), hex.end());
          }
        }
    // Drop the creation references: the cells alone hold the nodes.
    cells = zone(coords, type, conn);
    // This has to come after the zone is built, or the nodes would lose their last reference
    // before the cells hold them.
    Ids all(coords.read()->capacity());
    for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
    coords.write()->decref_all(all);
  }
  Mesh mesh() const { return mesh_of({cells}); }
};

// The determinant of the Jacobian of a full-dimension cell at a reference point.
inline double det_jacobian(ElementType type, const std::vector<Vec>& x, std::span<const double> xi) {
  const ElementKind& kind = element_kind(type);
  const std::size_t d = kind.dimension();
  const Vec dn = kind.shape_derivatives(xi);
  double j[3][3] = {};
  // Entry (a, b) sums coordinate a of each node times its shape derivative along reference axis b;
  // dn stores d derivatives per node, node after node.
  for (std::size_t i = 0; i < kind.node_count(); ++i)
    for (std::size_t a = 0; a < d; ++a)
      for (std::size_t b = 0; b < d; ++b) j[a][b] += x[i][a] * dn[i * d + b];
  if (d == 1) return j[0][0];
  if (d == 2) return j[0][0] * j[1][1] - j[0][1] * j[1][0];
  return j[0][0] * (j[1][1] * j[2][2] - j[1][2] * j[2][1]) - j[0][1] * (j[1][0] * j[2][2] - j[1][2] * j[2][0]) +
         j[0][2] * (j[1][0] * j[2][1] - j[1][1] * j[2][0]);
}

// Keeps the cell's node order, which det_jacobian needs to pair positions with shape functions.
inline std::vector<Vec> cell_positions(const CoordsHandle& c, const Ids& cell) {
  std::vector<Vec> out;
  for (auto id : cell) out.push_back(position(c, id));
  return out;
}

}  // namespace pym::mesh_testing
