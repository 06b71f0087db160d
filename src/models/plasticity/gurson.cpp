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
// A porosity below the rounding of the solid's fraction 1 − f: the voids are closed, f is 0.
constexpr double kClosed = 0.5 * kEpsilon;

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

// A failed return, named by its cause: a yield function that overflows at the trial stress, a
// porosity at which the surface is empty, a pressure past the cosh's clamp, where the correction no
// longer moves the mean stress, a porosity at f_f, or else the state where the return ended off the
// surface. Each lists the parameters with their values.
[[noreturn]] void explain(const Gurson& g, const LawMaterial& m, std::string_view failure, const Vec6& trial,
                          double start, const Vec6& stress, double f, double residual) {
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
  if (f >= g.fc + 0.99 * (g.ff - g.fc))
    fail(head + "the porosity " + parameter_value_text(f) + " is too close to f_f, where the surface has collapsed");
  const double mean = (stress[0] + stress[1] + stress[2]) / 3.0;
  fail(head + "the return ended off the yield surface, Φ = " + parameter_value_text(residual) + " at σ_m = " +
       parameter_value_text(mean) + ", q = " + parameter_value_text(von_mises_stress(stress)) + " and porosity " +
       parameter_value_text(f) + ", from the trial stress σ_m = " +
       parameter_value_text((trial[0] + trial[1] + trial[2]) / 3.0) + ", q = " +
       parameter_value_text(von_mises_stress(trial)) + " at porosity " + parameter_value_text(start));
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
//   m = m_tr − K·v,  f = 1 − (1 − f_A)·exp(−v) in [0, f_f]  (ḟ = (1 − f)·tr ε̇p integrated exactly),
//   v·∂Φ/∂q = Δε_q·∂Φ/∂m  (normality at the end of the step),  Φ(m, q, f) = 0.
// Normality gives q = q_tr·P/(P + 6G·v/σ_y) with P = σ_y·∂Φ/∂m at (m, f), so Φ is one equation in v,
// bracketed by 0 (the trial, Φ > 0) and m_tr/K (the origin, Φ ≤ 0 while the surface holds a stress):
// v takes the sign of m, which it cannot carry past zero.
// Compression closes the voids: f falls towards 0 as v nears ln(1 − f_A), and the root lies where
// f·cosh(1.5·q_2·m) is of order one, f far below the rounding of v (1e-23 at a mean stress of 35·σ_y).
// There the unknown is w = ln(f/f_A) instead, which resolves f down to the smallest double.
struct Return {
  const Gurson& g;
  double bulk, shear;  // K/σ_y, G/σ_y
  double m_tr, q_tr;   // over σ_y
  double f_a;

  // The end of the step at plastic volume change v and porosity f.
  struct End {
    double v, f, m, q;
  };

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
  End at(double v, double f) const {
    const double m = m_tr - bulk * v;
    return {v, f, m, q_of(v, m, g.effective(f))};
  }
  double residual(const End& e) const { return phi(e.m, e.q, g.effective(e.f)); }
  // Growth (and compression short of closure): the end by v, or by its mean stress with v = (m_tr − m)/K.
  End by_volume(double v) const { return at(v, porosity(v)); }
  End by_mean(double mean) const {
    const double v = (m_tr - mean) / bulk;
    return {v, porosity(v), mean, q_of(v, mean, g.effective(porosity(v)))};
  }
  // Closure: the end by w = ln(f/f_A) ≤ 0, v = ln(1 − f_A) − ln(1 − f) kept between m_tr/K and 0.
  // exp(−v) = (1 − f)/(1 − f_A) = 1 − f_A·expm1(w)/(1 − f_A), accurate at both ends.
  End by_closure(double w) const {
    const double v = -std::log1p(-f_a * std::expm1(w) / (1.0 - f_a));
    return at(std::clamp(v, std::min(m_tr / bulk, 0.0), 0.0), f_a * std::exp(w));
  }
};

// The end at the root of its residual between lo (residual r_lo > 0) and hi (r_hi ≤ the origin's slack),
// or at hi itself when its residual lies within that slack.
template <class EndOf>
Return::End root_towards(const Return& r, const EndOf& end, double lo, double r_lo, double hi, double r_hi) {
  if (r_hi > 0.0) return end(hi);
  const auto residual = [&](double x) { return r.residual(end(x)); };
  return end(bracketed_root(residual, lo, r_lo, hi, r_hi));
}

LawUpdate ret(const PlasticityLaw&, const Vec6& trial, const LawState& a, const LawMaterial& m, double) {
  const double read = a.internal.empty() ? 0.0 : a.internal[0];
  // A NaN read (strain or previous state) goes through as it came: the physics names it with its cell
  // and point.
  if (std::isnan(read) || std::any_of(trial.begin(), trial.end(), [](double s) { return std::isnan(s); }))
    return elastic_result(trial, a);
  const double start = read < kClosed ? 0.0 : read;
  const Gurson g = Gurson::of(m);
  const double at_trial = g.phi(trial, start);
  auto refuse = [&](const Vec6& stress, double f, double residual) {
    explain(g, m, "the return mapping did not converge in 100 iterations", trial, start, stress, f, residual);
  };
  if (!std::isfinite(at_trial)) refuse(trial, start, at_trial);
  if (at_trial <= 0.0) return elastic_result(trial, a);

  const StressSplit d = split_stress(trial);
  const double sy = g.sigma_y;
  const Return r{g, (m.lambda + 2.0 * m.mu / 3.0) / sy, m.mu / sy, d.mean / sy, std::sqrt(d.q2) / sy, start};
  Return::End e = r.by_mean(r.m_tr);
  // A slope of Φ to the mean stress below its rounding (q_1, q_2, f* or the mean stress near zero)
  // leaves no volume change to resolve: the step is the radial return below, at the porosity of A.
  const double fs_a = g.effective(r.porosity(0.0));
  if (r.m_tr != 0.0 && fs_a > 0.0 && std::abs(r.slope(r.m_tr, fs_a)) > 1e-15) {
    const double end = r.m_tr / r.bulk;
    const double f_end = r.porosity(end);
    if (r.m_tr < 0.0 && f_end < 1e-3 * start) {
      // The voids close, or nearly, before the mean stress reaches zero: by w, down to the smallest
      // double when they close, where f·cosh(…) is below rounding at any pressure (the cosh is clamped
      // at ±500) and the residual is about −1. (Short of that the mean stress is the better unknown: Φ
      // may be steep in it near zero, and f is resolved there.)
      const double far = std::log((f_end > 0.0 ? f_end : kSmallestNormal) / start);
      const auto closure = [&](double w) { return r.by_closure(w); };
      const double r_far = r.residual(closure(far));
      if (r_far > kOriginSlack || !std::isfinite(r_far)) refuse(trial, f_end, r_far);
      e = root_towards(r, closure, 0.0, at_trial, far, r_far);
    } else {
      // The root from the trial's side: a scan when the far end holds no stress (the porosity grows
      // past an empty surface), else a bracket halved once. On the half next to the trial the unknown is
      // v, resolved there however small (q may hang on it); on the half next to the origin it is the
      // mean stress, resolved however close to zero (Φ may be steep in it there, with a large q_2).
      const auto volume = [&](double v) { return r.by_volume(v); };
      const auto pressure = [&](double sm) { return r.by_mean(sm); };
      const auto way = [&](int k) {  // k/kScan of the way from the trial to the origin
        return 2 * k <= kScan ? volume(end * k / kScan) : pressure(r.m_tr * (kScan - k) / kScan);
      };
      int lo = 0, hi = kScan;
      double r_lo = at_trial, r_hi = r.residual(way(kScan));
      if (r_hi > kOriginSlack) {
        for (hi = 1; hi <= kScan; ++hi) {
          r_hi = r.residual(way(hi));
          if (r_hi <= 0.0) break;
          lo = hi;
          r_lo = r_hi;
        }
        hi = std::min(hi, kScan);
      } else if (const double r_half = r.residual(way(kScan / 2)); r_half <= 0.0) {
        hi = kScan / 2;
        r_hi = r_half;
      } else {
        lo = kScan / 2;
        r_lo = r_half;
      }
      if (r_hi > kOriginSlack || !std::isfinite(r_hi)) refuse(trial, r.porosity(end), r_hi);
      if (2 * hi <= kScan)
        e = root_towards(r, volume, end * lo / kScan, r_lo, end * hi / kScan, r_hi);
      else
        e = root_towards(r, pressure, r.m_tr * (kScan - lo) / kScan, r_lo, r.m_tr * (kScan - hi) / kScan, r_hi);
    }
  }
  const double v = e.v, fs = g.effective(e.f), mean = e.m;
  double q;
  if (v == 0.0) {
    // No volume change (no mean stress, or no porosity): the radial return onto Φ(m_tr, q, f_A) = 0.
    q = -r.phi(r.m_tr, 0.0, fs);
    if (!(q >= 0.0)) refuse(trial, e.f, q);
    q = std::sqrt(q);
  } else {
    q = std::min(e.q, r.q_tr);
  }
  const double c = r.q_tr > 0.0 ? q / r.q_tr : 0.0;
  const double dq = (r.q_tr - q) * sy / (3.0 * m.mu);
  LawUpdate u;
  for (std::size_t i = 0; i < 6; ++i) {
    u.stress[i] = (i < 3 ? mean * sy : 0.0) + c * d.s[i];
    const double dev = r.q_tr > 0.0 ? 1.5 * dq * d.s[i] / (r.q_tr * sy) : 0.0;
    u.plastic_strain[i] = a.plastic_strain[i] + dev + (i < 3 ? v / 3.0 : 0.0);
  }
  const double residual = r.phi(mean, q, fs);
  if (!(std::abs(residual) <= 1e-6)) refuse(u.stress, e.f, residual);
  u.p = a.p + r.multiplier(v, mean, q, fs, dq) * sy;
  // Voids below the rounding of the solid's fraction are closed: at f = 0 the law is von Mises, and a
  // further compression is elastic in volume (f·cosh(1.5·q_2·m) would overflow its meaning).
  u.internal[0] = e.f < kClosed ? 0.0 : e.f;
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
