// Joining of a front loop that closes over other loops: a loop about to be finished that still
// encloses a hole is first linked to it, so that the hole is never paved over.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "meshing/paving/front.hpp"
#include "meshing/quad_mesh/paving_mesh.hpp"

namespace pym::paving::internal {

// Links the loop to a live loop directly inside it or, when the loop turns clockwise, to the
// counter-clockwise loop directly around it (frozen loops count), by the nearest admissible link
// (ties by the smaller, then the larger entry id) in the way split_loop links, and returns the head
// of the one unfrozen loop made. Nothing when there is no such loop. Fails with "<name>: could not
// join a hole to the front near (x, y)" when there is one but no admissible link.
std::optional<std::uint32_t> join_enclosed_loop(const PavingMesh& mesh, FrontStore& store, std::uint32_t head,
                                                double h, std::string_view name);

}  // namespace pym::paving::internal
