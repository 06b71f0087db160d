// The "gurson" plasticity law: Gurson-Tvergaard-Needleman yield of a porous metal, integrated by
// a cutting plane with a numerically differentiated normal.
#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "base/error.hpp"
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

  // 1.5·q_2·σ_m/σ_y, the argument of the cosh before its clamp.
  double pressure_argument(const Vec6& s) const { return 1.5 * q2 * ((s[0] + s[1] + s[2]) / 3.0) / sigma_y; }

  // 2·q_1·f* > 1 + q_3·f*²: at porosity f no stress lies on the surface, not even zero.
  bool empty_at(double f) const {
    const double fs = effective(f);
    return 2.0 * q1 * fs > 1.0 + q3 * fs * fs;
  }

  double phi(const Vec6& s, double f) const {
    const double fs = effective(f);
    const double q = von_mises_stress(s);
    const double a = std::clamp(pressure_argument(s), -500.0, 500.0);
    const double r = q / sigma_y;
    return r * r + 2.0 * q1 * fs * std::cosh(a) - (1.0 + q3 * fs * fs);
  }
};

// A failed return caused by the parameters: a yield function that overflows at the trial stress, a
// porosity at which the surface is empty, or a pressure past the cosh's clamp, where the correction
// no longer moves the mean stress. Each lists the parameters with their values.
void explain(const Gurson& g, const LawMaterial& m, std::string_view failure, const Vec6& trial, double start,
             const Vec6& stress, double f) {
  const ParameterOwner owner{"plasticity", "gurson"};
  std::array<double, std::size(kMaterial)> values;
  for (std::size_t k = 0; k < values.size(); ++k) values[k] = m.at(k);
  const double at_trial = g.phi(trial, start);
  if (!std::isfinite(at_trial)) {
    const std::vector<std::string> names(std::begin(kMaterial), std::end(kMaterial));
    refuse_non_finite(owner, "the yield function", "the trial stress", std::span<const double>(&at_trial, 1), names,
                      values);
  }
  const std::string head = "plasticity (gurson): " + std::string(failure) + " with " +
                           parameter_values_text(kMaterial, values) + " — ";
  for (double porosity : {start, f}) {
    if (!g.empty_at(porosity)) continue;
    const double fs = g.effective(porosity);
    fail(head + "at porosity " + parameter_value_text(porosity) + " no stress lies on the yield surface: 2·q_1·f* = " +
         parameter_value_text(2.0 * g.q1 * fs) + " exceeds 1 + q_3·f*² = " +
         parameter_value_text(1.0 + g.q3 * fs * fs));
  }
  const double pressure = g.pressure_argument(stress);
  if (std::abs(pressure) > 500.0)
    fail(head + "1.5·q_2·σ_m/sigma_y = " + parameter_value_text(pressure) +
         " lies past ±500, where the yield function stops following the mean stress");
}

// Coalescence runs from f_c to f_f, where the strength is gone: f_f must lie above f_c.
void bounds(const LawMaterial& m) {
  const double fc = m.at(7), ff = positive_parameter("gurson", "f_f", m.at(8));
  if (!(ff > fc))
    fail_parameter_above(ParameterOwner{"plasticity", "gurson"}, "f_f", ff, "f_c", fc,
                         "the voids coalesce from f_c on, and at f_f the strength is gone");
}

LawUpdate ret(const PlasticityLaw&, const Vec6& trial, const LawState& a, const LawMaterial& m, double) {
  // ḟ = (1 − f)·tr ε̇p integrated over the plastic volume change Δv of the step so far:
  // f = 1 − (1 − f_A)·exp(−Δv), kept in [0, f_f], so f never falls while the plastic volume grows.
  struct Yield final : CuttingPlaneYield {
    Gurson g;
    double start, f, volume = 0.0;
    const LawMaterial& m;
    Yield(const Gurson& law, const LawMaterial& material, double porosity)
        : g(law), start(porosity), f(porosity), m(material) {}
    double operator()(const Vec6& s) const override { return g.phi(s, f); }
    void advance(double dl, const Vec6& n) override {
      volume += dl * (n[0] + n[1] + n[2]);
      f = std::clamp(1.0 - (1.0 - start) * std::exp(-volume), 0.0, g.ff);
    }
    void finish(LawUpdate& u) const override {
      u.internal[0] = f;
      u.internal_count = 1;
    }
    void explain_failure(std::string_view failure, const Vec6& trial, const Vec6& stress) const override {
      explain(g, m, failure, trial, start, stress, f);
    }
  } yield(Gurson::of(m), m, a.internal.empty() ? 0.0 : a.internal[0]);
  return cutting_plane_return(
      trial, a, m, kNormalStep * yield.g.sigma_y, yield,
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
    .tangent_step = kCuttingPlaneTangentStep,
    .check_bounds = bounds,
    .return_mapping = ret,
}};

}  // namespace pym
