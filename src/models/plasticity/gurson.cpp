// The "gurson" plasticity law: Gurson-Tvergaard-Needleman yield of a porous metal, integrated by
// a cutting plane with a numerically differentiated normal.
#include <algorithm>
#include <cmath>

#include "base/error.hpp"
#include "models/plasticity/difference_normal.hpp"

namespace pym {
namespace {

constexpr std::string_view kMaterial[] = {"E", "nu", "sigma_y", "q_1", "q_2", "q_3", "f_0", "f_c", "f_f"};
using enum ParameterRange;
constexpr ParameterRange kRanges[] = {Positive, Poisson, Positive, Positive, Finite, NonNegative, Fraction, Fraction,
                                        Fraction};
constexpr std::string_view kInternal[] = {"porosity"};
constexpr std::string_view kSeeds[] = {"f_0"};

constexpr int kMaxIterations = 100;
constexpr double kSmallestNormal = 2.2250738585072014e-308;

struct Gurson {
  double sigma_y, q1, q2, q3, fc, ff;

  static Gurson of(const LawMaterial& m) {
    // The driver checked the components against their ranges; f_f = 0 collapses the surface.
    return {m.at(2), m.at(3), m.at(4), m.at(5), m.at(7), positive_parameter("gurson", "f_f", m.at(8))};
  }

  double effective(double f) const {
    if (f <= fc) return f;
    const double star = fc + (f - fc) * (1.0 / q1 - fc) / std::max(ff - fc, 1e-12);
    return std::min(star, 1.0 / q1);
  }

  double phi(const Vec6& s, double f) const {
    const double fs = effective(f);
    const double q = von_mises_stress(s);
    const double a = std::clamp(1.5 * q2 * ((s[0] + s[1] + s[2]) / 3.0) / sigma_y, -500.0, 500.0);
    const double r = q / sigma_y;
    return r * r + 2.0 * q1 * fs * std::cosh(a) - (1.0 + q3 * fs * fs);
  }
};

LawUpdate ret(const PlasticityLaw&, const Vec6& trial, const LawState& a, const LawMaterial& m, double) {
  const Gurson g = Gurson::of(m);
  double f = a.internal.empty() ? 0.0 : a.internal[0];
  if (g.phi(trial, f) <= 0.0) return elastic_result(trial, a);
  Vec6 s = trial, ep = a.plastic_strain;
  double p = a.p;
  const double delta = 1e-6 * g.sigma_y;
  for (int it = 0; it < kMaxIterations; ++it) {
    const double phi = g.phi(s, f);
    if (std::abs(phi) <= 1e-12) break;
    const Vec6 n = difference_normal([&](const Vec6& t) { return g.phi(t, f); }, s, delta);
    const double tr = n[0] + n[1] + n[2];
    const double d = m.lambda * tr * tr + 2.0 * m.mu * (n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) +
                     4.0 * m.mu * (n[3] * n[3] + n[4] * n[4] + n[5] * n[5]);
    if (std::abs(d) < kSmallestNormal) {
      fail("plasticity (gurson): the yield normal is degenerate — the porosity may have reached f_f, where the "
           "surface has collapsed");
    }
    const double dl = phi / d;
    for (std::size_t i = 0; i < 6; ++i) {
      s[i] -= dl * (2.0 * m.mu * n[i] + (i < 3 ? m.lambda * tr : 0.0));
      ep[i] += dl * n[i];
    }
    p += std::abs(dl);
    f = std::clamp(f + (1.0 - f) * dl * tr, 0.0, g.ff);
  }
  if (!(std::abs(g.phi(s, f)) <= 1e-6)) {
    fail("plasticity (gurson): the return mapping did not converge in 100 iterations — the strain increment may "
         "be too large, or the porosity too close to f_f");
  }
  LawUpdate u;
  u.stress = s;
  u.plastic_strain = ep;
  u.p = p;
  u.internal[0] = f;
  u.internal_count = 1;
  return u;
}

}  // namespace

extern constinit const PlasticityLaw kGursonLaw{PlasticityLaw::Table{
    .name = "gurson",
    .material = kMaterial,
    .ranges = kRanges,
    .optional_material = kPlasticityOptionalMaterial,
    .internal_variables = kInternal,
    .initial_state = kSeeds,
    .local_iterations = true,
    .return_mapping = ret,
}};

}  // namespace pym
