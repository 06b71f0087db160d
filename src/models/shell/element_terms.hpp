// What the thick and the discrete-Kirchhoff element matrices share: the section the cell holds, and the membrane, bending and drilling terms at the points of its space.
#pragma once
#include "models/physics.hpp"
#include "models/shell/section.hpp"

namespace pym {

// E, ν, h (and k_s when the kernel's second optional component is present), the cell's values
// (CellMaterial::held).
ShellSection element_section(const ElementArgs& args);
// K += Σ_p w_p·(B_mᵀ·D_m·B_m + B_bᵀ·D_b·B_b + drill·b_dᵀ·b_d) over the points of the cell's space;
// bending rows of the facet when one is given.
void accumulate_surface_terms(double* k, const CellGeometry& cell, const ShellFrame& frame, const DkFacet* facet,
                              const ShellSection& s);

// The thick cell's drilling stabilisation, added to the drilling modulus in its stiffness and
// internal forces: 0.3·D/A and G·h at most, D the bending stiffness E·h³/(12(1 − ν²)), A the
// facet's area. Where the cells are smaller than the thickness the transverse shear no longer holds
// the nodal rotation about the normal, which neighbouring facets that are not coplanar share as a
// bending rotation; 0.001·G·h alone then lets a twisted surface of triangles soften as it is refined.
inline constexpr double kThickDrillingStabilisation = 0.3;
double thick_drilling_stabilisation(const ShellSection& s, double area);
// The area of the cell in its frame's plane.
double shell_facet_area(const ShellFrame& frame);

// |∇∇z|² of a cell's twist z = hw·ξη over its facet, the Hessian taken at the centre (the sum of its
// four squared entries): 0 on a flat cell or a triangle.
double shell_twist_squared(const ShellFrame& frame);
// The Kirchhoff cell's warp stabilisation, added to the drilling modulus in its stiffness and
// internal forces: 100·D·|∇∇z|², G·h at most. The twist carries the rotation about the normal into
// the bending (θz·∇∇z); held by 0.001·G·h alone, on warped cells that are skewed or distorted it
// relaxes the bending, and a twisted surface converges to a limit softer than the thick shell's on
// the same nodes.
inline constexpr double kKirchhoffWarpStabilisation = 100.0;
double kirchhoff_warp_stabilisation(const ShellSection& s, double twist_squared);

}  // namespace pym
