/*
 * Returns a trial stress to the von Mises surface in closed form and gives the matching consistent
 * stiffness. Both entry points split the trial into mean and deviator, take the yield stress at
 * the start of the step, and leave early when the point is elastic. Otherwise they share
 * plastic_flow, so stress and tangent rest on the same multiplier. Hardening must stay above -3μ
 * for that multiplier to be unique, which check_hardening enforces separately.
 */
#include "models/plasticity/radial_return.hpp"

#include <algorithm>
#include <cmath>

namespace pym {
namespace {

struct Split {
  double mean = 0.0;
  Vec6 s{};
  double q = 0.0;
};

Split split(const Vec6& t) {
  const StressSplit d = split_stress(t);
  return Split{d.mean, d.s, std::sqrt(d.q2)};
}

// The multiplier and the yield stress at the end of a plastic step. The yield stress σ_y + H·p stops
// at zero: once a softening point reaches it, the deviator relaxes entirely (Δp = q/3μ).
struct Flow {
  double dp = 0.0;
  double yield = 0.0;
  bool exhausted = false;
};

double yield_stress(double sigma_y, double hardening, double p) { return std::max(sigma_y + hardening * p, 0.0); }

Flow plastic_flow(double q, double yield_a, double hardening, double mu) {
  Flow fl;
  fl.dp = (q - yield_a) / (3.0 * mu + hardening);
  fl.yield = yield_a + hardening * fl.dp;
  if (fl.yield < 0.0) fl = Flow{q / (3.0 * mu), 0.0, true};
  return fl;
}

}  // namespace

LawUpdate radial_return(const Vec6& trial, const LawState& a, double sigma_y, double hardening, double mu) {
  const Split d = split(trial);
  const double yield_a = yield_stress(sigma_y, hardening, a.p);
  const double f = d.q - yield_a;
  if (d.q == 0.0 || f <= 0.0) return elastic_result(trial, a);
  const Flow fl = plastic_flow(d.q, yield_a, hardening, mu);
  // Only the deviator shrinks, by the ratio of final yield stress to trial q; the mean stress
  // passes through because von Mises flow preserves volume.
  const double c = fl.yield / d.q;
  LawUpdate u;
  for (std::size_t i = 0; i < 6; ++i) {
    u.stress[i] = (i < 3 ? d.mean : 0.0) + c * d.s[i];
    u.plastic_strain[i] = a.plastic_strain[i] + 1.5 * (fl.dp / d.q) * d.s[i];
  }
  u.p = a.p + fl.dp;
  return u;
}

Tangent6 radial_return_tangent(const Vec6& trial, const LawState& a, double sigma_y, double hardening,
                               double lambda, double mu) {
  const Split d = split(trial);
  const double yield_a = yield_stress(sigma_y, hardening, a.p);
  if (d.q == 0.0 || d.q <= yield_a) return elastic_tangent(lambda, mu);
  const Flow fl = plastic_flow(d.q, yield_a, hardening, mu);
  const double k = lambda + 2.0 * mu / 3.0;
  // theta scales the shear stiffness. theta_bar then removes the extra stiffness along the flow
  // direction n; without it the matrix would not be the derivative of radial_return.
  const double theta = fl.yield / d.q;
  // An exhausted point keeps only its volumetric stiffness.
  const double theta_bar = fl.exhausted ? 0.0 : 3.0 * mu / (3.0 * mu + hardening) - (1.0 - theta);
  // The off-diagonal entries count twice because the symmetric tensor stores each of them once.
  // The norm cannot be zero here, since q = 0 has already returned.
  const double norm = std::sqrt(d.s[0] * d.s[0] + d.s[1] * d.s[1] + d.s[2] * d.s[2] +
                                2.0 * (d.s[3] * d.s[3] + d.s[4] * d.s[4] + d.s[5] * d.s[5]));
  Vec6 n;
  for (std::size_t i = 0; i < 6; ++i) n[i] = d.s[i] / norm;
  Tangent6 c{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      c[i * 6 + j] = i == j ? k + 4.0 / 3.0 * mu * theta : k - 2.0 / 3.0 * mu * theta;
  for (std::size_t i = 3; i < 6; ++i) c[i * 6 + i] = mu * theta;
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) c[i * 6 + j] -= 2.0 * mu * theta_bar * n[i] * n[j];
  return c;
}

// The bound is strict: with μ = 80, H = -239 passes and H = -240 is refused. The shear modulus is
// checked first, so that a vanished μ is reported as such rather than blamed on H.
void check_hardening(std::string_view law, double hardening, const LawMaterial& m) {
  if (hardening > -3.0 * m.mu) return;
  check_shear_modulus(law, m);
  fail_parameter_above(ParameterOwner{"plasticity", law}, "H", hardening, "-3G", -3.0 * m.mu,
                       "the return has no unique solution below it");
}

}  // namespace pym
