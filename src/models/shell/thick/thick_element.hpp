// The thick (Reissner-Mindlin) flat-facet element: membrane, bending and drilling at the points
// of the shell's space, transverse shear at the reduced points of its companion space.
#pragma once
#include <span>

#include "models/physics.hpp"

namespace pym {

// cells[0] on the fespace, cells[1] on the shear space, the same cell; adds Tᵀ·K·T into `out`.
void thick_shell_element_matrix(const ElementArgs& args, std::span<double> out);

}  // namespace pym
