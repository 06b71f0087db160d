/*
 * Turns the projected corners of a cell into its discrete-Kirchhoff bending rows in two stages.
 * dk_facet_prepare runs once per cell and reduces the side geometry to tables of interpolation
 * coefficients. dk_curvature_rows then differentiates those tables at one integration point and
 * writes the curvature rows of B. The tables do not depend on the point, so one DkFacet serves the
 * whole loop over a cell's points.
 */
#include "models/shell/kirchhoff/dk_facet.hpp"

#include <cmath>
#include <string>

#include "atoms/element_kind/element_kind.hpp"
#include "base/error.hpp"
#include "models/cell_geometry.hpp"

namespace pym {
namespace {

constexpr double kEpsilon = 2.220446049250313e-16;

std::string cell_text(const CellGeometry& cell) { return "Shell (kirchhoff): cell " + std::to_string(cell.cell()); }

struct SideCoefficients {
  double a, b, c, d, e;
};

}  // namespace

DkFacet dk_facet_prepare(const CellGeometry& cell, const ShellFrame& frame) {
  // The zero start matters: the loop over corners writes only the entries of a corner and its two
  // adjoining sides, and the rest must be 0.
  DkFacet f{};
  const std::size_t n = cell.nodes_per_cell();
  if (n != 3 && n != 4) {
    fail(cell_text(cell) + " has " + std::to_string(n) +
         " nodes — a discrete Kirchhoff facet is a triangle (DKT) or a quadrangle (DKQ)");
  }
  f.n = n;
  for (std::size_t i = 0; i < n; ++i) f.xy[i][0] = frame.xy[i][0], f.xy[i][1] = frame.xy[i][1];
  f.linear = n == 3 ? ElementType::TRI3 : ElementType::QUA4;
  f.quadratic = n == 3 ? ElementType::TRI6 : ElementType::QUA8;
  SideCoefficients sides[kShellMaxNodes];
  for (std::size_t s = 0; s < n; ++s) {
    const std::size_t t = (s + 1) % n;
    const double x = f.xy[s][0] - f.xy[t][0], y = f.xy[s][1] - f.xy[t][1];
    const double l2 = x * x + y * y;
    // l2 is a squared length, so sides up to about 1.5e-8 are refused; the negated test also
    // catches NaN.
    if (!(l2 > kEpsilon)) {
      fail(cell_text(cell) + " has a side of zero length between local nodes " + std::to_string(s) + " and " +
           std::to_string(t));
    }
    // A side of length 2 along x has x = −2, y = 0, l2 = 4, hence a = 0.5, b = 0, c = 0.25, d = 0,
    // e = −0.5.
    sides[s] = {-x / l2, 0.75 * x * y / l2, (0.25 * x * x - 0.5 * y * y) / l2, -y / l2,
                (0.25 * y * y - 0.5 * x * x) / l2};
  }
  // Corner l starts side l and ends side p, hence the opposite signs on w: on the side above, the
  // mid-side βx receives 0.75·(w_s − w_t), nothing under a uniform deflection.
  for (std::size_t l = 0; l < n; ++l) {
    const std::size_t p = (l + n - 1) % n, m = n + l, q = n + p;
    const SideCoefficients& s = sides[l];
    const SideCoefficients& a = sides[p];
    double* hx[3] = {f.hx[3 * l], f.hx[3 * l + 1], f.hx[3 * l + 2]};
    double* hy[3] = {f.hy[3 * l], f.hy[3 * l + 1], f.hy[3 * l + 2]};
    hx[0][m] = 1.5 * s.a;
    hx[0][q] = -1.5 * a.a;
    hx[1][m] = s.b;
    hx[1][q] = a.b;
    hx[2][l] = 1.0;
    hx[2][m] = -s.c;
    hx[2][q] = -a.c;
    hy[0][m] = 1.5 * s.d;
    hy[0][q] = -1.5 * a.d;
    hy[1][l] = -1.0;
    hy[1][m] = s.e;
    hy[1][q] = a.e;
    hy[2][m] = -s.b;
    hy[2][q] = -a.b;
  }
  return f;
}

void dk_curvature_rows(const DkFacet& f, const CellGeometry& cell, std::size_t point, ShellRows& b) {
  const std::size_t n = f.n;
  // Clears the Mindlin bending rows that shell_strain_rows has just written; it adds the twist and
  // offset terms afterwards, which this would erase if called later.
  for (std::size_t r = 3; r < 6; ++r)
    for (std::size_t j = 0; j < 6 * n; ++j) b[r * kShellMaxDofs + j] = 0.0;
  const std::span<const double> xi = cell.tables().xi[point];
  double dl[2 * kShellMaxNodes], dq[4 * kShellMaxNodes];
  element_kind(f.linear).shape_derivatives_into(xi, std::span<double>(dl, 2 * n));
  element_kind(f.quadratic).shape_derivatives_into(xi, std::span<double>(dq, 4 * n));
  const InplaneJacobian jac = shell_inplane_jacobian(cell, n, f.xy, dl, "kirchhoff");
  const double x_xi = jac.x_xi, y_xi = jac.y_xi, x_eta = jac.x_eta, y_eta = jac.y_eta, det = jac.det;
  for (std::size_t r = 0; r < 3 * n; ++r) {
    double hx_xi = 0.0, hx_eta = 0.0, hy_xi = 0.0, hy_eta = 0.0;
    for (std::size_t j = 0; j < 2 * n; ++j) {
      hx_xi += f.hx[r][j] * dq[2 * j];
      hx_eta += f.hx[r][j] * dq[2 * j + 1];
      hy_xi += f.hy[r][j] * dq[2 * j];
      hy_eta += f.hy[r][j] * dq[2 * j + 1];
    }
    // Skips u and v of the node: r = 7 is θx of node 2, column 12 + 2 + 1 = 15.
    const std::size_t col = 6 * (r / 3) + 2 + r % 3;
    const double hx_x = (y_eta * hx_xi - y_xi * hx_eta) / det, hx_y = (x_xi * hx_eta - x_eta * hx_xi) / det;
    const double hy_x = (y_eta * hy_xi - y_xi * hy_eta) / det, hy_y = (x_xi * hy_eta - x_eta * hy_xi) / det;
    b[3 * kShellMaxDofs + col] = hx_x;
    b[4 * kShellMaxDofs + col] = hy_y;
    b[5 * kShellMaxDofs + col] = hx_y + hy_x;
  }
}

}  // namespace pym
