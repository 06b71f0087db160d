// The space frame (frame_3d) matrices shared by both beams: the local axes of a cell, the
// rotation of a 12 × 12 local matrix to global axes, the Timoshenko stiffness, the consistent
// mass and the geometric stiffness. DOFs per node: u_x, u_y, u_z, r_x, r_y, r_z.
#pragma once
#include <optional>
#include <span>
#include <string_view>

namespace pym {

class CellGeometry;

// e1 along the cell; reference global y when |e1·z| > 0.999, else global z; e2 = r × e1
// normalised, e3 = e1 × e2. Rows of R are e1, e2, e3.
struct Frame3dAxes {
  double length;
  double r[3][3];
};
Frame3dAxes frame3d_axes(std::span<const double> x0, std::span<const double> x1);
// The axes of a cell, refused below kZeroLength with "<physics>: cell {} has zero length".
Frame3dAxes frame3d_cell_axes(const CellGeometry& cell, std::string_view physics);

// Tᵀ·K·T (T four copies of R) into `out` (144): stored, or added.
void frame3d_rotate(const double* local, const Frame3dAxes& axes, std::span<double> out, bool add);

// A 4 × 4 plane matrix over (translation₀, rotation₀, translation₁, rotation₁) put on the local
// (v, θz) plane, or on the (w, θy) plane with its w–θy couplings negated.
void frame3d_put_plane_v(const double* plane, double* local);
void frame3d_put_plane_w(const double* plane, double* local);

struct Frame3dSection {
  double ea, gj, e, iy, iz, g, asy, asz;
};
// Stores the Timoshenko stiffness; Φ_y, Φ_z take the guard of shear_ratio.
void frame3d_stiffness(const CellGeometry& cell, std::string_view physics, const Frame3dSection& s,
                       std::span<double> out);
// Adds the consistent mass; the shear data are those of the Timoshenko beam, none for Bernoulli.
void frame3d_mass(const CellGeometry& cell, std::string_view physics, double rho, double area, double iy, double iz,
                  double e, std::optional<double> g, std::optional<double> asy, std::optional<double> asz,
                  std::span<double> out);
// Adds N/L·[[1, −1], [−1, 1]] on (v₀, v₁) and (w₀, w₁).
void frame3d_geometric(const CellGeometry& cell, std::string_view physics, double axial_force, std::span<double> out);

}  // namespace pym
