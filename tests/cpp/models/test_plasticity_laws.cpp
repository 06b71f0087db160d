// Drucker-Prager, Ottosen, the creep laws and the viscoplastic Chaboche laws.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "models/plasticity/chaboche.hpp"
#include "models/plasticity/creep.hpp"
#include "models/plasticity/ottosen.hpp"
#include "plasticity_fixtures.hpp"

namespace {

using namespace plasticity_fixtures;

constexpr double kBulk = kLambda + 2.0 * kMu / 3.0;

double trace(const Vec6& v) { return v[0] + v[1] + v[2]; }
double q_of(const Vec6& v) { return von_mises_stress(v); }

LawState state_with(std::span<const double> internal, double p = 0.0) {
  LawState a;
  a.internal = internal;
  a.p = p;
  return a;
}

// ---- Drucker-Prager ---------------------------------------------------------------------------

// E, ν, friction, k, ψ and the optional components by name.
Material drucker_prager(double friction, double k, double psi, const std::map<std::string, double>& optional = {}) {
  static const char* const names[] = {"alpha", "rho", "beta", "delta", "H", "friction_ult", "beta_ult", "k_ult"};
  Material m({kE, kNu, friction, k, psi});
  m.optional.assign(8, kAbsentComponent);
  for (std::uint32_t i = 0; i < 8; ++i)
    if (auto it = optional.find(names[i]); it != optional.end()) {
      m.optional[i] = static_cast<std::uint32_t>(m.values.size());
      m.values.push_back(it->second);
    }
  return m;
}

LawUpdate dp_return(const Vec6& trial, const Material& m, const LawState& a = {}) {
  return plasticity_law(kDruckerPrager).return_mapping(trial, a, m.view(), 0.0);
}

TEST(DruckerPrager, PerfectReturnsFollowTheClosedFormOnTheCone) {
  const double k0 = 0.1;
  struct Case {
    double friction, psi;
    Vec6 trial;
  };
  const Case cases[] = {
      {0.2, 0.2, {0.3, -0.1, 0.05, 0.02, -0.04, 0.08}},  // associated
      {0.2, 0.05, {0.3, -0.1, 0.05, 0.02, -0.04, 0.08}},  // less dilatant
      {0.3, 0.0, {-0.5, 0.4, 0.1, 0, 0, 0.2}},            // no dilatancy
      {0.1, 0.1, {0.05, 0.05, 0.05, 0, 0, 0.1}},          // pure shear on a mean stress
  };
  LawState a;
  a.p = 0.01;
  a.plastic_strain = {1e-3, 0, 0, 0, 0, 2e-4};
  for (const Case& c : cases) {
    const Material m = drucker_prager(c.friction, k0, c.psi);
    const double q = q_of(c.trial), i1 = trace(c.trial);
    const double f = q + c.friction * i1 - k0;
    ASSERT_GT(f, 0.0);
    const double dl = f / (9 * kBulk * c.friction * c.psi + 3 * kMu);
    const LawUpdate u = dp_return(c.trial, m, a);
    EXPECT_NEAR(u.p - a.p, dl, 1e-15);
    EXPECT_NEAR(q_of(u.stress) + c.friction * trace(u.stress) - k0, 0.0, 1e-14);
    EXPECT_NEAR(trace(u.plastic_strain) - trace(a.plastic_strain), 3 * c.psi * dl, 1e-15);
    EXPECT_NEAR(trace(u.stress), i1 - 9 * kBulk * c.psi * dl, 1e-13);
    // The deviator keeps its direction, shears included.
    const double scale = q_of(u.stress) / q;
    for (std::size_t i = 3; i < 6; ++i) EXPECT_NEAR(u.stress[i], scale * c.trial[i], 1e-15);
    EXPECT_NEAR(u.plastic_strain[5] - a.plastic_strain[5], 1.5 * dl * c.trial[5] / q, 1e-15);
    EXPECT_EQ(u.internal_count, 0u);
  }
  // Elastic, f = 0 included.
  const Material m = drucker_prager(0.2, k0, 0.1);
  const Vec6 inside = {0.05, 0, 0, 0, 0, 0};
  EXPECT_EQ(dp_return(inside, m, a).stress, inside);
  EXPECT_EQ(dp_return(inside, m, a).p, a.p);
  const Vec6 on = {0.1 / 1.2, 0, 0, 0, 0, 0};  // q + α·I1 = 1.2·σ = k
  EXPECT_EQ(dp_return(on, m, a).stress, on);
}

TEST(DruckerPrager, HydrostaticAndPastTheApexReturnToTheTip) {
  const double k0 = 0.1, friction = 0.2;
  const Material m = drucker_prager(friction, k0, 0.2);
  LawState a;
  a.p = 0.003;
  // q = 0: the tip; p advances by the multiplier of the volumetric plastic strain, 3ψ·Δp.
  const Vec6 hydro = {1, 1, 1, 0, 0, 0};
  const LawUpdate h = dp_return(hydro, m, a);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(h.stress[i], k0 / (3 * friction), 1e-15);
  EXPECT_NEAR(trace(h.plastic_strain), (3 - 3 * k0 / (3 * friction)) / (3 * kBulk), 1e-15);
  EXPECT_NEAR(h.p - a.p, trace(h.plastic_strain) / (3 * 0.2), 1e-15);
  // A trial far along the axis with a small deviator: past the apex.
  const Vec6 past = {2.0, 2.02, 2.0, 0, 0, 0.01};
  const LawUpdate p = dp_return(past, m, a);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(p.stress[i], k0 / (3 * friction), 1e-15);
  EXPECT_EQ(p.stress[5], 0.0);
  EXPECT_NEAR(p.p - a.p, (trace(past) - 3 * k0 / (3 * friction)) / (9 * kBulk * 0.2), 1e-15);
  EXPECT_GT(p.p - a.p, q_of(past) / (3 * kMu)) << "the flow rule's deviatoric bound holds";
  // The plastic strain takes the whole deviator and the volume change.
  EXPECT_NEAR(p.plastic_strain[5], 0.01 / (2 * kMu), 1e-15);
  // No friction: a von Mises cylinder with a dilatant flow.
  const Material zero = drucker_prager(0.0, k0, 0.2);
  const Vec6 t = {0.5, 0.5, 0.5, 0, 0, 0.3};
  const LawUpdate z = dp_return(t, zero, a);
  const double dl = (q_of(t) - k0) / (3 * kMu);
  EXPECT_NEAR(q_of(z.stress), k0, 1e-14);
  EXPECT_NEAR(trace(z.stress), 1.5 - 9 * kBulk * 0.2 * dl, 1e-13);
}

TEST(DruckerPrager, HardeningMovesTheConeAndSaturates) {
  const double k0 = 0.1, ku = 0.15, h = 5.0;
  const Material m = drucker_prager(0.2, k0, 0.1, {{"H", h}, {"k_ult", ku}, {"friction_ult", 0.3}, {"beta_ult", 1.2}});
  auto on_surface = [&](const LawUpdate& u) {
    const double xi = std::clamp(h * u.p / (ku - k0), 0.0, 1.0);
    return ((1 - xi) * 1.0 + xi * 1.2) * q_of(u.stress) + ((1 - xi) * 0.2 + xi * 0.3) * trace(u.stress) -
           ((1 - xi) * k0 + xi * ku);
  };
  // A small step: part way, k = k₀ + H·p.
  const LawUpdate part = dp_return({0.25, 0, 0, 0, 0, 0}, m);
  ASSERT_GT(part.p, 0.0);
  ASSERT_LT(h * part.p / (ku - k0), 1.0);
  EXPECT_NEAR(on_surface(part), 0.0, 1e-12);
  // A large step saturates on β_u·q + α_u·I1 = k_u.
  const LawUpdate full = dp_return({3.0, 0, 0, 0.5, 0, 0}, m);
  ASSERT_GT(h * full.p / (ku - k0), 1.0);
  EXPECT_NEAR(1.2 * q_of(full.stress) + 0.3 * trace(full.stress) - ku, 0.0, 1e-12);
  // Softening (H < 0, k_u < k₀) shrinks the cone; a sign mismatch keeps ξ at 0.
  const Material soft = drucker_prager(0.2, k0, 0.1, {{"H", -2.0}, {"k_ult", 0.05}});
  const LawUpdate s = dp_return({0.25, 0, 0, 0, 0, 0}, soft);
  EXPECT_NEAR(q_of(s.stress) + 0.2 * trace(s.stress) - (k0 - 2.0 * s.p), 0.0, 1e-12);
  const Material mismatch = drucker_prager(0.2, k0, 0.1, {{"H", -2.0}, {"k_ult", 0.5}});
  const Material perfect = drucker_prager(0.2, k0, 0.1);
  EXPECT_EQ(dp_return({0.25, 0, 0, 0, 0, 0}, mismatch).stress, dp_return({0.25, 0, 0, 0, 0, 0}, perfect).stress);
  // H = 0: the ultimate values never act.
  const Material idle = drucker_prager(0.2, k0, 0.1, {{"k_ult", 0.5}, {"friction_ult", 0.0}});
  EXPECT_EQ(dp_return({0.25, 0, 0, 0, 0, 0}, idle).stress, dp_return({0.25, 0, 0, 0, 0, 0}, perfect).stress);
}

// Softening past the apex, hydrostatic and with a small shear: p advances with the volumetric
// plastic strain (3ψ·p from a virgin state) and the tip moves from k₀/(3α) down to k_u/(3α).
TEST(DruckerPrager, SofteningApexAdvancesPAndMovesTheTip) {
  const double friction = 0.3, k0 = 10, ku = 5, psi = 0.1, h = -200;
  const Material m = drucker_prager(friction, k0, psi, {{"H", h}, {"k_ult", ku}});
  const PlasticityLaw& law = plasticity_law(kDruckerPrager);
  for (const double shear : {0.0, 1e-4}) {
    SCOPED_TRACE(shear);
    History hist;
    for (int step = 1; step <= 20; ++step) {
      const double e = 0.2 / 3 * step / 20;
      hist.take(law.integrate_point({e, e, e, 0, 0, shear * step / 20}, hist.state, m.view(), Kinematics::Full3D, 0));
      EXPECT_NEAR(trace(hist.state.plastic_strain), 3 * psi * hist.state.p, 1e-12) << step;
    }
    EXPECT_GT(hist.state.p, (ku - k0) / h) << "past the end of the softening";
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(hist.state.stress[i], ku / (3 * friction), 1e-12);
    for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(hist.state.stress[i], 0.0);
  }
  // With a milder softening (|H|/α < 9K·ψ) a return stops part way down, the tip at k(p)/(3α)
  // with k(p) = k₀ + H·p.
  const Material mild = drucker_prager(friction, k0, psi, {{"H", -20.0}, {"k_ult", ku}});
  const LawUpdate part = dp_return({15, 15, 15, 0, 0, 0}, mild);
  ASSERT_LT(part.p, (ku - k0) / -20.0);
  EXPECT_NEAR(part.stress[0], (k0 - 20.0 * part.p) / (3 * friction), 1e-12);
  EXPECT_NEAR(45 - 3 * part.stress[0], 9 * kBulk * psi * part.p, 1e-11);
}

// Non-associated flow has an unsymmetric tangent; the assembled one is its exactly symmetric part.
TEST(DruckerPrager, NonAssociatedTangentIsUnsymmetricAndItsConsistentPartSymmetric) {
  const PlasticityLaw& law = plasticity_law(kDruckerPrager);
  const Vec6 strain = {2e-3, -5e-4, 3e-4, 1e-4, -2e-4, 6e-4};
  for (const double psi : {0.2, 0.02}) {
    const Material m = drucker_prager(0.2, 0.2, psi);
    const LawUpdate on = law.integrate_point(strain, {}, m.view(), Kinematics::Full3D, 0).update;
    ASSERT_GT(on.p, 0.0);
    ASSERT_NE(on.stress[5], 0.0) << "a return on the cone, not to the apex";
    const Tangent6 u = law.unsymmetric_tangent(strain, {}, m.view(), 0), c = law.consistent_tangent(strain, {}, m.view(), 0);
    double skew = 0.0;
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < 6; ++j) {
        skew = std::max(skew, std::abs(u[i * 6 + j] - u[j * 6 + i]));
        EXPECT_EQ(c[i * 6 + j], c[j * 6 + i]);
        EXPECT_EQ(c[i * 6 + j], (u[i * 6 + j] + u[j * 6 + i]) / 2);
      }
    if (psi == 0.2) {
      EXPECT_LT(skew, 1e-4 * kLambda) << "associated";
    } else {
      EXPECT_GT(skew, 1.0) << "non-associated";
    }
  }
}

TEST(DruckerPrager, ParameterRefusalsInOrder) {
  struct Case {
    double k;
    std::map<std::string, double> optional;
    std::string message;
  };
  const Case cases[] = {
      {-1.0, {{"beta", -1.0}}, "plasticity (drucker_prager): k = -1 must be zero or positive"},
      {0.1, {{"beta", 0.0}, {"delta", 0.0}}, "plasticity (drucker_prager): beta = 0 must be positive"},
      {0.1, {{"beta_ult", -2.0}}, "plasticity (drucker_prager): beta_ult = -2 must be positive"},
      {0.1, {{"k_ult", -1.0}, {"delta", 0.0}}, "plasticity (drucker_prager): k_ult = -1 must be zero or positive"},
      {0.1, {{"delta", 0.0}}, "plasticity (drucker_prager): delta = 0 must be positive"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { dp_return({0, 0, 0, 0, 0, 0}, drucker_prager(0.2, c.k, 0.1, c.optional)); }), c.message);
}

// ---- Ottosen ----------------------------------------------------------------------------------

Material ottosen(double a, double b, double k1, double k2, double sc) { return Material({kE, kNu, a, b, k1, k2, sc}); }

TEST(Ottosen, PublishedCalibrationMeetsItsThreeTests) {
  const double sc = 30.0;
  const Material m = ottosen(1.2759, 3.1962, 11.7365, 0.9801, sc);
  const Vec6 points[] = {{-sc, 0, 0, 0, 0, 0}, {0.1 * sc, 0, 0, 0, 0, 0}, {-1.16 * sc, -1.16 * sc, 0, 0, 0, 0}};
  for (const Vec6& s : points) EXPECT_NEAR(ottosen_yield(s, m.view()), 0.0, 1e-3);
  // The same uniaxial compression rotated into shears gives the same value.
  const double c = std::cos(0.4), s = std::sin(0.4);
  const Vec6 rotated = {-sc * c * c, -sc * s * s, 0, 0, 0, -sc * c * s};
  EXPECT_NEAR(ottosen_yield(rotated, m.view()), ottosen_yield(points[0], m.view()), 1e-12);
  // Tension and compression meridians differ for the same J2 and pressure: the deviator of the
  // tension meridian (c3 = 1) reaches the surface first.
  const Vec6 tension = {2, -1, -1, 0, 0, 0}, compression = {-2, 1, 1, 0, 0, 0};
  EXPECT_GT(ottosen_yield(tension, m.view()) - ottosen_yield(compression, m.view()), 0.1);
  // A hydrostatic stress reads c3 = 1; |k₂·c3| > 1 is clamped, never NaN.
  EXPECT_NEAR(ottosen_yield({3, 3, 3, 0, 0, 0}, m.view()), 3.1962 * 9 / sc - 1, 1e-14);
  EXPECT_TRUE(std::isfinite(ottosen_yield(tension, ottosen(1, 1, 10, 3.0, sc).view())));
  EXPECT_TRUE(std::isfinite(ottosen_yield(compression, ottosen(1, 1, 10, 3.0, sc).view())));
  // a = b = k₁ = 0: F ≡ −1, every trial elastic.
  const Vec6 big = {1e3, -2e3, 5, 40, 50, 60};
  EXPECT_EQ(ottosen_yield(big, ottosen(0, 0, 0, 0.5, sc).view()), -1.0);
  EXPECT_EQ(plasticity_law(kOttosen).return_mapping(big, LawState{}, ottosen(0, 0, 0, 0.5, sc).view(), 0).stress, big);
}

// With a = b = k₂ = 0 the criterion is von Mises with σ_y = 2σ_c/k₁: the return equals the radial
// return, shear entries and plastic strains included.
TEST(Ottosen, VonMisesLimitEqualsTheRadialReturnShearIncluded) {
  const double sc = 30.0, k1 = 4.0;
  const Material m = ottosen(0, 0, k1, 0, sc), vm({kE, kNu, 2 * sc / k1});
  const Vec6 trials[] = {{40, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 20}, {30, -10, 5, 8, -6, 12}, {0, 0, 0, 25, 0, 0}};
  LawState a;
  a.plastic_strain = {1e-3, -5e-4, -5e-4, 0, 0, 1e-4};
  for (const Vec6& t : trials) {
    const LawUpdate o = plasticity_law(kOttosen).return_mapping(t, a, m.view(), 0);
    const LawUpdate r = plasticity_law(kPerfect).return_mapping(t, a, vm.view(), 0);
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_NEAR(o.stress[i], r.stress[i], 1e-8) << i;
      EXPECT_NEAR(o.plastic_strain[i], r.plastic_strain[i], 1e-10) << i;
    }
    EXPECT_GT(o.p, 0.0);
  }
}

TEST(Ottosen, Refusals) {
  const Vec6 t = {-40, 0, 0, 0, 0, 0};
  EXPECT_EQ(error_of([&] { plasticity_law(kOttosen).return_mapping(t, {}, ottosen(1, 3, 11, 0.9, 0).view(), 0); }),
            "plasticity (ottosen): sigma_c = 0 must be positive");
  // No elastic stiffness (E = 0) is refused before any return.
  Material soft({0.0, kNu, 1.2759, 3.1962, 11.7365, 0.9801, 30.0});
  EXPECT_EQ(error_of([&] { plasticity_law(kOttosen).return_mapping(t, {}, soft.view(), 0); }),
            "plasticity (ottosen): E = 0 must be positive");
}

// ---- creep --------------------------------------------------------------------------------------

LawUpdate creep(std::uint8_t law, const Vec6& trial, const Material& m, double dt, const LawState& a = {}) {
  return plasticity_law(law).return_mapping(trial, a, m.view(), dt);
}

TEST(Creep, NortonLinearIsTheClosedFormAndLargeStepsRelax) {
  const double k = 50.0;
  const Material m({kE, kNu, k, 1.0});
  const Vec6 trial = {30, -10, 5, 8, -6, 12};
  const double q = q_of(trial);
  LawState a;
  a.p = 0.02;
  for (double dt : {1e-3, 0.5, 10.0, 1e6}) {
    const LawUpdate u = creep(kNorton, trial, m, dt, a);
    const double dp = dt * q / (k + 3 * kMu * dt);
    EXPECT_NEAR(u.p - a.p, dp, 1e-14 * (1 + dp)) << dt;
    EXPECT_NEAR(q_of(u.stress), q - 3 * kMu * dp, 1e-10) << dt;
    EXPECT_NEAR(trace(u.stress), trace(trial), 1e-12);
    EXPECT_NEAR(u.plastic_strain[5], 1.5 * dp / q * trial[5], 1e-14);
  }
  EXPECT_NEAR(creep(kNorton, trial, m, 1e6, a).p - a.p, q / (3 * kMu), 1e-6);
  // Nonlinear: Δp solves Δp = dt·(q'/K)^n.
  const Material cubic({kE, kNu, k, 3.0});
  const LawUpdate c = creep(kNorton, trial, cubic, 2.0);
  EXPECT_NEAR(c.p, 2.0 * std::pow((q - 3 * kMu * c.p) / k, 3.0), 1e-14);
}

TEST(Creep, NoFlowCases) {
  const double prim[1] = {4e-4};
  struct Case {
    std::uint8_t law;
    Material m;
  };
  const Case cases[] = {
      {kNorton, Material({kE, kNu, 50.0, 2.0})},
      {kLemaitre, Material({kE, kNu, 50.0, 2.0, 0.3})},
      {kBlackburn, Material({kE, kNu, 1e-3, 0.05, 2.0, 1e-4, 0.05})},
      {kChaboche, Material({kE, kNu, 1.0, 50.0, 2.0, 100.0, 10.0, 5.0, 2.0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(plasticity_law(c.law).name()));
    const LawState s = c.law == kBlackburn ? state_with(prim, 0.01) : state_with({}, 0.01);
    // A hydrostatic trial passes through.
    const LawUpdate h = creep(c.law, {7, 7, 7, 0, 0, 0}, c.m, 1.0, s);
    EXPECT_EQ(h.stress, (Vec6{7, 7, 7, 0, 0, 0}));
    EXPECT_EQ(h.p, 0.01);
    EXPECT_EQ(h.internal_count, s.internal.size());
    // No time, or a negative one, no flow; Blackburn keeps its primary strain (dt = −1/r₁ too).
    for (double dt : {0.0, -0.5, -3.0}) {
      const LawUpdate u = creep(c.law, {30, -10, 5, 8, -6, 12}, c.m, dt, s);
      EXPECT_EQ(u.stress, (Vec6{30, -10, 5, 8, -6, 12}));
      EXPECT_EQ(u.p, 0.01);
      if (c.law == kBlackburn) {
        ASSERT_EQ(u.internal_count, 1u);
        EXPECT_EQ(u.internal[0], prim[0]);
      }
    }
  }
}

TEST(Creep, BlackburnAndLemaitreSolveTheirRateEquations) {
  const Vec6 trial = {30, -10, 5, 8, -6, 12};
  const double q = q_of(trial), dt = 0.7;
  // Blackburn: primary stage by backward Euler plus the steady stage.
  const double a1 = 1e-3, alpha1 = 0.05, r1 = 2.0, bs = 1e-5, beta_s = 0.08;
  const double prim[1] = {2e-4};
  const LawUpdate b =
      creep(kBlackburn, trial, Material({kE, kNu, a1, alpha1, r1, bs, beta_s}), dt, state_with(prim, 0.01));
  const double qb = q - 3 * kMu * (b.p - 0.01);
  const double pp = (prim[0] + dt * r1 * a1 * std::sinh(alpha1 * qb)) / (1 + dt * r1);
  EXPECT_NEAR(q_of(b.stress), qb, 1e-10);
  EXPECT_NEAR(b.internal[0], pp, 1e-15);
  EXPECT_NEAR(b.p - 0.01, dt * (bs * std::sinh(beta_s * qb) + std::max(r1 * (a1 * std::sinh(alpha1 * qb) - pp), 0.0)),
              1e-14);
  // r₁ = 0: secondary creep only, p_prim kept.
  const LawUpdate s = creep(kBlackburn, trial, Material({kE, kNu, a1, alpha1, 0.0, bs, beta_s}), dt, state_with(prim));
  EXPECT_EQ(s.internal[0], prim[0]);
  EXPECT_NEAR(s.p, dt * bs * std::sinh(beta_s * (q - 3 * kMu * s.p)), 1e-14);
  // Lemaitre from p = 0 with M > 0: a finite first step.
  const double k = 50.0, n = 2.0, em = 0.4;
  const LawUpdate l = creep(kLemaitre, trial, Material({kE, kNu, k, n, em}), dt);
  ASSERT_GT(l.p, 0.0);
  EXPECT_NEAR(l.p, dt * std::pow((q - 3 * kMu * l.p) / k, n) * std::pow(std::max(l.p, 1e-12), -em), 1e-13);
  EXPECT_EQ(l.internal_count, 0u);
}

TEST(Creep, RefusalsNameTheLaw) {
  const Vec6 t = {30, -10, 5, 8, -6, 12};
  EXPECT_EQ(error_of([&] { creep(kNorton, t, Material({kE, kNu, 0.0, 1.0}), 1.0); }),
            "plasticity (creep_norton): K = 0 must be positive");
  EXPECT_EQ(error_of([&] { creep(kLemaitre, t, Material({kE, kNu, -2.0, 1.0, 0.0}), 1.0); }),
            "plasticity (creep_lemaitre): K = -2 must be positive");
  // A primary strain far below zero keeps the rate positive at any multiplier: no root.
  const double prim[1] = {-1e10};
  EXPECT_EQ(error_of([&] {
              creep(kBlackburn, {1e-9, 0, 0, 0, 0, 0}, Material({kE, kNu, 1e-3, 0.05, 1.0, 0.0, 0.05}), 1.0,
                    state_with(prim));
            }).rfind("plasticity (creep_blackburn): no viscoplastic multiplier solves the step — Δp − dt·rate(Δp) "
                     "stays negative on every Δp tried up to ", 0),
            0u);
  // The scalar solve on its own: a rate growing faster than x has no root.
  EXPECT_EQ(error_of([] { solve_rate_multiplier([](double x) { return 1.0 + x * x; }, 1e-3, 1.0, "creep_norton"); }),
            "plasticity (creep_norton): no viscoplastic multiplier solves the step — Δp − dt·rate(Δp) stays negative "
            "on every Δp tried up to 1152921504606847");
  EXPECT_EQ(solve_rate_multiplier([](double) { return 0.0; }, 1.0, 1.0, "x"), 0.0);
  EXPECT_NEAR(solve_rate_multiplier([](double x) { return 2.0 - x; }, 1.0, 3.0, "x"), 1.5, 1e-14);
  // The same equation in units of s: Δp = 1.5·s to the same relative accuracy, from the step's own scale
  // or, without one, from dt·rate(0).
  for (double s : {1e-300, 1e-15, 1.0, 1e20})
    for (double start : {s, 0.0}) {
      const double dp = solve_rate_multiplier([s](double x) { return 2.0 * s - x; }, start, 3.0, "x");
      EXPECT_NEAR(dp / s, 1.5, 1e-14) << s << " " << start;
    }
}

// ---- Chaboche ---------------------------------------------------------------------------------

Material chaboche(double k, double drag, double n, double c1, double g1, double b, double q) {
  return Material({kE, kNu, k, drag, n, c1, g1, b, q});
}
Material lemaitre_chaboche(double k, double drag, double n, double c1, double g1, double b, double q, double s,
                           double se, double dc) {
  return Material({kE, kNu, k, drag, n, c1, g1, b, q, s, se, dc});
}

TEST(Chaboche, WithoutHardeningOrThresholdItIsNorton) {
  const Material c = chaboche(0, 50, 3, 0, 0, 0, 0), n({kE, kNu, 50.0, 3.0});
  LawState a;
  a.p = 0.01;
  a.plastic_strain = {1e-3, 0, -1e-3, 0, 2e-4, 0};
  for (const Vec6& t : {Vec6{30, -10, 5, 8, -6, 12}, Vec6{0, 0, 0, 0, 0, 40}, Vec6{-100, 20, 20, 0, 0, 0}})
    for (double dt : {1e-3, 0.3, 50.0}) {
      const LawUpdate v = creep(kChaboche, t, c, dt, a), r = creep(kNorton, t, n, dt, a);
      EXPECT_NEAR(v.p, r.p, 1e-13);
      for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_NEAR(v.stress[i], r.stress[i], 1e-9);
        EXPECT_NEAR(v.plastic_strain[i], r.plastic_strain[i], 1e-13);
        EXPECT_EQ(v.internal[i], 0.0);
      }
      EXPECT_EQ(v.internal_count, 7u);
    }
}

// Shear strain held growing for a long time: X and R reach C₁/γ₁ (equivalent) and Q.
TEST(Chaboche, HardeningSaturatesAtItsClosedFormLimits) {
  const double c1 = 2000, g1 = 50, b = 100, q = 15;
  for (std::uint8_t law : {kChaboche, kLemaitreChaboche}) {
    const Material m = law == kChaboche ? chaboche(5, 10, 2, c1, g1, b, q)
                                        : lemaitre_chaboche(5, 10, 2, c1, g1, b, q, 1e3, 1.0, 0.0);
    History h;
    const PlasticityLaw& l = plasticity_law(law);
    for (int step = 1; step <= 400; ++step)
      h.take(l.integrate_point({0, 0, 0, 0, 0, 5e-3 * step}, h.state, m.view(), Kinematics::Full3D, 0.5));
    ASSERT_EQ(h.n_internal, law == kChaboche ? 7u : 8u);
    EXPECT_NEAR(std::sqrt(3.0) * h.internal[5], c1 / g1, 1e-6 * c1 / g1);
    EXPECT_NEAR(h.internal[6], q, 1e-9 * q);
    if (law == kLemaitreChaboche) {
      EXPECT_EQ(h.internal[7], 0.0) << "D_c = 0 keeps the damage at zero";
    }
  }
}

TEST(Chaboche, DamageIsCappedAndEnforcedAndSRefused) {
  const Vec6 t = {30, -10, 5, 8, -6, 12};
  for (double dc : {0.05, 0.3, -1.0}) {
    const Material m = lemaitre_chaboche(1, 20, 2, 100, 10, 5, 2, 1e-4, 1.0, dc);
    History h;
    for (int step = 1; step <= 30; ++step)
      h.take(plasticity_law(kLemaitreChaboche)
                 .integrate_point({0, 0, 0, 0, 0, 4e-3 * step}, h.state, m.view(), Kinematics::Full3D, 1.0));
    EXPECT_LE(h.internal[7], std::max(dc, 0.0));
    if (dc > 0) {
      EXPECT_EQ(h.internal[7], dc) << "the damage reaches its cap";
    }
  }
  // Inside the elastic domain nothing flows but the cap is re-applied, and the stress is the
  // effective trial (here the trial itself, from a zero stress) times 1 − D.
  const Material capped = lemaitre_chaboche(1e3, 20, 2, 100, 10, 5, 2, 1e-4, 1.0, 0.3);
  const double start[8] = {1, 2, -3, 0, 0, 0.5, 4, 0.6};
  const LawUpdate e = creep(kLemaitreChaboche, t, capped, 1.0, state_with(start, 0.2));
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(e.stress[i], 0.7 * t[i], 1e-14) << i;
  EXPECT_EQ(e.p, 0.2);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(e.internal[i], start[i]);
  EXPECT_EQ(e.internal[7], 0.3);
  // D close to 1 divides by 1e-6, not zero.
  const double broken[8] = {0, 0, 0, 0, 0, 0, 0, 1.0};
  const LawUpdate w = creep(kLemaitreChaboche, t, lemaitre_chaboche(1, 20, 1, 0, 0, 0, 0, 1e-4, 1.0, 1.0), 1e-9,
                            state_with(broken));
  for (double s : w.stress) EXPECT_TRUE(std::isfinite(s));
  EXPECT_GT(w.p, 0.0);
  // S = 0 is refused, whatever the deviator.
  const Material no_s = lemaitre_chaboche(1, 20, 2, 100, 10, 5, 2, 0.0, 1.0, 0.3);
  for (const Vec6& trial : {t, Vec6{4, 4, 4, 0, 0, 0}})
    EXPECT_EQ(error_of([&] { creep(kLemaitreChaboche, trial, no_s, 1.0); }),
              "plasticity (viscoplastic_lemaitre_chaboche): S = 0 must be positive");
  EXPECT_EQ(error_of([&] { creep(kChaboche, t, chaboche(1, 0, 2, 0, 0, 0, 0), 1.0); }),
            "plasticity (viscoplastic_chaboche): K = 0 must be positive");
  // A negative threshold is refused; a negative saturation Q softens the threshold k + R only down
  // to zero, where the law is Norton's on the whole overstress.
  EXPECT_EQ(error_of([&] { creep(kChaboche, t, chaboche(-10, 1, 3, 0, 0, 0, 0), 1e3); }),
            "plasticity (viscoplastic_chaboche): k = -10 must be zero or positive");
  const LawUpdate soft = creep(kChaboche, t, chaboche(0, 1, 3, 0, 0, 1, -10), 1e3);
  EXPECT_NEAR(soft.p, creep(kNorton, t, Material({kE, kNu, 1.0, 3.0}), 1e3).p, 1e-13);
  EXPECT_LT(soft.internal[6], 0.0);
  // A back stress across the trial direction, recalled fast (C_1 = 0, γ_1 = 1e4): the flow turns
  // from s_tr − X_n towards s_tr as X decays with Δp, and the step ends on the flow rule along the
  // end-of-step s − X, with Δp = dt·(J(s − X)/K)^n.
  const double across[7] = {0, 0, 0, 0, 0, 50, 0};
  const LawUpdate turned =
      creep(kChaboche, {30, -15, -15, 0, 0, 0}, chaboche(0, 1, 3, 0, 1e4, 0, 0), 1e3, state_with(across));
  ASSERT_GT(turned.p, 0.0);
  Vec6 over;
  for (std::size_t i = 0; i < 6; ++i) over[i] = turned.stress[i] - (i < 3 ? trace(turned.stress) / 3.0 : 0.0) -
                                                turned.internal[i];
  const double j = q_of(over);
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_NEAR(turned.plastic_strain[i], turned.p * 1.5 * over[i] / j, 1e-10 * turned.p) << i;
  EXPECT_NEAR(turned.p, 1e3 * j * j * j, 1e-10 * turned.p);
  EXPECT_LT(turned.plastic_strain[5], 0.0) << "the shear of X_n turns the flow";
}

// The damaged law's stress is (1 − D)·C:(ε − εp) along an isochoric ramp, and an elastic unloading
// step from it has the slope (1 − D)·2μ on σ_xx.
TEST(Chaboche, DamagedStressIsTheEffectiveOneTimesOneMinusD) {
  const Material m = lemaitre_chaboche(0.05, 5, 2, 40, 100, 30, 0.05, 5e-4, 1.0, 0.9);
  const PlasticityLaw& law = plasticity_law(kLemaitreChaboche);
  History h;
  auto effective = [&](const Vec6& strain, const Vec6& plastic) {
    Vec6 e;
    for (std::size_t i = 0; i < 6; ++i) e[i] = strain[i] - plastic[i];
    const double tr = trace(e);
    Vec6 s;
    for (std::size_t i = 0; i < 6; ++i) s[i] = 2 * kMu * e[i] + (i < 3 ? kLambda * tr : 0.0);
    return s;
  };
  for (int step = 1; step <= 40; ++step) {
    const double e = 0.02 * step / 40;
    h.take(law.integrate_point({e, -e / 2, -e / 2, 0, 0, 0}, h.state, m.view(), Kinematics::Full3D, 0.05));
    const Vec6 s = effective(h.state.strain, h.state.plastic_strain);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(h.state.stress[i], (1 - h.internal[7]) * s[i], 1e-12) << step;
  }
  const double d = h.internal[7];
  ASSERT_GT(d, 0.01);
  ASSERT_LT(d, 0.9);
  const double before = h.state.stress[0], de = 1e-7;
  const PointUpdate back = law.integrate_point({0.02 - de, -(0.02 - de) / 2, -(0.02 - de) / 2, 0, 0, 0}, h.state,
                                               m.view(), Kinematics::Full3D, 0.0);
  ASSERT_EQ(back.update.p, h.state.p) << "no time, no flow: an elastic unloading";
  EXPECT_NEAR((before - back.update.stress[0]) / de, (1 - d) * 2 * kMu, 1e-6 * 2 * kMu);
}

// Under a shear reversal the back stress starts the reverse flow before −(R + k).
TEST(Chaboche, BackStressAdvancesReverseFlow) {
  const Material m = chaboche(10, 5, 2, 5000, 20, 0, 0);
  History h;
  const PlasticityLaw& l = plasticity_law(kChaboche);
  for (int step = 1; step <= 20; ++step)
    h.take(l.integrate_point({0, 0, 0, 0, 0, 5e-3 * step}, h.state, m.view(), Kinematics::Full3D, 0.1));
  ASSERT_GT(h.internal[5], 0.0);
  const double p = h.state.p;
  double tau = h.state.stress[5];
  for (int step = 1; step <= 100; ++step) {
    h.take(l.integrate_point({0, 0, 0, 0, 0, 0.1 - 2e-3 * step}, h.state, m.view(), Kinematics::Full3D, 0.1));
    if (h.state.p > p) break;
    tau = h.state.stress[5];
  }
  ASSERT_GT(h.state.p, p);
  EXPECT_GT(std::sqrt(3.0) * tau, -10.0) << "reverse flow before −k in the reversed direction";
}

// ---- tangents ---------------------------------------------------------------------------------

struct LawCase {
  const char* label;
  std::uint8_t law;
  Names names;
  std::vector<double> values;
  double dt;
  bool symmetric;  // the algorithmic tangent is symmetric (not so for a cutting plane)
  double amplitude = 1e-3;  // of the nodal displacements
  // Whether a plane-stress cell keeps a stiffness to compare (not at zero strength, where the
  // condensed tangent vanishes and the differences hold only the plane-stress tolerance).
  bool plane_stress = true;
};

const std::vector<LawCase>& law_cases() {
  static const std::vector<LawCase> cases = {
      {"drucker_prager associated", kDruckerPrager, {"E", "nu", "friction", "k", "psi", "H", "k_ult"},
       {kE, kNu, 0.2, 0.03, 0.2, 5.0, 0.06}, 0.0, true},
      {"drucker_prager", kDruckerPrager, {"E", "nu", "friction", "k", "psi", "H", "k_ult"},
       {kE, kNu, 0.2, 0.03, 0.05, 5.0, 0.06}, 0.0, false},
      {"drucker_prager sand", kDruckerPrager, {"E", "nu", "friction", "k", "psi"}, {kE, kNu, 0.2, 0.0, 0.2}, 0.0,
       true, 1e-3, false},
      {"isotropic softening", kIsotropic, {"E", "nu", "sigma_y", "H"}, {kE, kNu, 0.1, -20.0}, 0.0, true},
      {"isotropic exhausted", kIsotropic, {"E", "nu", "sigma_y", "H"}, {kE, kNu, 0.02, -200.0}, 0.0, true, 1e-3,
       false},
      {"ottosen", kOttosen, {"E", "nu", "a", "b", "k_1", "k_2", "sigma_c"},
       {kE, kNu, 1.2759, 3.1962, 11.7365, 0.9801, 0.1}, 0.0, false, 2e-4},
      {"creep_norton", kNorton, {"E", "nu", "K", "n"}, {kE, kNu, 5.0, 3.0}, 1.0, true},
      {"creep_blackburn", kBlackburn, {"E", "nu", "A_1", "alpha_1", "r_1", "B_s", "beta_s"},
       {kE, kNu, 1e-3, 5.0, 2.0, 1e-4, 5.0}, 1.0, true},
      {"creep_lemaitre", kLemaitre, {"E", "nu", "K", "N", "M"}, {kE, kNu, 5.0, 3.0, 0.3}, 1.0, true},
      {"viscoplastic_chaboche", kChaboche, {"E", "nu", "k", "K", "n", "C_1", "gamma_1", "b", "Q"},
       {kE, kNu, 0.05, 0.5, 3.0, 10.0, 20.0, 5.0, 0.05}, 1.0, true},
      {"viscoplastic_lemaitre_chaboche", kLemaitreChaboche,
       {"E", "nu", "k", "K", "n", "C_1", "gamma_1", "b", "Q", "S", "s", "D_c"},
       {kE, kNu, 0.05, 0.5, 3.0, 10.0, 20.0, 5.0, 0.05, 1e-3, 1.0, 0.3}, 1.0, true},
  };
  return cases;
}

// The assembled tangent of one cell is the (symmetric part of the) derivative of its internal forces.
TEST(PlasticityLawTangent, OneCellTangentIsTheDerivativeOfItsInternalForces) {
  for (const LawCase& lc : law_cases())
    for (Kinematics k : {Kinematics::PlaneStrain, Kinematics::PlaneStress, Kinematics::Full3D}) try {
      // The condensed plane-stress tangent of a symmetrised unsymmetric one is no symmetric part.
      if ((!lc.symmetric || !lc.plane_stress) && k == Kinematics::PlaneStress) continue;
      SCOPED_TRACE(std::string(lc.label) + " " + std::string(kinematics_text(k)));
      const OneCell c(k, lc.law, lc.names, lc.values, lc.dt);
      std::vector<double> u(c.dofs, 0.0);
      for (std::size_t i = 0; i < c.dofs; ++i) u[i] = lc.amplitude * std::sin(1.3 * static_cast<double>(i) + 0.4);
      const std::size_t p_at = (k == Kinematics::Full3D ? 6 : 3) + 6;
      const SubElementField s = c.state(u);
      double flow = 0.0;
      for (std::size_t g = 0; g < s.gauss_count(); ++g) flow = std::max(flow, s.point_slice(0, g)[p_at]);
      ASSERT_GT(flow, 0.0) << "the cell flows";
      const std::vector<double> kt = c.tangent(u);
      const std::size_t n = c.dofs;
      std::vector<double> fd(n * n);
      const double h = 1e-8;
      for (std::size_t j = 0; j < n; ++j) {
        std::vector<double> up = u, down = u;
        up[j] += h;
        down[j] -= h;
        const std::vector<double> fp = c.forces(up), fm = c.forces(down);
        for (std::size_t i = 0; i < n; ++i) fd[i * n + j] = (fp[i] - fm[i]) / (2 * h);
      }
      double scale = 0.0, err = 0.0;
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
          scale = std::max(scale, std::abs(kt[i * n + j]));
          err = std::max(err, std::abs((fd[i * n + j] + fd[j * n + i]) / 2 - kt[i * n + j]));
        }
      EXPECT_LT(err, 1e-4 * scale);
    } catch (const Error& e) { ADD_FAILURE() << lc.label << " " << kinematics_text(k) << ": " << e.display(); }
}

}  // namespace
