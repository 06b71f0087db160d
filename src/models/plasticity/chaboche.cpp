#include "models/plasticity/chaboche.hpp"

#include <algorithm>
#include <cmath>

#include "models/plasticity/creep.hpp"

namespace pym {
namespace {

// The equivalent norm of the deviator of η.
double equivalent(const Vec6& eta) { return std::sqrt(split_stress(eta).q2); }

constexpr int kScan = 64;
constexpr int kGoldenSteps = 80;

// The multiplier of the first root of Δp − dt·rate(Δp) from zero. The relaxed overstress may reverse
// before the multiplier `relaxed` that relaxes the whole trial deviator, where its norm, and the
// rate, grow again: the residual then changes sign twice on [0, relaxed], and only the first root
// keeps the flow along the frozen direction. Halvings from `relaxed`, then a scan of [0, relaxed],
// then the least rate near the scan's smallest find a point where the residual is not negative;
// past that, the bracket doubles upwards from `relaxed`.
template <class Rate>
double chaboche_multiplier(const Rate& rate, double relaxed, double dt, std::string_view law) {
  if (!(dt * rate(0.0) > 0.0)) return 0.0;
  auto residual = [&](double x) { return x - dt * rate(x); };
  if (residual(relaxed) >= 0.0) return solve_rate_multiplier(rate, relaxed, dt, law);
  double x = relaxed;
  for (int halving = 0; halving < 60; ++halving)
    if (x /= 2.0; residual(x) >= 0.0) return solve_rate_multiplier(rate, x, dt, law);
  double lowest = rate(0.0), at = 0.0;
  for (int i = 1; i < kScan; ++i) {
    x = relaxed * i / kScan;
    if (residual(x) >= 0.0) return refine_rate_multiplier(rate, relaxed * (i - 1) / kScan, x, dt);
    const double r = rate(x);
    if (r < lowest) lowest = r, at = x;
  }
  // Golden section for the least rate around the scan's smallest.
  const double step = relaxed / kScan, g = (std::sqrt(5.0) - 1.0) / 2.0;
  double a = std::max(at - step, 0.0), b = std::min(at + step, relaxed);
  double c = b - g * (b - a), e = a + g * (b - a), rc = rate(c), re = rate(e);
  for (int it = 0; it < kGoldenSteps; ++it) {
    if (rc < re) {
      b = e, e = c, re = rc;
      c = b - g * (b - a), rc = rate(c);
    } else {
      a = c, c = e, rc = re;
      e = a + g * (b - a), re = rate(e);
    }
  }
  const double least = rc < re ? c : e;
  if (residual(least) >= 0.0) {
    const double below = std::max(at - step, 0.0);
    return refine_rate_multiplier(rate, residual(below) < 0.0 ? below : 0.0, least, dt);
  }
  return solve_rate_multiplier(rate, relaxed, dt, law);
}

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
    // The threshold k + R stops at zero: a softened point flows on its whole overstress.
    const double r = iso(x);
    const double f = r + k < 0.0 ? equivalent(over) : equivalent(over) - r - k;
    return f > 0.0 ? std::pow(f / drag, n) : 0.0;
  };
  const double dp = chaboche_multiplier(rate, jtr / (3.0 * mu), dt, law);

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
