#include "models/plasticity/chaboche.hpp"

#include <algorithm>
#include <cmath>

#include "models/plasticity/creep.hpp"

namespace pym {
namespace {

// The equivalent norm of the deviator of η.
double equivalent(const Vec6& eta) { return std::sqrt(split_stress(eta).q2); }

}  // namespace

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
  const double j2 = split_stress(xi).q2;
  if (j2 == 0.0) {
    LawUpdate u = elastic_result(trial, a);
    for (std::size_t i = 0; i < 6; ++i) u.stress[i] = omega * effective[i];
    return u;
  }
  const double jtr = std::sqrt(j2), mu = m.mu;
  Vec6 dir;
  for (std::size_t i = 0; i < 6; ++i) dir[i] = 1.5 * xi[i] / jtr;
  auto back = [&](double x, std::size_t i) { return (xa[i] + 2.0 / 3.0 * c1 * x * dir[i]) / (1.0 + gamma1 * x); };
  auto iso = [&](double x) { return (ra + b * q_sat * x) / (1.0 + b * x); };
  auto rate = [&](double x) {
    Vec6 over;
    for (std::size_t i = 0; i < 6; ++i) over[i] = d.s[i] - 2.0 * mu * x * dir[i] - back(x, i);
    const double f = equivalent(over) - iso(x) - k;
    return f > 0.0 ? std::pow(f / drag, n) : 0.0;
  };
  // At the multiplier that relaxes the whole trial deviator a strong back stress may already have
  // reversed the overstress, which then flows again: start below that point, where no flow is left.
  double start = jtr / (3.0 * mu);
  if (dt * rate(start) > start) {
    double x = start;
    for (int halving = 0; halving < 60; ++halving) {
      x /= 2.0;
      if (x >= dt * rate(x)) {
        start = x;
        break;
      }
    }
  }
  const double dp = solve_rate_multiplier(rate, start, dt, law);

  LawUpdate u;
  for (std::size_t i = 0; i < 6; ++i) {
    u.stress[i] = effective[i] - 2.0 * mu * dp * dir[i];
    u.plastic_strain[i] = a.plastic_strain[i] + dp * dir[i];
    u.internal[i] = back(dp, i);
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
