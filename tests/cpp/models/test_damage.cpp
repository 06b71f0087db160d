/*
 * Checks three damage laws at three levels, from a single strain point up to strain histories on a
 * cell. The point tests go through run, which hands a strain, a history and a material list
 * straight to a law and compares the result with fixed numbers. The record tests wrap the same
 * laws in a sub-model and look at component names, matrix blocks, error texts and the state after
 * one integration. The path tests use Path to feed the state of one step into the next and compare
 * with closed formulas written in the tests. In the integrated states the stresses come first,
 * then the scalar damage, then the internal variables of the law, so slot numbers such as v[7]
 * depend on the number of stress components.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "assembly_kernels.hpp"
#include "model_fixtures.hpp"
#include "physics_conformance.hpp"
#include "plasticity_fixtures.hpp"
#include "solid_meshes.hpp"
#include "models/cell_geometry.hpp"
#include "models/continuum/continuum.hpp"
#include "models/continuum/voigt.hpp"
#include "models/damage.hpp"
#include "models/damage/law.hpp"
#include "models/elasticity.hpp"
#include "models/drivers.hpp"

namespace {

using namespace pym;
using namespace model_fixtures;
using assembly_kernels::uniform_material;
using plasticity_fixtures::hex;
using plasticity_fixtures::quad;
using plasticity_fixtures::space_for;

// The enumerators are passed directly as the std::uint8_t that damage_law takes; the enum is
// unscoped so that this conversion needs no cast. The numbers select the law, so they must stay in
// step with damage_law.
enum Law : std::uint8_t { kMazars = 0, kTc = 1, kSic = 2 };

// Largest damage a law may return, one minus 1e-12, so a trace of stiffness remains. Tests compare
// it with EXPECT_EQ, so it must be the very same double the laws clamp to.
constexpr double kCeiling = 0.999999999999;

// Material values with the identity index list.
struct Material {
  std::vector<double> values;
  std::vector<std::uint32_t> indices;

  // Fills indices with 0, 1, 2, ..., so entry i of the law's material list is read from values[i].
  // Both lists have the same length, which is how a list that is too short reaches the law as
  // such.
  explicit Material(std::vector<double> v) : values(std::move(v)) {
    for (std::uint32_t i = 0; i < values.size(); ++i) indices.push_back(i);
  }
  DamageMaterial view() const { return DamageMaterial{values, indices}; }
};

// Makes one update without any mesh or field. An empty previous stands for a point with no
// history, so the law starts from its own thresholds; dim matters for the law with material axes,
// whose axis list is shorter in 2-D.
DamageUpdate run(std::uint8_t law, const Material& m, const Sym6& strain, std::vector<double> previous = {},
                 std::size_t dim = 3) {
  return damage_law(law).update(strain, previous, m.view(), dim);
}

// The compare is clipped at the end of s, so a text shorter than the prefix gives false instead of
// reading past the end.
bool starts(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// a ≈ b to a few ulps of the larger.
void expect_close(double a, double b, const std::string& what) {
  // The tolerance is relative, so with an expected value of 0 it shrinks along with the result and
  // in practice only an exact zero passes.
  EXPECT_NEAR(a, b, 4e-15 * std::max(std::abs(a), std::abs(b)) + 1e-300) << what;
}

// ---- the laws at one point ---------------------------------------------------------------------

const Material kMazarsMaterial({30000, 0.2, 1e-4, 1, 10000, 1.2, 1500});

// The material order is E, ν, the strain threshold, then A and B for tension and A and B for
// compression. In the tension case kappa = 2e-4, so the damage is 1 − exp(−10000·1e-4) = 0.632,
// and the elastic stress 33333.3·2e-4 = 6.667 drops to 2.4525.
TEST(MazarsLaw, GoldenPoints) {
  struct Case {
    const char* what;
    Sym6 strain;
    std::vector<double> previous;
    double kappa, damage, sigma_xx;
  };
  // The uniaxial compression row has two positive principal strains of 8e-5, which combine to
  // √2·8e-5 = 1.131e-4 and just pass the threshold of 1e-4. With no lateral strain nothing is
  // positive, so kappa stays at the threshold and the stress is elastic.
  const Case cases[] = {
      {"below the threshold", {5e-5, 0, 0, 0, 0, 0}, {}, 1e-4, 0.0, 1.6666666666666667},
      {"tension", {2e-4, 0, 0, 0, 0, 0}, {}, 2e-4, 0.6321205588285577, 2.4525296078096157},
      {"unloaded from a larger kappa", {1.5e-4, 0, 0, 0, 0, 0}, {3e-4}, 3e-4, 0.8646647167633873, 0.6766764161830635},
      {"compression without lateral strain", {-4e-4, 0, 0, 0, 0, 0}, {}, 1e-4, 0.0, -13.333333333333334},
      {"uniaxial compressive stress",
       {-4e-4, 8e-5, 8e-5, 0, 0, 0},
       {},
       1.1313708498984761e-4,
       1.9198410129317445e-4,
       -11.997696190784481},
  };
  for (const Case& c : cases) {
    const DamageUpdate u = run(kMazars, kMazarsMaterial, c.strain, c.previous);
    EXPECT_EQ(u.count, 1u) << c.what;
    expect_close(u.state[0], c.kappa, c.what);
    expect_close(u.damage, c.damage, c.what);
    expect_close(u.stress[0], c.sigma_xx, c.what);
  }
  const DamageUpdate low = run(kMazars, kMazarsMaterial, {5e-5, 0, 0, 0, 0, 0});
  expect_close(low.stress[1], 0.41666666666666674, "sigma_yy");
  expect_close(low.stress[2], 0.41666666666666674, "sigma_zz");
  // Pure shear sits on the threshold: at most round-off damage.
  const DamageUpdate shear = run(kMazars, kMazarsMaterial, {0, 0, 0, 0, 0, 1e-4});
  EXPECT_LT(shear.damage, 1e-15);
  // The shear slot holds the tensor strain, not the engineering one: 2μ·1e-4 with μ = 12500 gives
  // 2.5.
  EXPECT_NEAR(shear.stress[5], 2.5, 1e-14);
  // A huge strain: the ceiling, never 1.
  const DamageUpdate huge = run(kMazars, kMazarsMaterial, {1, 0, 0, 0, 0, 0});
  EXPECT_EQ(huge.damage, kCeiling);
  // Dividing by the elastic stress leaves 1 − damage, which must be the 1e-12 left by the ceiling.
  // The tolerance is wide relative to that value because subtracting two numbers so close to 1
  // loses most of the digits.
  EXPECT_NEAR(huge.stress[0] / (30000.0 * 1.0 * (1 - 0.2) / (1.2 * 0.6)), 1e-12, 1e-15);
}

// Only kappa is kept: the damage follows the present strain state and vanishes when no principal
// strain is positive, while kappa stays.
TEST(MazarsLaw, DamageFollowsThePresentStrainStateAndKappaStays) {
  const DamageUpdate pulled = run(kMazars, kMazarsMaterial, {3e-4, 0, 0, 0, 0, 0});
  // Kappa is 3e-4 here, giving 1 − exp(−2) = 0.865. The assertion makes sure the point is truly
  // damaged, since otherwise the zero damage checked below would prove nothing.
  ASSERT_GT(pulled.damage, 0.8);
  const DamageUpdate squeezed = run(kMazars, kMazarsMaterial, {-1e-4, -1e-4, -1e-4, 0, 0, 0}, {pulled.state[0]});
  EXPECT_EQ(squeezed.state[0], pulled.state[0]);
  EXPECT_EQ(squeezed.damage, 0.0);
  // Under equal strains the stress is the bulk modulus times the volume strain: 16666.7·(−3e-4) =
  // −5, with no reduction although kappa is still 3e-4.
  const double bulk = 30000.0 / (3 * (1 - 2 * 0.2));
  expect_close(squeezed.stress[0], -3e-4 * bulk, "hydrostatic");
  // A NaN history is ignored by the maxima.
  const DamageUpdate nan_prev = run(kMazars, kMazarsMaterial, {2e-4, 0, 0, 0, 0, 0}, {std::nan("")});
  expect_close(nan_prev.damage, 0.6321205588285577, "NaN history");
}

// The order is E, ν, tensile strength, compressive strength, then the tension and compression
// softening parameters.
const Material kTcMaterial({30000, 0.2, 3, 30, 1, 1});

TEST(DamageTcLaw, GoldenPoints) {
  struct Case {
    const char* what;
    Sym6 strain;
    std::vector<double> previous;
    double d_plus, d_minus, sigma_xx;
  };
  const Case cases[] = {
      {"zero strain", {0, 0, 0, 0, 0, 0}, {}, 0.0, 0.0, 0.0},
      {"tension", {1e-4, 0, 0, 0, 0, 0}, {}, 0.10127016886644558, 0.0, 2.995766103778515},
      {"more tension", {2e-4, 0, 0, 0, 0, 0}, {}, 0.8433924908096186, 0.0, 1.0440500612692092},
      {"after a larger r+", {1e-4, 0, 0, 0, 0, 0}, {0.05, 0.0}, 0.9474969026534762, 0.0, 0.1750103244884127},
      {"uniaxial compression at half f_c", {-5e-4, 1e-4, 1e-4, 0, 0, 0}, {}, 0.0, 0.0, -15.0},
      {"uniaxial compression past f_c", {-1.2e-3, 2.4e-4, 2.4e-4, 0, 0, 0}, {}, 0.0, 0.1737767223142731,
       -29.744037996686167},
  };
  for (const Case& c : cases) {
    const DamageUpdate u = run(kTc, kTcMaterial, c.strain, c.previous);
    EXPECT_EQ(u.count, 4u) << c.what;
    expect_close(u.state[2], c.d_plus, c.what);
    expect_close(u.state[3], c.d_minus, c.what);
    // The scalar damage is the larger of the two parts. It is a summary value: the stress is
    // formed from d+ and d- separately, as the next test shows.
    expect_close(u.damage, std::max(c.d_plus, c.d_minus), c.what);
    EXPECT_NEAR(u.stress[0], c.sigma_xx, 1e-13 * std::max(1.0, std::abs(c.sigma_xx))) << c.what;
  }
  const DamageUpdate zero = run(kTc, kTcMaterial, {0, 0, 0, 0, 0, 0});
  expect_close(zero.state[0], 0.017320508075688773, "r0+");
  // r0- is τ⁻ of a uniaxial compressive stress f_c: √(√3·(√2/3 − 0.057)·f_c).
  expect_close(zero.state[1], 4.640376121273899, "r0-");
  expect_close(run(kTc, kTcMaterial, {1e-4, 0, 0, 0, 0, 0}, {0.05, 0.0}).state[0], 0.05, "r+ kept");
  const DamageUpdate past = run(kTc, kTcMaterial, {-1.2e-3, 2.4e-4, 2.4e-4, 0, 0, 0});
  // The stress is −36, and r- grows with the square root of the stress: 4.6404·√(36/30) = 5.0833.
  EXPECT_NEAR(past.state[1], 5.083277353860086, 1e-14);
  // With the compression parameter at 0.5 both terms of the softening formula count. The ratio
  // r-/r0- is 1.0954, so d- = 1 − 0.5/1.0954 − 0.5·exp(2·(1 − 1.0954)) = 0.1305, against 0.1738
  // when the parameter is 1 and the first term vanishes.
  const DamageUpdate half = run(kTc, Material({30000, 0.2, 3, 30, 1, 0.5}), {-1.2e-3, 2.4e-4, 2.4e-4, 0, 0, 0});
  EXPECT_NEAR(half.state[3], 0.13045289656949816, 1e-14);
  // At an elastic stress of −9000 the remaining exponential is about 1e-14, below the 1e-12 the
  // ceiling leaves, so the clamp decides the result.
  EXPECT_EQ(run(kTc, kTcMaterial, {-0.3, 0.06, 0.06, 0, 0, 0}).state[3], kCeiling);
  // Pure shear at a principal stress of ±2.5, far below both strengths in compression: no damage.
  const DamageUpdate shear = run(kTc, kTcMaterial, {0, 0, 0, 0, 0, 1e-4});
  EXPECT_EQ(shear.state[2], 0.0);
  EXPECT_EQ(shear.state[3], 0.0);
  EXPECT_NEAR(shear.stress[0], 0.0, 1e-14);
  EXPECT_NEAR(shear.stress[1], 0.0, 1e-14);
  EXPECT_NEAR(shear.stress[5], 2.5, 1e-14);
}

// A crack closed in compression: the compressive stiffness comes back, and tension after
// compression damage is weakened by d+ alone.
TEST(DamageTcLaw, TensionAndCompressionDamagesActOnTheirOwnParts) {
  const DamageUpdate cracked = run(kTc, kTcMaterial, {3e-4, 0, 0, 0, 0, 0});
  ASSERT_GT(cracked.state[2], 0.9);
  const std::vector<double> history(cracked.state.begin(), cracked.state.begin() + 4);
  // All the normal stresses of this strain are negative, so the large d+ in the history has no
  // tensile part to act on and the full elastic stress must return.
  const DamageUpdate closed = run(kTc, kTcMaterial, {-1e-6, 0, 0, 0, 0, 0}, history);
  const Sym6 sigma = effective_stress({-1e-6, 0, 0, 0, 0, 0}, lame_constants(30000, 0.2));
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(closed.stress[i], sigma[i], 1e-15) << i;
  const DamageUpdate crushed = run(kTc, kTcMaterial, {-2e-3, 4e-4, 4e-4, 0, 0, 0});
  ASSERT_GT(crushed.state[3], 0.5);
  const std::vector<double> h2(crushed.state.begin(), crushed.state.begin() + 4);
  // Here r+ = √(1.6667·5e-5) = 0.0091 stays under its threshold of 0.0173, so d+ is 0. The stress
  // is purely tensile, so the d- of about 0.56 in the history leaves it untouched.
  const DamageUpdate pulled = run(kTc, kTcMaterial, {5e-5, 0, 0, 0, 0, 0}, h2);
  const Sym6 s2 = effective_stress({5e-5, 0, 0, 0, 0, 0}, lame_constants(30000, 0.2));
  EXPECT_EQ(pulled.state[2], 0.0);
  EXPECT_NEAR(pulled.stress[0], s2[0], 1e-13);
  EXPECT_EQ(pulled.state[3], crushed.state[3]) << "d- is kept through r-";
}

// E = 200, ν = 0.25 (λ = μ = 80), ε0 = 0.0005, εc = 0.001, dmax = 0.9 on every axis.
Material sic_material(std::vector<double> axes, double dmax1 = 0.9) {
  // The list is E and ν, then threshold strain, characteristic strain and largest damage for each
  // of three axes. The axis vectors follow: V1 and V2 with six numbers in 3-D, or V1 alone with
  // two in 2-D.
  std::vector<double> v = {200, 0.25, 0.0005, 0.001, dmax1, 0.0005, 0.001, 0.9, 0.0005, 0.001, 0.9};
  v.insert(v.end(), axes.begin(), axes.end());
  return Material(std::move(v));
}

TEST(SicSicLaw, GoldenPoints) {
  // Damage of an axis strained to 0.001: 0.9·(1 − exp(−(0.001 − 0.0005)/0.001)) = 0.3541. The
  // stress along that axis becomes 0.24·(1 − 0.3541) = 0.1550, while the lateral stresses keep
  // their elastic 0.08 because their own axes are undamaged.
  const double d_half = 0.35412240625862995;
  const Material x3 = sic_material({1, 0, 0, 0, 1, 0});
  const DamageUpdate a = run(kSic, x3, {0.001, 0, 0, 0, 0, 0});
  EXPECT_EQ(a.count, 6u);
  expect_close(a.state[0], 0.001, "kappa_1");
  expect_close(a.state[3], d_half, "d_1");
  EXPECT_EQ(a.state[4], 0.0);
  EXPECT_EQ(a.state[5], 0.0);
  expect_close(a.stress[0], 0.15501062249792882, "sigma_xx");
  expect_close(a.stress[1], 0.08, "sigma_yy");
  expect_close(a.stress[2], 0.08, "sigma_zz");
  expect_close(a.damage, d_half, "damage");
  // The elastic shear stress is 2·80·0.001 = 0.16. With damage on the first axis only it is scaled
  // by √(1 − 0.3541) = 0.8037, not by the full factor that applies to the normal stress.
  expect_close(run(kSic, x3, {0.001, 0, 0, 0, 0, 0.001}).stress[5], 0.12858641607797877, "sigma_xy");
  // V2 is orthonormalised against V1.
  const DamageUpdate tilted = run(kSic, sic_material({1, 0, 0, 1, 1, 0}), {0.001, 0, 0, 0, 0, 0.001});
  const DamageUpdate straight = run(kSic, x3, {0.001, 0, 0, 0, 0, 0.001});
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(tilted.stress[i], straight.stress[i], 1e-17) << i;
  // 2-D, V1 along y: x is axis 2.
  const DamageUpdate y = run(kSic, sic_material({0, 1}), {0.001, 0, 0, 0, 0, 0}, {}, 2);
  EXPECT_EQ(y.state[0], 0.0);
  expect_close(y.state[1], 0.001, "kappa_2");
  expect_close(y.state[4], d_half, "d_2");
  const DamageUpdate squeezed = run(kSic, x3, {-0.002, 0, 0, 0, 0, 0});
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(squeezed.state[i], 0.0) << i;
  expect_close(squeezed.stress[0], -0.48, "sigma_xx");
  // A previous kappa_1 keeps its damage at zero strain, whatever d_1 was given.
  const DamageUpdate kept = run(kSic, x3, {0, 0, 0, 0, 0, 0}, {0.002, 0, 0, 0.1, 0, 0});
  expect_close(kept.state[0], 0.002, "kappa_1 kept");
  expect_close(kept.state[3], 0.6991828558664132, "d_1 from kappa_1");
  // A largest damage of 1.5 would push d_1 past 1 at this strain, so the common ceiling has to cut
  // it off even though the material asks for more.
  EXPECT_EQ(run(kSic, sic_material({1, 0, 0, 0, 1, 0}, 1.5), {1, 0, 0, 0, 0, 0}).state[3], kCeiling);
}

TEST(SicSicLaw, DegenerateAxesFailWithTheMaterialFrameMessage) {
  const std::string tail =
      " — the orthotropy axes must be non-null and independent (V1, V2 are orthonormalised, so V2 need only be "
      "roughly perpendicular to V1)";
  const std::string plane_tail =
      " — in 2-D the first material axis (V1X, V1Y) must be non-null (it is normalised, and the second axis is it "
      "turned by 90° in the plane)";
  struct Case {
    std::vector<double> axes;
    std::size_t dim;
    std::string reason;  // empty: accepted
  };
  // The last two rows bracket the length below which an axis counts as null: 2.2e-16 is refused
  // and 2.3e-16 accepted, with the machine epsilon of a double, about 2.22e-16, between them. The
  // parallel V2 in the second row has twice the length of V1, so only its direction is at fault.
  const Case cases[] = {
      {{0, 0, 0, 0, 1, 0}, 3, "V1 is null"},
      {{1, 0, 0, 2, 0, 0}, 3, "V2 is null or parallel to V1"},
      {{0, 0}, 2, "V1 is null"},
      {{2.2e-16, 0}, 2, "V1 is null"},
      {{2.3e-16, 0}, 2, ""},
  };
  for (const Case& c : cases) {
    const Material m = sic_material(c.axes);
    const std::string e = error_of([&] { run(kSic, m, {0.001, 0, 0, 0, 0, 0}, {}, c.dim); });
    EXPECT_EQ(e, c.reason.empty() ? "" : "material frame: " + c.reason + (c.dim == 2 ? plane_tail : tail));
  }
}

TEST(DamageLaws, NamesAndMaterialViewChecks) {
  EXPECT_EQ(damage_law(kMazars).internal_variables(), (Names{"kappa"}));
  EXPECT_EQ(damage_law(kTc).internal_variables(), (Names{"r_plus", "r_minus", "d_plus", "d_minus"}));
  EXPECT_EQ(damage_law(kSic).internal_variables(), (Names{"kappa_1", "kappa_2", "kappa_3", "d_1", "d_2", "d_3"}));
  // Eleven scalars plus the axis numbers: 11 + 2 in 2-D and 11 + 6 in 3-D.
  EXPECT_EQ(damage_law(kSic).material_count(2), 13u);
  EXPECT_EQ(damage_law(kSic).material_count(3), 17u);
  const Material short_list({30000, 0.2, 1e-4});
  EXPECT_THROW(run(kMazars, short_list, {1e-4, 0, 0, 0, 0, 0}), Panic);
}

// ---- the physics -------------------------------------------------------------------------------

const Kinematics kSettings[] = {Kinematics::PlaneStress, Kinematics::PlaneStrain, Kinematics::Axisymmetric,
                                Kinematics::Full3D};

// Plane stress, plane strain and the axisymmetric setting all live on a 2-D mesh.
std::size_t dim_of(Kinematics k) { return k == Kinematics::Full3D ? 3 : 2; }

TEST(DamageRecord, StateNamesConformanceAndTexts) {
  EXPECT_EQ(damage_state_names(2, Kinematics::PlaneStrain, kMazars),
            (Names{"sigma_xx", "sigma_yy", "sigma_xy", "damage", "kappa"}));
  EXPECT_EQ(damage_state_names(2, Kinematics::Axisymmetric, kTc),
            (Names{"sigma_xx", "sigma_yy", "sigma_zz", "sigma_xy", "damage", "r_plus", "r_minus", "d_plus", "d_minus"}));
  EXPECT_EQ(damage_state_names(3, Kinematics::Full3D, kSic),
            (Names{"sigma_xx", "sigma_yy", "sigma_zz", "sigma_yz", "sigma_xz", "sigma_xy", "damage", "kappa_1",
                   "kappa_2", "kappa_3", "d_1", "d_2", "d_3"}));
  // Runs the general physics checks on all twelve pairs of setting and law. The behaviour's stress
  // components are the whole state list, including damage and internal variables, and not just the
  // stresses.
  for (Kinematics k : kSettings)
    for (std::uint8_t law : {kMazars, kTc, kSic}) {
      const SubModelHandle sub = damage_sub_model(space_for(k), k, damage_law(law));
      EXPECT_THAT_PHYSICS_CONFORMS(sub);
      const Behavior& b = *sub.read()->record().behavior();
      EXPECT_EQ(b.stress_components(), damage_state_names(dim_of(k), k, law));
      EXPECT_EQ(b.material_components(), damage_law(law).material_components(dim_of(k)));
      EXPECT_EQ(b.optional_material_components(), (Names{"alpha", "rho"}));
    }
  // A 3 by 3 grid of points cut into four quads. The connectivity lists sixteen entries but the
  // expected text says nine nodes, so shared nodes must be counted once.
  const CoordsHandle nine = registry(2, {0, 0, 1, 0, 2, 0, 0, 1, 1, 1, 2, 1, 0, 2, 1, 2, 2, 2});
  const SubSpaceHandle q9 = space_on(submesh(nine, ElementType::QUA4, {0, 1, 4, 3, 1, 2, 5, 4, 3, 4, 7, 6, 4, 5, 8, 7}));
  EXPECT_EQ(damage_sub_model(q9, Kinematics::PlaneStrain, damage_law(kMazars)).read()->record().describe(),
            "SubModel<Damage(PlaneStrain, mazars)>\n  primal var(s): u_x, u_y\n  dual var(s):   f_x, f_y\n  support: 9 "
            "node(s)");
  EXPECT_TRUE(starts(damage_sub_model(hex(), Kinematics::Full3D, damage_law(kTc)).read()->record().describe(), "SubModel<Damage(Full3D, damage_tc)>\n"));
  EXPECT_EQ(damage_sub_model(hex(), Kinematics::Full3D, damage_law(kTc)).read()->record().type_label(), "SubModel<Damage>");
  const CoordsHandle plane = registry(2, {0, 0, 1, 0});
  EXPECT_TRUE(starts(error_of([&] {
              damage_sub_model(space_on(submesh(plane, ElementType::SEG2, {0, 1})), Kinematics::PlaneStrain,
                               damage_law(kMazars));
            }), "Damage: a 1-D element in a 2-D space is a manifold, n"));
}

// No tangent: no Tangent block, and each tangent request fails with its message.
TEST(DamageRecord, BlocksAndTangentRefusals) {
  const SubSpaceHandle space = quad();
  const SubModelHandle sub = damage_sub_model(space, Kinematics::PlaneStrain, damage_law(kMazars));
  const SubElementFieldHandle mat = uniform_material(space, damage_law(kMazars).material_components(2),
                                                     {30000, 0.2, 1e-4, 1, 10000, 1.2, 1500});
  {
    auto r = sub.read();
    const Physics& p = r->record();
    // The three kinds the physics does support must each yield exactly one block; the Tangent kind
    // must yield none and have no layout.
    for (BlockKind k : {BlockKind::Stiffness, BlockKind::Mass, BlockKind::Geometric})
      EXPECT_EQ(p.build_blocks(k, mat).size(), 1u) << block_kind_text(k);
    EXPECT_TRUE(p.build_blocks(BlockKind::Tangent, mat).empty());
    EXPECT_FALSE(p.layout_for(BlockKind::Tangent).has_value());
  }
  const SubElementFieldHandle def = uniform_material(space, {"eps_xx", "eps_yy", "eps_xy"}, {1e-4, 0, 0});
  const SubElementFieldHandle prev = SubElementFieldHandle::make(sub.read()->initial_state(mat));
  const PointKernel pk = sub.read()->record().behavior()->point_kernel(def.unlocked(), prev.unlocked(), mat.unlocked());
  // These inputs have the right form for a tangent, so the call gets past the input check and
  // fails on the absent kernel. The plain inputs used afterwards have the wrong form and must fail
  // with the other message. Mixing them up would test the wrong refusal.
  const BlockInputs tangent = BlockInputs::tangent(def.unlocked(), prev.unlocked(), pk, 0.0);
  EXPECT_EQ(error_of([&] { solid_meshes::element_block_of(sub, space, mat, BlockKind::Tangent, tangent, 8); }),
            "no tangent kernel — element_tangent is undefined for this physics");
  EXPECT_EQ(error_of([&] { solid_meshes::element_block_of(sub, space, mat, BlockKind::Tangent, BlockInputs::plain(), 8); }),
            "Damage: the Tangent matrix was given the wrong inputs");
  EXPECT_EQ(error_of([&] { solid_meshes::element_block_of(sub, space, mat, BlockKind::Geometric, BlockInputs::plain(), 8); }),
            "Damage: the Geometric matrix was given the wrong inputs");
  // Room for a 3 by 3 matrix, one row and column for each of the three plane strain components.
  std::vector<double> point(9, 0.0);
  const PointArgs args{nullptr, 0, pk, def.unlocked().point_slice(0, 0), prev.unlocked().point_slice(0, 0),
                       mat.unlocked().point_slice(0, 0), 0.0};
  EXPECT_EQ(error_of([&] { sub.read()->record().behavior()->tangent_point(args, point); }),
            "no tangent kernel — tangent_point is undefined for this physics");
}

// The stiffness is the isotropic elastic one of E and ν, even under oblique sic_sic axes.
TEST(DamageRecord, StiffnessIsTheUndamagedIsotropicOne) {
  for (Kinematics k : kSettings) {
    const SubSpaceHandle space = space_for(k);
    // Size of the element matrix: 8 nodes with 3 displacements give 24, and 4 nodes with 2 give 8.
    const std::size_t dim = dim_of(k), n = dim == 3 ? 24 : 8;
    std::vector<double> values = {200, 0.25, 5e-4, 1e-3, 0.9, 5e-4, 1e-3, 0.9, 5e-4, 1e-3, 0.9};
    const std::vector<double> axes = dim == 3 ? std::vector<double>{1, 2, 0.5, -1, 0.3, 2} : std::vector<double>{0.6, 0.8};
    values.insert(values.end(), axes.begin(), axes.end());
    const SubElementFieldHandle mat = uniform_material(space, damage_law(kSic).material_components(dim), values);
    const BlockInputs plain = BlockInputs::plain();
    const std::vector<double> damaged =
        solid_meshes::element_block_of(damage_sub_model(space, k, damage_law(kSic)), space, mat, BlockKind::Stiffness,
                                       plain, n);
    const std::vector<double> elastic = solid_meshes::element_block_of(elasticity_sub_model(space, k, MaterialSymmetry::Isotropic), space,
                                                  mat, BlockKind::Stiffness, plain, n);
    // Compared bit for bit, without a tolerance. Both physics get the same material field, so any
    // influence of the axes or damage values, or even a different order of arithmetic, would show.
    EXPECT_EQ(damaged, elastic) << kinematics_text(k);
  }
}

// The strain each setting hands its law: plane stress solves ε_zz from ν, plane strain keeps 0.
TEST(DamageRecord, OutOfPlaneStrainHandedToTheLaw) {
  const double e = 200, nu = 0.25, lambda = 80, mu = 80;
  struct Case {
    Kinematics k;
    double sigma_xx;
  };
  // For a strain of 1e-3 plane stress gives 200/0.9375·1e-3 = 0.2133 and plane strain 240·1e-3 =
  // 0.24, so handing the law the wrong out-of-plane strain is far outside the tolerance.
  const Case cases[] = {{Kinematics::PlaneStress, e / (1 - nu * nu) * 1e-3}, {Kinematics::PlaneStrain, (lambda + 2 * mu) * 1e-3}};
  for (const Case& c : cases) {
    const SubSpaceHandle space = quad();
    const SubModelHandle sub = damage_sub_model(space, c.k, damage_law(kMazars));
    // eps_d0 far above the strain: the effective stress of the strain handed over.
    const SubElementFieldHandle mat =
        uniform_material(space, damage_law(kMazars).material_components(2), {e, nu, 1.0, 1, 1, 1, 1});
    const SubElementFieldHandle def = uniform_material(space, {"eps_xx", "eps_yy", "eps_xy"}, {1e-3, 0, 0});
    const SubElementFieldHandle prev = SubElementFieldHandle::make(sub.read()->initial_state(mat));
    const SubElementField s = sub.read()->integrate_behavior(def, prev, mat, 0.0);
    for (std::size_t g = 0; g < s.gauss_count(); ++g) EXPECT_NEAR(s.point_slice(0, g)[0], c.sigma_xx, 1e-15);
  }
}

TEST(DamageRecord, InitialStateAndRefusals) {
  struct Case {
    std::uint8_t law;
    std::vector<double> material;
    std::vector<double> internal;  // after integrating a zero strain
  };
  // The expected internal values are those after integration. At zero strain the first two laws
  // raise their history to the thresholds, for example kappa to 1e-4 and r+ to 3/√30000, while the
  // third keeps zeros because its kappa is the largest strain seen.
  const Case cases[] = {
      {kMazars, {30000, 0.2, 1e-4, 1, 10000, 1.2, 1500}, {1e-4}},
      {kTc, {30000, 0.2, 3, 30, 1, 1}, {3 / std::sqrt(30000.0), 4.640376121273899, 0, 0}},
      {kSic, {200, 0.25, 5e-4, 1e-3, 0.9, 5e-4, 1e-3, 0.9, 5e-4, 1e-3, 0.9, 1, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 0}},
  };
  const SubSpaceHandle space = hex();
  const Names strains = strain_component_names(3, Kinematics::Full3D);
  for (const Case& c : cases) {
    const SubModelHandle sub = damage_sub_model(space, Kinematics::Full3D, damage_law(c.law));
    const SubElementFieldHandle mat = uniform_material(space, damage_law(c.law).material_components(3), c.material);
    const SubElementField init = sub.read()->initial_state(mat);
    EXPECT_EQ(init.components(), damage_state_names(3, Kinematics::Full3D, c.law));
    const SubElementFieldHandle zero = uniform_material(space, strains, std::vector<double>(6, 0.0));
    const SubElementField s =
        sub.read()->integrate_behavior(zero, SubElementFieldHandle::make(init.clone()), mat, 0.0);
    for (std::size_t g = 0; g < s.gauss_count(); ++g) {
      const auto v = s.point_slice(0, g);
      // The first seven slots are the six stresses and the scalar damage, so the internal
      // variables start at slot 7.
      for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(v[i], 0.0) << i;
      for (std::size_t i = 0; i < c.internal.size(); ++i) expect_close(v[7 + i], c.internal[i], "internal");
    }
  }
  // A previous state without kappa; a material without eps_d0.
  const SubModelHandle sub = damage_sub_model(space, Kinematics::Full3D, damage_law(kMazars));
  const SubElementFieldHandle def = uniform_material(space, strains, std::vector<double>(6, 0.0));
  const SubElementFieldHandle mat = uniform_material(space, damage_law(kMazars).material_components(3),
                                                     {30000, 0.2, 1e-4, 1, 10000, 1.2, 1500});
  // The expected list in the message names only kappa: a previous state needs the internal
  // variables of the law but no stresses.
  const SubElementFieldHandle no_kappa = uniform_material(space, {"damage"}, {0.0});
  EXPECT_EQ(error_of([&] { sub.read()->integrate_behavior(def, no_kappa, mat, 0.0); }),
            "previous state: missing component 'kappa' — expected [\"kappa\"], this field carries [\"damage\"]");
  const SubElementFieldHandle prev = SubElementFieldHandle::make(sub.read()->initial_state(mat));
  const SubElementFieldHandle short_mat = uniform_material(space, {"E", "nu"}, {1, 0.2});
  EXPECT_TRUE(starts(error_of([&] { sub.read()->integrate_behavior(def, prev, short_mat, 0.0); }), "material: missing component 'eps_d0' "));
  // Degenerate sic_sic axes stop the integration with the frame message.
  const SubModelHandle sic = damage_sub_model(space, Kinematics::Full3D, damage_law(kSic));
  const SubElementFieldHandle bad = uniform_material(
      space, damage_law(kSic).material_components(3),
      {200, 0.25, 5e-4, 1e-3, 0.9, 5e-4, 1e-3, 0.9, 5e-4, 1e-3, 0.9, 0, 0, 0, 0, 1, 0});
  // Building the initial state must succeed even with a null V1. The axes are checked during
  // integration, and there even at zero strain.
  const SubElementFieldHandle sic_prev = SubElementFieldHandle::make(sic.read()->initial_state(bad));
  EXPECT_TRUE(starts(error_of([&] { sic.read()->integrate_behavior(def, sic_prev, bad, 0.0); }), "material frame: V1 is null — "));
}

// ---- strain paths through integrate_behavior on one cell ---------------------------------------

// Uniaxial stress along the unit axis a: ε = s·a⊗a − ν·s·(I − a⊗a).
Sym6 uniaxial(double s, double nu, const std::array<double, 3>& a) {
  // Along a the factor is (1 + ν) − ν = 1, and across it −ν. With a = x, s = 1e-3 and ν = 0.25 the
  // result is 1e-3, −2.5e-4, −2.5e-4 and zero shear, in the order xx, yy, zz, yz, xz, xy.
  auto t = [&](std::size_t i, std::size_t j) { return s * ((1 + nu) * a[i] * a[j] - (i == j ? nu : 0.0)); };
  return {t(0, 0), t(1, 1), t(2, 2), t(1, 2), t(0, 2), t(0, 1)};
}

// A step-by-step driver: the state of each step is the previous state of the next.
struct Path {
  // Must stay declared before sub: members are initialised in declaration order, and sub is built
  // from this member after the constructor argument has been moved from.
  SubSpaceHandle space;
  Kinematics k;
  SubModelHandle sub;
  SubElementFieldHandle mat;
  SubElementFieldHandle state;

  Path(SubSpaceHandle s, Kinematics kin, std::uint8_t law, const std::vector<double>& material)
      : space(std::move(s)), k(kin), sub(damage_sub_model(space, kin, damage_law(law))) {
    mat = uniform_material(space, damage_law(law).material_components(dim_of(kin)), material);
    state = SubElementFieldHandle::make(sub.read()->initial_state(mat));
  }

  // One step at a uniform strain; returns the values of the first point.
  std::vector<double> step(const Sym6& e) {
    const Names names = strain_component_names(dim_of(k), k);
    // The plane settings take xx, yy and xy only. The zz entry of e is dropped, and the setting
    // supplies its own out-of-plane strain.
    const std::vector<double> values = dim_of(k) == 3 ? std::vector<double>(e.begin(), e.end())
                                                      : std::vector<double>{e[0], e[1], e[5]};
    const SubElementFieldHandle def = uniform_material(space, names, values);
    // The old state is read as the history before the new one replaces it, so the order of calls
    // to step is the loading history. A fresh Path is needed to start again from an undamaged
    // point.
    state = SubElementFieldHandle::make(sub.read()->integrate_behavior(def, state, mat, 0.0));
    const auto v = state.read()->point_slice(0, 0);
    return std::vector<double>(v.begin(), v.end());
  }
};

// Loads below the threshold, passes it, unloads, reloads further, returns to zero, then does the
// same in compression and ends in tension, so that history from one sign meets the other.
const std::vector<double> kStrainPath = {5e-5, 2e-4, 1e-4, 3e-4, 0.0, -1e-3, -5e-4, -2e-3, 4e-4};

TEST(DamagePaths, MazarsUniaxialStressFollowsItsTwoBranches) {
  const double e = 30000, nu = 0.2, d0 = 1e-4, at = 1, bt = 10000, ac = 1.2, bc = 1500;
  Path p(hex(), Kinematics::Full3D, kMazars, {e, nu, d0, at, bt, ac, bc});
  auto branch = [&](double a, double b, double kappa) {
    return std::clamp(1 - d0 * (1 - a) / kappa - a * std::exp(-b * (kappa - d0)), 0.0, kCeiling);
  };
  double kappa = d0, last_kappa = 0;
  for (double s : kStrainPath) {
    const std::vector<double> v = p.step(uniaxial(s, nu, {1, 0, 0}));
    // Tension: ε̃ = s, pure tension weight; compression: ε̃ = √2·ν·|s|, pure compression weight.
    kappa = std::max(kappa, s > 0 ? s : std::sqrt(2.0) * nu * -s);
    // At s = 0 no principal strain is positive, so the damage is zero although kappa is well above
    // the threshold.
    const double d = kappa <= d0 || s == 0 ? 0.0 : (s > 0 ? branch(at, bt, kappa) : branch(ac, bc, kappa));
    EXPECT_NEAR(v[6], d, 1e-12) << s;
    EXPECT_NEAR(v[0], (1 - d) * e * s, 1e-9 * std::max(1.0, e * std::abs(s))) << s;
    EXPECT_NEAR(v[7], kappa, 1e-18) << s;
    EXPECT_GE(v[7], last_kappa);
    EXPECT_LT(v[6], 1.0);
    last_kappa = v[7];
  }
}

TEST(DamagePaths, DamageTcUniaxialStressOnsetsAndSoftening) {
  const double e = 30000, nu = 0.2, ft = 3, fc = 30, at = 1, ac = 1;
  // Under uniaxial compression |σ|: τ⁻ = sqrt(√3 (√2/3 − 0.057) |σ|), so r0- = τ⁻ at f_c.
  const double c = std::sqrt(3.0) * (std::sqrt(2.0) / 3 - 0.057);
  const double r0p = ft / std::sqrt(e), r0m = std::sqrt(c * fc);
  const double onset = fc;
  // Undamaged up to f_t in tension and up to the onset in compression.
  for (double s : {0.999 * ft / e, -0.999 * onset / e}) {
    Path p(hex(), Kinematics::Full3D, kTc, {e, nu, ft, fc, at, ac});
    const std::vector<double> v = p.step(uniaxial(s, nu, {1, 0, 0}));
    EXPECT_EQ(v[6], 0.0) << s;
    EXPECT_NEAR(v[0], e * s, 1e-12) << s;
  }
  Path p(hex(), Kinematics::Full3D, kTc, {e, nu, ft, fc, at, ac});
  double rp = r0p, rm = r0m;
  std::vector<double> last(4, 0.0);
  double peak = 0.0;
  for (double s : {5e-5, 1e-4, 2e-4, 1e-4, 3e-4, 0.0, -5e-4, -1.2e-3, -8e-4, -2e-3, 2e-4}) {
    const std::vector<double> v = p.step(uniaxial(s, nu, {1, 0, 0}));
    // Unlike the single kappa of the first law, each sign has its own threshold here, and a step
    // changes only the one of its own sign. In uniaxial tension r+ is √E·s.
    if (s > 0) rp = std::max(rp, std::sqrt(e) * s);
    if (s < 0) rm = std::max(rm, std::sqrt(c * e * -s));
    const double dp = rp > r0p ? std::clamp(1 - r0p / rp * std::exp(at * (1 - rp / r0p)), 0.0, kCeiling) : 0.0;
    const double dm =
        rm > r0m ? std::clamp(1 - (1 - ac) * r0m / rm - ac * std::exp(2 * (1 - rm / r0m)), 0.0, kCeiling) : 0.0;
    // Only the damage of the present sign reduces the stress. The final step of 2e-4 follows
    // crushing, yet uses the d+ reached at 3e-4: 1 − exp(−2)/3 = 0.955, which leaves about 0.27 of
    // the elastic 6.
    EXPECT_NEAR(v[0], (s > 0 ? 1 - dp : 1 - dm) * e * s, 1e-10) << s;
    EXPECT_NEAR(v[7], rp, 1e-15) << s;
    EXPECT_NEAR(v[8], rm, 1e-14 * rm) << s;
    EXPECT_NEAR(v[9], dp, 1e-12) << s;
    EXPECT_NEAR(v[10], dm, 1e-12) << s;
    EXPECT_NEAR(v[6], std::max(dp, dm), 1e-12) << s;
    for (std::size_t i = 0; i < 4; ++i) EXPECT_GE(v[7 + i], last[i]) << s << " internal " << i;
    last.assign(v.begin() + 7, v.begin() + 11);
    if (s > 0) peak = std::max(peak, v[0]);
  }
  // The peak is about 3, the tensile strength, reached at 1e-4. At 4e-4 the ratio r+/r0+ is 4 and
  // the stress is 12·exp(−3)/4, about 0.15.
  EXPECT_LT(p.step(uniaxial(4e-4, nu, {1, 0, 0}))[0], peak) << "softening past the peak";
}

TEST(DamagePaths, SicSicAlongItsAxes) {
  const double e = 200, nu = 0.25, eps0 = 5e-4, epsc = 1e-3;
  // A different largest damage per axis, so that a mix-up of axes changes the expected stress.
  const std::array<double, 3> dmax = {0.9, 0.6, 0.3};
  std::vector<double> base = {e, nu, eps0, epsc, dmax[0], eps0, epsc, dmax[1], eps0, epsc, dmax[2]};
  struct Case {
    const char* what;
    Kinematics k;
    std::vector<double> axes;
    std::array<double, 3> a;  // the loaded direction
    std::size_t axis;         // the material axis it is
  };
  const double s3 = 1 / std::sqrt(3.0);
  // The third axis is not given but follows from the other two: (1, 1, 1) × (1, −1, 0) = (1, 1,
  // −2), whose unit vector is the loaded direction of the last case.
  const Case cases[] = {
      {"2-D, V1 along y", Kinematics::PlaneStress, {0, 1}, {0, 1, 0}, 0},
      {"2-D, V1 along y, loaded along x", Kinematics::PlaneStress, {0, 1}, {1, 0, 0}, 1},
      {"3-D oblique axes", Kinematics::Full3D, {1, 1, 1, 1, -1, 0}, {s3, s3, s3}, 0},
      {"3-D oblique, third axis", Kinematics::Full3D, {1, 1, 1, 1, -1, 0}, {1 / std::sqrt(6.0), 1 / std::sqrt(6.0), -2 / std::sqrt(6.0)}, 2},
  };
  for (const Case& c : cases) {
    std::vector<double> m = base;
    m.insert(m.end(), c.axes.begin(), c.axes.end());
    Path p(c.k == Kinematics::Full3D ? hex() : quad(), c.k, kSic, m);
    double kappa = 0.0, last_d = 0.0;
    for (double s : {2e-4, 1e-3, 4e-4, 3e-3, -1e-3, 2e-3, 1e-2}) {
      const std::vector<double> v = p.step(uniaxial(s, nu, c.a));
      kappa = std::max(kappa, s);
      // At s = −1e-3 kappa still holds 3e-3, so d = 0.9·(1 − exp(−2.5)) = 0.826 on the first axis
      // and the compressive stress is only about −0.035 instead of −0.2.
      const double d = kappa > eps0 ? dmax[c.axis] * (1 - std::exp(-(kappa - eps0) / epsc)) : 0.0;
      // σ = (1 − d_i)·E·s along a, in compression too (d_i weakens the whole row of its axis).
      const double sigma = (1 - d) * e * s;
      const Sym6 want = {sigma * c.a[0] * c.a[0], sigma * c.a[1] * c.a[1], sigma * c.a[2] * c.a[2],
                         sigma * c.a[1] * c.a[2], sigma * c.a[0] * c.a[2], sigma * c.a[0] * c.a[1]};
      const std::size_t n = dim_of(c.k) == 3 ? 6 : 3;
      const std::size_t slot[6] = {0, 1, 2, 3, 4, 5};
      // Picks xx, yy and xy out of the six-component order for the plane cases.
      const std::size_t plane[3] = {0, 1, 5};
      for (std::size_t i = 0; i < n; ++i)
        EXPECT_NEAR(v[i], want[n == 6 ? slot[i] : plane[i]], 1e-13) << c.what << " s=" << s << " i=" << i;
      // Slot n is the scalar damage, the three kappa values start at n + 1 and the three d values
      // at n + 4. For the plane case loaded along x, n = 3 and the axis index is 1, so these are
      // slots 5 and 8.
      EXPECT_NEAR(v[n + 1 + c.axis], kappa, 1e-15) << c.what;
      EXPECT_NEAR(v[n + 4 + c.axis], d, 1e-13) << c.what;
      EXPECT_GE(v[n + 4 + c.axis], last_d);
      EXPECT_LE(v[n + 4 + c.axis], dmax[c.axis]);
      last_d = v[n + 4 + c.axis];
    }
  }
}

}  // namespace
