// The "gurson" plasticity law: Gurson-Tvergaard-Needleman yield of a porous metal, integrated by a
// backward-Euler closest-point return implicit in the flow direction and the porosity.
#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "models/plasticity/law.hpp"

namespace pym {
namespace {

constexpr std::string_view kMaterial[] = {"E", "nu", "sigma_y", "q_1", "q_2", "q_3", "f_0", "f_c", "f_f"};
using enum ParameterRange;
constexpr ParameterRange kRanges[] = {Positive, Poisson, Positive, Positive, Finite, NonNegative, Fraction, Fraction,
                                        Fraction};
constexpr std::string_view kInternal[] = {"porosity"};
constexpr std::string_view kSeeds[] = {"f_0"};
constexpr int kRootIterations = 100;
constexpr int kScan = 64;
constexpr double kEpsilon = 2.220446049250313e-16;
constexpr double kSmallestNormal = 2.2250738585072014e-308;
// Φ at the origin when the surface has shrunk to it (f* = 1/q_1 with q_3 = q_1²) is zero up to rounding.
constexpr double kOriginSlack = 1e-12;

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

// The root of r between a and b, where r(a) and r(b) differ in sign (Brent's method): bracketed, so it
// never leaves [a, b]; it stops when the bracket is down to the rounding of the root.
template <class Residual>
double bracketed_root(const Residual& r, double a, double fa, double b, double fb) {
  double c = a, fc = fa, d = b - a, e = d;
  for (int it = 0; it < kRootIterations; ++it) {
    if ((fb > 0.0) == (fc > 0.0)) {
      c = a;
      fc = fa;
      d = e = b - a;
    }
    if (std::abs(fc) < std::abs(fb)) {
      a = b;
      b = c;
      c = a;
      fa = fb;
      fb = fc;
      fc = fa;
    }
    const double tol = 2.0 * kEpsilon * std::abs(b) + kSmallestNormal;
    const double half = 0.5 * (c - b);
    if (std::abs(half) <= tol || fb == 0.0) break;
    if (std::abs(e) < tol || std::abs(fa) <= std::abs(fb)) {
      d = e = half;
    } else {
      const double s = fb / fa;
      double p, q;
      if (a == c) {
        p = 2.0 * half * s;
        q = 1.0 - s;
      } else {
        const double u = fa / fc, v = fb / fc;
        p = s * (2.0 * half * u * (u - v) - (b - a) * (v - 1.0));
        q = (u - 1.0) * (v - 1.0) * (s - 1.0);
      }
      if (p > 0.0)
        q = -q;
      else
        p = -p;
      const double last = e;
      e = d;
      if (2.0 * p < 3.0 * half * q - std::abs(tol * q) && p < std::abs(0.5 * last * q)) {
        d = p / q;
      } else {
        d = e = half;
      }
    }
    a = b;
    fa = fb;
    b += std::abs(d) > tol ? d : (half > 0.0 ? tol : -tol);
    fb = r(b);
  }
  return b;
}

// The backward-Euler (closest-point) return on the mean stress m and the von Mises stress q, after
// Aravas: with the plastic volume change v and Δε_q = (q_tr − q)/3G of the step,
//   m = m_tr − K·v,  f = f_A − (1 − f_A)·expm1(−v) in [0, f_f]  (ḟ = (1 − f)·tr ε̇p integrated exactly),
//   v·∂Φ/∂q = Δε_q·∂Φ/∂m  (normality at the end of the step),  Φ(m, q, f) = 0.
// Normality gives q = q_tr·P/(P + 6G·v/σ_y) with P = σ_y·∂Φ/∂m at (m, f), so Φ is one equation in v,
// bracketed by 0 (the trial, Φ > 0) and m_tr/K (the origin, Φ ≤ 0 while the surface holds a stress):
// v takes the sign of m, which it cannot carry past zero.
struct Return {
  const Gurson& g;
  double bulk, shear;  // K/σ_y, G/σ_y
  double m_tr, q_tr;   // over σ_y
  double f_a;

  // P = σ_y·∂Φ/∂σ_m at (m, f*).
  double slope(double m, double fs) const {
    return 1.5 * g.q2 * 2.0 * g.q1 * fs * std::sinh(std::clamp(1.5 * g.q2 * m, -500.0, 500.0));
  }
  double porosity(double v) const { return std::clamp(f_a - (1.0 - f_a) * std::expm1(-v), 0.0, g.ff); }
  double q_of(double v, double m, double fs) const {
    if (q_tr == 0.0) return 0.0;
    const double p = slope(m, fs);
    const double den = p + 6.0 * shear * v;
    return den == 0.0 ? q_tr : q_tr * (p / den);
  }
  // Δλ/σ_y of Δεp = Δλ·∂Φ/∂σ at the end of the step (Δλ ≥ 0) as |Δεp|/|σ_y·∂Φ/∂σ|, with
  // σ_y·∂Φ/∂σ = 3·s/σ_y + P/3·I and Δεp = 3/2·Δε_q·s/q + v/3·I. At the origin of a surface shrunk to it
  // (f* = 1/q_1, q_3 = q_1²) the normal vanishes and the multiplier is unbounded: the normal's square is
  // floored at the origin's slack, which keeps p finite, of order 1e6·σ_y·|Δεp|.
  double multiplier(double v, double m, double q, double fs, double dq) const {
    const double p = slope(m, fs);
    return std::sqrt((4.5 * dq * dq + v * v) / std::max(18.0 * q * q + p * p, kOriginSlack));
  }
  double phi(double m, double q, double fs) const {
    const double a = std::clamp(1.5 * g.q2 * m, -500.0, 500.0);
    return q * q + 2.0 * g.q1 * fs * std::cosh(a) - (1.0 + g.q3 * fs * fs);
  }
  double operator()(double v) const {
    const double m = m_tr - bulk * v, fs = g.effective(porosity(v));
    return phi(m, q_of(v, m, fs), fs);
  }
};

LawUpdate ret(const PlasticityLaw&, const Vec6& trial, const LawState& a, const LawMaterial& m, double) {
  const Gurson g = Gurson::of(m);
  const double start = a.internal.empty() ? 0.0 : a.internal[0];
  const double at_trial = g.phi(trial, start);
  auto refuse = [&](const Vec6& stress, double f) {
    explain(g, m, "the return mapping did not converge in 100 iterations", trial, start, stress, f);
    fail(
        "plasticity (gurson): the return mapping did not converge in 100 iterations — the strain increment may be "
        "too large, or the porosity too close to f_f");
  };
  if (!std::isfinite(at_trial)) refuse(trial, start);
  if (at_trial <= 0.0) return elastic_result(trial, a);

  const StressSplit d = split_stress(trial);
  const double sy = g.sigma_y;
  const Return r{g, (m.lambda + 2.0 * m.mu / 3.0) / sy, m.mu / sy, d.mean / sy, std::sqrt(d.q2) / sy, start};
  double v = 0.0;
  // A slope of Φ to the mean stress below its rounding (q_1, q_2, f* or the mean stress near zero)
  // leaves no volume change to resolve: the step is the radial return below, at the porosity of A.
  const double fs_a = g.effective(r.porosity(0.0));
  if (r.m_tr != 0.0 && fs_a > 0.0 && std::abs(r.slope(r.m_tr, fs_a)) > 1e-15) {
    // The root from the trial's side: a scan when the far end holds no stress (the porosity grows
    // past an empty surface), else straight from the bracket.
    const double end = r.m_tr / r.bulk;
    double lo = 0.0, r_lo = at_trial, hi = end, r_hi = r(end);
    if (r_hi > kOriginSlack) {
      for (int k = 1; k <= kScan; ++k) {
        hi = end * k / kScan;
        r_hi = r(hi);
        if (r_hi <= 0.0) break;
        lo = hi;
        r_lo = r_hi;
      }
    }
    if (r_hi > kOriginSlack || !std::isfinite(r_hi)) refuse(trial, r.porosity(end));
    v = r_hi <= 0.0 ? bracketed_root(r, lo, r_lo, hi, r_hi) : hi;
  }
  const double f = r.porosity(v), fs = g.effective(f);
  const double mean = r.m_tr - r.bulk * v;
  double q;
  if (v == 0.0) {
    // No volume change (no mean stress, or no porosity): the radial return onto Φ(m_tr, q, f_A) = 0.
    q = -r.phi(r.m_tr, 0.0, fs);
    if (!(q >= 0.0)) refuse(trial, f);
    q = std::sqrt(q);
  } else {
    q = std::min(r.q_of(v, mean, fs), r.q_tr);
  }
  const double c = r.q_tr > 0.0 ? q / r.q_tr : 0.0;
  const double dq = (r.q_tr - q) * sy / (3.0 * m.mu);
  LawUpdate u;
  for (std::size_t i = 0; i < 6; ++i) {
    u.stress[i] = (i < 3 ? mean * sy : 0.0) + c * d.s[i];
    const double dev = r.q_tr > 0.0 ? 1.5 * dq * d.s[i] / (r.q_tr * sy) : 0.0;
    u.plastic_strain[i] = a.plastic_strain[i] + dev + (i < 3 ? v / 3.0 : 0.0);
  }
  if (!(std::abs(r.phi(mean, q, fs)) <= 1e-6)) refuse(u.stress, f);
  u.p = a.p + r.multiplier(v, mean, q, fs, dq) * sy;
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
    // The return is smooth in the strain to the rounding of its root.
    .tangent_step = 1e-5,
    .check_bounds = bounds,
    .return_mapping = ret,
}};

}  // namespace pym
