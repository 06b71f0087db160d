#include "models/plasticity/creep.hpp"

#include <string>

#include "base/error.hpp"
#include "base/format.hpp"

namespace pym {
namespace {

// The radial return on the trial deviator with Δp from `rate` of the relaxed stress q'(x) and x;
// `finish` fills the internal slots from q'(Δp).
template <class Rate, class Finish>
LawUpdate creep_return(const Vec6& trial, const LawState& a, const LawMaterial& m, double dt, std::string_view law,
                       const Rate& rate, const Finish& finish) {
  const StressSplit d = split_stress(trial);
  if (d.q2 == 0.0) return elastic_result(trial, a);
  const double q = std::sqrt(d.q2), mu = m.mu;
  auto relaxed = [&](double x) { return std::max(q - 3.0 * mu * x, 0.0); };
  const double dp = solve_rate_multiplier([&](double x) { return rate(relaxed(x), x); }, q / (3.0 * mu), dt, law);
  const double c = std::max((q - 3.0 * mu * dp) / q, 0.0);
  LawUpdate u;
  for (std::size_t i = 0; i < 6; ++i) {
    u.stress[i] = trial[i] - (1.0 - c) * d.s[i];
    u.plastic_strain[i] = a.plastic_strain[i] + 1.5 * (dp / q) * d.s[i];
  }
  u.p = a.p + dp;
  finish(u, relaxed(dp));
  return u;
}

void no_internal(LawUpdate&, double) {}

}  // namespace

void fail_rate_bracket(std::string_view law, double hi) {
  fail("plasticity (" + std::string(law) + "): no viscoplastic multiplier solves the step — Δp − dt·rate(Δp) "
       "stays negative on every Δp tried up to " + format_number(hi));
}

LawUpdate norton_return(const Vec6& trial, const LawState& a, const LawMaterial& m, double dt) {
  const double k = m.at(2), n = m.at(3);
  return creep_return(
      trial, a, m, dt, "creep_norton", [&](double q, double) { return std::pow(q / k, n); }, no_internal);
}

LawUpdate lemaitre_creep_return(const Vec6& trial, const LawState& a, const LawMaterial& m, double dt) {
  const double k = m.at(2), n = m.at(3), em = m.at(4);
  // p + Δp stops at a billionth of the strain that relaxes the whole trial deviator, so that a first
  // step (p = 0) with M > 0 starts from a finite rate in any unit system.
  const double floor = 1e-9 * von_mises_stress(trial) / (3.0 * m.mu);
  return creep_return(
      trial, a, m, dt, "creep_lemaitre",
      [&](double q, double x) { return std::pow(q / k, n) * std::pow(std::max(a.p + x, floor), -em); }, no_internal);
}

LawUpdate blackburn_return(const Vec6& trial, const LawState& a, const LawMaterial& m, double dt) {
  // No time, no flow: the primary strain keeps its value too.
  if (!(dt > 0.0)) return elastic_result(trial, a);
  const double a1 = m.at(2), alpha1 = m.at(3), r1 = m.at(4), bs = m.at(5), beta_s = m.at(6);
  const double prim = a.internal.empty() ? 0.0 : a.internal[0];
  auto primary = [&](double q) { return (prim + dt * r1 * a1 * std::sinh(alpha1 * q)) / (1.0 + dt * r1); };
  return creep_return(
      trial, a, m, dt, "creep_blackburn",
      [&](double q, double) {
        return bs * std::sinh(beta_s * q) + std::max(r1 * (a1 * std::sinh(alpha1 * q) - primary(q)), 0.0);
      },
      [&](LawUpdate& u, double q) {
        u.internal[0] = primary(q);
        u.internal_count = 1;
      });
}

}  // namespace pym
