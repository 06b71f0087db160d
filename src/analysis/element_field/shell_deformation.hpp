// Generalised strains of shells at the Gauss points, in each cell's local frame.
#pragma once
#include "containers/element_field.hpp"
#include "containers/finite_element_space/finite_element_space.hpp"
#include "containers/node_field.hpp"
#include "models/shell/shell.hpp"

namespace pym {

// One zone per sub-space: eps_xx … drill at the space's points, and for a thick shell gamma_xz,
// gamma_yz, the assumed shear the stiffness integrates, at the same points. Every sub-space passes the shell's
// dimension and element checks (prefix "shell_deformation") before any cell is evaluated.
ElementField shell_deformation(const NodeField& field, const FiniteElementSpace& space, ShellModel model);

}  // namespace pym
