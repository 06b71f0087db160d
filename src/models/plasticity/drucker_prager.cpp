// The "drucker_prager" plasticity law: the cone β·q + α·I1 = k with the flow potential δ·q + ψ·I1,
// its parameters moving linearly from their initial to their ultimate values with p, and a return to
// the apex past its tip, where p advances by the multiplier of the volumetric plastic strain.
#include <algorithm>
#include <cmath>
#include <string>

#include "base/format.hpp"
#include "models/plasticity/law.hpp"

namespace pym {
namespace {

constexpr std::string_view kMaterial[] = {"E", "nu", "friction", "k", "psi"};
using enum ParameterRange;
constexpr ParameterRange kRanges[] = {Positive, Poisson, Finite, NonNegative, Finite};
constexpr std::string_view kOptional[] = {"alpha", "rho", "beta", "delta", "H", "friction_ult", "beta_ult", "k_ult"};
constexpr std::string_view kName = "drucker_prager";
constexpr double kEps = 2.220446049250313e-16;
constexpr int kBracketEvaluations = 60;
constexpr int kNewtonIterations = 50;

enum Optional : std::size_t { kBeta = 2, kDelta, kH, kFrictionUlt, kBetaUlt, kKUlt };

struct Cone {
  double alpha0, k0, psi, beta0, delta, h, alpha_u, beta_u, k_u;

  // The required components are checked by the driver; the optional ones here.
  static Cone of(const LawMaterial& m) {
    Cone c{};
    c.alpha0 = m.at(2);
    c.k0 = m.at(3);
    c.psi = m.at(4);
    c.beta0 = 1.0;
    if (has_parameter(m, kBeta)) c.beta0 = positive_parameter(kName, "beta", parameter_or(m, kBeta, 1.0));
    c.beta_u = positive_parameter(kName, "beta_ult", parameter_or(m, kBetaUlt, c.beta0));
    c.k_u = law_parameter(kName, "k_ult", parameter_or(m, kKUlt, c.k0), ParameterRange::NonNegative);
    c.delta = positive_parameter(kName, "delta", parameter_or(m, kDelta, 1.0));
    c.h = law_parameter(kName, "H", parameter_or(m, kH, 0.0), ParameterRange::Finite);
    c.alpha_u = law_parameter(kName, "friction_ult", parameter_or(m, kFrictionUlt, c.alpha0), ParameterRange::Finite);
    c.check_hardening(has_parameter(m, kKUlt));
    c.check_softening(m);
    return c;
  }

  // H moves the cone only through ξ, which needs k_ult ≠ k: refuse a hardening that cannot act.
  void check_hardening(bool has_k_ult) const {
    if (h == 0.0 || moving()) return;
    const std::string condition =
        has_k_ult ? "with k_ult = k = " + format_number(k0) : std::string("without k_ult");
    fail_parameter_without_effect(ParameterOwner{"plasticity", kName}, "H", h, condition,
                                  "it acts through ξ = H·p/(k_ult − k); give a k_ult different from k");
  }

  // Softening faster than the elastic relief 9K·α·ψ + 3μ·β·δ (3μ for a von Mises cone) leaves the
  // return without a unique solution; the relief is taken at the weaker end of the cone's travel.
  void check_softening(const LawMaterial& m) const {
    if (!moving() || h >= 0.0 || k_u >= k0) return;
    const double bulk = m.lambda + 2.0 * m.mu / 3.0;
    auto relief = [&](double x) { return 9.0 * bulk * alpha(x) * psi + 3.0 * m.mu * beta(x) * delta; };
    const double bound = -std::min(relief(0.0), relief(1.0));
    if (!(h <= bound)) return;
    check_shear_modulus(kName, m);
    fail_parameter_above(ParameterOwner{"plasticity", kName}, "H", h, "-(9K·friction·psi + 3G·beta·delta)", bound,
                         "the return has no unique solution below it");
  }

  bool moving() const { return h != 0.0 && std::abs(k_u - k0) > kEps; }
  double xi(double p) const { return moving() ? std::clamp(h * p / (k_u - k0), 0.0, 1.0) : 0.0; }
  double alpha(double x) const { return (1.0 - x) * alpha0 + x * alpha_u; }
  double beta(double x) const { return (1.0 - x) * beta0 + x * beta_u; }
  double k(double x) const { return (1.0 - x) * k0 + x * k_u; }
  // The mean stress of the apex, k/(3α); the trial mean i1/3 without friction.
  double apex(double x, double i1) const {
    return std::abs(alpha(x)) > kEps ? k(x) / (3.0 * alpha(x)) : i1 / 3.0;
  }
};

// The root of r, positive at 0 and falling: bracket from `first`, then Newton kept inside the bracket.
template <class Residual>
double falling_root(const Residual& r, double first, double tol) {
  double hi = std::max(first, 1e-12);
  for (int n = 1; r(hi) > 0.0; ++n) {
    hi *= 2.0;
    if (n == kBracketEvaluations) break;
  }
  double lo = 0.0, x = std::min(hi, std::max(first, 0.0));
  for (int it = 0; it < kNewtonIterations; ++it) {
    const double rx = r(x);
    if (std::abs(rx) < tol) break;
    (rx > 0.0 ? lo : hi) = x;
    const double d = 1e-6 * std::max(hi - lo, 1e-14);
    const double slope = (r(x + d) - rx) / d;
    const double newton = std::abs(slope) > kEps ? x - rx / slope : x;
    x = lo < newton && newton < hi ? newton : (lo + hi) / 2.0;
  }
  return x;
}

// Δλ on the moving cone.
double consistency_multiplier(const Cone& c, double q, double i1, double bulk, double mu, double p, double first) {
  auto r = [&](double x) {
    const double xi = c.xi(p + x);
    return c.beta(xi) * (q - 3.0 * mu * c.delta * x) + c.alpha(xi) * (i1 - 9.0 * bulk * c.psi * x) - c.k(xi);
  };
  return falling_root(r, first, 1e-12 * std::max(std::abs(c.k(c.xi(p))), 1.0));
}

// Δp of a return to the apex. The flow rule gives the volumetric plastic strain 3ψ·Δp, which must
// bring the mean stress to the apex of the cone at p + Δp: 9K·ψ·Δp = I1 − 3·apex(ξ(p + Δp)). Without
// dilatancy (ψ ≤ 0), or with the trial mean already on the apex, the deviatoric measure q/(3μδ).
double apex_multiplier(const Cone& c, double q, double i1, double bulk, double mu, double p) {
  const double deviatoric = q / (3.0 * mu * c.delta);
  if (!(c.psi > 0.0)) return deviatoric;
  auto r = [&](double x) { return i1 - 3.0 * c.apex(c.xi(p + x), i1) - 9.0 * bulk * c.psi * x; };
  const double r0 = r(0.0);
  if (!(r0 > 0.0)) return deviatoric;
  return falling_root(r, r0 / (9.0 * bulk * c.psi), 1e-12 * std::max(std::abs(i1), 1.0));
}

void bounds(const LawMaterial& m) { Cone::of(m); }

LawUpdate ret(const PlasticityLaw&, const Vec6& trial, const LawState& a, const LawMaterial& m, double) {
  const Cone c = Cone::of(m);
  const StressSplit d = split_stress(trial);
  const double q = std::sqrt(d.q2), i1 = trial[0] + trial[1] + trial[2];
  const double xa = c.xi(a.p);
  const double f = c.beta(xa) * q + c.alpha(xa) * i1 - c.k(xa);
  if (f <= 0.0) return elastic_result(trial, a);
  const double mu = m.mu, bulk = m.lambda + 2.0 * m.mu / 3.0;
  const double den = 9.0 * bulk * c.alpha(xa) * c.psi + 3.0 * mu * c.beta(xa) * c.delta;
  const double first = std::abs(den) > kEps ? f / den : 0.0;
  const double dl = c.moving() ? consistency_multiplier(c, q, i1, bulk, mu, a.p, first) : first;

  LawUpdate u;
  Vec6 dep;
  if (q > 0.0 && q - 3.0 * mu * c.delta * dl >= 0.0) {
    const double mean = (i1 - 9.0 * bulk * c.psi * dl) / 3.0;
    const double scale = (q - 3.0 * mu * c.delta * dl) / q;
    for (std::size_t i = 0; i < 6; ++i) {
      u.stress[i] = (i < 3 ? mean : 0.0) + scale * d.s[i];
      dep[i] = (i < 3 ? c.psi * dl : 0.0) + 1.5 * c.delta * dl * d.s[i] / q;
    }
    u.p = a.p + dl;
  } else {
    const double pb = a.p + apex_multiplier(c, q, i1, bulk, mu, a.p);
    const double apex = c.apex(c.xi(pb), i1);
    for (std::size_t i = 0; i < 6; ++i) {
      u.stress[i] = i < 3 ? apex : 0.0;
      dep[i] = d.s[i] / (2.0 * mu) + (i < 3 ? (i1 - 3.0 * apex) / (9.0 * bulk) : 0.0);
    }
    u.p = pb;
  }
  for (std::size_t i = 0; i < 6; ++i) u.plastic_strain[i] = a.plastic_strain[i] + dep[i];
  return u;
}

}  // namespace

extern constinit const PlasticityLaw kDruckerPragerLaw{PlasticityLaw::Table{
    .name = kName,
    .material = kMaterial,
    .ranges = kRanges,
    .optional_material = kOptional,
    .local_iterations = true,
    .check_bounds = bounds,
    .return_mapping = ret,
}};

}  // namespace pym
