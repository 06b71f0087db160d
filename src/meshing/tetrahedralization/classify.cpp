/*
 * Sorts the live cells into inside and outside with two flood fills that start from opposite sides
 * of the envelope's facets. classify_cells gathers both seed lists by orientation, runs
 * flood_cells once per side into separate byte arrays, then compares the arrays slot by slot. The
 * faces in `keys` act as the walls of both floods, so the two fills stay apart only where the keys
 * cover the envelope. A live cell with equal bytes in both arrays ends in an error; otherwise the
 * inside array is the result.
 */
#include "meshing/tetrahedralization/classify.hpp"

#include <string>

#include "base/error.hpp"
#include "meshing/tetrahedralization/fill.hpp"

namespace pym::mesh_ops::internal::tet {

void flood_cells(const TetMesh& mesh, const FaceKeySet& keys, std::span<const std::uint32_t> seeds,
                 std::vector<std::uint8_t>& marks, const CancelCheck& cancel) {
  std::vector<std::uint32_t> stack;
  for (const std::uint32_t s : seeds) {
    PYM_ASSERT(s < marks.size(), "flood_cells: seed out of range");
    // Marking on push rather than on pop drops duplicate seeds and puts each cell on the stack at
    // most once.
    if (marks[s] == 0) {
      marks[s] = 1;
      stack.push_back(s);
    }
  }
  while (!stack.empty()) {
    const std::uint32_t c = stack.back();
    stack.pop_back();
    cancel();
    for (int f = 0; f < 4; ++f) {
      if (!keys.empty() && keys.contains(face_key(mesh.face_vertices(c, f)))) continue;
      const std::uint32_t m = mesh.cells[c].neighbors[static_cast<std::size_t>(f)];
      if (m == NO_CELL || m >= marks.size() || marks[m] != 0) continue;
      marks[m] = 1;
      __builtin_prefetch(&mesh.cells[m]);  // loads while the other faces are looked at
      stack.push_back(m);
    }
  }
}

std::vector<std::uint8_t> classify_cells(TetMesh& mesh, const Envelope& envelope, const FaceKeySet& keys,
                                         const CancelCheck& cancel) {
  const std::size_t n = mesh.cells.size();
  std::vector<std::uint8_t> inside(n, 0), outside(n, 0);
  std::vector<std::uint32_t> inner, outer;
  for (const Tri& f : envelope.facets) {
    cancel();
    const auto owners = cells_on_face(mesh, f[0], f[1], f[2]);
    if (owners.empty())
      fail("triangulate_volume: envelope facet (" + std::to_string(f[0]) + ", " + std::to_string(f[1]) + ", " +
           std::to_string(f[2]) + ") is missing from the mesh after recovery (internal error)");
    for (const auto& [cell, position] : owners) {
      PYM_ASSERT(mesh.live(cell), "classify_cells: a dead owner");
      const std::uint32_t d = mesh.cells[cell].vertices[static_cast<std::size_t>(position)];
      const auto& p = mesh.points;
      const double o = orient3d(p[f[0]], p[f[1]], p[f[2]], p[d]);
      // A facet's normal points out of the envelope, so a fourth corner behind it (negative)
      // belongs to an inner cell and one in front to an outer cell.
      if (o < 0) inner.push_back(cell);
      else if (o > 0) outer.push_back(cell);
    }
  }
  if (inner.empty()) fail("triangulate_volume: no tetrahedron lies inside the envelope");
  flood_cells(mesh, keys, inner, inside, cancel);
  flood_cells(mesh, keys, outer, outside, cancel);
  for (std::size_t i = 0; i < n; ++i) {
    // Unequal bytes are the good case; 1 and 1 means both floods arrived, 0 and 0 that neither
    // did.
    if (mesh.cells[i].dead || inside[i] != outside[i]) continue;
    // Reached from both sides: shells nested with the same winding (checks on the envelope alone
    // cannot see it), a fault of the input.
    if (inside[i])
      fail("triangulate_volume: the envelope's shells disagree on which side is inside — a cavity's normals must "
           "point into the hole (see invert())");
    fail("triangulate_volume: tetrahedron " + std::to_string(i) +
         " is cut off from both sides of the envelope — the recovered envelope does not close the mesh (internal error)");
  }
  return inside;
}

}  // namespace pym::mesh_ops::internal::tet
