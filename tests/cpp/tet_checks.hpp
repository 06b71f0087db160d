// Whole-mesh views of a working tetrahedralization for the volume mesher's tests.
#pragma once
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "meshing/tetrahedralization/delaunay.hpp"
#include "meshing/tetrahedralization/smooth.hpp"

namespace pym::mesh_ops::internal::tet::testing {

// The Delaunay tetrahedralization of n points drawn uniformly in the unit cube from `seed`.
inline TetMesh random_delaunay(std::uint64_t seed, std::size_t n) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Point3> pts(n);
  for (Point3& p : pts) p = {u(rng), u(rng), u(rng)};
  return TetMesh::bowyer_watson(pts, CancelCheck{});
}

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

// The smallest dihedral angle of the live cells flagged inside.
inline double worst_inside(const TetMesh& m, std::span<const std::uint8_t> inside) {
  double q = std::numeric_limits<double>::infinity();
  for (std::uint32_t c = 0; c < m.cells.size() && c < inside.size(); ++c)
    if (m.live(c) && inside[c] == 1) q = std::fmin(q, min_dihedral_angle(m.points, m.cells[c].vertices));
  return q;
}

// The same slots, free slots and vertex hints: what the mesh's operations read.
inline bool same_state(const TetMesh& x, const TetMesh& y) {
  if (x.cells.size() != y.cells.size() || x.free_cells != y.free_cells || x.vertex_cell != y.vertex_cell) return false;
  for (std::size_t i = 0; i < x.cells.size(); ++i)
    if (x.cells[i].vertices != y.cells[i].vertices || x.cells[i].neighbors != y.cells[i].neighbors ||
        x.cells[i].dead != y.cells[i].dead)
      return false;
  return true;
}

// Delaunay cells of the unit cube's corners (points 0-7) and `inner` random points inside it.
inline TetMesh random_cube(int inner, unsigned seed) {
  std::vector<Point3> pts;
  for (int k = 0; k < 8; ++k) pts.push_back({double(k & 1), double((k >> 1) & 1), double((k >> 2) & 1)});
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.05, 0.95);
  for (int k = 0; k < inner; ++k) pts.push_back({u(rng), u(rng), u(rng)});
  return TetMesh::bowyer_watson(pts, CancelCheck{});
}

}  // namespace pym::mesh_ops::internal::tet::testing
