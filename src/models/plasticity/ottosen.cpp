// The "ottosen" plasticity law: Ottosen's four-parameter criterion for concrete, returned by a
// cutting plane whose normal comes from central differences of the criterion.
#include <algorithm>
#include <cmath>

#include "models/plasticity/cutting_plane.hpp"
#include "models/plasticity/ottosen.hpp"

namespace pym {
namespace {

// The order fixes the positions passed to m.at: ottosen_yield reads a, b, k_1, k_2 and sigma_c at
// 2 to 6. kRanges runs parallel, entry by entry.
constexpr std::string_view kMaterial[] = {"E", "nu", "a", "b", "k_1", "k_2", "sigma_c"};
using enum ParameterRange;
constexpr ParameterRange kRanges[] = {Positive, Poisson, Finite, Finite, Finite, Finite, Positive};

LawUpdate ret(const PlasticityLaw&, const Vec6& trial, const LawState& a, const LawMaterial& m, double) {
  return ottosen_return(trial, a, m);
}

}  // namespace

double ottosen_yield(const Vec6& sigma, const LawMaterial& m) {
  const double a = m.at(2), b = m.at(3), k1 = m.at(4), k2 = m.at(5);
  const double sc = positive_parameter("ottosen", "sigma_c", m.at(6));
  const StressSplit d = split_stress(sigma);
  const double i1 = sigma[0] + sigma[1] + sigma[2];
  // q2 is the squared von Mises stress, which equals 3·J2.
  const double j2 = d.q2 / 3.0;
  const double root = std::sqrt(std::max(j2, 0.0));
  const Vec6& s = d.s;
  // Deviator determinant: diagonal s_ii, off-diagonal xy (1-2), xz (1-3), yz (2-3).
  const double j3 = s[0] * (s[1] * s[2] - s[3] * s[3]) - s[5] * (s[5] * s[2] - s[3] * s[4]) +
                    s[4] * (s[5] * s[3] - s[1] * s[4]);
  // c3 is cos 3θ = (3√3/2)·J3/J2^1.5. Uniaxial tension of 1 has J2 = 1/3 and J3 = 2/27, hence c3 =
  // 1. A nearly hydrostatic stress keeps 1, which avoids dividing by a vanishing J2, and the
  // bounds absorb rounding past ±1.
  double c3 = 1.0;
  if (j2 > 1e-30) {
    c3 = std::max(2.598076211353316 * j3 / std::pow(j2, 1.5), -1.0);
    if (c3 > 1.0) c3 = 1.0;
  }
  // The two branches meet at c3 = 0, where both give k1·cos(π/6), so the criterion has no jump
  // there. The clamps keep acos defined when k2 exceeds 1 in magnitude.
  const double lode = c3 >= 0.0 ? k1 * std::cos(std::acos(std::clamp(k2 * c3, -1.0, 1.0)) / 3.0)
                                : k1 * std::cos(1.0471975511965979 - std::acos(std::clamp(-k2 * c3, -1.0, 1.0)) / 3.0);
  return a * j2 / (sc * sc) + lode * root / sc + b * i1 / sc - 1.0;
}

LawUpdate ottosen_return(const Vec6& trial, const LawState& a, const LawMaterial& m) {
  struct Yield final : CuttingPlaneYield {
    const LawMaterial& m;
    explicit Yield(const LawMaterial& material) : m(material) {}
    double operator()(const Vec6& s) const override { return ottosen_yield(s, m); }
  } yield(m);
  // The differencing step is a stress, so it is scaled by sigma_c to stay in proportion to the
  // strength. The local functor only refers to m, which outlives this call.
  return cutting_plane_return(
      trial, a, m, kNormalStep * m.at(6), yield,
      {"plasticity (ottosen): the yield normal is degenerate — check that a, b, k_1, k_2 describe a convex surface",
       "plasticity (ottosen): the return mapping did not converge in 100 iterations — the strain increment may be "
       "too large, or the parameter set non-convex"});
}

extern constinit const PlasticityLaw kOttosenLaw{PlasticityLaw::Table{
    .name = "ottosen",
    .material = kMaterial,
    .ranges = kRanges,
    .optional_material = kPlasticityOptionalMaterial,
    .local_iterations = true,
    .tangent_step = kCuttingPlaneTangentStep,
    .return_mapping = ret,
}};

}  // namespace pym
