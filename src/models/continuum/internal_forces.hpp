// Element computations every small-strain solid shares, whatever its law: internal nodal forces
// f = ∫ Bᵀσ dV, consistent mass ∫ ρ NᵀN dV, geometric stiffness ∫ Gᵀσ G dV, and one Gauss
// point's ∫ BᵀDB. Degrees of freedom node by node (row d·a + k), matrices row-major N × N;
// every kernel adds into the caller's zeroed output.
#pragma once
#include <cstdint>
#include <span>

#include "base/option_enums.hpp"
#include "models/physics.hpp"

namespace pym {

// Adds, for every Gauss point g of the cell, w·Σ_j ∂N_a/∂x_j σ_ij at out[d·a + i], and in the
// axisymmetric frame the hoop term w·N_a·σ_θθ/r at out[d·a] (N and r as CellGeometry::hoop_sample
// reads them). The state indices address the
// upper triangle of σ row by row, then σ_θθ when the space is axisymmetric. A degenerate cell
// fails with "inverse_small: singular matrix".
void continuum_internal_forces(const ForceArgs& args, std::span<double> out);

// ρ (the second optional material index, after alpha) at each Gauss point times N_a N_b w on
// every component's diagonal; fails with "Continuum mass matrix: material component `rho`
// (density) is required" when ρ is absent, "Continuum mass matrix: rho = v must be zero or
// positive" ("… must be finite") when it is meaningless.
void element_mass(const ElementArgs& args, std::span<double> out);

// w·∇N_a·σ·∇N_b on every component's diagonal, σ read at each point through `state_indices`
// (upper triangle, then σ_θθ when axisymmetric: w·N_a·σ_θθ/r²·N_b on the radial one, N and r as
// CellGeometry::hoop_sample reads them).
void element_geometric(const CellGeometry& cell, const SubElementField& stress,
                       std::span<const std::uint32_t> state_indices, std::span<double> out);

// Adds w·BᵀDB at Gauss point g: D is n × n at the top left of a 6 × 6 row-major block, n the rows
// of the setting (3, 4 or 6).
void add_stiffness_at_point(const CellGeometry& cell, std::size_t g, Kinematics kinematics,
                            std::span<const double, 36> d, std::span<double> out);

}  // namespace pym
