// The material-point driver every plasticity law shares around its return mapping.
#include <algorithm>
#include <cmath>
#include <string>

#include "base/error.hpp"
#include "models/kernel.hpp"
#include "models/plasticity/law.hpp"

namespace pym {
namespace {

// Turns a strain and the previous state into an updated stress and state: an elastic trial is
// built from the strain increment, then handed to the law's return from its table. Plane stress
// wraps that path in a secant search on the zz strain. Tangents come from the law's closed form or
// from differences of the same path, with the previous state held fixed. Parameters are checked
// once at each entry, so the repeated returns inside the loops go through checked_return.
constexpr double kSmallestNormal = 2.2250738585072014e-308;
constexpr int kPlaneStressSteps = 50;

}  // namespace

LawMaterial LawMaterial::of(std::span<const double> values, std::span<const std::uint32_t> required,
                            std::span<const std::uint32_t> optional) {
  PYM_ASSERT(required.size() >= 2, "LawMaterial: E and nu come first");
  // The moduli start at zero because at() needs the object built before E and nu can be read. For
  // E = 210 and nu = 0.3, λ is about 121.2 and μ about 80.8.
  LawMaterial m{values, required, optional, 0.0, 0.0};
  const double e = m.at(0), nu = m.at(1);
  m.lambda = e * nu / ((1.0 + nu) * (1.0 - 2.0 * nu));
  m.mu = e / (2.0 * (1.0 + nu));
  return m;
}

// The trial starts from the stored stress and adds only the elastic response to the strain
// increment, so a.stress and a.strain must belong to the same instant. Shear strains are tensor
// components, hence 2μ on them too.
Vec6 elastic_trial(const Vec6& strain, const LawState& a, const LawMaterial& m) {
  Vec6 d;
  for (std::size_t i = 0; i < 6; ++i) d[i] = strain[i] - a.strain[i];
  const double tr = d[0] + d[1] + d[2];
  Vec6 s;
  for (std::size_t i = 0; i < 6; ++i) s[i] = a.stress[i] + 2.0 * m.mu * d[i] + (i < 3 ? m.lambda * tr : 0.0);
  return s;
}

// A step without flow must still carry the plastic strain, p and the internal variables forward,
// or the history would be lost.
LawUpdate elastic_result(const Vec6& trial, const LawState& a) {
  PYM_ASSERT(a.internal.size() <= kMaxInternal, "elastic_result: more than eight internal variables");
  LawUpdate u;
  u.stress = trial;
  u.plastic_strain = a.plastic_strain;
  u.p = a.p;
  u.internal_count = a.internal.size();
  std::copy(a.internal.begin(), a.internal.end(), u.internal.begin());
  return u;
}

double positive_parameter(std::string_view law, std::string_view name, double value) {
  return law_parameter(law, name, value, ParameterRange::Positive);
}

double law_parameter(std::string_view law, std::string_view name, double value, ParameterRange range) {
  return checked_parameter(ParameterOwner{"plasticity", law}, name, value, range);
}

// A positive E can pass its range check and still be so small that G rounds to zero.
void check_shear_modulus(std::string_view law, const LawMaterial& m) {
  if (m.mu == 0.0)
    fail_parameter_underflow(ParameterOwner{"plasticity", law}, "E", m.at(0), "G = E/(2(1 + nu))",
                             "the return needs G > 0");
}

// A slot past the end of the list counts as absent, just like one marked so.
bool has_parameter(const LawMaterial& m, std::size_t slot) {
  return slot < m.optional.size() && m.optional[slot] != kAbsentComponent;
}

double parameter_or(const LawMaterial& m, std::size_t slot, double fallback) {
  return has_parameter(m, slot) ? m.values[m.optional[slot]] : fallback;
}

double von_mises_stress(const Vec6& s) {
  const double mean = (s[0] + s[1] + s[2]) / 3.0;
  const double a = s[0] - mean, b = s[1] - mean, c = s[2] - mean;
  // Shear entries count twice, once for each symmetric position. Uniaxial 100 gives the deviator
  // 66.7, −33.3, −33.3 and a result of 100.
  return std::sqrt(1.5 * (a * a + b * b + c * c + 2.0 * (s[3] * s[3] + s[4] * s[4] + s[5] * s[5])));
}

// q2 is the square of the von Mises stress, and is zero for a purely hydrostatic tensor.
StressSplit split_stress(const Vec6& t) {
  StressSplit d;
  d.mean = (t[0] + t[1] + t[2]) / 3.0;
  d.s = t;
  for (std::size_t i = 0; i < 3; ++i) d.s[i] -= d.mean;
  d.q2 = 1.5 * (d.s[0] * d.s[0] + d.s[1] * d.s[1] + d.s[2] * d.s[2] +
                2.0 * (d.s[3] * d.s[3] + d.s[4] * d.s[4] + d.s[5] * d.s[5]));
  return d;
}

Tangent6 elastic_tangent(double lambda, double mu) {
  Tangent6 c{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) c[i * 6 + j] = lambda + (i == j ? 2.0 * mu : 0.0);
  // Shear columns act on engineering shear, twice the tensor strain, so the entry is μ and not 2μ.
  for (std::size_t i = 3; i < 6; ++i) c[i * 6 + i] = mu;
  return c;
}

void PlasticityLaw::check_material(const LawMaterial& m) const {
  PYM_ASSERT(m.required.size() >= t_.material.size(), "plasticity: fewer material positions than the law's components");
  for (std::size_t k = 0; k < t_.material.size(); ++k) law_parameter(t_.name, t_.material[k], m.at(k), t_.ranges[k]);
  // Bounds that couple several parameters run last, when each one is already known to lie in its
  // own range.
  if (t_.check_bounds != nullptr) t_.check_bounds(m);
}

LawUpdate PlasticityLaw::return_mapping(const Vec6& trial, const LawState& a, const LawMaterial& m,
                                        double dt) const {
  check_material(m);
  return checked_return(trial, a, m, dt);
}

LawUpdate PlasticityLaw::checked_return(const Vec6& trial, const LawState& a, const LawMaterial& m,
                                        double dt) const {
  PYM_ASSERT(a.internal.size() <= kMaxInternal, "plasticity: more than eight internal variables");
  return t_.return_mapping(*this, trial, a, m, dt);
}

std::optional<Tangent6> PlasticityLaw::closed_form_tangent(const Vec6& trial, const LawState& a,
                                                           const LawMaterial& m) const {
  if (t_.closed_form_tangent == nullptr) return std::nullopt;
  return t_.closed_form_tangent(trial, a, m);
}

PointUpdate PlasticityLaw::integrate_point(const Vec6& strain, const LawState& a, const LawMaterial& m,
                                           Kinematics kinematics, double dt) const {
  if (kinematics == Kinematics::PlaneStress) return integrate_plane_stress(strain, a, m, dt);
  return PointUpdate{return_mapping(elastic_trial(strain, a, m), a, m, dt), strain};
}

PointUpdate PlasticityLaw::integrate_plane_stress(const Vec6& strain, const LawState& a, const LawMaterial& m,
                                                  double dt) const {
  check_material(m);
  Vec6 e = {strain[0], strain[1], 0.0, 0.0, 0.0, strain[5]};
  auto szz = [&](double z) {
    e[2] = z;
    return checked_return(elastic_trial(e, a, m), a, m, dt).stress[2];
  };
  // The added 1 keeps the tolerance above zero however small μ is.
  const double tol = (m.mu + 1.0) * 1e-10;
  // The first guess makes the elastic increment of σ_zz vanish. With nu = 0.3 the ratio is about
  // 0.4286, so an in-plane increment summing to 0.001 moves the zz strain by −0.000429.
  double z0 = a.strain[2] - m.lambda / (m.lambda + 2.0 * m.mu) * ((strain[0] - a.strain[0]) + (strain[1] - a.strain[1]));
  double r0 = szz(z0);
  double z1 = z0 + std::max(0.001 * std::abs(z0), 1e-6);
  double r1 = szz(z1);
  for (int step = 0; step < kPlaneStressSteps; ++step) {
    // Equal residuals would make the secant divide by zero, so the loop stops and the test after
    // it decides whether z1 is acceptable.
    if (std::abs(r1) < tol || std::abs(r1 - r0) < kSmallestNormal) break;
    const double z2 = z1 - (z1 - z0) * r1 / (r1 - r0);
    z0 = z1;
    r0 = r1;
    z1 = z2;
    r1 = szz(z2);
  }
  // The negated comparison also rejects a NaN residual.
  if (!(std::abs(r1) < tol)) {
    fail("plasticity (" + std::string(t_.name) +
         "): the plane-stress iteration did not converge in 50 steps — the strain increment may be too large");
  }
  // The search kept only σ_zz, so the full update is computed again at the accepted strain.
  e[2] = z1;
  return PointUpdate{checked_return(elastic_trial(e, a, m), a, m, dt), e};
}

Tangent6 PlasticityLaw::numerical_tangent(const Vec6& strain, const LawState& a, const LawMaterial& m,
                                          double dt) const {
  double big = 0.0;
  for (double v : strain) big = std::max(big, std::abs(v));
  // The floor of 1e-8 keeps the step nonzero at zero strain.
  const double h = t_.tangent_step * std::max(big, 1e-8);
  check_material(m);
  Tangent6 c{};
  for (std::size_t j = 0; j < 6; ++j) {
    Vec6 plus = strain, minus = strain;
    plus[j] += h;
    minus[j] -= h;
    const Vec6 sp = checked_return(elastic_trial(plus, a, m), a, m, dt).stress;
    const Vec6 sm = checked_return(elastic_trial(minus, a, m), a, m, dt).stress;
    // Halving turns the derivative by tensor shear into one by engineering shear: an elastic step
    // gives 2μ · 0.5 = μ, as in elastic_tangent.
    const double scale = j < 3 ? 1.0 : 0.5;
    for (std::size_t i = 0; i < 6; ++i) c[i * 6 + j] = (sp[i] - sm[i]) / (2.0 * h) * scale;
  }
  return c;
}

Tangent6 PlasticityLaw::unsymmetric_tangent(const Vec6& strain, const LawState& a, const LawMaterial& m,
                                            double dt) const {
  if (std::optional<Tangent6> c = closed_form_tangent(elastic_trial(strain, a, m), a, m)) return *c;
  return numerical_tangent(strain, a, m, dt);
}

// Returns the symmetric part only: entries 10 and 14 across the diagonal both become 12. Where a
// law's tangent is not symmetric, unsymmetric_tangent gives the unaveraged one.
Tangent6 PlasticityLaw::consistent_tangent(const Vec6& strain, const LawState& a, const LawMaterial& m,
                                           double dt) const {
  const Tangent6 c = unsymmetric_tangent(strain, a, m, dt);
  Tangent6 s;
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) s[i * 6 + j] = (c[i * 6 + j] + c[j * 6 + i]) / 2.0;
  return s;
}

}  // namespace pym
