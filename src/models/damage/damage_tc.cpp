// The "damage_tc" damage law: a tension damage d⁺ on the positive part of the effective stress and
// a compression damage d⁻ on its negative part, each driven by its own threshold r⁺, r⁻. The
// initial thresholds are the norms at the strengths: r₀⁺ = τ⁺ of a uniaxial tensile stress f_t
// (f_t/√E), r₀⁻ = τ⁻ of a uniaxial compressive stress f_c.
#include <cmath>

#include "models/damage/law.hpp"
#include "models/damage/principal.hpp"

namespace pym {
namespace {

constexpr std::string_view kConstants[] = {"E", "nu", "f_t", "f_c", "A_t", "A_c"};
using enum ParameterRange;
constexpr ParameterRange kRanges[] = {Positive, Poisson, NonNegative, NonNegative, Finite, Finite};
constexpr std::string_view kInternal[] = {"r_plus", "r_minus", "d_plus", "d_minus"};

constexpr double kThresholdFloor = 1e-30;
constexpr double kOctahedralWeight = 0.171;
constexpr double kSqrt3 = 1.7320508075688772;

// Σ_k w(s_k) v_k v_kᵀ as xx, yy, zz, yz, xz, xy.
template <class W>
Sym6 spectral_part(const PrincipalAxes& p, W&& weight) {
  Sym6 out{};
  for (std::size_t k = 0; k < 3; ++k) {
    const double w = weight(p.values[k]);
    const double* v = &p.vectors[3 * k];
    out[0] += w * v[0] * v[0];
    out[1] += w * v[1] * v[1];
    out[2] += w * v[2] * v[2];
    out[3] += w * v[1] * v[2];
    out[4] += w * v[0] * v[2];
    out[5] += w * v[0] * v[1];
  }
  return out;
}

// a : b over all nine pairs.
double contract(const Sym6& a, const Sym6& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + 2.0 * (a[3] * b[3] + a[4] * b[4] + a[5] * b[5]);
}

// τ⁻ of a compressive part: √(√3·|0.171·σ_oct + τ_oct|).
double compression_norm(const Sym6& minus) {
  const double oct = (minus[0] + minus[1] + minus[2]) / 3.0;
  const Sym6 dev = {minus[0] - oct, minus[1] - oct, minus[2] - oct, minus[3], minus[4], minus[5]};
  const double tau_oct = std::sqrt(std::fmax(contract(dev, dev) / 3.0, 0.0));
  return std::sqrt(kSqrt3 * std::abs(kOctahedralWeight * oct + tau_oct));
}

DamageUpdate update(const Sym6& strain, std::span<const double> previous, const DamageMaterial& m, std::size_t) {
  const double young = m.at(0), nu = m.at(1), f_t = m.at(2), f_c = m.at(3), a_t = m.at(4), a_c = m.at(5);
  const Sym6 effective = effective_stress(strain, lame_constants(young, nu));
  const PrincipalAxes axes = principal_axes(effective);
  const Sym6 plus = spectral_part(axes, [](double s) { return std::fmax(s, 0.0); });
  const Sym6 minus = spectral_part(axes, [](double s) { return std::fmin(s, 0.0); });

  const double tau_plus = std::sqrt(std::fmax(contract(strain, plus), 0.0));
  const double tau_minus = compression_norm(minus);

  const double r0_plus = std::fmax(f_t / std::sqrt(young), kThresholdFloor);
  const double r0_minus = std::fmax(compression_norm({-f_c, 0.0, 0.0, 0.0, 0.0, 0.0}), kThresholdFloor);
  const double r_plus = previous.empty() ? std::fmax(tau_plus, r0_plus)
                                         : std::fmax(std::fmax(previous[0], r0_plus), tau_plus);
  const double r_minus_prev = previous.size() >= 2 ? previous[1] : 0.0;
  const double r_minus = std::fmax(std::fmax(r_minus_prev, r0_minus), tau_minus);

  const double d_plus =
      r_plus > r0_plus ? clamp_damage(1.0 - (r0_plus / r_plus) * std::exp(a_t * (1.0 - r_plus / r0_plus))) : 0.0;
  const double d_minus = r_minus > r0_minus ? clamp_damage(1.0 - (1.0 - a_c) * (r0_minus / r_minus) -
                                                           a_c * std::exp(2.0 * (1.0 - r_minus / r0_minus)))
                                            : 0.0;
  DamageUpdate out;
  for (std::size_t i = 0; i < 6; ++i) out.stress[i] = (1.0 - d_plus) * plus[i] + (1.0 - d_minus) * minus[i];
  out.state[0] = r_plus;
  out.state[1] = r_minus;
  out.state[2] = d_plus;
  out.state[3] = d_minus;
  out.count = 4;
  out.damage = std::fmax(d_plus, d_minus);
  return out;
}

}  // namespace

extern constinit const DamageLaw kDamageTcLaw{DamageLaw::Table{
    .name = "damage_tc",
    .constants = kConstants,
    .ranges = kRanges,
    .internal_variables = kInternal,
    .update = update,
}};

}  // namespace pym
