// Internal nodal forces of a small-strain solid: f = ∫ Bᵀσ dV over one cell.
#pragma once
#include <span>

#include "models/physics.hpp"

namespace pym {

// Adds, for every Gauss point g of the cell, w·Σ_j ∂N_a/∂x_j σ_ij at out[d·a + i], and in the
// axisymmetric frame the hoop term w·N_a·σ_θθ/r at out[d·a]. The state indices address the
// upper triangle of σ row by row, then σ_θθ when the space is axisymmetric. A degenerate cell
// fails with "inverse_small: singular matrix".
void continuum_internal_forces(const ForceArgs& args, std::span<double> out);

}  // namespace pym
