/*
 * Evaluates the two-node beam in a single bending plane, with the shear ratio Φ as the parameter
 * that separates shear-flexible from shear-rigid behaviour. The stiffness table is in closed form,
 * whereas the bending mass and the load integrals sample beam_shape on one shared four-point rule.
 * The same Φ should feed stiffness, mass and loads of a cell, or they would describe different
 * deflections.
 */
#include "models/beam/interpolation.hpp"

#include <cmath>

#include "base/error.hpp"

namespace pym {
namespace {

// Abscissas and weights belong together by position. The weights sum to 1, so users multiply by
// the cell length.
constexpr double kXi[4] = {0.06943184420297371, 0.3300094782075719, 0.6699905217924281, 0.9305681557970263};
constexpr double kW[4] = {0.1739274225687269, 0.3260725774312731, 0.3260725774312731, 0.1739274225687269};

}  // namespace

double shear_ratio(double ei, std::optional<double> shear_stiffness, double length) {
  // Written as a negated comparison so that NaN also returns 0, and so that the division below
  // does not meet a zero stiffness.
  if (!shear_stiffness || !(std::abs(*shear_stiffness) > kSmallestNormal)) return 0.0;
  return 12.0 * ei / (*shear_stiffness * length * length);
}

BeamShape beam_shape(double phi, double length, double xi) {
  const double d = 1.0 + phi, x2 = xi * xi, x3 = x2 * xi, L = length;
  BeamShape s;
  // At ξ = 0 only nw[0] and nt[1] are nonzero and equal 1; at ξ = 1 the same holds for nw[2] and
  // nt[3]. For Φ = 0 at ξ = 0.5, nw[0] = 0.5 and nw[1] = L/8.
  s.nw[0] = (2.0 * x3 - 3.0 * x2 - phi * xi + 1.0 + phi) / d;
  s.nw[1] = L * (x3 - (2.0 + phi / 2.0) * x2 + (1.0 + phi / 2.0) * xi) / d;
  s.nw[2] = (-2.0 * x3 + 3.0 * x2 + phi * xi) / d;
  s.nw[3] = L * (x3 - (1.0 - phi / 2.0) * x2 - (phi / 2.0) * xi) / d;
  s.nt[0] = 6.0 * (x2 - xi) / (d * L);
  s.nt[1] = (3.0 * x2 - (4.0 + phi) * xi + 1.0 + phi) / d;
  s.nt[2] = 6.0 * (xi - x2) / (d * L);
  s.nt[3] = (3.0 * x2 - (2.0 - phi) * xi) / d;
  return s;
}

BeamStrainCoefficients beam_strain_coefficients(double phi, double length, double xi) {
  const double d = 1.0 + phi, L = length;
  BeamStrainCoefficients c;
  // The a[k] are the derivatives of the rotation functions nt[k] along the cell, hence the extra
  // division by L.
  c.a[0] = 6.0 * (2.0 * xi - 1.0) / (d * L * L);
  c.a[1] = (6.0 * xi - 4.0 - phi) / (d * L);
  c.a[2] = -c.a[0];
  c.a[3] = (6.0 * xi - 2.0 + phi) / (d * L);
  c.g = phi / (d * L);
  return c;
}

std::array<double, 16> planar_beam_table(double ei, double phi, double length) {
  const double L = length, k = ei / ((1.0 + phi) * L * L * L);
  // With Φ = 0, c is 4·EI/L and e is 2·EI/L.
  const double a = 12.0 * k, b = 6.0 * L * k, c = (4.0 + phi) * L * L * k, e = (2.0 - phi) * L * L * k;
  return {a, b, -a, b, b, c, -b, e, -a, -b, a, -b, b, e, -b, c};
}

std::array<double, 16> beam_bending_mass(double rho_a, double rho_i, double ei, std::optional<double> shear_stiffness,
                                         double length) {
  const double phi = shear_ratio(ei, shear_stiffness, length);
  std::array<double, 16> m{};
  for (std::size_t q = 0; q < 4; ++q) {
    const BeamShape s = beam_shape(phi, length, kXi[q]);
    const double w = kW[q] * length;
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t j = 0; j < 4; ++j) m[i * 4 + j] += (rho_a * s.nw[i] * s.nw[j] + rho_i * s.nt[i] * s.nt[j]) * w;
  }
  return m;
}

BeamLoadIntegrals beam_load_integrals(std::span<const double> points, std::span<const double> values, double length,
                                      double phi) {
  PYM_ASSERT(points.size() == values.size(), "beam_load_integrals: a value per point");
  BeamLoadIntegrals out{};
  for (std::size_t q = 0; q < 4; ++q) {
    const double xi = kXi[q];
    double density = 0.0;  // Lagrange through the given points
    for (std::size_t g = 0; g < values.size(); ++g) {
      // Basis polynomial equal to 1 at point g and 0 at the others, so the points must be
      // distinct. A single point leaves l = 1, a uniform density; no points give zero loads.
      double l = 1.0;
      for (std::size_t h = 0; h < points.size(); ++h)
        if (h != g) l *= (xi - points[h]) / (points[g] - points[h]);
      density += values[g] * l;
    }
    const double w = kW[q] * length * density;
    const BeamShape s = beam_shape(phi, length, xi);
    out.linear[0] += (1.0 - xi) * w;
    out.linear[1] += xi * w;
    for (std::size_t i = 0; i < 4; ++i) {
      out.deflection[i] += s.nw[i] * w;
      out.rotation[i] += s.nt[i] * w;
    }
  }
  return out;
}

void orient_planar(double sign, double* m) {
  if (sign > 0.0) return;
  // w at 0, 2; θ at 1, 3: entries with one w and one θ change sign.
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j)
      if ((i % 2) != (j % 2)) m[i * 4 + j] = -m[i * 4 + j];
}

}  // namespace pym
