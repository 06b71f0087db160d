/*
 * Builds the generalised-strain matrix of a two-node beam at one point and carries section forces
 * back through its transpose into nodal forces. beam_internal_forces walks the Gauss points, reads
 * forces and shear ratios from each state row, maps the point onto [0, 1] and asks
 * beam_strain_matrix for B. The matrix keeps twelve columns whatever the configuration, so both
 * functions index it as row * 12 + column, and beam_dofs_per_node tells how many columns count.
 */
#include "models/beam/section.hpp"

#include <cmath>

#include "base/error.hpp"
#include "containers/element_field.hpp"
#include "models/beam/frame3d.hpp"
#include "models/beam/interpolation.hpp"
#include "models/cell_geometry.hpp"

namespace pym {

std::size_t beam_dofs_per_node(BeamConfiguration config) {
  switch (config) {
    case BeamConfiguration::Planar1D: return 2;
    case BeamConfiguration::Frame2D: return 3;
    case BeamConfiguration::Frame3D: return 6;
  }
  panic("beam_dofs_per_node: unknown configuration");
}

std::size_t beam_strain_count(BeamConfiguration config) {
  switch (config) {
    case BeamConfiguration::Planar1D: return 2;
    case BeamConfiguration::Frame2D: return 3;
    case BeamConfiguration::Frame3D: return 6;
  }
  panic("beam_strain_count: unknown configuration");
}

BeamStrainMatrix beam_strain_matrix(BeamConfiguration config, std::span<const double> x0,
                                    std::span<const double> x1, const double phi[2], double xi) {
  // Entries not written below stay zero; planar_1d, for example, fills only rows 0 and 1 and
  // columns 0 to 3.
  BeamStrainMatrix b{};
  auto at = [&b](std::size_t row, std::size_t col) -> double& { return b[row * 12 + col]; };
  switch (config) {
    case BeamConfiguration::Planar1D: {
      PYM_ASSERT(x0.size() >= 1 && x1.size() >= 1, "beam_strain_matrix: a node without a coordinate");
      // The coefficients are built on the positive length, so sign carries the direction: x0 = 2
      // and x1 = 0 give L = 2 and sign = -1.
      const double dx = x1[0] - x0[0], L = std::abs(dx), sign = dx < 0.0 ? -1.0 : 1.0;
      const BeamStrainCoefficients k = beam_strain_coefficients(phi[0], L, xi);
      at(0, 0) = k.a[0];
      at(0, 1) = sign * k.a[1];
      at(0, 2) = k.a[2];
      at(0, 3) = sign * k.a[3];
      // A rigid rotation must give no shear: with w1 - w0 = θ·dx the deflection terms sum to g·L·θ
      // and the rotation terms to -g·L·θ.
      at(1, 0) = -sign * k.g;
      at(1, 1) = -k.g * L / 2.0;
      at(1, 2) = sign * k.g;
      at(1, 3) = -k.g * L / 2.0;
      return b;
    }
    case BeamConfiguration::Frame2D: {
      PYM_ASSERT(x0.size() >= 2 && x1.size() >= 2, "beam_strain_matrix: a node with fewer than two coordinates");
      const double dx = x1[0] - x0[0], dy = x1[1] - x0[1], L = std::sqrt(dx * dx + dy * dy);
      // The nodes must be distinct, since c and s divide by L. Nodes (0, 0) and (3, 4) give L = 5,
      // c = 0.6, s = 0.8.
      const double c = dx / L, s = dy / L;
      const BeamStrainCoefficients k = beam_strain_coefficients(phi[0], L, xi);
      const double eps[6] = {-c / L, -s / L, 0.0, c / L, s / L, 0.0};
      // The local deflection is -s·ux + c·uy, so each deflection coefficient splits over two
      // global columns; the in-plane rotation is the same in both frames and needs no projection.
      const double kap[6] = {-s * k.a[0], c * k.a[0], k.a[1], -s * k.a[2], c * k.a[2], k.a[3]};
      const double gam[6] = {k.g * s, -k.g * c, -k.g * L / 2.0, -k.g * s, k.g * c, -k.g * L / 2.0};
      for (std::size_t j = 0; j < 6; ++j) {
        at(0, j) = eps[j];
        at(1, j) = kap[j];
        at(2, j) = gam[j];
      }
      return b;
    }
    case BeamConfiguration::Frame3D: {
      const Frame3dAxes axes = frame3d_axes(x0, x1);
      const double L = axes.length;
      const double* e1 = axes.r[0];
      const double* e2 = axes.r[1];
      const double* e3 = axes.r[2];
      const BeamStrainCoefficients a = beam_strain_coefficients(phi[0], L, xi);
      const BeamStrainCoefficients h = beam_strain_coefficients(phi[1], L, xi);
      const double ry = phi[0] / (2.0 * (1.0 + phi[0])), rz = phi[1] / (2.0 * (1.0 + phi[1]));
      // Four 3-vectors per row: translations 0, rotations 0, translations 1, rotations 1.
      auto put = [&](std::size_t row, std::size_t slot, const double* v, double f) {
        for (std::size_t i = 0; i < 3; ++i) at(row, 3 * slot + i) = f * v[i];
      };
      put(0, 0, e1, -1.0 / L);
      put(0, 2, e1, 1.0 / L);
      // This plane takes θy = -dw/dx, so its curvature is θy' = -w'': deflection terms change sign
      // against row 2 while rotation terms keep theirs.
      put(1, 0, e3, -h.a[0]);
      put(1, 1, e2, h.a[1]);
      put(1, 2, e3, -h.a[2]);
      put(1, 3, e2, h.a[3]);
      put(2, 0, e2, a.a[0]);
      put(2, 1, e3, a.a[1]);
      put(2, 2, e2, a.a[2]);
      put(2, 3, e3, a.a[3]);
      put(3, 1, e1, -1.0 / L);
      put(3, 3, e1, 1.0 / L);
      // Shear is slope minus rotation in the v plane but slope plus rotation in the w plane, hence
      // -ry here and +rz in row 5.
      put(4, 0, e2, -a.g);
      put(4, 1, e3, -ry);
      put(4, 2, e2, a.g);
      put(4, 3, e3, -ry);
      put(5, 0, e3, -h.g);
      put(5, 1, e2, rz);
      put(5, 2, e3, h.g);
      put(5, 3, e2, rz);
      return b;
    }
  }
  panic("beam_strain_matrix: unknown configuration");
}

void beam_internal_forces(BeamConfiguration config, const CellGeometry& cell, const SubElementField& state,
                          std::span<const std::uint32_t> forces, std::span<const std::uint32_t> phis,
                          std::span<double> out) {
  PYM_ASSERT(forces.size() <= 6 && phis.size() <= 2, "beam_internal_forces: too many force or phi components");
  const std::size_t n = 2 * beam_dofs_per_node(config);
  PYM_ASSERT(out.size() >= n, "beam_internal_forces: a force slice shorter than the cell's DOFs");
  const auto x0 = cell.node_position(0), x1 = cell.node_position(1);
  for (std::size_t g = 0; g < cell.n_gauss(); ++g) {
    const auto row = state.point_slice(cell.cell(), g);
    double phi[2] = {0.0, 0.0};
    for (std::size_t k = 0; k < phis.size(); ++k) phi[k] = row[phis[k]];
    // The tables' abscissae lie on [-1, 1] and the strain coefficients take [0, 1]: -1 becomes 0
    // and 0 becomes 0.5.
    const double xi = (cell.tables().xi[g][0] + 1.0) / 2.0;
    const BeamStrainMatrix b = beam_strain_matrix(config, x0, x1, phi, xi);
    const double w = cell.integration_weight(g);
    // Force k pairs with row k of B, so a shorter list drops the trailing rows: N and M alone in
    // frame_2d leave out the shear row.
    for (std::size_t k = 0; k < forces.size(); ++k) {
      const double f = row[forces[k]] * w;
      for (std::size_t j = 0; j < n; ++j) out[j] += f * b[k * 12 + j];
    }
  }
}

}  // namespace pym
