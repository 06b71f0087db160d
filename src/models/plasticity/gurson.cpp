// The "gurson" plasticity law: Gurson-Tvergaard-Needleman yield of a porous metal, integrated by
// a cutting plane with a numerically differentiated normal.
#include <algorithm>
#include <cmath>

#include "models/plasticity/cutting_plane.hpp"

namespace pym {
namespace {

constexpr std::string_view kMaterial[] = {"E", "nu", "sigma_y", "q_1", "q_2", "q_3", "f_0", "f_c", "f_f"};
using enum ParameterRange;
constexpr ParameterRange kRanges[] = {Positive, Poisson, Positive, Positive, Finite, NonNegative, Fraction, Fraction,
                                        Fraction};
constexpr std::string_view kInternal[] = {"porosity"};
constexpr std::string_view kSeeds[] = {"f_0"};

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
  // ḟ = (1 − f)·tr ε̇p integrated over the plastic volume change Δv of the step so far:
  // f = 1 − (1 − f_A)·exp(−Δv), kept in [0, f_f], so f never falls while the plastic volume grows.
  struct Yield final : CuttingPlaneYield {
    Gurson g;
    double start, f, volume = 0.0;
    Yield(const Gurson& law, double porosity) : g(law), start(porosity), f(porosity) {}
    double operator()(const Vec6& s) const override { return g.phi(s, f); }
    void advance(double dl, const Vec6& n) override {
      volume += dl * (n[0] + n[1] + n[2]);
      f = std::clamp(1.0 - (1.0 - start) * std::exp(-volume), 0.0, g.ff);
    }
    void finish(LawUpdate& u) const override {
      u.internal[0] = f;
      u.internal_count = 1;
    }
  } yield(Gurson::of(m), a.internal.empty() ? 0.0 : a.internal[0]);
  return cutting_plane_return(
      trial, a, m, 1e-6 * yield.g.sigma_y, yield,
      {"plasticity (gurson): the yield normal is degenerate — the porosity may have reached f_f, where the surface "
       "has collapsed",
       "plasticity (gurson): the return mapping did not converge in 100 iterations — the strain increment may be "
       "too large, or the porosity too close to f_f"});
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
