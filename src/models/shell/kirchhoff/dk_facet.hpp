// The discrete-Kirchhoff facet (DKT on TRI3, DKQ on QUA4): the rotations of the normal interpolated
// with the TRI6/QUA8 functions, the Kirchhoff condition imposed at the corners and along the sides,
// leaving w, θx, θy of the corners.
#pragma once
#include <cstddef>

#include "atoms/element_type.hpp"
#include "models/shell/frame.hpp"

namespace pym {

// βx = Σ_r U_r·Σ_j hx[r][j]·N_j, βy likewise with hy; row 3i + k is w, θx, θy of node i, column
// j < n a corner function, n + s the mid-side one of side s (node s to node s + 1).
struct DkFacet {
  double xy[kShellMaxNodes][2];
  double hx[3 * kShellMaxNodes][2 * kShellMaxNodes];
  double hy[3 * kShellMaxNodes][2 * kShellMaxNodes];
  std::size_t n;
  ElementType linear;
  ElementType quadratic;
};

// Fails with "Shell (kirchhoff): cell {} has {} nodes — …" or "… a side of zero length between local
// nodes {} and {}".
DkFacet dk_facet_prepare(const CellGeometry& cell, const ShellFrame& frame);
// Zeroes rows 3, 4, 5 of B over 6n columns and fills the curvature rows at a point of the cell's
// space; a vanishing in-plane Jacobian fails with "Shell (kirchhoff): cell {} is degenerate — its
// in-plane Jacobian vanishes".
void dk_curvature_rows(const DkFacet& facet, const CellGeometry& cell, std::size_t point, ShellRows& b);

}  // namespace pym
