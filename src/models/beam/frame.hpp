// The plane frame (frame_2d) routines shared by both beams: the axis of a cell, the rotation of
// a 6 × 6 local matrix to global axes, the consistent mass and the geometric stiffness.
#pragma once
#include <optional>
#include <span>

namespace pym {

class CellGeometry;

struct Frame2dAxis {
  double length;
  double c;
  double s;
};
// From node 0 to node 1 over the first two coordinates; "Frame: cell {} has zero length".
Frame2dAxis frame_2d_axis(const CellGeometry& cell);

// Tᵀ·K·T with T = diag(R, R), R = [[c, s, 0], [−s, c, 0], [0, 0, 1]], added into `out` (36).
void frame_2d_rotate_add(const double* local, const Frame2dAxis& axis, std::span<double> out);

// Local 6 × 6 over (u, v, θ) per node: a 2 × 2 axial block on (u₀, u₁) and a 4 × 4 bending block
// on (v₀, θ₀, v₁, θ₁).
void frame_2d_local(const double axial[4], const double bending[16], double* local);

// ρA·L/6·[[2, 1], [1, 2]] axially and beam_bending_mass across, rotated and added.
void frame_2d_mass(const CellGeometry& cell, double rho_a, double rho_i, double ei,
                   std::optional<double> shear_stiffness, std::span<double> out);
// N/L·[[1, −1], [−1, 1]] on (v₀, v₁), rotated and added.
void frame_2d_geometric(const CellGeometry& cell, double axial_force, std::span<double> out);

}  // namespace pym
