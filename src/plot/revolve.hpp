// The body swept by a meridian section (x the radius, y the height) about the axis.
#pragma once
#include <cstdint>
#include <span>

#include "plot/scene_primitive.hpp"

namespace pym {

// The swept scene of `angle` degrees in `segments` steps: boundary edges of the section's
// polygons and outlines become rings of faces, points and segments are copied at every angle and
// segment ends off the axis trace circles; a partial sweep adds the section at both ends.
Scene revolve_primitives(std::span<const ScenePrimitive> section, double angle, std::uint64_t segments);

}  // namespace pym
