// Section strains of a beam cell (the generalised-strain matrix B over global nodal values) and
// the internal nodal forces Σ_g w_g·Bᵀσ from the section forces of a state zone.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "models/physics_kind.hpp"

namespace pym {

class CellGeometry;
class SubElementField;

// Rows by configuration: planar_1d κ, γ; frame_2d ε, κ, γ; frame_3d ε, κ_y, κ_z, torsion, γ_y,
// γ_z. Columns: node 0's variables then node 1's (4, 6 or 12 used), global axes. phi[0] is the
// ratio of the (v, θz) plane (planar: the only one), phi[1] that of the (w, θy) plane. Planar
// cells take θ = dw/dx along the global axis whatever their orientation.
using BeamStrainMatrix = std::array<double, 72>;
BeamStrainMatrix beam_strain_matrix(BeamConfiguration config, std::span<const double> x0,
                                    std::span<const double> x1, const double phi[2], double xi);

// DOFs per node and generalised strains of a configuration.
std::size_t beam_dofs_per_node(BeamConfiguration config);
std::size_t beam_strain_count(BeamConfiguration config);

// Adds Σ_g w_g·Σ_k σ_k(g)·B_k(ξ_g) into `out` (2 × dofs per node), σ_k read at `forces` (at most
// six, rows in order) and the ratios at `phis` (none, one or two; 0 where absent).
void beam_internal_forces(BeamConfiguration config, const CellGeometry& cell, const SubElementField& state,
                          std::span<const std::uint32_t> forces, std::span<const std::uint32_t> phis,
                          std::span<double> out);

}  // namespace pym
