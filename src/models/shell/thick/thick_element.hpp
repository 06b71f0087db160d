// The thick (Reissner-Mindlin) flat-facet element: membrane, bending, drilling (with its
// stabilisation) and the assumed transverse shear (MITC4, MITC3) at the points of the shell's space.
#pragma once
#include <span>

#include "models/physics.hpp"

namespace pym {

// cells[0] on the fespace (the companion shear space's context, when passed, is not read); adds
// Tᵀ·K·T into `out`.
void thick_shell_element_matrix(const ElementArgs& args, std::span<double> out);

}  // namespace pym
