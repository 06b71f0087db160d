// The node field of the coordinates of a mesh.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "containers/mesh.hpp"
#include "containers/node_field.hpp"

namespace pym::node_field {

// One zone per submesh on its distinct nodes, one component per requested axis ("X", "Y", "Z";
// by default the first min(dim, 3)), from the active configuration. Fails with
// "coords: mesh has no submeshes", "positions: unknown component "<name>" (expected X, Y or Z)",
// "positions: component "<name>" needs dimension ≥ <k>, but the Coords is <d>-D", the zone
// name checks, or "node <id> not found or collected".
NodeField positions(const Mesh& mesh, const std::optional<std::vector<std::string>>& components = std::nullopt);

}  // namespace pym::node_field
