/*
 * Builds the 12 × 12 matrices of a two-node space frame cell. Each routine takes the checked local
 * axes, fills a zeroed local matrix from axial, torsion and bending-plane parts, and rotates it to
 * global components. The parts are added into the local matrix, so it must start at zero.
 * Stiffness overwrites the caller's block, while mass and geometric stiffness add to it.
 */
#include "models/beam/frame3d.hpp"

#include <cmath>
#include <string>

#include "base/error.hpp"
#include "models/beam/interpolation.hpp"
#include "models/cell_geometry.hpp"

namespace pym {

// Does not refuse coincident nodes: the division by a zero length then gives non-finite axes. A
// caller has to test `length` before using `r`, as frame3d_cell_axes does.
Frame3dAxes frame3d_axes(std::span<const double> x0, std::span<const double> x1) {
  PYM_ASSERT(x0.size() >= 3 && x1.size() >= 3, "frame3d_axes: a node with fewer than three coordinates");
  Frame3dAxes a{};
  double d[3] = {x1[0] - x0[0], x1[1] - x0[1], x1[2] - x0[2]};
  a.length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  double* e1 = a.r[0];
  double* e2 = a.r[1];
  double* e3 = a.r[2];
  for (int i = 0; i < 3; ++i) e1[i] = d[i] / a.length;
  // Crossing global z with a nearly parallel e1 would leave e2 close to zero and its normalisation
  // ill-conditioned, hence the switch to y. A cell along z gets e2 = (1, 0, 0) and e3 = (0, 1, 0);
  // a cell along x gets e2 = (0, 1, 0) and e3 = (0, 0, 1).
  const bool vertical = std::abs(e1[2]) > 0.999;
  const double ref[3] = {0.0, vertical ? 1.0 : 0.0, vertical ? 0.0 : 1.0};
  e2[0] = ref[1] * e1[2] - ref[2] * e1[1];
  e2[1] = ref[2] * e1[0] - ref[0] * e1[2];
  e2[2] = ref[0] * e1[1] - ref[1] * e1[0];
  const double n = std::sqrt(e2[0] * e2[0] + e2[1] * e2[1] + e2[2] * e2[2]);
  for (int i = 0; i < 3; ++i) e2[i] /= n;
  e3[0] = e1[1] * e2[2] - e1[2] * e2[1];
  e3[1] = e1[2] * e2[0] - e1[0] * e2[2];
  e3[2] = e1[0] * e2[1] - e1[1] * e2[0];
  return a;
}

Frame3dAxes frame3d_cell_axes(const CellGeometry& cell, std::string_view physics) {
  const Frame3dAxes a = frame3d_axes(cell.node_position(0), cell.node_position(1));
  if (!(a.length > kZeroLength))
    fail(std::string(physics) + ": cell " + std::to_string(cell.cell()) + " has zero length");
  return a;
}

void frame3d_rotate(const double* local, const Frame3dAxes& axes, std::span<double> out, bool add) {
  PYM_ASSERT(out.size() >= 144, "frame3d_rotate: a block shorter than 12 × 12");
  const auto& R = axes.r;
  // Block by block: Rᵀ·K_IJ·R.
  for (std::size_t bi = 0; bi < 4; ++bi)
    for (std::size_t bj = 0; bj < 4; ++bj) {
      // T is block diagonal, so each 3 × 3 block of the result depends on one block of `local`
      // alone. This avoids two full 12 × 12 products.
      double kr[3][3];
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
          double v = 0.0;
          for (std::size_t k = 0; k < 3; ++k) v += local[(3 * bi + i) * 12 + 3 * bj + k] * R[k][j];
          kr[i][j] = v;
        }
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
          double v = 0.0;
          for (std::size_t k = 0; k < 3; ++k) v += R[k][i] * kr[k][j];
          double& o = out[(3 * bi + i) * 12 + 3 * bj + j];
          // With `add` false the old content is not read, so the block need not be initialised.
          o = add ? o + v : v;
        }
    }
}

namespace {

constexpr std::size_t kPlaneV[4] = {1, 5, 7, 11};  // v₀, θz₀, v₁, θz₁
constexpr std::size_t kPlaneW[4] = {2, 4, 8, 10};  // w₀, θy₀, w₁, θy₁

// Two-node spring pattern: each row sums to zero, so equal values at i and j give no force.
void put_pair(double a, std::size_t i, std::size_t j, double* local) {
  local[i * 12 + i] += a;
  local[j * 12 + j] += a;
  local[i * 12 + j] -= a;
  local[j * 12 + i] -= a;
}

// The four entries sum to 6·m, which is why callers pass the total inertia divided by 6.
void put_mass_pair(double m, std::size_t i, std::size_t j, double* local) {
  local[i * 12 + i] += 2.0 * m;
  local[j * 12 + j] += 2.0 * m;
  local[i * 12 + j] += m;
  local[j * 12 + i] += m;
}

}  // namespace

void frame3d_put_plane_v(const double* plane, double* local) {
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) local[kPlaneV[i] * 12 + kPlaneV[j]] += plane[i * 4 + j];
}

void frame3d_put_plane_w(const double* plane, double* local) {
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) {
      const double v = plane[i * 4 + j];
      // A positive rotation about e2 turns e1 towards −e3, so θy is the opposite of the slope
      // dw/dx. Entries coupling a translation with a rotation change sign, and rotation–rotation
      // entries change twice and keep theirs: plane entry (0, 1) goes negated to (2, 4), while (1,
      // 3) goes unchanged to (4, 10).
      local[kPlaneW[i] * 12 + kPlaneW[j]] += (i % 2) != (j % 2) ? -v : v;
    }
}

void frame3d_stiffness(const CellGeometry& cell, std::string_view physics, const Frame3dSection& s,
                       std::span<double> out) {
  const Frame3dAxes axes = frame3d_cell_axes(cell, physics);
  const double L = axes.length;
  // Deflection v along e2 bends about e3, so the inertia `iz` goes with the shear area `asy`; the
  // w plane pairs `iy` with `asz`. Swapping one of them alone would mix the two planes.
  const double phi_y = shear_ratio(s.e * s.iz, s.g * s.asy, L);
  const double phi_z = shear_ratio(s.e * s.iy, s.g * s.asz, L);
  double local[144] = {};
  put_pair(s.ea / L, 0, 6, local);
  put_pair(s.gj / L, 3, 9, local);
  const auto pv = planar_beam_table(s.e * s.iz, phi_y, L);
  const auto pw = planar_beam_table(s.e * s.iy, phi_z, L);
  frame3d_put_plane_v(pv.data(), local);
  frame3d_put_plane_w(pw.data(), local);
  frame3d_rotate(local, axes, out, false);
}

void frame3d_mass(const CellGeometry& cell, std::string_view physics, double rho, double area, double iy, double iz,
                  double e, std::optional<double> g, std::optional<double> asy, std::optional<double> asz,
                  std::span<double> out) {
  const Frame3dAxes axes = frame3d_cell_axes(cell, physics);
  const double L = axes.length;
  double local[144] = {};
  put_mass_pair(rho * area * L / 6.0, 0, 6, local);
  // Rotary inertia about the cell axis uses the polar moment iy + iz, not the torsion constant
  // behind `gj`.
  put_mass_pair(rho * (iy + iz) * L / 6.0, 3, 9, local);
  // A plane has a shear stiffness only when both the modulus and its shear area are given.
  // Otherwise nullopt makes shear_ratio return 0, and that plane gets the shear-rigid mass.
  const std::optional<double> gy = g && asy ? std::optional<double>(*g * *asy) : std::nullopt;
  const std::optional<double> gz = g && asz ? std::optional<double>(*g * *asz) : std::nullopt;
  const auto mv = beam_bending_mass(rho * area, rho * iz, e * iz, gy, L);
  const auto mw = beam_bending_mass(rho * area, rho * iy, e * iy, gz, L);
  frame3d_put_plane_v(mv.data(), local);
  frame3d_put_plane_w(mw.data(), local);
  frame3d_rotate(local, axes, out, true);
}

void frame3d_geometric(const CellGeometry& cell, std::string_view physics, double axial_force,
                       std::span<double> out) {
  const Frame3dAxes axes = frame3d_cell_axes(cell, physics);
  double local[144] = {};
  const double k = axial_force / axes.length;
  // The same axial force acts on both transverse directions: 1 and 7 are v at the two nodes, 2 and
  // 8 are w.
  put_pair(k, 1, 7, local);
  put_pair(k, 2, 8, local);
  frame3d_rotate(local, axes, out, true);
}

}  // namespace pym
