// The implicit radial return of the creep and viscoplastic laws: the multiplier Δp solving
// Δp = dt·rate(Δp), and the creep laws' returns built on it.
#pragma once
#include <algorithm>
#include <cmath>
#include <string_view>

#include "models/plasticity/law.hpp"

namespace pym {

// "plasticity (<law>): no viscoplastic multiplier solves the step — Δp − dt·rate(Δp) stays negative
// on every Δp tried up to <hi>".
[[noreturn]] void fail_rate_bracket(std::string_view law, double hi);

// Δp with Δp = dt·rate(Δp) inside a bracket where the residual Δp − dt·rate(Δp) is negative at lo and
// not negative at hi: at most 100 Newton updates from (lo + hi)/2 kept inside it, until the residual
// is within 1e-14 of Δp. Every test is relative to Δp, so a step written in other units gives the
// same Δp in those units.
template <class Rate>
double refine_rate_multiplier(const Rate& rate, double lo, double hi, double dt) {
  double x = (lo + hi) / 2.0;
  for (int it = 0; it < 100; ++it) {
    const double res = x - dt * rate(x);
    if (std::abs(res) <= x * 1e-14) return x;
    (res < 0.0 ? lo : hi) = x;
    const double d = x * 1e-8;
    const double slope = ((x + d - dt * rate(x + d)) - res) / d;
    const double newton = std::abs(slope) > 2.2250738585072014e-308 ? x - res / slope : HUGE_VAL;
    x = std::isfinite(newton) && lo < newton && newton < hi ? newton : (lo + hi) / 2.0;
  }
  return x;
}

// Δp with Δp = dt·rate(Δp): 0 when dt·rate(0) ≤ 0; else a bracket from x_start (the step's own
// scale, such as q/3μ; dt·rate(0) when it is not positive) doubled at most 60 times, then
// refine_rate_multiplier on [0, bracket].
template <class Rate>
double solve_rate_multiplier(const Rate& rate, double x_start, double dt, std::string_view law) {
  const double explicit_step = dt * rate(0.0);
  if (!(explicit_step > 0.0)) return 0.0;
  double hi = x_start > 0.0 ? x_start : explicit_step;
  for (int n = 0; hi < dt * rate(hi); ++n) {
    if (n == 60) fail_rate_bracket(law, hi);
    hi *= 2.0;
  }
  return refine_rate_multiplier(rate, 0.0, hi, dt);
}

LawUpdate norton_return(const Vec6& trial, const LawState& a, const LawMaterial& m, double dt);
LawUpdate blackburn_return(const Vec6& trial, const LawState& a, const LawMaterial& m, double dt);
LawUpdate lemaitre_creep_return(const Vec6& trial, const LawState& a, const LawMaterial& m, double dt);

}  // namespace pym
