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
  const double k = m.at(2), drag = positive_parameter(law, "K", m.at(3)), n = m.at(4), c1 = m.at(5),
               gamma1 = m.at(6), b = m.at(7), q_sat = m.at(8);
  Vec6 xa{};
  for (std::size_t i = 0; i < 6 && i < a.internal.size(); ++i) xa[i] = a.internal[i];
  const double ra = a.internal.size() >= 7 ? a.internal[6] : 0.0;
  const double da = damage && a.internal.size() >= 8 ? a.internal[7] : 0.0;
  const double omega = damage ? std::max(1.0 - da, 1e-6) : 1.0;
  const StressSplit d = split_stress(trial);
  Vec6 xi;
  for (std::size_t i = 0; i < 6; ++i) xi[i] = d.s[i] / omega - xa[i];
  const double j2 = split_stress(xi).q2;
  if (j2 == 0.0) return elastic_result(trial, a);
  const double jtr = std::sqrt(j2), mu = m.mu;
  Vec6 dir;
  for (std::size_t i = 0; i < 6; ++i) dir[i] = 1.5 * xi[i] / jtr;
  auto back = [&](double x, std::size_t i) { return (xa[i] + 2.0 / 3.0 * c1 * x * dir[i]) / (1.0 + gamma1 * x); };
  auto iso = [&](double x) { return (ra + b * q_sat * x) / (1.0 + b * x); };
  auto rate = [&](double x) {
    Vec6 over;
    for (std::size_t i = 0; i < 6; ++i) over[i] = (d.s[i] - 2.0 * mu * x * dir[i]) / omega - back(x, i);
    const double f = equivalent(over) - iso(x) - k;
    return f > 0.0 ? std::pow(f / drag, n) : 0.0;
  };
  // At the multiplier that relaxes the whole trial deviator a strong back stress may already have
  // reversed the overstress, which then flows again: start below that point, where no flow is left.
  double start = omega * jtr / (3.0 * mu);
  if (dt * rate(start) > start) {
    double x = start;
    for (int n = 0; n < 60; ++n) {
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
    u.stress[i] = trial[i] - 2.0 * mu * dp * dir[i];
    u.plastic_strain[i] = a.plastic_strain[i] + dp * dir[i];
    u.internal[i] = back(dp, i);
  }
  u.internal[6] = iso(dp);
  u.internal_count = 7;
  u.p = a.p + dp;
  if (damage) {
    const double s = positive_parameter(law, "S", m.at(9)), exponent = m.at(10), dc = m.at(11);
    const double young = mu * (3.0 * m.lambda + 2.0 * mu) / (m.lambda + mu);
    const double qb = von_mises_stress(u.stress) / omega;
    const double y = qb * qb / (2.0 * young);
    u.internal[7] = std::min(da + std::pow(y / s, exponent) * dp, std::max(dc, 0.0));
    u.internal_count = 8;
  }
  return u;
}

}  // namespace pym
