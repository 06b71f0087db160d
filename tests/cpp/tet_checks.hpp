// Whole-mesh views of a working tetrahedralization for the volume mesher's tests.
#pragma once
#include <set>

#include "ops/mesh/tetrahedralization/delaunay.hpp"

namespace pym::mesh_ops::tet::testing {

// The faces with no cell beyond them.
inline std::set<FaceKey> hull_keys(const TetMesh& m) {
  std::set<FaceKey> keys;
  for (std::uint32_t c = 0; c < m.cells.size(); ++c)
    if (m.live(c))
      for (int i = 0; i < 4; ++i)
        if (m.cells[c].neighbors[static_cast<std::size_t>(i)] == NO_CELL) keys.insert(face_key(m.face_vertices(c, i)));
  return keys;
}

// Six times the volume of the live cells.
inline double volume6(const TetMesh& m) {
  double v = 0;
  for (const TetCell& c : m.cells)
    if (!c.dead) v += m.cell_orient(c.vertices);
  return v;
}

}  // namespace pym::mesh_ops::tet::testing
