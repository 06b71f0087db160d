// The scene of a submesh coloured along its shape functions: every drawn face cut into small
// triangles (lines into small segments), each coloured by the mean of its sample values.
#pragma once
#include <cstdint>
#include <span>

#include "plot/colormap.hpp"
#include "plot/scene_primitive.hpp"

namespace pym {

// `nodal` holds the nodal values of every cell, cell after cell (caller holds the submesh's lock).
Scene subdivided_primitives_with_colors(const SubMesh& submesh, std::span<const double> nodal, Colormap scale,
                                        double vmin, double vmax, std::uint64_t level);

}  // namespace pym
