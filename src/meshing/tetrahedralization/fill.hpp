// New cells for a cavity given by its boundary faces alone (wound out of the cavity), honouring
// constraints: by Delaunay tetrahedralization of its vertices, or by a bounded search placing one
// tetrahedron at a time. Neither changes a TetMesh; callers hand the cells to replace_cells.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "meshing/tetrahedralization/delaunay.hpp"

namespace pym::mesh_ops::internal::tet {

using EdgePair = std::array<std::uint32_t, 2>;

struct FillConstraints {
  std::vector<EdgePair> forbidden_edges;  // no new cell holds both ids
  std::vector<Tri> required_faces;        // a face of some new cell; no new edge crosses it
  std::vector<EdgePair> required_edges;   // an edge of some new cell; no new cell crosses it
};

struct FillOutcome {
  bool filled = false;
  std::vector<Quad> cells;   // when filled
  std::vector<Tri> missing;  // when not: boundary faces the Delaunay cells lack (maybe none)
};

// `hopeless`, when given, is asked only when the fill is not known from an earlier call: true
// (the caller knows this fill fails) gives a failure without making it.
FillOutcome fill_by_delaunay(std::span<const Point3> points, std::span<const Tri> faces, const FillConstraints& constraints,
                             const std::function<bool()>& hopeless = {});
// Each placed tetrahedron, undone ones included, costs one unit of `budget`.
std::optional<std::vector<Quad>> fill_by_search(std::span<const Point3> points, std::span<const Tri> faces,
                                                const FillConstraints& constraints, std::uint32_t& budget);

// The live cells having face {a, b, c}, each with the position of its vertex off the face; taken
// from the star of a, in its order.
std::vector<std::pair<std::uint32_t, int>> cells_on_face(TetMesh& mesh, std::uint32_t a, std::uint32_t b, std::uint32_t c);

// The volume a closed boundary (wound outward) encloses, measured about its smallest vertex.
double cavity_volume(std::span<const Point3> points, std::span<const Tri> faces);
double cells_volume(std::span<const Point3> points, std::span<const Quad> cells);

}  // namespace pym::mesh_ops::internal::tet
