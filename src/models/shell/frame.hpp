// The local frame of a flat shell facet, the rotation of nodal values into it, the in-plane
// derivatives and the rows of the generalised strain-displacement matrix (membrane, Mindlin
// bending, drilling and assumed transverse shear), and the transform of local matrices back to global.
// Local DOFs per node: u, v, w, θx, θy, θz; index 6·i + k for node i.
//
// A quadrangle's facet is its mean plane. Its nodes, when warped, sit at heights ±z above that
// plane; the element is the flat one on their projections, each node tied to its projection by a
// rigid offset (the rows carry u − z·θy, v + z·θx), and its bending rows carry the cell's twist
// (the rotation about the normal and the in-plane gradients coupled into the curvature), so rigid
// motions of the warped cell strain nothing and twisted surfaces bend as they should.
#pragma once
#include <array>
#include <cstddef>
#include <span>

namespace pym {

class CellGeometry;
struct DkFacet;

inline constexpr std::size_t kShellMaxNodes = 4;
inline constexpr std::size_t kShellMaxDofs = 6 * kShellMaxNodes;

struct ShellFrame {
  double r[3][3];                // rows e1, e2, e3 (e3 the facet normal)
  std::size_t n;                 // nodes of the cell
  double xy[kShellMaxNodes][2];  // the nodes projected on the facet: node 0 at the origin, node 1 on the x-axis
  double z[kShellMaxNodes];      // their heights above the facet along e3: zero but on a warped quadrangle
};
// B: nine rows of 24 columns, the strain order of the shell.
using ShellRows = std::array<double, 9 * kShellMaxDofs>;

// e3 along (X1 − X0) × (X2 − X0) on a triangle, along the diagonals' (X2 − X0) × (X3 − X1) on a
// quadrangle, whose facet passes through the mean of its nodes; e1 along the first edge projected
// on the facet. "Shell: cell {} is degenerate (the first edge|the normal is null)"; a quadrangle
// folded in the facet, "folded cell: the Jacobian determinant of cell {} (nodes …) … takes both
// signs" (or "… vanishes at Gauss point {}") as the solids' fold check words it.
ShellFrame shell_local_frame(const CellGeometry& cell);
// Six global values per node → six local values per node.
void shell_local_dofs(std::size_t n, const ShellFrame& frame, std::span<const double> global, std::span<double> local);
// The in-plane Jacobian of n nodes at xy from reference derivatives (node-major, ∂ξ then ∂η):
// (x_ξ, y_ξ), (x_η, y_η) and its determinant. A determinant not above 2⁻⁵² fails with
// "Shell (<model>): cell {} is degenerate — its in-plane Jacobian vanishes".
struct InplaneJacobian {
  double x_xi, y_xi, x_eta, y_eta, det;
};
InplaneJacobian shell_inplane_jacobian(const CellGeometry& cell, std::size_t n, const double (*xy)[2], const double* dn,
                                       const char* model);
// Rows 0 … 6 at a point of the fespace: the Mindlin bending rows without a facet, the
// discrete-Kirchhoff ones with it. Returns the point's weight on the facet.
double shell_strain_rows(const CellGeometry& cell, const ShellFrame& frame, const DkFacet* facet, std::size_t point,
                         ShellRows& b);
// Rows 7, 8 at a point of the cell's space: the assumed transverse shear, its covariant components
// tied at the edges' midpoints (MITC4 on a quadrangle, MITC3 on a triangle) and turned to the
// facet's axes. Returns the point's weight on the facet.
double shell_shear_rows(const CellGeometry& cell, const ShellFrame& frame, std::size_t point, ShellRows& b);
// Adds Tᵀ·K·T (K local, 6n square, stride 24) into `out` (6n square, row-major).
void shell_to_global(const double* local, const ShellFrame& frame, std::size_t n, std::span<double> out);
// Adds the global form of a local force vector (6n values) into `out`.
void shell_forces_to_global(const double* local, const ShellFrame& frame, std::size_t n, std::span<double> out);

}  // namespace pym
