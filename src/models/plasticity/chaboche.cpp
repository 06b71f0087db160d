#include "models/plasticity/chaboche.hpp"

#include <algorithm>
#include <cmath>

#include "models/plasticity/creep.hpp"

namespace pym {
namespace {

// The equivalent norm of the deviator of η.
double equivalent(const Vec6& eta) { return std::sqrt(split_stress(eta).q2); }

}  // namespace

void chaboche_bounds(const LawMaterial& m, bool damage) {
  const double c1 = m.at(5), b = m.at(7), q_sat = m.at(8), relief = 3.0 * m.mu;
  const double kinematic = std::min(c1, 0.0), isotropic = std::min(b * q_sat, 0.0);
  if (kinematic + isotropic > -relief) return;
  const ParameterOwner owner{"plasticity", damage ? "viscoplastic_lemaitre_chaboche" : "viscoplastic_chaboche"};
  constexpr std::string_view why = "the return has no unique solution below it";
  if (isotropic < 0.0) fail_parameter_above(owner, "Q", q_sat, "-(3G + min(C_1, 0))/b", -(relief + kinematic) / b, why);
  fail_parameter_above(owner, "C_1", c1, "-3G", -relief, why);
}

LawUpdate chaboche_return(const Vec6& trial, const LawState& a, const LawMaterial& m, double dt, bool damage) {
  const std::string_view law = damage ? "viscoplastic_lemaitre_chaboche" : "viscoplastic_chaboche";
  const double k = m.at(2), drag = m.at(3), n = m.at(4), c1 = m.at(5), gamma1 = m.at(6), b = m.at(7), q_sat = m.at(8);
  Vec6 xa{};
  for (std::size_t i = 0; i < 6 && i < a.internal.size(); ++i) xa[i] = a.internal[i];
  const double ra = a.internal.size() >= 7 ? a.internal[6] : 0.0;
  const double da = damage && a.internal.size() >= 8 ? a.internal[7] : 0.0;
  const double omega = damage ? std::max(1.0 - da, 1e-6) : 1.0;
  // The stored stress is (1 − D)·C:(ε − εp); the flow reads the effective stress C:(ε − εp), the
  // previous stress undamaged plus the elastic increment.
  Vec6 effective = trial;
  if (damage)
    for (std::size_t i = 0; i < 6; ++i) effective[i] += (1.0 / omega - 1.0) * a.stress[i];
  const StressSplit d = split_stress(effective);
  Vec6 xi;
  for (std::size_t i = 0; i < 6; ++i) xi[i] = d.s[i] - xa[i];
  if (split_stress(xi).q2 == 0.0) {
    LawUpdate u = elastic_result(trial, a);
    for (std::size_t i = 0; i < 6; ++i) u.stress[i] = omega * effective[i];
    return u;
  }
  // Backward Euler: X = (X_n + (2/3)·C_1·Δp·n)/(1 + γ_1·Δp) and σ = σ_tr − 2μ·Δp·n with n along
  // s − X make s − X = ζ(Δp) − (2μ + (2/3)·C_1/(1 + γ_1·Δp))·Δp·n, ζ(Δp) = s_tr − X_n/(1 + γ_1·Δp):
  // n lies along ζ, and J(s − X) = J(ζ) − (3μ + C_1/(1 + γ_1·Δp))·Δp.
  const double mu = m.mu;
  auto zeta = [&](double x) {
    Vec6 z;
    for (std::size_t i = 0; i < 6; ++i) z[i] = d.s[i] - xa[i] / (1.0 + gamma1 * x);
    return z;
  };
  auto iso = [&](double x) { return (ra + b * q_sat * x) / (1.0 + b * x); };
  auto rate = [&](double x) {
    const double j = equivalent(zeta(x)) - (3.0 * mu + c1 / (1.0 + gamma1 * x)) * x;
    // The threshold k + R stops at zero: a softened point flows on its whole overstress.
    const double f = j - std::max(iso(x) + k, 0.0);
    return f > 0.0 ? std::pow(f / drag, n) : 0.0;
  };
  // Past this multiplier J(s − X) < 0 (3μ + min(C_1, 0) > 0 by chaboche_bounds): nothing flows there.
  const double top = (std::sqrt(d.q2) + equivalent(xa)) / (3.0 * mu + std::min(c1, 0.0));
  const double dp = solve_rate_multiplier(rate, top, dt, law);

  const Vec6 z = zeta(dp);
  const double jz = equivalent(z);
  Vec6 dir{};
  if (jz > 0.0)
    for (std::size_t i = 0; i < 6; ++i) dir[i] = 1.5 * z[i] / jz;
  LawUpdate u;
  for (std::size_t i = 0; i < 6; ++i) {
    u.stress[i] = effective[i] - 2.0 * mu * dp * dir[i];
    u.plastic_strain[i] = a.plastic_strain[i] + dp * dir[i];
    u.internal[i] = (xa[i] + 2.0 / 3.0 * c1 * dp * dir[i]) / (1.0 + gamma1 * dp);
  }
  u.internal[6] = iso(dp);
  u.internal_count = 7;
  u.p = a.p + dp;
  if (damage) {
    // Lemaitre's damage: Ḋ = (Y/S)^s·ṗ with Y = q̃²/(2E) of the effective stress at the end of the
    // step, capped at max(D_c, 0) (D_c ≤ 1); the stress is the effective one times 1 − D.
    const double s = m.at(9), exponent = m.at(10), dc = std::max(m.at(11), 0.0);
    const double young = mu * (3.0 * m.lambda + 2.0 * mu) / (m.lambda + mu);
    const double qe = von_mises_stress(u.stress);
    const double y = qe * qe / (2.0 * young);
    const double db = std::min(da + std::pow(y / s, exponent) * dp, dc);
    for (double& v : u.stress) v *= 1.0 - db;
    u.internal[7] = db;
    u.internal_count = 8;
  }
  return u;
}

}  // namespace pym
