// The "ottosen" plasticity law: Ottosen's four-parameter criterion for concrete, returned by a
// cutting plane whose normal comes from central differences of the criterion.
#include <algorithm>
#include <cmath>

#include "base/error.hpp"
#include "models/plasticity/difference_normal.hpp"
#include "models/plasticity/ottosen.hpp"

namespace pym {
namespace {

constexpr std::string_view kMaterial[] = {"E", "nu", "a", "b", "k_1", "k_2", "sigma_c"};
using enum ParameterRange;
constexpr ParameterRange kRanges[] = {Positive, Poisson, Finite, Finite, Finite, Finite, Positive};
constexpr int kMaxIterations = 100;
constexpr double kSmallestNormal = 2.2250738585072014e-308;

LawUpdate ret(const PlasticityLaw&, const Vec6& trial, const LawState& a, const LawMaterial& m, double) {
  return ottosen_return(trial, a, m);
}

}  // namespace

double ottosen_yield(const Vec6& sigma, const LawMaterial& m) {
  const double a = m.at(2), b = m.at(3), k1 = m.at(4), k2 = m.at(5);
  const double sc = positive_parameter("ottosen", "sigma_c", m.at(6));
  const StressSplit d = split_stress(sigma);
  const double i1 = sigma[0] + sigma[1] + sigma[2];
  const double j2 = d.q2 / 3.0;
  const double root = std::sqrt(std::max(j2, 0.0));
  const Vec6& s = d.s;
  // Deviator determinant: diagonal s_ii, off-diagonal xy (1-2), xz (1-3), yz (2-3).
  const double j3 = s[0] * (s[1] * s[2] - s[3] * s[3]) - s[5] * (s[5] * s[2] - s[3] * s[4]) +
                    s[4] * (s[5] * s[3] - s[1] * s[4]);
  double c3 = 1.0;
  if (j2 > 1e-30) {
    c3 = std::max(2.598076211353316 * j3 / std::pow(j2, 1.5), -1.0);
    if (c3 > 1.0) c3 = 1.0;
  }
  const double lode = c3 >= 0.0 ? k1 * std::cos(std::acos(std::clamp(k2 * c3, -1.0, 1.0)) / 3.0)
                                : k1 * std::cos(1.0471975511965979 - std::acos(std::clamp(-k2 * c3, -1.0, 1.0)) / 3.0);
  return a * j2 / (sc * sc) + lode * root / sc + b * i1 / sc - 1.0;
}

LawUpdate ottosen_return(const Vec6& trial, const LawState& a, const LawMaterial& m) {
  const double h = 1e-6 * m.at(6);
  if (ottosen_yield(trial, m) <= 0.0) return elastic_result(trial, a);
  Vec6 s = trial, ep = a.plastic_strain;
  double p = a.p;
  for (int it = 0; it < kMaxIterations; ++it) {
    const double f = ottosen_yield(s, m);
    if (std::abs(f) <= 1e-12) break;
    const Vec6 n = difference_normal([&](const Vec6& t) { return ottosen_yield(t, m); }, s, h);
    const double tr = n[0] + n[1] + n[2];
    Vec6 c;
    for (std::size_t j = 0; j < 6; ++j) c[j] = 2.0 * m.mu * n[j] + (j < 3 ? m.lambda * tr : 0.0);
    const double bn = n[0] * c[0] + n[1] * c[1] + n[2] * c[2] + 2.0 * (n[3] * c[3] + n[4] * c[4] + n[5] * c[5]);
    if (std::abs(bn) < kSmallestNormal) {
      fail("plasticity (ottosen): the yield normal is degenerate — check that a, b, k_1, k_2 describe a convex "
           "surface");
    }
    const double dg = f / bn;
    for (std::size_t j = 0; j < 6; ++j) {
      s[j] -= dg * c[j];
      ep[j] += dg * n[j];
    }
    p += std::abs(dg);
  }
  if (!(std::abs(ottosen_yield(s, m)) <= 1e-6)) {
    fail("plasticity (ottosen): the return mapping did not converge in 100 iterations — the strain increment may be "
         "too large, or the parameter set non-convex");
  }
  LawUpdate u;
  u.stress = s;
  u.plastic_strain = ep;
  u.p = p;
  return u;
}

extern constinit const PlasticityLaw kOttosenLaw{PlasticityLaw::Table{
    .name = "ottosen",
    .material = kMaterial,
    .ranges = kRanges,
    .optional_material = kPlasticityOptionalMaterial,
    .local_iterations = true,
    .return_mapping = ret,
}};

}  // namespace pym
