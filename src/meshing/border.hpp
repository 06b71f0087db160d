// Borders: the boundary loops of a surface mesh, optionally cut at their corners.
#pragma once
#include <optional>

#include "containers/mesh.hpp"

namespace pym::mesh_ops {

// The edges of TRI3/QUA4 cells used once, in the direction their cells list them, traced into
// closed loops (one SEG2 submesh each, in order of their first edge); POI1 submeshes are skipped.
// With `angle_deg`, a loop that turns by more than that many degrees somewhere is cut at those
// corners into open arêtes, each from a corner to the next. Counter-clockwise cells give
// counter-clockwise outer loops and clockwise hole loops.
Mesh border(const Mesh& mesh, std::optional<double> angle_deg);

}  // namespace pym::mesh_ops
