// The discrete-Kirchhoff flat-facet element (DKT, DKQ): membrane and drilling as the thick shell,
// the facet's curvature rows for bending, no transverse shear.
#pragma once
#include <span>

#include "models/physics.hpp"

namespace pym {

// cells[0] on the fespace; adds Tᵀ·K·T into `out`.
void kirchhoff_shell_element_matrix(const ElementArgs& args, std::span<double> out);

}  // namespace pym
