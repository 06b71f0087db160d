// Generalised section strains of two-node beams at the Gauss points, from nodal displacements
// and rotations and the section data of a material field.
#pragma once
#include "containers/element_field.hpp"
#include "containers/finite_element_space/finite_element_space.hpp"
#include "containers/node_field.hpp"

namespace pym {

// One zone per sub-space: planar_1d κ, γ from w, θ; frame_2d ε, κ, γ from u_x, u_y, r_z;
// frame_3d ε, κ_y, κ_z, torsion, γ_y, γ_z from the six displacements and rotations. The section
// data (E, the plane's inertia, optional G and shear area) are read at each cell's first Gauss
// point; a plane without both shear data, or with |G·A_s| ≤ the smallest normal double, is
// Euler-Bernoulli.
ElementField beam_deformation(const NodeField& field, const FiniteElementSpace& space, const ElementField& material);

}  // namespace pym
