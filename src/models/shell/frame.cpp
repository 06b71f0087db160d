#include "models/shell/frame.hpp"

#include <cmath>
#include <string>

#include "atoms/element_kind/element_kind.hpp"
#include "base/error.hpp"
#include "models/block_rotation.hpp"
#include "models/cell_geometry.hpp"
#include "models/shell/kirchhoff/dk_facet.hpp"

namespace pym {
namespace {

constexpr double kEpsilon = 2.220446049250313e-16;

double norm(const double* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

void cross(const double* a, const double* b, double* out) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

[[noreturn]] void degenerate(const CellGeometry& cell, const char* what) {
  fail("Shell: cell " + std::to_string(cell.cell()) + " is degenerate (" + what + " is null)");
}

// A quadrangle folded in its facet is refused as the solids refuse theirs: the in-plane Jacobian
// determinant keeps one sign over the points of the cell's space and vanishes at none, relative to
// the product of its columns' lengths.
void check_inplane_fold(const CellGeometry& cell, const ShellFrame& f) {
  const GaussTables& t = cell.tables();
  double sign = 0.0;
  for (std::size_t g = 0; g < t.dn.size(); ++g) {
    const double* dn = t.dn[g].data();
    double x_xi = 0.0, y_xi = 0.0, x_eta = 0.0, y_eta = 0.0;
    for (std::size_t k = 0; k < f.n; ++k) {
      x_xi += dn[2 * k] * f.xy[k][0];
      y_xi += dn[2 * k] * f.xy[k][1];
      x_eta += dn[2 * k + 1] * f.xy[k][0];
      y_eta += dn[2 * k + 1] * f.xy[k][1];
    }
    const double det = x_xi * y_eta - x_eta * y_xi;
    const double lengths2 = (x_xi * x_xi + y_xi * y_xi) * (x_eta * x_eta + y_eta * y_eta);
    if (!(det * det > kFoldTolerance * kFoldTolerance * lengths2))
      cell.fail_folded("vanishes at Gauss point " + std::to_string(g));
    if (sign == 0.0) sign = det;
    if ((det > 0.0) != (sign > 0.0)) cell.fail_folded("takes both signs");
  }
}

}  // namespace

ShellFrame shell_local_frame(const CellGeometry& cell) {
  const std::size_t n = cell.nodes_per_cell();
  PYM_ASSERT(n >= 3 && n <= kShellMaxNodes && cell.dim() == 3,
             "shell_local_frame: a shell cell is a TRI3 or QUA4 in 3-D");
  double x[kShellMaxNodes][3];
  for (std::size_t i = 0; i < n; ++i) {
    const auto p = cell.node_position(i);
    for (int k = 0; k < 3; ++k) x[i][k] = p[k];
  }
  double a[3], c[3], d[3], m[3];
  for (int k = 0; k < 3; ++k) {
    a[k] = x[1][k] - x[0][k];
    c[k] = x[2][k] - x[0][k];
    d[k] = n == 4 ? x[3][k] - x[1][k] : c[k];
  }
  if (!(norm(a) > kEpsilon)) degenerate(cell, "the first edge");
  cross(n == 4 ? c : a, d, m);
  const double lm = norm(m);
  if (!(lm > kEpsilon)) degenerate(cell, "the normal");
  ShellFrame f{};
  f.n = n;
  for (int k = 0; k < 3; ++k) f.r[2][k] = m[k] / lm;
  // The first edge on the facet (itself on a flat cell).
  const double along = a[0] * f.r[2][0] + a[1] * f.r[2][1] + a[2] * f.r[2][2];
  for (int k = 0; k < 3; ++k) a[k] -= along * f.r[2][k];
  const double la = norm(a);
  if (!(la > kEpsilon)) degenerate(cell, "the first edge");
  for (int k = 0; k < 3; ++k) f.r[0][k] = a[k] / la;
  cross(f.r[2], f.r[0], f.r[1]);
  double mean = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double rel[3] = {x[i][0] - x[0][0], x[i][1] - x[0][1], x[i][2] - x[0][2]};
    for (std::size_t k = 0; k < 2; ++k) f.xy[i][k] = rel[0] * f.r[k][0] + rel[1] * f.r[k][1] + rel[2] * f.r[k][2];
    f.z[i] = rel[0] * f.r[2][0] + rel[1] * f.r[2][1] + rel[2] * f.r[2][2];
    mean += f.z[i];
  }
  // Heights above the plane through the nodes' mean; a triangle lies in its plane.
  for (std::size_t i = 0; i < n; ++i) f.z[i] = n == 4 ? f.z[i] - mean / 4.0 : 0.0;
  if (n == 4) check_inplane_fold(cell, f);
  return f;
}

void shell_local_dofs(std::size_t n, const ShellFrame& frame, std::span<const double> global, std::span<double> local) {
  PYM_ASSERT(global.size() >= 6 * n && local.size() >= 6 * n, "shell_local_dofs: slices shorter than 6n");
  for (std::size_t block = 0; block < 2 * n; ++block)
    for (std::size_t k = 0; k < 3; ++k) {
      double v = 0.0;
      for (std::size_t c = 0; c < 3; ++c) v += frame.r[k][c] * global[3 * block + c];
      local[3 * block + k] = v;
    }
}

InplaneJacobian shell_inplane_jacobian(const CellGeometry& cell, std::size_t n, const double (*xy)[2], const double* dn,
                                       const char* model) {
  InplaneJacobian j{};
  for (std::size_t k = 0; k < n; ++k) {
    j.x_xi += dn[2 * k] * xy[k][0];
    j.y_xi += dn[2 * k] * xy[k][1];
    j.x_eta += dn[2 * k + 1] * xy[k][0];
    j.y_eta += dn[2 * k + 1] * xy[k][1];
  }
  j.det = j.x_xi * j.y_eta - j.x_eta * j.y_xi;
  if (!(std::abs(j.det) > kEpsilon))
    fail("Shell (" + std::string(model) + "): cell " + std::to_string(cell.cell()) +
         " is degenerate — its in-plane Jacobian vanishes");
  return j;
}

namespace {

// (Nx_i, Ny_i) at out[2i], out[2i + 1] at a point of the cell's space, on the facet; returns the
// point's weight |det J|·w.
double inplane_gradients(const CellGeometry& cell, const ShellFrame& frame, std::size_t point, double* out,
                         const char* model, InplaneJacobian* jout = nullptr) {
  PYM_ASSERT(cell.tables().ref_dim == 2 && cell.nodes_per_cell() == frame.n, "shell: a surface cell of the frame's nodes");
  const double* dn = cell.tables().dn[point].data();
  const InplaneJacobian j = shell_inplane_jacobian(cell, frame.n, frame.xy, dn, model);
  if (jout) *jout = j;
  for (std::size_t i = 0; i < frame.n; ++i) {
    out[2 * i] = (j.y_eta * dn[2 * i] - j.y_xi * dn[2 * i + 1]) / j.det;
    out[2 * i + 1] = (j.x_xi * dn[2 * i + 1] - j.x_eta * dn[2 * i]) / j.det;
  }
  return std::abs(j.det) * cell.tables().w[point];
}

// Rows [first, last) of B ← B·W, W tying each node to its projection on the facet: the
// projection moves by u − z·θy, v + z·θx, w.
void tie_to_facet(const ShellFrame& frame, std::size_t first, std::size_t last, ShellRows& b) {
  for (std::size_t i = 0; i < frame.n; ++i) {
    const double z = frame.z[i];
    if (z == 0.0) continue;
    const std::size_t u = 6 * i, v = u + 1, tx = u + 3, ty = u + 4;
    for (std::size_t r = first; r < last; ++r) {
      double* row = b.data() + r * kShellMaxDofs;
      row[ty] -= z * row[u];
      row[tx] += z * row[v];
    }
  }
}

// The bending rows of a warped quadrangle gain its twist. Its nodes' heights are ±h (z = h·ξη on
// the facet), so the surface's normal is n = e3 − ∇z, and the curvature's change is
// κ_αβ = sym[(θ × n),α·e_β + n,α·u,β]. Beyond the facet's own rows that adds, with q_α = n,α =
// −(z,xα, z,yα, 0): (θ × q_α)·e_β + q_α·u,β, which couples the rotation about the normal and the
// in-plane displacement gradients into the curvature; a rigid motion (θ = ω, u,β = ω × e_β)
// gives none. z's second derivatives are taken with the point's inverse Jacobian (exact on a
// parallelogram).
void twist_terms(const ShellFrame& frame, const InplaneJacobian& j, const double* d, const double* shape, ShellRows& b) {
  if (frame.n != 4) return;
  const double hw = 0.25 * (frame.z[0] - frame.z[1] + frame.z[2] - frame.z[3]);
  if (hw == 0.0) return;
  const double xi_x = j.y_eta / j.det, xi_y = -j.x_eta / j.det, eta_x = -j.y_xi / j.det, eta_y = j.x_xi / j.det;
  const double zxx = 2.0 * hw * xi_x * eta_x, zyy = 2.0 * hw * xi_y * eta_y, zxy = hw * (xi_x * eta_y + xi_y * eta_x);
  auto at = [&b](std::size_t row, std::size_t col) -> double& { return b[row * kShellMaxDofs + col]; };
  for (std::size_t i = 0; i < frame.n; ++i) {
    const double nx = d[2 * i], ny = d[2 * i + 1], n = shape[i];
    const std::size_t u = 6 * i, v = u + 1, tz = u + 5;
    at(3, tz) += zxy * n;
    at(3, u) -= zxx * nx;
    at(3, v) -= zxy * nx;
    at(4, tz) -= zxy * n;
    at(4, u) -= zxy * ny;
    at(4, v) -= zyy * ny;
    at(5, tz) += (zyy - zxx) * n;
    at(5, u) -= zxx * ny + zxy * nx;
    at(5, v) -= zxy * ny + zyy * nx;
  }
}

}  // namespace

double shell_strain_rows(const CellGeometry& cell, const ShellFrame& frame, const DkFacet* facet, std::size_t point,
                         ShellRows& b) {
  const std::size_t n = cell.nodes_per_cell();
  for (std::size_t r = 0; r < 7; ++r)
    for (std::size_t j = 0; j < kShellMaxDofs; ++j) b[r * kShellMaxDofs + j] = 0.0;
  double d[2 * kShellMaxNodes];
  InplaneJacobian jac;
  const double weight = inplane_gradients(cell, frame, point, d, facet != nullptr ? "kirchhoff" : "thick", &jac);
  double scratch[MAX_CELL_DOFS];
  const auto shape = cell.shape_values(point, scratch);
  auto at = [&b](std::size_t row, std::size_t col) -> double& { return b[row * kShellMaxDofs + col]; };
  for (std::size_t i = 0; i < n; ++i) {
    const double nx = d[2 * i], ny = d[2 * i + 1];
    const std::size_t u = 6 * i, v = u + 1, tx = u + 3, ty = u + 4, tz = u + 5;
    at(0, u) = nx;
    at(1, v) = ny;
    at(2, u) = ny;
    at(2, v) = nx;
    at(3, ty) = nx;
    at(4, tx) = -ny;
    at(5, ty) = ny;
    at(5, tx) = -nx;
    at(6, u) = 0.5 * ny;
    at(6, v) = -0.5 * nx;
    at(6, tz) = shape[i];
  }
  if (facet != nullptr) dk_curvature_rows(*facet, cell, point, b);
  twist_terms(frame, jac, d, shape.data(), b);
  // The transverse shear rows read no u, v: only these need the tie.
  tie_to_facet(frame, 0, 7, b);
  return weight;
}

namespace {

// The covariant transverse shear rows e_a = γ·x_a = w,a + β·x_a (β = (θy, −θx)) at the reference
// point xi, a = ξ, η: for node i, w: ∂N_i/∂a, θx: −N_i·y_a, θy: N_i·x_a. Three columns per node.
struct CovariantShear {
  double e[2][3 * kShellMaxNodes];
};

CovariantShear covariant_shear(const ShellFrame& frame, const ElementKind& kind, double xi, double eta) {
  const std::size_t n = frame.n;
  const double at[2] = {xi, eta};
  double shape[kShellMaxNodes], dn[2 * kShellMaxNodes];
  kind.shape_values_into(at, std::span<double>(shape, n));
  kind.shape_derivatives_into(at, std::span<double>(dn, 2 * n));
  CovariantShear c{};
  for (std::size_t a = 0; a < 2; ++a) {
    double xa = 0.0, ya = 0.0;
    for (std::size_t k = 0; k < n; ++k) xa += dn[2 * k + a] * frame.xy[k][0], ya += dn[2 * k + a] * frame.xy[k][1];
    for (std::size_t i = 0; i < n; ++i) {
      c.e[a][3 * i] = dn[2 * i + a];
      c.e[a][3 * i + 1] = -shape[i] * ya;
      c.e[a][3 * i + 2] = shape[i] * xa;
    }
  }
  return c;
}

}  // namespace

double shell_shear_rows(const CellGeometry& cell, const ShellFrame& frame, std::size_t point, ShellRows& b) {
  const std::size_t n = frame.n;
  PYM_ASSERT(cell.tables().ref_dim == 2 && cell.nodes_per_cell() == n, "shell: a surface cell of the frame's nodes");
  for (std::size_t r = 7; r < 9; ++r)
    for (std::size_t j = 0; j < kShellMaxDofs; ++j) b[r * kShellMaxDofs + j] = 0.0;
  const ElementKind& kind = element_kind(n == 3 ? ElementType::TRI3 : ElementType::QUA4);
  const std::span<const double> xi = cell.tables().xi[point];
  const double r = xi[0], s = xi[1];
  // The assumed covariant strains, tied along the edges.
  double e[2][3 * kShellMaxNodes];
  if (n == 4) {
    // MITC4 (Bathe & Dvorkin 1985): e_ξ from the midpoints of the edges η = ∓1, e_η from those of
    // ξ = ∓1, each linear between its pair.
    const CovariantShear lo = covariant_shear(frame, kind, 0.0, -1.0), hi = covariant_shear(frame, kind, 0.0, 1.0);
    const CovariantShear le = covariant_shear(frame, kind, -1.0, 0.0), ri = covariant_shear(frame, kind, 1.0, 0.0);
    for (std::size_t j = 0; j < 3 * n; ++j) {
      e[0][j] = 0.5 * (1.0 - s) * lo.e[0][j] + 0.5 * (1.0 + s) * hi.e[0][j];
      e[1][j] = 0.5 * (1.0 - r) * le.e[1][j] + 0.5 * (1.0 + r) * ri.e[1][j];
    }
  } else {
    // MITC3 (Lee & Bathe 2004): e_r = e_r¹ + c·s, e_s = e_s² − c·r, with e_r¹ at (½, 0), e_s² at
    // (0, ½) and c = e_s² − e_r¹ − (e_s³ − e_r³) at (½, ½): each edge's tangential strain is constant,
    // the value at its midpoint.
    const CovariantShear one = covariant_shear(frame, kind, 0.5, 0.0), two = covariant_shear(frame, kind, 0.0, 0.5);
    const CovariantShear three = covariant_shear(frame, kind, 0.5, 0.5);
    for (std::size_t j = 0; j < 3 * n; ++j) {
      const double c = two.e[1][j] - one.e[0][j] - three.e[1][j] + three.e[0][j];
      e[0][j] = one.e[0][j] + c * s;
      e[1][j] = two.e[1][j] - c * r;
    }
  }
  // γ = J⁻¹·e, J = [[x_ξ, y_ξ], [x_η, y_η]] at the point.
  double dn[2 * kShellMaxNodes];
  kind.shape_derivatives_into(xi, std::span<double>(dn, 2 * n));
  const InplaneJacobian j = shell_inplane_jacobian(cell, n, frame.xy, dn, "thick");
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t col = 6 * i + 2 + k, c = 3 * i + k;
      b[7 * kShellMaxDofs + col] = (j.y_eta * e[0][c] - j.y_xi * e[1][c]) / j.det;
      b[8 * kShellMaxDofs + col] = (j.x_xi * e[1][c] - j.x_eta * e[0][c]) / j.det;
    }
  return std::abs(j.det) * cell.tables().w[point];
}

void shell_to_global(const double* local, const ShellFrame& frame, std::size_t n, std::span<double> out) {
  PYM_ASSERT(out.size() >= 36 * n * n, "shell_to_global: a slice shorter than (6n)²");
  rotate_blocks(local, kShellMaxDofs, frame.r, 2 * n, out, true);
}

void shell_forces_to_global(const double* local, const ShellFrame& frame, std::size_t n, std::span<double> out) {
  PYM_ASSERT(out.size() >= 6 * n, "shell_forces_to_global: a slice shorter than 6n");
  for (std::size_t block = 0; block < 2 * n; ++block)
    for (std::size_t c = 0; c < 3; ++c) {
      double v = 0.0;
      for (std::size_t r = 0; r < 3; ++r) v += frame.r[r][c] * local[3 * block + r];
      out[3 * block + c] += v;
    }
}

}  // namespace pym
