/*
 * Provides the pieces of a shell element's stiffness: the section read from the material, the
 * strain-energy terms summed over Gauss points, and two stabilisation factors. The factors rest on
 * geometric measures computed here, the squared twist of a warped facet for one and the facet area
 * for the other, and both are capped through the section's drilling stiffness.
 */
#include "models/shell/element_terms.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/error.hpp"
#include "models/cell_geometry.hpp"
#include "models/drivers.hpp"
#include "models/kernel.hpp"

namespace pym {

ShellSection element_section(const ElementArgs& a) {
  PYM_ASSERT(!a.cells.empty(), "shell element: no cell");
  return shell_section(CellMaterial(a).held("Shell"), a.kernel.material, a.kernel.optional_material);
}

void accumulate_surface_terms(double* k, const CellGeometry& cell, const ShellFrame& frame, const DkFacet* facet,
                              const ShellSection& s) {
  const std::size_t m = 6 * cell.nodes_per_cell();
  ShellRows b;
  for (std::size_t p = 0; p < cell.n_gauss(); ++p) {
    const double w = shell_strain_rows(cell, frame, facet, p, b);
    // Rows 0 onward pair with the membrane matrix, rows 3 onward with bending and row 6 with the
    // drilling scalar. They are added separately, so no membrane-bending coupling arises.
    accumulate_btdb(k, b, 0, s.dm, w, m);
    accumulate_btdb(k, b, 3, s.db, w, m);
    accumulate_rtr(k, b, 6, 1, s.drill, w, m);
  }
}

double shell_facet_area(const ShellFrame& frame) {
  double area = 0.0;
  for (std::size_t i = 0; i < frame.n; ++i) {
    const std::size_t j = (i + 1) % frame.n;
    // Shoelace sum over the edges, the last one closing on node 0; a unit square gives 0 + 0.5 +
    // 0.5 + 0 = 1.
    area += 0.5 * (frame.xy[i][0] * frame.xy[j][1] - frame.xy[j][0] * frame.xy[i][1]);
  }
  return std::abs(area);
}

double shell_twist_squared(const ShellFrame& frame) {
  if (frame.n != 4) return 0.0;
  // The ξη coefficient of the bilinear height: offsets h, -h, h, -h give h, and a planar facet
  // gives 0.
  const double hw = 0.25 * (frame.z[0] - frame.z[1] + frame.z[2] - frame.z[3]);
  if (hw == 0.0) return 0.0;
  // The in-plane Jacobian at the centre and the Hessian of hw·ξη through it.
  const auto& p = frame.xy;
  const double x_xi = 0.25 * (-p[0][0] + p[1][0] + p[2][0] - p[3][0]);
  const double y_xi = 0.25 * (-p[0][1] + p[1][1] + p[2][1] - p[3][1]);
  const double x_eta = 0.25 * (-p[0][0] - p[1][0] + p[2][0] + p[3][0]);
  const double y_eta = 0.25 * (-p[0][1] - p[1][1] + p[2][1] + p[3][1]);
  const double det = x_xi * y_eta - x_eta * y_xi;
  // Written as a negation so that a NaN determinant also returns 0 instead of spreading.
  if (!(std::abs(det) > 0.0)) return 0.0;
  const double xi_x = y_eta / det, xi_y = -x_eta / det, eta_x = -y_xi / det, eta_y = x_xi / det;
  // On a square with corners at ±1 the Jacobian is the identity, so zxx = zyy = 0, zxy = hw and
  // the result is 2·hw².
  const double zxx = 2.0 * hw * xi_x * eta_x, zyy = 2.0 * hw * xi_y * eta_y, zxy = hw * (xi_x * eta_y + xi_y * eta_x);
  return zxx * zxx + zyy * zyy + 2.0 * zxy * zxy;
}

double kirchhoff_warp_stabilisation(const ShellSection& s, double twist_squared) {
  if (twist_squared == 0.0) return 0.0;
  // Grows with the squared twist until it meets the same cap as the thick-shell term below.
  return std::min(kKirchhoffWarpStabilisation * s.db[0] * twist_squared, s.drill / kShellDrillingFraction);
}

double thick_drilling_stabilisation(const ShellSection& s, double area) {
  // G·h at most, however small the cell (a sliver's drilling would else hold its membrane).
  return std::min(kThickDrillingStabilisation * s.db[0] / area, s.drill / kShellDrillingFraction);
}

}  // namespace pym
