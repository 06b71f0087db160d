/*
 * Checks plasticity laws from the single material point up to a finite element cell.
 * return_mapping takes a trial stress and a LawState and gives a LawUpdate; integrate_point starts
 * from a total strain, forms the trial from the state's stress and strain, and also reports the
 * full strain, with the out-of-plane part solved for in plane stress. The sub-model tests run the
 * same laws at the Gauss points through integrate_behavior, with the state stored as named
 * components. Tensors are ordered xx, yy, zz, yz, xz, xy, and shear strains are tensor components,
 * not doubled.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "plasticity_fixtures.hpp"
#include "physics_conformance.hpp"
#include "models/continuum/continuum.hpp"
#include "models/elasticity.hpp"
#include "models/plasticity.hpp"
#include "models/plasticity/law.hpp"
#include "models/drivers.hpp"
#include "analysis/node_field/gradient.hpp"
#include <Eigen/Dense>

namespace {

using namespace plasticity_fixtures;

// ---- the driver and the von Mises laws ---------------------------------------------------------

// Uniaxial strain 0 → ε₁ → 0 → −ε₁ and pure shear against the piecewise closed forms of J2
// plasticity with linear hardening: t = σ_xx − σ_yy (±q), mean stress K·ε.
TEST(VonMises, UniaxialStrainAndShearFollowTheClosedForms) {
  const double sy = 100.0;
  for (double h : {0.0, 30.0}) {
    // Material values come in the order E, ν, σ_y, H.
    const Material mat({kE, kNu, sy, h});
    const PlasticityLaw& law = plasticity_law(kIsotropic);
    // In uniaxial strain q = 2μ·ε, so yield starts at eps_y and 1.5·eps_y gives a trial q of 150
    // against a strength of 100.
    const double k = kLambda + 2 * kMu / 3, eps_y = sy / (2 * kMu), e1 = 1.5 * eps_y;
    History hist;
    // Each call starts from the state the previous one left in hist, so the order load, unload,
    // reverse is part of the test.
    auto step = [&](double e) {
      const PointUpdate u = law.integrate_point({e, 0, 0, 0, 0, 0}, hist.state, mat.view(), Kinematics::PlaneStrain, 0);
      hist.take(u);
      return u.update;
    };
    // Loading past yield.
    const double p1 = (2 * kMu * e1 - sy) / (3 * kMu + h), q1 = sy + h * p1;
    // The return lowers the trial by 3μ·p while hardening raises the strength by H·p; with H = 0
    // that is p1 = 50/(3μ) and q1 = 100.
    LawUpdate u = step(e1);
    EXPECT_NEAR(u.stress[0] - u.stress[1], q1, 1e-10);
    EXPECT_NEAR((u.stress[0] + u.stress[1] + u.stress[2]) / 3, k * e1, 1e-10);
    EXPECT_NEAR(u.p, p1, 1e-14);
    // Flow follows the deviator, so the plastic strain is p·(1, −1/2, −1/2) and has no volume
    // part.
    EXPECT_NEAR(u.plastic_strain[0], p1, 1e-14);
    EXPECT_NEAR(u.plastic_strain[1], -p1 / 2, 1e-14);
    // Unloading is elastic.
    u = step(0.0);
    // With H = 0, q goes from 100 to 100 − 150 = −50, inside ±100, so p must come back bit for
    // bit.
    EXPECT_NEAR(u.stress[0] - u.stress[1], q1 - 2 * kMu * e1, 1e-10);
    EXPECT_NEAR(u.stress[0] + u.stress[1] + u.stress[2], 0.0, 1e-10);
    EXPECT_EQ(u.p, p1);
    // Reversal yields again in compression.
    u = step(-e1);
    // From e1 to −e1 the elastic change is 300: with H = 0 the trial is 100 − 300 = −200, and dp =
    // 100/(3μ). The stop at zero strain was elastic and does not alter this.
    const double trial = q1 - 4 * kMu * e1;
    const double dp = (std::abs(trial) - sy - h * p1) / (3 * kMu + h);
    ASSERT_GT(dp, 0.0);
    EXPECT_NEAR(u.stress[0] - u.stress[1], -(sy + h * (p1 + dp)), 1e-10);
    EXPECT_NEAR(u.p, p1 + dp, 1e-14);
    EXPECT_NEAR((u.stress[0] + u.stress[1] + u.stress[2]) / 3, -k * e1, 1e-10);

    // Pure shear ε_xy: yields at τ = σ_y/√3.
    History shear;
    const double g1 = 2.0 * sy / (std::sqrt(3.0) * 2 * kMu);  // twice the yield shear strain
    const PointUpdate s =
        law.integrate_point({0, 0, 0, 0, 0, g1}, shear.state, mat.view(), Kinematics::Full3D, 0);
    // τ_trial = 2μ·g1 gives q_trial = √3·τ_trial = 2σ_y = 200, twice the strength.
    const double ps = (std::sqrt(3.0) * 2 * kMu * g1 - sy) / (3 * kMu + h);
    EXPECT_NEAR(s.update.stress[5], (sy + h * ps) / std::sqrt(3.0), 1e-10);
    EXPECT_NEAR(s.update.p, ps, 1e-14);
    EXPECT_NEAR(s.update.stress[0], 0.0, 1e-12);
  }
}

TEST(VonMises, ReturnsEndOnTheYieldSurfaceAndIsotropicWithoutHardeningIsPerfect) {
  const double sy = 100.0;
  const std::vector<Vec6> trials = {{200, 0, 0, 10, 20, 30}, {-50, 300, 20, 0, 0, 0}, {0, 0, 0, 0, 0, 150},
                                    {500, 500, 500, 0, 0, 0}, {90, 0, 0, 0, 0, 0},   {1e4, -3e3, 7, -50, 8, 9}};
  // A non-zero starting state shows whether p and the plastic strain are carried on, not
  // restarted.
  LawState a;
  a.p = 0.02;
  a.plastic_strain = {0.01, -0.005, -0.005, 0, 0, 0};
  const Material perfect({kE, kNu, sy}), iso0({kE, kNu, sy, 0.0}), iso({kE, kNu, sy, 40.0});
  for (const Vec6& t : trials) {
    const LawUpdate p = plasticity_law(kPerfect).return_mapping(t, a, perfect.view(), 0);
    const LawUpdate q = plasticity_law(kIsotropic).return_mapping(t, a, iso0.view(), 0);
    // Byte comparison is stricter than ==: it also tells −0 from 0, so H = 0 has to reproduce the
    // perfect law's results exactly.
    EXPECT_EQ(std::memcmp(&p.stress, &q.stress, sizeof p.stress), 0);
    EXPECT_EQ(std::memcmp(&p.plastic_strain, &q.plastic_strain, sizeof p.plastic_strain), 0);
    EXPECT_EQ(std::memcmp(&p.p, &q.p, sizeof p.p), 0);
    const LawUpdate h = plasticity_law(kIsotropic).return_mapping(t, a, iso.view(), 0);
    // The current strength is 100 + 40·0.02 = 100.8 for the hardening law and 100 for the perfect
    // one; no trial falls between the two, so one branch serves both.
    if (von_mises_stress(t) > sy + 40.0 * a.p) {
      EXPECT_NEAR(von_mises_stress(h.stress), sy + 40.0 * h.p, 1e-9);
      EXPECT_NEAR(von_mises_stress(p.stress), sy, 1e-9);
    } else {
      EXPECT_EQ(h.stress, t);
      EXPECT_EQ(h.p, a.p);
    }
  }
  // σ_xx = 2σ_y keeps its mean and halves its deviator.
  const LawUpdate r = plasticity_law(kPerfect).return_mapping({2 * sy, 0, 0, 0, 0, 0}, LawState{}, perfect.view(), 0);
  const double dp = sy / (3 * kMu);
  // Mean 66.7 and deviator 133.3 with q = 200: halving the deviator gives 66.7 + 66.7 = 133.3
  // along x and 66.7 − 33.3 = 33.3 across.
  EXPECT_NEAR(r.stress[0], 4 * sy / 3, 1e-12);
  EXPECT_NEAR(r.stress[1], sy / 3, 1e-12);
  EXPECT_NEAR(r.p, dp, 1e-15);
  EXPECT_NEAR(r.plastic_strain[0], dp, 1e-15);
  EXPECT_NEAR(r.plastic_strain[2], -dp / 2, 1e-15);
  // On the surface: elastic.
  const Vec6 on = {sy, 0, 0, 0, 0, 0};
  EXPECT_EQ(plasticity_law(kPerfect).return_mapping(on, LawState{}, perfect.view(), 0).stress, on);
}

TEST(VonMises, GoldenClosedFormTangentAndItsDifferenceCheck) {
  const Material mat({kE, kNu, 100.0});
  const PlasticityLaw& law = plasticity_law(kPerfect);
  const Tangent6 c = *law.closed_form_tangent({200, 0, 0, 10, 20, 30}, LawState{}, mat.view());
  // First row of the matrix, stored by rows. The normal entries sum to 178.154 + 2·170.923 = 520,
  // the elastic volumetric stiffness 3K, since flow leaves the volume response elastic; the shear
  // entries follow the trial's 10 : 20 : 30.
  const double row[6] = {178.154, 170.923, 170.923, -3.44363, -6.88726, -10.3309};
  for (std::size_t j = 0; j < 6; ++j) EXPECT_NEAR(c[j], row[j], 5e-6 * std::abs(row[j]) + 1e-4) << j;
  EXPECT_NEAR(c[3 * 6 + 3], 37.7938, 1e-4);
  EXPECT_NEAR(c[4 * 6 + 4], 37.019, 1e-3);
  EXPECT_NEAR(c[5 * 6 + 5], 35.7277, 1e-4);
  // Hydrostatic trial: elastic matrix.
  EXPECT_EQ(*law.closed_form_tangent({500, 500, 500, 0, 0, 0}, LawState{}, mat.view()), elastic_tangent(kLambda, kMu));

  // The closed form against central differences of the return, with hardening, at plastic strains.
  const Material iso({kE, kNu, 100.0, 25.0});
  const PlasticityLaw& hl = plasticity_law(kIsotropic);
  LawState a;
  a.p = 0.01;
  // The state carries stress and strain of its own, so the trial is built from the strain
  // increment e − a.strain on top of a.stress.
  a.stress = {50, -20, 10, 5, 0, 30};
  a.strain = {1e-3, 2e-4, 0, 0, 1e-4, 3e-4};
  for (const Vec6& e : {Vec6{2e-3, -1e-3, 5e-4, 3e-4, -2e-4, 8e-4}, Vec6{1.5e-3, 2e-4, 0, 0, 1e-4, 1.5e-3}}) {
    const Tangent6 closed = hl.unsymmetric_tangent(e, a, iso.view(), 0);
    const Tangent6 numeric = hl.numerical_tangent(e, a, iso.view(), 0);
    for (std::size_t i = 0; i < 36; ++i) EXPECT_NEAR(closed[i], numeric[i], 1e-4 * 300) << i;
    // consistent_tangent is held to exact symmetry, entry for entry, while the difference check
    // above uses the unsymmetric form.
    const Tangent6 sym = hl.consistent_tangent(e, a, iso.view(), 0);
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ(sym[i * 6 + j], sym[j * 6 + i]);
  }
  // Elastic point: the numerical tangent is the elastic matrix.
  const Tangent6 el = hl.numerical_tangent({1e-5, 0, 0, 0, 0, 0}, LawState{}, iso.view(), 0);
  const Tangent6 want = elastic_tangent(kLambda, kMu);
  for (std::size_t i = 0; i < 36; ++i) EXPECT_NEAR(el[i], want[i], 1e-6);
}

// Softening: the yield stress σ_y + H·p stops at zero, where the point relaxes its whole deviator;
// both branches keep the closed-form tangent equal to the difference quotient of the return.
TEST(VonMises, SofteningStopsAtZeroStrengthWithItsTangent) {
  // 3μ + H = 0.4·3μ stays positive, so the linear return still has one solution.
  const double sy = 100.0, h = -0.6 * 3 * kMu;
  const Material mat({kE, kNu, sy, h});
  const PlasticityLaw& law = plasticity_law(kIsotropic);
  const double eps_y = sy / (2 * kMu);
  // One step: q_trial = 2μ·e; the linear return would drive σ_y + H·Δp below zero past e = 5/3·eps_y.
  for (double factor : {1.3, 1.6, 2.0, 10.0}) {
    const Vec6 e = {factor * eps_y, 0, 0, 0, 0, 0};
    const LawUpdate u = law.integrate_point(e, LawState{}, mat.view(), Kinematics::Full3D, 0).update;
    // Strength after the linear return is 2.5σ_y − 1.5q: 10 for factor 1.6, −50 for factor 2,
    // where the zero floor takes over.
    const double q = 2 * kMu * e[0], linear = (q - sy) / (3 * kMu + h);
    const bool exhausted = sy + h * linear < 0;
    EXPECT_EQ(exhausted, factor > 5.0 / 3);
    EXPECT_NEAR(u.stress[0] - u.stress[1], exhausted ? 0.0 : sy + h * linear, 1e-10);
    // With no strength left the whole deviator goes: q − 3μ·Δp = 0 gives Δp = q/(3μ).
    EXPECT_NEAR(u.p, exhausted ? q / (3 * kMu) : linear, 1e-15);
    EXPECT_GT(u.p, 0.0);
    // The second strain adds shear and unequal normal strains, which fills tangent entries the
    // uniaxial one leaves at zero.
    const Vec6 strains[] = {e, {e[0], 0.3 * eps_y, -0.2 * eps_y, 0.1 * eps_y, 0, 0.4 * eps_y}};
    for (const Vec6& s : strains) {
      const Tangent6 closed = law.unsymmetric_tangent(s, LawState{}, mat.view(), 0);
      const Tangent6 numeric = law.numerical_tangent(s, LawState{}, mat.view(), 0);
      for (std::size_t i = 0; i < 36; ++i) EXPECT_NEAR(closed[i], numeric[i], 1e-6 * kLambda) << factor << " " << i;
    }
  }
  // From an exhausted state, any further deviator flows at zero strength and p only grows.
  LawState a;
  a.p = 1.0;
  const LawUpdate u = law.return_mapping({30, -10, 5, 8, -6, 12}, a, mat.view(), 0);
  EXPECT_NEAR(von_mises_stress(u.stress), 0.0, 1e-12);
  EXPECT_NEAR((u.stress[0] + u.stress[1] + u.stress[2]) / 3, 25.0 / 3, 1e-12);
  EXPECT_GT(u.p, a.p);
  // A modulus at or below −3μ leaves the return without a unique multiplier.
  for (double bad : {-3 * kMu, -10 * kMu}) {
    const Material m({kE, kNu, sy, bad});
    const std::string message =
        pym::testing::error_of([&] { law.return_mapping({30, -10, 5, 8, -6, 12}, LawState{}, m.view(), 0); });
    EXPECT_EQ(message.rfind("plasticity (isotropic): H = ", 0), 0u) << message;
    EXPECT_NE(message.find("must be above -3G = "), std::string::npos) << message;
  }
}

TEST(Driver, SharedRoutines) {
  Material m({kE, kNu, 5.0});
  // Optional slot 0 is absent and falls back to 7.5; slot 1 points at value index 2, which is 5.0.
  m.optional = {kAbsentComponent, 2};
  EXPECT_EQ(parameter_or(m.view(), 0, 7.5), 7.5);
  EXPECT_EQ(parameter_or(m.view(), 1, 7.5), 5.0);
  EXPECT_EQ(m.view().lambda, kE * kNu / ((1 + kNu) * (1 - 2 * kNu)));
  EXPECT_EQ(positive_parameter("ottosen", "k_1", 2.0), 2.0);
  EXPECT_EQ(pym::testing::error_of([] { positive_parameter("viscoplastic_lemaitre_chaboche", "K", -1.5); }),
            "plasticity (viscoplastic_lemaitre_chaboche): K = -1.5 must be positive");
  EXPECT_NEAR(von_mises_stress({1, 0, 0, 0, 0, 0}), 1.0, 1e-15);
  EXPECT_NEAR(von_mises_stress({0, 0, 0, 0, 0, 1}), std::sqrt(3.0), 1e-15);
  LawState a;
  const double internal[2] = {0.5, 0.25};
  a.internal = internal;
  a.p = 0.1;
  const LawUpdate u = elastic_result({1, 2, 3, 4, 5, 6}, a);
  EXPECT_EQ(u.internal_count, 2u);
  EXPECT_EQ(u.internal[1], 0.25);
  EXPECT_EQ(u.p, 0.1);
}

TEST(Driver, PlaneStressSolvesTheOutOfPlaneStrain) {
  const Material mat({kE, kNu, 0.1, 10.0});
  const PlasticityLaw& law = plasticity_law(kIsotropic);
  LawState a;
  // State A already has an out-of-plane strain, so the answer must build on −3e-5, not on zero.
  a.strain = {1e-4, 0, -3e-5, 0, 0, 0};
  a.stress = {0.02, 0.005, 0, 0, 0, 0.001};
  // Elastic: ε_zz = ε_zz(A) − ν/(1−ν)(Δε_xx + Δε_yy).
  const PointUpdate e = law.integrate_plane_stress({2e-4, 1e-4, 7, 8, 9, 1e-5}, a, mat.view(), 0);
  // The 7, 8 and 9 passed for zz, yz and xz are discarded: zz is solved from σ_zz = 0 and the two
  // shears come back as 0.
  EXPECT_LT(std::abs(e.update.stress[2]), (kMu + 1) * 1e-10);
  EXPECT_NEAR(e.strain[2], -3e-5 - kNu / (1 - kNu) * (1e-4 + 1e-4), 1e-15);
  EXPECT_EQ(e.strain[3], 0.0);
  EXPECT_EQ(e.strain[4], 0.0);
  // Plastic.
  const PointUpdate p = law.integrate_point({3e-3, -1e-3, 0, 0, 0, 1e-3}, a, mat.view(), Kinematics::PlaneStress, 0);
  EXPECT_LT(std::abs(p.update.stress[2]), (kMu + 1) * 1e-10);
  EXPECT_GT(p.update.p, 0.0);
  // A law whose σ_zz has no root.
  static const PlasticityLaw stuck{PlasticityLaw::Table{
      .name = "stuck",
      .return_mapping = [](const PlasticityLaw&, const Vec6&, const LawState&, const LawMaterial&, double) {
        // σ_zz is 1 whatever the trial, so no out-of-plane strain can cancel it and the iteration
        // runs to its limit of 50.
        LawUpdate u;
        u.stress = {0, 0, 1.0, 0, 0, 0};
        return u;
      },
  }};
  EXPECT_EQ(pym::testing::error_of([&] { stuck.integrate_point({1e-3, 0, 0, 0, 0, 0}, a, mat.view(), Kinematics::PlaneStress, 0); }),
            "plasticity (stuck): the plane-stress iteration did not converge in 50 steps — the strain increment may be "
            "too large");
  // Plane strain and axisymmetry without hoop strain agree.
  const PointUpdate ps = law.integrate_point({3e-3, -1e-3, 0, 0, 0, 1e-3}, a, mat.view(), Kinematics::PlaneStrain, 0);
  const PointUpdate ax = law.integrate_point({3e-3, -1e-3, 0, 0, 0, 1e-3}, a, mat.view(), Kinematics::Axisymmetric, 0);
  EXPECT_EQ(ps.update.stress, ax.update.stress);
}

// ---- Gurson ----------------------------------------------------------------------------------

Material gurson_material(double sy = 250.0, double ff = 0.25) {
  // Order: E, ν, σ_y, q_1, q_2, q_3, f_0, f_c, f_f.
  return Material({210000.0, 0.3, sy, 1.5, 1.0, 2.25, 0.001, 0.15, ff});
}

LawUpdate gurson(const Vec6& trial, double porosity, const Material& m) {
  // Porosity travels as the law's one internal variable, so the trial starts from the value given
  // here and not from f_0 in the material.
  LawState a;
  const double f[1] = {porosity};
  a.internal = f;
  return plasticity_law(kGurson).return_mapping(trial, a, m.view(), 0);
}

TEST(Gurson, ZeroPorosityIsTheRadialReturnShearIncluded) {
  const Material m = gurson_material();
  const Vec6 trial = {600, 100, 0, 50, 0, 0};
  const LawUpdate g = gurson(trial, 0.0, m);
  const LawUpdate r = plasticity_law(kPerfect).return_mapping(trial, LawState{}, Material({210000.0, 0.3, 250.0}).view(), 0);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(g.stress[i], r.stress[i], 1e-6) << i;
  // The trial has q ≈ 563.5, so the radial return scales its shear by 250/563.5: 50 becomes 22.2.
  EXPECT_NEAR(g.stress[3], 22.2, 0.1);
  EXPECT_NEAR(g.internal[0], 0.0, 1e-9);
  // p sums the multipliers of Δεp = Δλ·∂Φ/∂σ: with Φ = (q/σ_y)² − 1, ∂Φ/∂σ = 3·s/σ_y², so the equivalent
  // plastic strain the von Mises laws count is Δλ·2q/σ_y² = 2·Δλ/σ_y on the surface.
  EXPECT_GT(r.p, 1e-3);
  // The ratio is σ_y/2 = 250/2 = 125.
  EXPECT_NEAR(g.p, 125.0 * r.p, 1e-12 * g.p);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(g.plastic_strain[i], r.plastic_strain[i], 1e-15) << i;
  EXPECT_EQ(g.internal_count, 1u);
}

TEST(Gurson, HydrostaticGrowthAndClosureCollapseAndRefusals) {
  const Material m = gurson_material();
  // On the hydrostatic axis Δεp = Δλ·∂Φ/∂σ has the trace Δλ·3·q_1·q_2·f·sinh(1.5·q_2·σ_m/σ_y)/σ_y.
  auto hydrostatic_multiplier = [](const LawUpdate& u) {
    // Plastic volume change; the next expression solves the trace for Δλ. It divides by f and by
    // the sinh, so it needs voids left open and a non-zero mean stress.
    const double v = u.plastic_strain[0] + u.plastic_strain[1] + u.plastic_strain[2];
    return 250.0 * v / (3.0 * 1.5 * u.internal[0] * std::sinh(1.5 * u.stress[0] / 250.0));
  };
  const LawUpdate t = gurson({900, 900, 900, 0, 0, 0}, 0.01, m);
  // Bulk modulus 175000: the drop from 900 to 680.4 is a volume change of 0.001255, and 1 −
  // 0.99·exp(−0.001255) = 0.01124.
  EXPECT_NEAR(t.stress[0], 680.4, 0.1);
  EXPECT_NEAR(t.internal[0], 0.01124, 1e-5);
  EXPECT_NEAR(t.p, hydrostatic_multiplier(t), 1e-12 * t.p);
  const LawUpdate c = gurson({-900, -900, -900, 0, 0, 0}, 0.01, m);
  // Compression runs the same balance backwards: 181.9/175000 = 0.00104 of volume lost takes the
  // porosity from 0.01 to 0.00897.
  EXPECT_NEAR(c.stress[0], -718.1, 0.1);
  EXPECT_NEAR(c.internal[0], 0.00897, 1e-5);
  EXPECT_NEAR(c.p, hydrostatic_multiplier(c), 1e-12 * c.p);
  // Compression strong enough to close most of the voids: the mean stress lands where the cosh term of the
  // smaller porosity brings Φ back to zero, the porosity following the plastic volume change.
  const LawUpdate h = gurson({-3000, -3000, -3000, 0, 0, 0}, 0.01, m);
  const double vh = h.plastic_strain[0] + h.plastic_strain[1] + h.plastic_strain[2];
  const double fh = h.internal[0], bulk = 210000.0 / (3.0 * (1.0 - 2.0 * 0.3));
  EXPECT_GT(fh, 0.0);
  EXPECT_LT(fh, 0.001);
  // The matrix keeps its volume under plastic flow, so 1 − f scales with exp(−v) from its start at
  // 0.99.
  EXPECT_NEAR(fh, 1.0 - 0.99 * std::exp(-vh), 1e-15);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(h.stress[i], -3000.0 - bulk * vh, 1e-9);
    EXPECT_EQ(h.stress[i + 3], 0.0);
  }
  EXPECT_NEAR(2.0 * 1.5 * fh * std::cosh(1.5 * h.stress[0] / 250.0), 1.0 + 2.25 * fh * fh, 1e-10);
  EXPECT_NEAR(h.p, hydrostatic_multiplier(h), 1e-12 * h.p);
  // Ten times the pressure closes the voids: f·cosh(1.5·σ_m/σ_y) = 1/3 needs f near 1e-74, below the
  // rounding of 1 − f, so the porosity is 0 and the plastic volume change the one that closes them.
  for (const Vec6& trial : {Vec6{-30000, -30000, -30000, 0, 0, 0}, Vec6{-1e5, -1e5, -1e5, 0, 0, 0}}) {
    const LawUpdate z = gurson(trial, 0.01, m);
    EXPECT_EQ(z.internal[0], 0.0);
    // ln 0.99 = −0.01005 is the volume change that closes 1 % of voids; it relieves the pressure
    // by 1758.8, from −30000 to about −28241.
    EXPECT_NEAR(z.plastic_strain[0] + z.plastic_strain[1] + z.plastic_strain[2], std::log1p(-0.01), 1e-17);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(z.stress[i], trial[0] - bulk * std::log1p(-0.01), 1e-12 * -trial[0]);
    EXPECT_TRUE(std::isfinite(z.p) && z.p > 0.0);
  }
  // A NaN trial goes through for the physics to name.
  EXPECT_TRUE(std::isnan(gurson({NAN, 0, 0, 0, 0, 0}, 0.01, m).stress[0]));
  // At f_f the surface has shrunk to the origin, where the normal vanishes: the multiplier is unbounded, p
  // stays finite.
  for (double f : {0.25, 0.3}) {
    const LawUpdate z = gurson({600, 100, 0, 50, 0, 0}, f, m);
    for (double s : z.stress) EXPECT_LT(std::abs(s), 1e-3);
    // Starting at 0.3, above f_f, the porosity comes back as 0.25: f_f is its upper limit.
    EXPECT_NEAR(z.internal[0], 0.25, 1e-9);
    EXPECT_TRUE(std::isfinite(z.p));
    EXPECT_GT(z.p, 1e3 * t.p);
  }
  // A pressure term so steep that the trial's cosh argument lies past its clamp at ±500: the return still
  // ends on the surface, at a mean stress well inside the clamp.
  const LawUpdate s =
      gurson({600, 100, 0, 50, 0, 0}, 0.01, Material({210000.0, 0.3, 250.0, 1.5, 1e3, 2.25, 0.001, 0.15, 0.25}));
  const double mean = (s.stress[0] + s.stress[1] + s.stress[2]) / 3.0, q = von_mises_stress(s.stress) / 250.0;
  const double fs = s.internal[0];
  // The trial's argument is 1500·233.3/250 = 1400, well past 500; the returned one must be below
  // 10.
  EXPECT_LT(1.5 * 1e3 * mean / 250.0, 10.0);
  EXPECT_GT(fs, 0.01);
  EXPECT_NEAR(q * q + 3.0 * fs * std::cosh(1.5 * 1e3 * mean / 250.0), 1.0 + 2.25 * fs * fs, 1e-10);
  const LawUpdate el = gurson({10, 0, 0, 0, 0, 0}, 0.0123, m);
  EXPECT_EQ(el.internal[0], 0.0123);
  EXPECT_EQ(pym::testing::error_of([&] { gurson({10, 0, 0, 0, 0, 0}, 0.01, gurson_material(0.0)); }),
            "plasticity (gurson): sigma_y = 0 must be positive");
  EXPECT_EQ(pym::testing::error_of([&] { gurson({10, 0, 0, 0, 0, 0}, 0.01, gurson_material(250.0, 0.0)); }),
            "plasticity (gurson): f_f = 0 must be positive");
}

// ---- the physics -----------------------------------------------------------------------------

TEST(PlasticityRecord, StateLayoutsConformanceAndTexts) {
  EXPECT_EQ(plasticity_state_names(2, Kinematics::PlaneStrain, kPerfect),
            (Names{"sigma_xx", "sigma_yy", "sigma_xy", "eps_p_xx", "eps_p_yy", "eps_p_zz", "eps_p_yz", "eps_p_xz",
                   "eps_p_xy", "p", "eps_xx", "eps_yy", "eps_zz", "eps_yz", "eps_xz", "eps_xy", "sigma_zz"}));
  // Plane strain has 3 in-plane stresses, 6 plastic strains, p, 6 total strains and sigma_zz at
  // the end: 17. Axisymmetry has 4 stresses and no extra sigma_zz, again 17, and 3D has 6 + 6 + 1
  // + 6 = 19.
  EXPECT_EQ(plasticity_state_names(2, Kinematics::Axisymmetric, kPerfect).size(), 17u);
  EXPECT_EQ(plasticity_state_names(3, Kinematics::Full3D, kPerfect).size(), 19u);
  const Names g = plasticity_state_names(3, Kinematics::Full3D, kGurson);
  EXPECT_EQ(g.size(), 20u);
  EXPECT_EQ(g.back(), "porosity");
  for (Kinematics k : {Kinematics::PlaneStress, Kinematics::PlaneStrain, Kinematics::Axisymmetric, Kinematics::Full3D})
    for (std::uint8_t law : {kPerfect, kIsotropic, kGurson}) {
      const SubModelHandle sub = plasticity_sub_model(space_for(k), k, plasticity_law(law));
      EXPECT_THAT_PHYSICS_CONFORMS(sub);
    }
  const SubModelHandle sub = plasticity_sub_model(quad(), Kinematics::PlaneStrain, plasticity_law(kGurson));
  EXPECT_EQ(sub.read()->record().describe(),
            "SubModel<Plasticity(PlaneStrain)>\n  primal var(s): u_x, u_y\n  dual var(s):   f_x, f_y\n  support: 4 "
            "node(s)");
  EXPECT_EQ(sub.read()->record().domain()->optional_material_components(), (Names{"alpha", "rho"}));
}

TEST(PlasticityRecord, InitialStateSeedsPorosityAndRefusesAnOversizedMaterial) {
  const SubSpaceHandle space = quad();
  const SubModelHandle g = plasticity_sub_model(space, Kinematics::PlaneStrain, plasticity_law(kGurson));
  const Names names = {"E", "nu", "sigma_y", "q_1", "q_2", "q_3", "f_0", "f_c", "f_f"};
  const SubElementFieldHandle mat =
      uniform_material(space, names, {210000.0, 0.3, 250.0, 1.5, 1.0, 2.25, 0.001, 0.15, 0.25});
  const SubElementField s = g.read()->initial_state(mat);
  // Porosity sits last; the other components start at zero, and it starts at f_0 = 0.001.
  const std::size_t por = s.components().size() - 1;
  for (std::size_t gp = 0; gp < s.gauss_count(); ++gp) {
    EXPECT_EQ(s.point_slice(0, gp)[por], 0.001);
    for (std::size_t i = 0; i < por; ++i) EXPECT_EQ(s.point_slice(0, gp)[i], 0.0);
  }
  // A material zone of a two-cell space.
  auto coords = registry(2, {0, 0, 1, 0, 1, 1, 0, 1, 2, 0, 2, 1});
  // Two quads sharing nodes 1 and 2, while the sub-model was built on one: a material field has to
  // match its cells and Gauss points.
  const SubSpaceHandle two = space_on(submesh(coords, ElementType::QUA4, {0, 1, 2, 3, 1, 4, 5, 2}));
  const SubElementFieldHandle big =
      uniform_material(two, names, {210000.0, 0.3, 250.0, 1.5, 1.0, 2.25, 0.001, 0.15, 0.25});
  EXPECT_EQ(error_of([&] { g.read()->initial_state(big); }),
            "material: 2 cells × 4 Gauss points, but this FE subspace has 1 × 4");
}

// One cell under a uniform strain in each setting: every point gets the point update's stress.
TEST(PlasticityRecord, IntegrateBehaviorOnOneCellInEverySetting) {
  // Low strength against strains of 1e-3, so each setting ends up plastic; the ASSERT on p below
  // confirms it.
  const double sy = 0.1;
  for (Kinematics k : {Kinematics::PlaneStress, Kinematics::PlaneStrain, Kinematics::Axisymmetric, Kinematics::Full3D}) {
    SCOPED_TRACE(std::string(kinematics_text(k)));
    const SubSpaceHandle space = space_for(k);
    const std::size_t dim = k == Kinematics::Full3D ? 3 : 2;
    const SubModelHandle sub = plasticity_sub_model(space, k, plasticity_law(kIsotropic));
    const SubElementFieldHandle mat = uniform_material(space, {"E", "nu", "sigma_y", "H"}, {kE, kNu, sy, 20.0});
    const Names strains = sub.read()->record().behavior()->strain_components();
    // The strain list depends on the setting, but eps_xx comes first and eps_xy last; in
    // axisymmetry index 2 is the hoop strain, entry 2 of the Vec6.
    std::vector<double> values(strains.size(), 0.0);
    values[0] = 2e-3;
    values.back() = 1e-3;  // eps_xy
    if (k == Kinematics::Axisymmetric) values[2] = 5e-4;
    const SubElementFieldHandle def = uniform_material(space, strains, values);
    const SubElementFieldHandle prev = SubElementFieldHandle::make(sub.read()->initial_state(mat));
    const SubElementField state = sub.read()->integrate_behavior(def, prev, mat, 0.0);
    ASSERT_EQ(state.components(), plasticity_state_names(dim, k, kIsotropic));
    Vec6 e{};
    e[0] = 2e-3;
    e[5] = 1e-3;
    if (k == Kinematics::Axisymmetric) e[2] = 5e-4;
    const Material m({kE, kNu, sy, 20.0});
    const PointUpdate want = plasticity_law(kIsotropic).integrate_point(e, LawState{}, m.view(), k, 0);
    ASSERT_GT(want.update.p, 0.0);
    for (std::size_t g = 0; g < state.gauss_count(); ++g) {
      const auto s = state.point_slice(0, g);
      EXPECT_NEAR(s[0], want.update.stress[0], 1e-9);
      EXPECT_NEAR(s[dim == 3 ? 5 : (k == Kinematics::Axisymmetric ? 3 : 2)], want.update.stress[5], 1e-9);
      // p follows the stresses and six plastic strains: 12 in 3D, 10 in axisymmetry, 9 in the
      // plane settings. Three columns on, after eps_xx and eps_yy, is eps_zz, which plane stress
      // has solved for.
      const std::size_t p_at = (dim == 3 ? 6 : (k == Kinematics::Axisymmetric ? 4 : 3)) + 6;
      EXPECT_NEAR(s[p_at], want.update.p, 1e-15);
      EXPECT_NEAR(s[p_at + 3], want.strain[2], 1e-15);
    }
    // A previous state without p.
    const SubElementFieldHandle no_p = uniform_material(space, {"eps_xx"}, {0.0});
    // 36 characters reach one letter into the component name, so the test does not depend on which
    // eps component is reported.
    EXPECT_EQ(error_of([&] { sub.read()->integrate_behavior(def, no_p, mat, 0.0); }).substr(0, 36),
              "previous state: missing component 'e");
  }
}

// ---- the algorithmic tangent of one cell ------------------------------------------------------

TEST(PlasticityTangent, OneCellTangentIsTheDerivativeOfItsInternalForces) {
  const OneCell c;
  const std::vector<double> u = {0, 0, 3e-3, 4e-4, 2.5e-3, 1.5e-3, -2e-4, 1e-3};
  const std::vector<double> kt = c.tangent(u);
  // Column 9 is p in this layout, with 3 stresses and 6 plastic strains before it. On an elastic
  // point the check below would cover the elastic stiffness alone.
  ASSERT_GT(c.sub.read()->integrate_behavior(c.deformation_of(u), c.prev, c.mat, 0.0).point_slice(0, 0)[9], 0.0)
      << "the point is plastic";
  const double h = 1e-8;
  double scale = 0.0, err = 0.0;
  for (std::size_t j = 0; j < 8; ++j) {
    std::vector<double> up = u, down = u;
    up[j] += h;
    down[j] -= h;
    const std::vector<double> fp = c.forces(up), fm = c.forces(down);
    for (std::size_t i = 0; i < 8; ++i) {
      scale = std::max(scale, std::abs(kt[i * 8 + j]));
      // Column j of the tangent is the change of all forces with u_j; errors are measured against
      // the largest entry because small entries have no useful scale of their own.
      err = std::max(err, std::abs((fp[i] - fm[i]) / (2 * h) - kt[i * 8 + j]));
    }
  }
  EXPECT_LT(err, 1e-5 * scale);
}

// Newton on the cell held on its left side and pulled on its right beyond yield: quadratic.
TEST(PlasticityTangent, NewtonConvergesQuadratically) {
  const OneCell c;
  // Node 0 is held in both directions and node 3 along x, so the left side can still contract
  // along y. That leaves 5 free unknowns, the size used below.
  const bool fixed[8] = {true, true, false, false, false, false, true, false};
  std::vector<double> f_ext(8, 0.0);
  f_ext[2] = f_ext[4] = 0.06;  // nodes 1 and 2 along x
  std::vector<double> u(8, 0.0);
  std::vector<double> norms;
  for (int it = 0; it < 12; ++it) {
    // Forces and tangent are computed from the total u and the unchanged previous state, not from
    // the last iterate, so trial iterates leave no plastic strain behind.
    const std::vector<double> f = c.forces(u);
    Eigen::VectorXd r(5);
    std::vector<int> free;
    for (int i = 0; i < 8; ++i)
      if (!fixed[i]) free.push_back(i);
    for (std::size_t a = 0; a < free.size(); ++a) r[static_cast<Eigen::Index>(a)] = f_ext[free[a]] - f[free[a]];
    norms.push_back(r.norm());
    // Leaves after the norm is stored, so norms ends with the converged residual.
    if (r.norm() < 1e-13) break;
    const std::vector<double> kt = c.tangent(u);
    Eigen::MatrixXd k(5, 5);
    for (std::size_t a = 0; a < 5; ++a)
      for (std::size_t b = 0; b < 5; ++b) k(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) = kt[free[a] * 8 + free[b]];
    const Eigen::VectorXd du = k.lu().solve(r);
    for (std::size_t a = 0; a < 5; ++a) u[free[a]] += du[static_cast<Eigen::Index>(a)];
  }
  ASSERT_GE(norms.size(), 4u);
  EXPECT_LT(norms.back(), 1e-12);
  EXPECT_LE(norms.size(), 8u) << "quadratic convergence needs few iterations";
  // Once close, each residual is at most a modest multiple of the previous one squared.
  for (std::size_t k = 1; k + 1 < norms.size(); ++k)
    if (norms[k] < 1e-3 && norms[k + 1] > 1e-12) {
      // A residual of 1e-5 may be followed by 1e-7 at most. Steps that end near rounding level, at
      // or below 1e-12, are left out.
      EXPECT_LT(norms[k + 1], 1e3 * norms[k] * norms[k]) << k;
    }
  EXPECT_GT(c.sub.read()->integrate_behavior(c.deformation_of(u), c.prev, c.mat, 0.0).point_slice(0, 0)[9], 0.0);
}

// The stiffness block of a plastic sub-model is the isotropic elastic one of E and ν.
TEST(PlasticityRecord, StiffnessIsTheIsotropicElasticOne) {
  for (Kinematics k : {Kinematics::PlaneStress, Kinematics::Axisymmetric, Kinematics::Full3D}) {
    const SubSpaceHandle space = space_for(k);
    const std::size_t n = k == Kinematics::Full3D ? 24 : 8;
    // One field with all nine Gurson parameters serves both sub-models; elasticity needs E and nu
    // from it.
    const SubElementFieldHandle mat =
        uniform_material(space, {"E", "nu", "sigma_y", "q_1", "q_2", "q_3", "f_0", "f_c", "f_f"},
                         {210000.0, 0.3, 250.0, 1.5, 1.0, 2.25, 0.001, 0.15, 0.25});
    auto block = [&](const SubModelHandle& sub) {
      // The read guard r has to outlive p, which refers to the record behind it.
      auto r = sub.read();
      const Physics& p = r->record();
      const ElementKernel ek = p.domain()->element_kernel(BlockKind::Stiffness, mat.unlocked(), nullptr);
      std::vector<double> out(n * n, 0.0);
      const BlockInputs in = BlockInputs::plain();
      with_cells(space, [&](std::span<const CellGeometry> cells) {
        p.element_block(BlockKind::Stiffness, ElementArgs{cells, mat.unlocked(), ek, in}, out);
      });
      return out;
    };
    const std::vector<double> plastic = block(plasticity_sub_model(space, k, plasticity_law(kGurson)));
    const std::vector<double> elastic = block(elasticity_sub_model(space, k, MaterialSymmetry::Isotropic));
    // Exact equality: the yield parameters must not enter the stiffness even at rounding level.
    EXPECT_EQ(plastic, elastic) << kinematics_text(k);
  }
}

}  // namespace
