#include "models/beam/load.hpp"

#include <cmath>

#include "base/error.hpp"
#include "models/beam/frame3d.hpp"
#include "models/beam/interpolation.hpp"
#include "models/beam/section.hpp"
#include "models/cell_geometry.hpp"

namespace pym {
namespace {

// A cell in global components: its length, the axis e1 (on the translation rows, and on the
// rotation rows for torsion, in 3-D), and per bending plane the direction of its deflection d (on
// the translation rows) and the axis of its rotation r = e1 × d (on the rotation rows).
struct BeamAxes {
  double length = 0.0;
  bool axial = false, torsion = false;
  double e1[3] = {};
  std::size_t planes = 1;
  double d[2][3] = {}, r[2][3] = {};
};

BeamAxes beam_axes(std::size_t dim, std::span<const double> x0, std::span<const double> x1) {
  BeamAxes a;
  if (dim == 3) {
    const Frame3dAxes f = frame3d_axes(x0, x1);
    a.length = f.length;
    a.axial = a.torsion = true;
    a.planes = 2;
    for (std::size_t k = 0; k < 3; ++k) {
      a.e1[k] = f.r[0][k];
      a.d[0][k] = f.r[1][k];  // (v, θz): v along e2, θz about e3
      a.r[0][k] = f.r[2][k];
      a.d[1][k] = f.r[2][k];  // (w, θy) read as (w, −θy): w along e3, about e1 × e3 = −e2
      a.r[1][k] = -f.r[1][k];
    }
    return a;
  }
  double l2 = 0.0;
  for (std::size_t k = 0; k < dim; ++k) {
    a.e1[k] = x1[k] - x0[k];
    l2 += a.e1[k] * a.e1[k];
  }
  a.length = std::sqrt(l2);
  for (std::size_t k = 0; k < dim; ++k) a.e1[k] /= a.length;
  if (dim == 2) {
    a.axial = true;
    a.d[0][0] = -a.e1[1];
    a.d[0][1] = a.e1[0];
    a.r[0][0] = 1.0;  // r_z
  } else {
    a.d[0][0] = 1.0;
    a.r[0][0] = a.e1[0];  // the sign of the cell: θ = dw/dx along the global axis
  }
  return a;
}

}  // namespace

void add_beam_load(BeamConfiguration config, std::size_t row, std::span<const double> x0, std::span<const double> x1,
                   const double phi[2], std::span<const double> points, std::span<const double> values,
                   std::span<double> out) {
  const std::size_t dim = static_cast<std::size_t>(config) + 1, rows = beam_dofs_per_node(config);
  PYM_ASSERT(x0.size() >= dim && x1.size() >= dim && row < rows && out.size() >= 2 * rows,
             "add_beam_load: a cell, a row or an output of the wrong size");
  const BeamAxes a = beam_axes(dim, x0, x1);
  if (a.length <= kZeroLength) return;
  BeamLoadIntegrals s[2];
  for (std::size_t k = 0; k < a.planes; ++k)
    s[k] = k > 0 && phi[k] == phi[0] ? s[0] : beam_load_integrals(points, values, a.length, phi[k]);
  // A force works on the deflections, a moment on the rotations; the unit load is row `row`.
  const bool force = row < dim;
  const std::size_t j = force ? row : row - dim, moments = rows - dim;
  for (std::size_t n = 0; n < 2; ++n) {
    double* translation = out.data() + n * rows;
    double* rotation = translation + dim;
    if (force && a.axial) {
      for (std::size_t k = 0; k < dim; ++k) translation[k] += s[0].linear[n] * a.e1[j] * a.e1[k];
    } else if (!force && a.torsion) {
      for (std::size_t k = 0; k < moments; ++k) rotation[k] += s[0].linear[n] * a.e1[j] * a.e1[k];
    }
    for (std::size_t p = 0; p < a.planes; ++p) {
      const double* shape = force ? s[p].deflection : s[p].rotation;
      const double across = force ? a.d[p][j] : a.r[p][j];
      const double to_w = shape[2 * n] * across, to_theta = shape[2 * n + 1] * across;
      for (std::size_t k = 0; k < dim; ++k) translation[k] += to_w * a.d[p][k];
      for (std::size_t k = 0; k < moments; ++k) rotation[k] += to_theta * a.r[p][k];
    }
  }
}

}  // namespace pym
