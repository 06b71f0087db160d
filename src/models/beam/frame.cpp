/*
 * Builds the 6 × 6 matrices of a two-node plane frame cell. Mass and geometric stiffness follow
 * one path: take the axis of the cell, fill an axial and a bending block, scatter them into a
 * local matrix, then rotate and add the result to the output. Nothing here clears that output, so
 * contributions accumulate on what the caller put there.
 */
#include "models/beam/frame.hpp"

#include <cmath>
#include <string>

#include "base/error.hpp"
#include "models/beam/interpolation.hpp"
#include "models/cell_geometry.hpp"

namespace pym {

Frame2dAxis frame_2d_axis(const CellGeometry& cell) {
  const auto x0 = cell.node_position(0), x1 = cell.node_position(1);
  PYM_ASSERT(x0.size() >= 2 && x1.size() >= 2, "frame_2d_axis: a node with fewer than two coordinates");
  const double dx = x1[0] - x0[0], dy = x1[1] - x0[1];
  const double L = std::sqrt(dx * dx + dy * dy);
  // The negated comparison also refuses a NaN length, which `L <= kZeroLength` would let through
  // to the divisions below.
  if (!(L > kZeroLength)) fail("Frame: cell " + std::to_string(cell.cell()) + " has zero length");
  return {L, dx / L, dy / L};
}

void frame_2d_rotate_add(const double* local, const Frame2dAxis& axis, std::span<double> out) {
  PYM_ASSERT(out.size() >= 36, "frame_2d_rotate_add: a block shorter than 6 × 6");
  const double c = axis.c, s = axis.s;
  // T row by row: local = T·global.
  double t[36] = {};
  for (std::size_t n = 0; n < 2; ++n) {
    const std::size_t o = 3 * n;
    t[(o + 0) * 6 + o + 0] = c;
    t[(o + 0) * 6 + o + 1] = s;
    t[(o + 1) * 6 + o + 0] = -s;
    t[(o + 1) * 6 + o + 1] = c;
    t[(o + 2) * 6 + o + 2] = 1.0;
  }
  double kt[36];  // K·T
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) {
      double v = 0.0;
      for (std::size_t k = 0; k < 6; ++k) v += local[i * 6 + k] * t[k * 6 + j];
      kt[i * 6 + j] = v;
    }
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) {
      double v = 0.0;
      // Reading t[k * 6 + i] walks down column i of T, which applies the transpose without storing
      // it.
      for (std::size_t k = 0; k < 6; ++k) v += t[k * 6 + i] * kt[k * 6 + j];
      out[i * 6 + j] += v;
    }
}

void frame_2d_local(const double axial[4], const double bending[16], double* local) {
  for (std::size_t i = 0; i < 36; ++i) local[i] = 0.0;
  // Positions of the axial and bending unknowns among the six local ones. Bending entry (1, 2), θ₀
  // against v₁, lands at row 2, column 4, so at index 16.
  constexpr std::size_t u[2] = {0, 3}, b[4] = {1, 2, 4, 5};
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 2; ++j) local[u[i] * 6 + u[j]] = axial[i * 2 + j];
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) local[b[i] * 6 + b[j]] = bending[i * 4 + j];
}

void frame_2d_mass(const CellGeometry& cell, double rho_a, double rho_i, double ei,
                   std::optional<double> shear_stiffness, std::span<double> out) {
  const Frame2dAxis axis = frame_2d_axis(cell);
  const double m = rho_a * axis.length / 6.0;
  // The four entries sum to 6·m = ρA·L, the whole mass of the cell.
  const double axial[4] = {2.0 * m, m, m, 2.0 * m};
  const auto bending = beam_bending_mass(rho_a, rho_i, ei, shear_stiffness, axis.length);
  double local[36];
  frame_2d_local(axial, bending.data(), local);
  frame_2d_rotate_add(local, axis, out);
}

void frame_2d_geometric(const CellGeometry& cell, double axial_force, std::span<double> out) {
  const Frame2dAxis axis = frame_2d_axis(cell);
  const double k = axial_force / axis.length;
  const double axial[4] = {0.0, 0.0, 0.0, 0.0};
  // Only the deflection difference v₁ − v₀ is resisted, so a common translation gives no force and
  // the rotation rows stay zero.
  const double bending[16] = {k, 0, -k, 0, 0, 0, 0, 0, -k, 0, k, 0, 0, 0, 0, 0};
  double local[36];
  frame_2d_local(axial, bending, local);
  frame_2d_rotate_add(local, axis, out);
}

}  // namespace pym
