// The local frame of a flat shell facet, the rotation of nodal values into it, the in-plane
// derivatives and the rows of the generalised strain-displacement matrix (membrane, Mindlin
// bending, drilling and transverse shear), and the transform of local matrices back to global.
// Local DOFs per node: u, v, w, θx, θy, θz; index 6·i + k for node i.
#pragma once
#include <array>
#include <cstddef>
#include <span>

namespace pym {

class CellGeometry;
struct DkFacet;

inline constexpr std::size_t kShellMaxNodes = 4;
inline constexpr std::size_t kShellMaxDofs = 6 * kShellMaxNodes;

// Rows e1, e2, e3 (e3 the facet normal).
struct ShellFrame {
  double r[3][3];
};
// B: nine rows of 24 columns, the strain order of the shell.
using ShellRows = std::array<double, 9 * kShellMaxDofs>;

// From nodes 0, 1, 2: "Shell: cell {} is degenerate (the first edge|the normal is null)".
ShellFrame shell_local_frame(const CellGeometry& cell);
// Six global values per node → six local values per node.
void shell_local_dofs(std::size_t n, const ShellFrame& frame, std::span<const double> global, std::span<double> local);
// (Nx_i, Ny_i) at out[2i], out[2i + 1].
void shell_inplane_gradients(const CellGeometry& cell, const ShellFrame& frame, std::size_t point, double* out);
// (x_i, y_i) of the nodes in the facet's plane: node 0 at the origin, node 1 on the x-axis.
void shell_local_coordinates(const CellGeometry& cell, const ShellFrame& frame, double (*xy)[2]);
// Rows 0 … 6 at a point of the fespace: the Mindlin bending rows without a facet, the
// discrete-Kirchhoff ones with it.
void shell_strain_rows(const CellGeometry& cell, const ShellFrame& frame, const DkFacet* facet, std::size_t point,
                       ShellRows& b);
// Rows 7, 8 at a point of the shear space.
void shell_shear_rows(const CellGeometry& cell, const ShellFrame& frame, std::size_t point, ShellRows& b);
// Adds Tᵀ·K·T (K local, 6n square, stride 24) into `out` (6n square, row-major).
void shell_to_global(const double* local, const ShellFrame& frame, std::size_t n, std::span<double> out);
// Adds the global form of a local force vector (6n values) into `out`.
void shell_forces_to_global(const double* local, const ShellFrame& frame, std::size_t n, std::span<double> out);

}  // namespace pym
