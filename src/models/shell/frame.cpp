#include "models/shell/frame.hpp"

#include <cmath>
#include <string>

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

}  // namespace

ShellFrame shell_local_frame(const CellGeometry& cell) {
  PYM_ASSERT(cell.nodes_per_cell() >= 3 && cell.nodes_per_cell() <= kShellMaxNodes && cell.dim() == 3,
             "shell_local_frame: a shell cell is a TRI3 or QUA4 in 3-D");
  const auto x0 = cell.node_position(0), x1 = cell.node_position(1), x2 = cell.node_position(2);
  const double a[3] = {x1[0] - x0[0], x1[1] - x0[1], x1[2] - x0[2]};
  const double c[3] = {x2[0] - x0[0], x2[1] - x0[1], x2[2] - x0[2]};
  const double la = norm(a);
  if (!(la > kEpsilon)) degenerate(cell, "the first edge");
  double m[3];
  cross(a, c, m);
  const double lm = norm(m);
  if (!(lm > kEpsilon)) degenerate(cell, "the normal");
  ShellFrame f{};
  for (int i = 0; i < 3; ++i) {
    f.r[0][i] = a[i] / la;
    f.r[2][i] = m[i] / lm;
  }
  cross(f.r[2], f.r[0], f.r[1]);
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

void shell_inplane_gradients(const CellGeometry& cell, const ShellFrame& frame, std::size_t point, double* out) {
  double grad[MAX_CELL_DOFS];
  cell.shape_gradients(point, grad);
  for (std::size_t i = 0; i < cell.nodes_per_cell(); ++i) {
    const double* g = grad + 3 * i;
    out[2 * i] = g[0] * frame.r[0][0] + g[1] * frame.r[0][1] + g[2] * frame.r[0][2];
    out[2 * i + 1] = g[0] * frame.r[1][0] + g[1] * frame.r[1][1] + g[2] * frame.r[1][2];
  }
}

void shell_local_coordinates(const CellGeometry& cell, const ShellFrame& frame, double (*xy)[2]) {
  const auto x0 = cell.node_position(0);
  for (std::size_t i = 0; i < cell.nodes_per_cell(); ++i) {
    const auto x = cell.node_position(i);
    const double d[3] = {x[0] - x0[0], x[1] - x0[1], x[2] - x0[2]};
    for (std::size_t k = 0; k < 2; ++k) xy[i][k] = d[0] * frame.r[k][0] + d[1] * frame.r[k][1] + d[2] * frame.r[k][2];
  }
}

void shell_strain_rows(const CellGeometry& cell, const ShellFrame& frame, const DkFacet* facet, std::size_t point,
                       ShellRows& b) {
  const std::size_t n = cell.nodes_per_cell();
  for (std::size_t r = 0; r < 7; ++r)
    for (std::size_t j = 0; j < kShellMaxDofs; ++j) b[r * kShellMaxDofs + j] = 0.0;
  double d[2 * kShellMaxNodes];
  shell_inplane_gradients(cell, frame, point, d);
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
}

void shell_shear_rows(const CellGeometry& cell, const ShellFrame& frame, std::size_t point, ShellRows& b) {
  const std::size_t n = cell.nodes_per_cell();
  for (std::size_t r = 7; r < 9; ++r)
    for (std::size_t j = 0; j < kShellMaxDofs; ++j) b[r * kShellMaxDofs + j] = 0.0;
  double d[2 * kShellMaxNodes];
  shell_inplane_gradients(cell, frame, point, d);
  double scratch[MAX_CELL_DOFS];
  const auto shape = cell.shape_values(point, scratch);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t w = 6 * i + 2, tx = 6 * i + 3, ty = 6 * i + 4;
    b[7 * kShellMaxDofs + w] = d[2 * i];
    b[7 * kShellMaxDofs + ty] = shape[i];
    b[8 * kShellMaxDofs + w] = d[2 * i + 1];
    b[8 * kShellMaxDofs + tx] = -shape[i];
  }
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
