// The "mazars" damage law: one scalar damage driven by the positive principal strains, split into
// a tension and a compression branch weighted by the present strain state; only κ is stored.
#include <cmath>

#include "base/error.hpp"
#include "models/damage/law.hpp"
#include "models/damage/principal.hpp"

namespace pym {
namespace {

constexpr std::string_view kConstants[] = {"E", "nu", "eps_d0", "A_t", "B_t", "A_c", "B_c"};
using enum ParameterRange;
// Entry k bounds kConstants[k], so both lists must change together. NonNegative allows eps_d0 = 0,
// which the early return in update has to cope with.
constexpr ParameterRange kRanges[] = {Positive, Poisson, NonNegative, Finite, Finite, Finite, Finite};
constexpr std::string_view kInternal[] = {"kappa"};

double positive(double x) { return x > 0.0 ? x : 0.0; }

// Needs kappa > 0, which the caller ensures by returning early unless kappa exceeds eps_d0. At
// kappa = eps_d0 the formula gives 1 - (1 - a) - a = 0, so damage starts without a jump. With a =
// 0 and kappa = 2 eps_d0 it gives 0.5.
double branch_damage(double eps_d0, double a, double b, double kappa) {
  return clamp_damage(1.0 - eps_d0 * (1.0 - a) / kappa - a / std::exp(b * (kappa - eps_d0)));
}

DamageUpdate update(const Sym6& strain, std::span<const double> previous, const DamageMaterial& m, std::size_t) {
  const double young = m.at(0), nu = m.at(1), eps_d0 = m.at(2);
  const double a_t = m.at(3), b_t = m.at(4), a_c = m.at(5), b_c = m.at(6);
  const double kappa_prev = previous.empty() ? 0.0 : previous[0];
  const Lame l = lame_constants(young, nu);
  const Sym6 effective = effective_stress(strain, l);

  const std::array<double, 3> e = principal_values(strain);
  // Only extensions count, so a strain state with three negative principal values leaves eq at
  // zero.
  const double eq2 = positive(e[0]) * positive(e[0]) + positive(e[1]) * positive(e[1]) + positive(e[2]) * positive(e[2]);
  const double eq = std::sqrt(eq2);
  // Taking the maximum with the previous value makes kappa irreversible: unloading lowers eq but
  // not kappa.
  const double kappa = std::fmax(std::fmax(kappa_prev, eps_d0), eq);

  DamageUpdate out;
  out.count = 1;
  out.state[0] = kappa;
  // Not yet past the threshold, so the stress stays elastic. Leaving here also keeps kappa = 0 out
  // of the division in branch_damage.
  if (eps_d0 >= kappa) {
    out.stress = effective;
    return out;
  }
  double alpha_t = 0.0, alpha_c = 0.0;
  // After earlier damage, kappa can exceed eps_d0 while eq2 is zero. Skipping the block avoids
  // dividing by zero and leaves both weights at 0, so neither branch contributes.
  if (eq2 > 0.0) {
    const double trace = e[0] + e[1] + e[2];
    std::array<double, 3> sp{}, sn{};
    double sum_p = 0.0, sum_n = 0.0;
    for (std::size_t i = 0; i < 3; ++i) {
      // Isotropic elasticity gives stress and strain the same principal axes, so the principal
      // stresses follow directly from e.
      const double s = l.lambda * trace + 2.0 * l.mu * e[i];
      sp[i] = std::fmax(s, 0.0);
      sn[i] = std::fmin(s, 0.0);
      sum_p += sp[i];
      sum_n += sn[i];
    }
    for (std::size_t i = 0; i < 3; ++i) {
      // Inverse Hooke's law applied to the positive and negative stress parts separately, so et +
      // ec equals e[i]. For nu = 0 and e = (x, 0, 0), et is x and ec is 0, which gives alpha_t = 1
      // and alpha_c = 0.
      const double et = ((1.0 + nu) * sp[i] - nu * sum_p) / young;
      const double ec = ((1.0 + nu) * sn[i] - nu * sum_n) / young;
      alpha_t += positive(e[i]) * std::fmax(et, 0.0);
      alpha_c += positive(e[i]) * std::fmax(ec, 0.0);
    }
    alpha_t /= eq2;
    alpha_c /= eq2;
  }
  const double d = clamp_damage(std::fmin(alpha_t, 1.0) * branch_damage(eps_d0, a_t, b_t, kappa) +
                                std::fmin(alpha_c, 1.0) * branch_damage(eps_d0, a_c, b_c, kappa));
  for (std::size_t i = 0; i < 6; ++i) out.stress[i] = (1.0 - d) * effective[i];
  out.damage = d;
  return out;
}

}  // namespace

extern constinit const DamageLaw kMazarsLaw{DamageLaw::Table{
    .name = "mazars",
    .constants = kConstants,
    .ranges = kRanges,
    .internal_variables = kInternal,
    .update = update,
}};

}  // namespace pym
