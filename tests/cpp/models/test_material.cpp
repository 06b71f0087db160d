/*
 * Tests the layer that turns named material data into numbers for the kernels, from fields and
 * component positions to material frames, constitutive matrices and name catalogues. Fields are
 * built from name and value pairs, kernels look names up once and keep positions, and tensor
 * routines read their constants through those positions. The matrix tests compare against closed
 * forms, against a Bond rotation written independently with Eigen, or against a second route
 * through the code under test. All constitutive matrices are read from a 6 × 6 row-major buffer,
 * whatever size the kinematics uses. The catalogue tests pin indices, orders and texts literally,
 * so adding or reordering a kind, law or component needs matching edits here.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "model_fixtures.hpp"
#include "models/kernel.hpp"
#include "models/material_field.hpp"
#include "models/bernoulli.hpp"
#include "models/beam.hpp"
#include "models/contact.hpp"
#include "models/damage/law.hpp"
#include "models/fick.hpp"
#include "models/interface_transfer.hpp"
#include "models/plasticity/law.hpp"
#include "models/shell/shell.hpp"
#include "models/symmetry.hpp"
#include "models/tensor.hpp"

namespace {

using namespace model_fixtures;
using Mat6 = Eigen::Matrix<double, 6, 6>;
using Positions = std::vector<std::uint32_t>;

// Identity positions: constant i is read from slot i. Used where the order of the values is not
// what is being tested.
Positions iota(std::size_t n) {
  Positions p(n);
  for (std::uint32_t i = 0; i < n; ++i) p[i] = i;
  return p;
}

// ---------------------------------------------------------------------------------------------
// Material fields

std::vector<double> point_values(const SubElementField& z, std::size_t cell, std::size_t g) {
  // Copies the values into a vector so that they can be compared with a literal list.
  const auto v = z.point_values(cell, g);
  return {v.begin(), v.end()};
}

TEST(ModelMaterialField, ZoneCarriesRequiredThenSuppliedOptionalComponents) {
  Plate p;
  const SubModelHandle el = elasticity(p.space, p.support);
  // The pairs are deliberately out of order, with an unknown name and a repeated one. The field's
  // order comes from the physics, required names first, then the optional ones that were supplied.
  const std::vector<MaterialPair> pairs = {{"rho", 7.8}, {"cp", 1.0}, {"nu", 0.3}, {"E", 200.0}, {"E", 1.0}};
  const SubElementField z = material_field(*el.read(), pairs);
  EXPECT_TRUE(z.support().same(p.space));
  EXPECT_EQ(z.components(), Names({"E", "nu", "rho"}));  // "cp" is not Elasticity's; the first "E" counts
  ASSERT_EQ(z.cell_count(), 2u);
  for (std::size_t c = 0; c < z.cell_count(); ++c)
    for (std::size_t g = 0; g < z.gauss_count(); ++g)
      EXPECT_EQ(point_values(z, c, g), (std::vector<double>{200, 0.3, 7.8}));

  const SubModelHandle t = truss(p.space, p.support);
  // nu and alpha are dropped and rho is kept, in the order E, A, rho. Without rho in the pairs,
  // the optional component is simply not in the field.
  const std::vector<MaterialPair> truss_pairs = {{"nu", 0.3}, {"A", 2.0}, {"E", 5.0}, {"rho", 1.0}, {"alpha", 3.0}};
  EXPECT_EQ(material_field(*t.read(), truss_pairs).components(), Names({"E", "A", "rho"}));
  EXPECT_EQ(material_field(*t.read(), std::vector<MaterialPair>{{"A", 2.0}, {"E", 5.0}}).components(),
            Names({"E", "A"}));
}

TEST(ModelMaterialField, RefusalsNameWhatIsMissing) {
  Plate p;
  const SubModelHandle el = elasticity(p.space, p.support);
  const SubModelHandle d = dirichlet_on(p.coords, {0}, {4});
  DomainSpec none = continuum_spec(kElasticityKind, p.space, p.support);
  // A domain that requires nothing. The supplied E matches no component, so the list ends up empty
  // and the refusal comes from the field constructor instead of the missing-name check.
  none.required = {};
  const SubModelHandle empty = domain_sub(std::move(none));
  struct Case {
    SubModelHandle sub;
    std::vector<MaterialPair> pairs;
    std::string message;
  };
  // Only the first missing name is reported, in the order of the physics: with no pairs at all, E
  // is named and not nu. A Dirichlet sub-model is refused whatever the pairs.
  const std::vector<Case> cases = {
      {el, {{"E", 1.0}}, "material_field: missing required component 'nu' (this physics expects: [\"E\", \"nu\"])"},
      {el, {}, "material_field: missing required component 'E' (this physics expects: [\"E\", \"nu\"])"},
      {d, {{"E", 1.0}}, "material_field: this sub-model does not need material data"},
      {empty, {{"E", 1.0}}, "SubElementField requires at least one component"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { material_field(*c.sub.read(), c.pairs); }), c.message);
}

TEST(ModelMaterialField, ModelLevelFieldsSkipSubModelsWithoutDomain) {
  Plate p;
  const SubModelHandle el = elasticity(p.space, p.support);
  const SubModelHandle d = dirichlet_on(p.coords, {0}, {4});
  const SubModelHandle t = truss(p.space, p.support);
  // The constraint sits between the two domains so that skipping it shifts positions: the truss is
  // sub-model 2 of the model but entry 1 of the field.
  const Model m = Model::from_subs(std::vector<SubModelHandle>{el, d, t});

  // One shared list serves both domains. Each takes the names it knows, so A does not disturb the
  // elasticity part, nor nu the truss.
  const std::vector<MaterialPair> pairs = {{"E", 1.0}, {"nu", 0.25}, {"A", 3.0}};
  const ElementField f = material_field(m, pairs);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f.subs()[0].read()->components(), Names({"E", "nu"}));
  EXPECT_EQ(f.subs()[1].read()->components(), Names({"E", "A"}));
  // A name missing for one domain refuses the whole model-level field.
  EXPECT_EQ(error_of([&] { material_field(m, std::vector<MaterialPair>{{"E", 1.0}, {"nu", 0.25}}); }),
            "material_field: missing required component 'A' (this physics expects: [\"E\", \"A\"])");
  // With constraints alone the result is an empty field, not an error.
  EXPECT_TRUE(material_field(Model::from_subs(std::vector<SubModelHandle>{d}), pairs).empty());

  using Lists = std::vector<std::vector<MaterialPair>>;
  // Lists pair with sub-models by position, constraints included, so three sub-models need three
  // lists.
  EXPECT_EQ(error_of([&] { material_field_per_sub_model(m.subs(), Lists{{}, {}}); }),
            "material_field_per_sub_model: 2 list(s) supplied for 3 sub-model(s)");
  // An empty list means "no field for this sub-model", even for the truss, which has required
  // components. Just the elasticity entry remains.
  const ElementField per = material_field_per_sub_model(m.subs(), Lists{{{"E", 2.0}, {"nu", 0.1}}, {}, {}});
  ASSERT_EQ(per.size(), 1u);
  EXPECT_EQ(per.subs()[0].read()->value(0, 0, "E"), 2.0);
  // A non-empty list on a constraint is refused, unlike the shared-list form, which skips
  // constraints. The message adds the index and the kind, since the caller chose the list for that
  // place.
  EXPECT_EQ(error_of([&] { material_field_per_sub_model(m.subs(), Lists{{}, {{"E", 1.0}}, {}}); }),
            "material_field: this sub-model does not need material data — in sub-model 1 (Dirichlet)");
  EXPECT_EQ(error_of([&] { material_field_per_sub_model(m.subs(), Lists{{{"E", 1.0}, {"nu", 0.2}}, {}, {{"E", 1.0}}}); }),
            "material_field: missing required component 'A' (this physics expects: [\"E\", \"A\"]) — in "
            "sub-model 2 (Truss)");
  // Two supplied lists and one empty one give two fields.
  EXPECT_EQ(material_field_per_sub_model(m.subs(), Lists{{{"E", 1.0}, {"nu", 0.2}}, {}, {{"E", 1.0}, {"A", 2.0}}})
                .size(),
            2u);
}

// ---------------------------------------------------------------------------------------------
// Kernel component indices

TEST(ModelKernelIndices, ElementKernelsResolveNamesOnceWithRoleMessages) {
  Plate p;
  // Name orders differ from the kernel's own order so that a position list cannot be right by
  // accident.
  const SubElementField reversed = SubElementField::create(p.space, {"nu", "E"});
  const SubElementField no_nu = SubElementField::create(p.space, {"E", "rho"});
  const SubElementField partial_state = SubElementField::create(p.space, {"sigma_xx", "sigma_yy"});
  const SubElementField state = SubElementField::create(p.space, {"sigma_yy", "sigma_xy", "sigma_xx"});
  const SubModelHandle el = elasticity(p.space, p.support);
  auto r = el.read();
  const Domain& d = *r->record().domain();

  // Positions follow the order the kernel asks for, E then nu, so a field stored as nu, E gives 1,
  // 0.
  const ElementKernel k = d.element_kernel(BlockKind::Stiffness, reversed, nullptr);
  EXPECT_EQ(k.material, Positions({1, 0}));
  // Optional names keep their slot even when absent. The marker fills it, so the length of the
  // list never depends on the field.
  EXPECT_EQ(k.optional_material, Positions({kAbsentComponent, kAbsentComponent}));
  EXPECT_TRUE(k.state.empty());
  // The kernel asks for xx, xy, yy and the field stores yy, xy, xx, hence 2, 1, 0.
  EXPECT_EQ(d.element_kernel(BlockKind::Geometric, reversed, &state).state, Positions({2, 1, 0}));

  struct Case {
    BlockKind kind;
    const SubElementField* material;
    const SubElementField* state;
    std::string message;
  };
  const std::vector<Case> cases = {
      {BlockKind::Stiffness, &no_nu, nullptr,
       "material: missing component 'nu' — expected [\"E\", \"nu\"], this field carries [\"E\", \"rho\"]"},
      {BlockKind::Geometric, &reversed, nullptr,
       "Geometric: this kernel reads [\"sigma_xx\", \"sigma_xy\", \"sigma_yy\"] from the state field, and none was "
       "supplied"},
      // The state is resolved before the material.
      {BlockKind::Geometric, &no_nu, &partial_state,
       "state: missing component 'sigma_xy' — expected [\"sigma_xx\", \"sigma_xy\", \"sigma_yy\"], this field "
       "carries [\"sigma_xx\", \"sigma_yy\"]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { d.element_kernel(c.kind, *c.material, c.state); }), c.message);

  // Radiation's optional Stefan–Boltzmann constant: absent marker, or its position.
  const std::vector<std::string> req = radiation_material_components(), opt = radiation_optional_material();
  const SubElementField with_sigma = SubElementField::create(p.space, {"T_inf", "sigma", "emis"});
  // The emissivity is asked for first and sits at 2, T_inf at 0, and the optional sigma at 1.
  const ElementKernel rk = build_element_kernel(BlockKind::Stiffness, req, opt, {}, with_sigma, nullptr);
  EXPECT_EQ(rk.material, Positions({2, 0}));
  EXPECT_EQ(rk.optional_material, Positions({1}));
  const SubElementField without_sigma = SubElementField::create(p.space, {"emis", "T_inf"});
  EXPECT_EQ(build_element_kernel(BlockKind::Stiffness, req, opt, {}, without_sigma, nullptr).optional_material,
            Positions({kAbsentComponent}));
  // An empty required list never looks at the zone.
  EXPECT_TRUE(resolve_components({}, no_nu.components(), "material").empty());
}

TEST(ModelKernelIndices, PointKernelsResolveDeformationFirst) {
  Plate p;
  const SubElementField eps_only = SubElementField::create(p.space, {"eps"});
  const SubElementField curvature = SubElementField::create(p.space, {"eps", "kappa"});
  // Stands in for a field whose content must not matter, or must be the one reported as wrong.
  const SubElementField anything = SubElementField::create(p.space, {"whatever"});
  const SubElementField material = SubElementField::create(p.space, {"rho", "I", "E"});
  const PointKernelNames planar = bernoulli_point_names(BeamConfiguration::Planar1D);
  // The material passed here lacks its names too, so a complaint about the deformation shows which
  // lookup comes first.
  EXPECT_EQ(error_of([&] { build_point_kernel(planar, eps_only, anything, anything); }),
            "deformation: missing component 'kappa' — expected [\"kappa\"], this field carries [\"eps\"]");
  // The previous state is never inspected by the beam's builder.
  const PointKernel k = build_point_kernel(planar, curvature, anything, material);
  EXPECT_EQ(k.deformation, Positions({1}));
  EXPECT_TRUE(k.previous_state.empty());
  EXPECT_EQ(k.material, Positions({2, 1}));
  EXPECT_EQ(k.optional_material, Positions({kAbsentComponent, 0}));
  // The planar beam treats A as optional but the frame requires it, so the same material field is
  // accepted above and refused here.
  EXPECT_EQ(error_of([&] { build_point_kernel(bernoulli_point_names(BeamConfiguration::Frame2D), curvature, anything,
                                              material); }),
            "material: missing component 'A' — expected [\"E\", \"A\", \"I\"], this field carries [\"rho\", \"I\", "
            "\"E\"]");
  PointKernelNames with_previous = planar;
  // Naming a previous-state component is what makes the builder look at that field. The same
  // `anything` field that passed before is now refused.
  with_previous.previous_state = {"M"};
  EXPECT_EQ(error_of([&] { build_point_kernel(with_previous, curvature, anything, material); }),
            "previous state: missing component 'M' — expected [\"M\"], this field carries [\"whatever\"]");
  EXPECT_EQ(radiation_point_names().deformation, Names({"T"}));
}

// ---------------------------------------------------------------------------------------------
// Material frames and tensors

const std::string kFrameTail =
    " — the orthotropy axes must be non-null and independent (V1, V2 are orthonormalised, so V2 need only be roughly "
    "perpendicular to V1)";
// The 2-D text is separate because there is no V2 to speak of: the second axis follows from the
// first.
const std::string kPlaneFrameTail =
    " — in 2-D the first material axis (V1X, V1Y) must be non-null (it is normalised, and the second axis is it "
    "turned by 90° in the plane)";

TEST(ModelTensor, FramesRefuseNullAndParallelAxes) {
  struct Case {
    std::vector<double> v1, v2;
    std::size_t dim;
    std::string message;
  };
  // A length of 1e-17 counts as null, so the check is a threshold and not a comparison with zero.
  // The parallel case uses V2 = -2 × V1, and a null V2 shares its message.
  const std::vector<Case> cases = {
      {{0, 0}, {}, 2, "material frame: V1 is null" + kPlaneFrameTail},
      {{1e-17, 0}, {}, 2, "material frame: V1 is null" + kPlaneFrameTail},
      {{0, 0, 0}, {1, 0, 0}, 3, "material frame: V1 is null" + kFrameTail},
      {{1, 2, 3}, {-2, -4, -6}, 3, "material frame: V2 is null or parallel to V1" + kFrameTail},
      {{1, 2, 3}, {0, 0, 0}, 3, "material frame: V2 is null or parallel to V1" + kFrameTail},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { material_frame_from_axes(c.v1, c.v2, c.dim); }), c.message);

  // V2 at 80° from V1 is orthonormalised.
  const double a = 80.0 * M_PI / 180.0;
  // Removing the part along V1 leaves sin 80° × (0, 0.6, 0.8), which normalises to (0, 0.6, 0.8).
  // V1 has length 2, so its own normalisation is tested as well.
  const std::vector<double> v1 = {2, 0, 0}, v2 = {std::cos(a), std::sin(a) * 0.6, std::sin(a) * 0.8};
  const Frame e = material_frame_from_axes(v1, v2, 3);
  // A frame stores its axes one after the other: axis a occupies entries 3a to 3a + 2.
  const Eigen::Vector3d e1(e[0], e[1], e[2]), e2(e[3], e[4], e[5]), e3(e[6], e[7], e[8]);
  EXPECT_NEAR((e1 - Eigen::Vector3d(1, 0, 0)).norm(), 0, 1e-15);
  EXPECT_NEAR((e2 - Eigen::Vector3d(0, 0.6, 0.8)).norm(), 0, 1e-15);
  EXPECT_NEAR((e3 - e1.cross(e2)).norm(), 0, 1e-15);

  // (3, 4) has length 5. The second axis is the first turned by 90°, and the third is z even in
  // 2-D.
  const Frame f2 = material_frame_from_axes(std::vector<double>{3, 4}, {}, 2);
  EXPECT_EQ(f2, (Frame{0.6, 0.8, 0, -0.8, 0.6, 0, 0, 0, 1}));
}

TEST(ModelTensor, SecondOrderTensorsInEverySymmetry) {
  // 2-D orthotropic, k₁ = 2, k₂ = 1 along (1, 1): Kxx = Kyy = 1.5, Kxy = 0.5, Kzz = k₃.
  const std::vector<double> ortho = {2, 1, 5, 1, 1};
  const Tensor2 k = conductivity_tensor(ortho, iota(5), MaterialSymmetry::Orthotropic, 2);
  const Tensor2 want = {1.5, 0.5, 0, 0.5, 1.5, 0, 0, 0, 5};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(k[i], want[i], 1e-15) << i;

  // Isotropic ignores the axes, even null ones; positions pick the values.
  const std::vector<double> iso = {0.0, 0.0, 3.0};
  EXPECT_EQ(diffusivity_tensor(iso, Positions{2, 0, 1}, MaterialSymmetry::Isotropic, 3),
            (Tensor2{3, 0, 0, 0, 3, 0, 0, 0, 3}));

  // 3-D anisotropic against Eᵀ K E, the values read through shuffled positions.
  const std::vector<double> k6 = {4, 0.5, -0.3, 3, 0.2, 2};
  const std::vector<double> axes = {1, 1, 0, -1, 1, 1};
  std::vector<double> values(12);
  Positions pos(12);
  // Reverses the storage: constant 0 goes to slot 11 and constant 11 to slot 0. Reading in plain
  // order would then give a wrong tensor.
  for (std::uint32_t i = 0; i < 12; ++i) pos[i] = 11 - i;
  for (std::size_t i = 0; i < 6; ++i) values[pos[i]] = k6[i];
  for (std::size_t i = 0; i < 6; ++i) values[pos[6 + i]] = axes[i];
  const Tensor2 g = second_order_material_tensor(values, pos, MaterialSymmetry::Anisotropic, 3);
  const Frame f = material_frame_from_axes(std::vector<double>(axes.begin(), axes.begin() + 3),
                                           std::vector<double>(axes.begin() + 3, axes.end()), 3);
  Eigen::Matrix3d E, K;
  for (int a = 0; a < 3; ++a)
    for (int i = 0; i < 3; ++i) E(a, i) = f[a * 3 + i];
  // The six constants are the upper triangle row by row: 11, 12, 13, 22, 23, 33.
  K << 4, 0.5, -0.3, 0.5, 3, 0.2, -0.3, 0.2, 2;
  // Rows of E are the material axes, so Eᵀ K E takes the tensor from the material frame to the
  // global one.
  const Eigen::Matrix3d ref = E.transpose() * K * E;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(g[i * 3 + j], ref(i, j), 1e-14);
  // Outside isotropy the axes are really used, so a null V1 brings up the same frame error as
  // calling the frame builder directly.
  EXPECT_EQ(error_of([&] {
              second_order_material_tensor(std::vector<double>{1, 2, 3, 0, 0}, iota(5), MaterialSymmetry::Orthotropic,
                                           2);
            }),
            "material frame: V1 is null" + kPlaneFrameTail);
}

// Reads the full 6 × 6 buffer. The row stride is 6 even when the kinematics fills a 3 × 3 or 4 × 4
// corner.
Mat6 to_mat(std::span<const double, 36> out) {
  Mat6 m;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) m(i, j) = out[i * 6 + j];
  return m;
}

// Bond matrix of a frame: σ_global = M σ_local in Voigt form (xx, yy, zz, yz, xz, xy).
Mat6 bond(const Frame& f) {
  // Index pairs of the Voigt positions. Position 3 is yz and position 5 is xy, the order the
  // constants of the anisotropic tests follow too.
  const int pair[6][2] = {{0, 0}, {1, 1}, {2, 2}, {1, 2}, {0, 2}, {0, 1}};
  auto R = [&](int i, int a) { return f[a * 3 + i]; };  // column a: material axis a
  Mat6 m;
  for (int I = 0; I < 6; ++I) {
    const int i = pair[I][0], j = pair[I][1];
    for (int J = 0; J < 6; ++J) {
      const int a = pair[J][0], b = pair[J][1];
      // A shear stress stands for two equal tensor entries, ab and ba, so its column gets both
      // products while a normal stress gets one. An identity frame gives the identity matrix.
      // Stiffness then rotates as M C Mᵀ.
      m(I, J) = R(i, a) * R(j, b) + (a != b ? R(i, b) * R(j, a) : 0.0);
    }
  }
  return m;
}

TEST(ModelTensor, IsotropicMatricesInEveryKinematics) {
  const double E = 210.0, nu = 0.3;
  // With E = 210 and ν = 0.3, the diagonal term a is 147 / 0.52 ≈ 282.7, the coupling b is 63 /
  // 0.52 ≈ 121.2 and G ≈ 80.8. In plane stress A ≈ 230.8, and (1 - ν) A / 2 comes back to the same
  // G.
  const double a = E * (1 - nu) / ((1 + nu) * (1 - 2 * nu)), b = E * nu / ((1 + nu) * (1 - 2 * nu));
  const double G = E / (2 * (1 + nu)), A = E / (1 - nu * nu);
  struct Case {
    Kinematics kin;
    std::size_t dim, n;
    std::vector<double> dense;  // n × n
  };
  // The axisymmetric matrix orders its rows xx, yy, zz, xy, so the shear term is last and the hoop
  // row is third.
  const std::vector<Case> cases = {
      {Kinematics::PlaneStress, 2, 3, {A, nu * A, 0, nu * A, A, 0, 0, 0, (1 - nu) * A / 2}},
      {Kinematics::PlaneStrain, 2, 3, {a, b, 0, b, a, 0, 0, 0, G}},
      {Kinematics::Axisymmetric, 2, 4, {a, b, b, 0, b, a, b, 0, b, b, a, 0, 0, 0, 0, G}},
      {Kinematics::Full3D, 3, 6, {a, b, b, 0, 0, 0, b, a, b, 0, 0, 0, b, b, a, 0, 0, 0,
                                  0, 0, 0, G, 0, 0, 0, 0, 0, 0, G, 0, 0, 0, 0, 0, 0, G}},
  };
  for (const Case& c : cases) {
    std::array<double, 36> out;
    // Starting from -1 proves that the routine writes the unused rows and columns as zero, not
    // just the n × n corner.
    out.fill(-1.0);
    ASSERT_EQ(isotropic_stiffness(E, nu, c.kin, c.dim, out), c.n);
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < 6; ++j) {
        const double want = (i < c.n && j < c.n) ? c.dense[i * c.n + j] : 0.0;
        EXPECT_NEAR(out[i * 6 + j], want, 1e-12 * E) << kinematics_text(c.kin) << " " << i << "," << j;
      }
  }
}

TEST(ModelTensor, OrthotropicRefusals) {
  struct Case {
    // The eleven values run E_1 to E_3, nu_12, nu_13, nu_23, G_12, G_13, G_23, V1X, V1Y. Six-value
    // cases are completed below with unit shear moduli and an axis along x.
    std::vector<double> moduli;  // E_1, E_2, E_3, nu_12, nu_13, nu_23, or all eleven values
    std::string message;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Checks run in the order of the constants, so a NaN E_1 is named before the zero E_2. NaN fails
  // the positivity test, while infinity passes it and is caught as not finite. With the three
  // ratios at 0.5 the determinant is 1 - 3 × 0.25 - 2 × 0.125 = 0.
  const std::vector<Case> cases = {
      {{1, 0, 1, 0.2, 0.2, 0.2}, "orthotropic elasticity: E_2 = 0 — the Young moduli must be positive"},
      {{std::nan(""), 0, 1, 0.2, 0.2, 0.2}, "orthotropic elasticity: E_1 = NaN — the Young moduli must be positive"},
      {{1, 1, -1.5, 0.2, 0.2, 0.2}, "orthotropic elasticity: E_3 = -1.5 — the Young moduli must be positive"},
      {{1, 1, 1, 0.5, 0.5, 0.5},  // exactly singular
       "orthotropic elasticity: E_1 = 1, E_2 = 1, E_3 = 1, nu_12 = 0.5, nu_13 = 0.5, nu_23 = 0.5 must form a "
       "positive definite compliance"},
      {{inf, 1, 1, 0.2, 0.2, 0.2}, "orthotropic elasticity: E_1 = inf must be finite"},
      {{1, 1, 1, 0.2, std::nan(""), 0.2}, "orthotropic elasticity: nu_13 = NaN must be finite"},
      {{1, 1, 1, 0.2, 0.2, 0.2, 1, 0, 1, 1, 0}, "orthotropic elasticity: G_13 = 0 must be positive"},
      {{1, 1, 1, 0.2, 0.2, 0.2, 1, 1, 1, 1, inf}, "orthotropic elasticity: V1Y = inf must be finite"},
  };
  for (const Case& c : cases) {
    std::vector<double> v = c.moduli;
    if (v.size() == 6) v.insert(v.end(), {1, 1, 1, 1, 0});  // G, then V1 = (1, 0)
    std::array<double, 36> out;
    // A marker value, to show that a refusal happens before the output buffer is written.
    out.fill(7.0);
    EXPECT_EQ(error_of([&] {
                orthotropic_stiffness(v, iota(11), MaterialSymmetry::Orthotropic, Kinematics::PlaneStrain, 2, out);
              }),
              c.message);
    EXPECT_EQ(out[0], 7.0);  // untouched
  }
}

// Materials that store no energy under some strain, refused in the kinematics listed (plane stress reads
// the in-plane compliance or the condensed stiffness, the others the whole); the rest accept them.
TEST(ModelTensor, ElasticTensorsThatStoreNoEnergyAreRefusedInEveryKinematics) {
  using enum Kinematics;
  // Two refusal lists: `every` for defects visible in the plane, `whole` for those that plane
  // stress does not see.
  const std::vector<Kinematics> every = {PlaneStress, PlaneStrain, Axisymmetric, Full3D};
  const std::vector<Kinematics> whole = {PlaneStrain, Axisymmetric, Full3D};
  const std::string pair12 = " — the compliance is positive definite only when nu_12² < E_1/E_2";
  struct Case {
    MaterialSymmetry symmetry;
    std::vector<std::pair<std::size_t, double>> changed;  // (constant, value) over the unit material
    std::vector<Kinematics> refused;
    std::string message;
  };
  // Rebuilds the message for a unit stiffness with constant k replaced. `at` counts the upper
  // triangle row by row, so 1 is C_12, 11 is C_33 and 15 is C_44.
  auto aniso = [](std::size_t k, double v) {
    std::string text = "anisotropic elasticity: ";
    for (std::size_t i = 0, at = 0; i < 6; ++i)
      for (std::size_t j = i; j < 6; ++j, ++at)
        text += (at ? ", C_" : "C_") + std::to_string(i + 1) + std::to_string(j + 1) + " = " +
                (at == k ? pym::format_number(v) : i == j ? "1" : "0");
    return text + " must form a positive definite stiffness";
  };
  // Orthotropic indices 0 to 2 are Young moduli and 3 to 5 are nu_12, nu_13, nu_23. With E_2 = 4
  // the bound on nu_12 is sqrt(1/4) = 0.5, so 0.6 fails. Three ratios of 0.9 pass each pairwise
  // bound of 1, yet the determinant is 1 - 2.43 - 1.458 < 0, which is why that case gets the
  // general message and is accepted in plane stress.
  const std::vector<Case> cases = {
      {MaterialSymmetry::Orthotropic, {{3, 1.2}}, every, "orthotropic elasticity: nu_12 = 1.2 must be below "
                                                         "sqrt(E_1/E_2) = 1" + pair12},
      {MaterialSymmetry::Orthotropic, {{3, -1.2}}, every, "orthotropic elasticity: nu_12 = -1.2 must be above "
                                                          "-sqrt(E_1/E_2) = -1" + pair12},
      {MaterialSymmetry::Orthotropic, {{3, 1.0}}, every, "orthotropic elasticity: nu_12 = 1 must be below "
                                                         "sqrt(E_1/E_2) = 1" + pair12},
      {MaterialSymmetry::Orthotropic, {{1, 4.0}, {3, 0.6}}, every, "orthotropic elasticity: nu_12 = 0.6 must be "
                                                                   "below sqrt(E_1/E_2) = 0.5" + pair12},
      {MaterialSymmetry::Orthotropic, {{5, -2.0}}, whole, "orthotropic elasticity: nu_23 = -2 must be above "
                                                          "-sqrt(E_2/E_3) = -1 — the compliance is positive "
                                                          "definite only when nu_23² < E_2/E_3"},
      {MaterialSymmetry::Orthotropic, {{3, 0.9}, {4, 0.9}, {5, 0.9}}, whole,
       "orthotropic elasticity: E_1 = 1, E_2 = 1, E_3 = 1, nu_12 = 0.9, nu_13 = 0.9, nu_23 = 0.9 must form a "
       "positive definite compliance"},
      {MaterialSymmetry::Anisotropic, {{0, -1.0}}, every, aniso(0, -1.0)},
      {MaterialSymmetry::Anisotropic, {{1, 5.0}}, every, aniso(1, 5.0)},
      {MaterialSymmetry::Anisotropic, {{1, 1.0}}, every, aniso(1, 1.0)},  // singular
      {MaterialSymmetry::Anisotropic, {{11, -1.0}}, whole, aniso(11, -1.0)},  // C_33: condensed away
      {MaterialSymmetry::Anisotropic, {{15, 0.0}}, whole, aniso(15, 0.0)},    // C_44 = 0
  };
  for (const Case& c : cases) {
    std::vector<double> v;
    if (c.symmetry == MaterialSymmetry::Orthotropic) {
      // The unit material: unit moduli and zero Poisson ratios. Its anisotropic counterpart below
      // is the 21-value upper triangle of the identity.
      v = {1, 1, 1, 0, 0, 0, 1, 1, 1};
    } else {
      for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = i; j < 6; ++j) v.push_back(i == j ? 1.0 : 0.0);
    }
    for (const auto& [k, value] : c.changed) v[k] = value;
    for (Kinematics kin : every) {
      const std::size_t dim = kin == Full3D ? 3 : 2;
      std::vector<double> values = v;
      values.insert(values.end(), {0.6, 0.8, 0.0, -0.8, 0.6, 0.0});
      // Six axis values are appended and then cut to two in 2-D, where V1 = (0.6, 0.8) suffices.
      // The axes lie off x and y, so the rotation runs as well.
      values.resize(v.size() + (dim == 2 ? 2 : 6));
      std::array<double, 36> out{};
      const std::string error = error_of([&] {
        orthotropic_stiffness(values, iota(values.size()), c.symmetry, kin, dim, out);
      });
      const bool refused = std::find(c.refused.begin(), c.refused.end(), kin) != c.refused.end();
      // An empty string from `error_of` means that nothing was thrown.
      EXPECT_EQ(error, refused ? c.message : "") << kinematics_text(kin) << " " << c.message;
      if (refused) continue;
      // Accepted: the matrix the kinematics uses stores energy.
      const std::size_t n = kin == Full3D ? 6 : kin == Axisymmetric ? 4 : 3;
      // The matrix is the leading n × n corner of rows of length 6, hence the separate stride
      // argument.
      EXPECT_TRUE(positive_definite(out, n, 6)) << kinematics_text(kin) << " " << c.message;
    }
  }
}

// The margin: a tensor on the edge is refused whatever its last bits; one just inside is kept.
TEST(ModelTensor, PositiveDefiniteHoldsAMarginAtTheEdge) {
  // The matrix is [4, 2·off; 2·off, 1] with determinant 4 (1 - off²). One rounding step below 1 it
  // is still positive in exact arithmetic, and it must be refused all the same.
  for (double off : {1.0, std::nextafter(1.0, 0.0), std::nextafter(1.0, 2.0), 1.0 - 1e-15, -1.0})
    EXPECT_FALSE(positive_definite(std::vector<double>{4.0, 2.0 * off, 2.0 * off, 1.0}, 2, 2)) << off;
  // At 0.999 the determinant is about 0.008, small but clear of the margin. Widening the margin
  // past this would make the test fail.
  EXPECT_TRUE(positive_definite(std::vector<double>{4.0, 2.0 * 0.999, 2.0 * 0.999, 1.0}, 2, 2));
  // Scale-free: the same matrix in other units.
  for (double scale : {1e-300, 1e-150, 1.0, 1e150, 1e300}) {
    EXPECT_TRUE(positive_definite(std::vector<double>{4.0 * scale, scale, scale, 1.0 * scale}, 2, 2)) << scale;
    EXPECT_FALSE(positive_definite(std::vector<double>{4.0 * scale, 2.0 * scale, 2.0 * scale, scale}, 2, 2))
        << scale;
  }
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  // A zero pivot, NaN, infinity and a negative zero must all come out as "not positive definite"
  // and not slip through a comparison.
  const std::vector<std::vector<double>> bad = {{0.0, 0.0, 0.0, 1.0}, {1.0, nan, nan, 1.0}, {inf, 0.0, 0.0, 1.0},
                                                {1.0, 0.0, 0.0, -0.0}};
  for (const std::vector<double>& m : bad) EXPECT_FALSE(positive_definite(m, 2, 2));
  // Isotropic constants at ν = 0.5 through the orthotropic road: (1 + ν)²(1 − 2ν) = 0, however rounded.
  for (double nu : {0.5, std::nextafter(0.5, 0.0), std::nextafter(0.5, 1.0)}) {
    // The three ratios are equal, so the compliance determinant is a multiple of 1 - 3ν² - 2ν³.
    // The fragment below leaves out the constants, whose printed digits change with ν.
    const std::vector<double> v = {3, 3, 3, nu, nu, nu, 1, 1, 1, 1, 0};
    std::array<double, 36> out{};
    const std::string error = error_of([&] {
      orthotropic_stiffness(v, iota(11), MaterialSymmetry::Orthotropic, Kinematics::PlaneStrain, 2, out);
    });
    EXPECT_NE(error.find("must form a positive definite compliance"), std::string::npos) << nu;
  }
}

// Plane stress reads E_1, E_2, nu_12 and G_12 alone: the reduced stiffness in closed form, whatever the
// out-of-plane constants (here a compliance that is not positive definite out of the plane).
TEST(ModelTensor, PlaneStressOrthotropicIsTheInverseInPlaneCompliance) {
  // Closed form with 1 - 0.45² × 50 / 200 = 0.949375, so the first entry is about 210.7, the
  // coupling about 23.7 and the second diagonal about 52.7.
  const double e1 = 200, e2 = 50, nu12 = 0.45, g12 = 30, den = 1 - nu12 * nu12 * e2 / e1;
  const double q[3][3] = {{e1 / den, nu12 * e2 / den, 0}, {nu12 * e2 / den, e2 / den, 0}, {0, 0, g12}};
  const std::vector<std::vector<double>> out_of_planes = {{10, 0.3, 0.2}, {1, 5, 5}};  // E_3, nu_13, nu_23
  for (const std::vector<double>& out_of_plane : out_of_planes) {
    // The shear moduli 7 and 9 belong to the 13 and 23 planes and must leave no trace in the 3 × 3
    // result.
    const std::vector<double> v = {e1, e2, out_of_plane[0], nu12, out_of_plane[1], out_of_plane[2], g12, 7, 9, 1, 0};
    std::array<double, 36> out{};
    ASSERT_EQ(
        orthotropic_stiffness(v, iota(v.size()), MaterialSymmetry::Orthotropic, Kinematics::PlaneStress, 2, out), 3u);
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(out[i * 6 + j], q[i][j], 1e-13 * e1) << i << "," << j;
  }
}

TEST(ModelTensor, OrthotropicWithIsotropicConstantsIsIsotropicWhateverTheAxes) {
  const double E = 70.0, nu = 0.33, G = E / (2 * (1 + nu));
  // The fixed seed keeps the random axes the same from run to run.
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int trial = 0; trial < 4; ++trial) {
    for (const auto& [kin, dim] : std::vector<std::pair<Kinematics, std::size_t>>{
             {Kinematics::PlaneStress, 2}, {Kinematics::PlaneStrain, 2}, {Kinematics::Axisymmetric, 2},
             {Kinematics::Full3D, 3}}) {
      std::vector<double> v = {E, E, E, nu, nu, nu, G, G, G};
      // Two values make V1 in 2-D, six make V1 and V2 in 3-D. They are neither unit nor
      // perpendicular, so the frame construction is part of the test.
      for (std::size_t k = 0; k < (dim == 2 ? 2u : 6u); ++k) v.push_back(u(rng));
      std::array<double, 36> ortho{}, iso{};
      const std::size_t n = orthotropic_stiffness(v, iota(v.size()), MaterialSymmetry::Orthotropic, kin, dim, ortho);
      ASSERT_EQ(n, isotropic_stiffness(E, nu, kin, dim, iso));
      // All 36 entries are compared, so the zero padding must agree as well.
      for (int i = 0; i < 36; ++i) EXPECT_NEAR(ortho[i], iso[i], 1e-12 * E) << kinematics_text(kin) << " " << i;
      // The same through the isotropic road of orthotropic_stiffness, positions reversed.
      std::array<double, 36> via{};
      // The values are stored as nu, E and the positions swap them back. Equality is exact because
      // the isotropic case must give the very same matrix as the direct call.
      orthotropic_stiffness(std::vector<double>{nu, E}, Positions{1, 0}, MaterialSymmetry::Isotropic, kin, dim, via);
      EXPECT_EQ(via, iso);
    }
  }
}

// A symmetric positive-definite 6 × 6 stiffness.
Mat6 random_stiffness(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Mat6 a;
  for (int i = 0; i < 36; ++i) a(i / 6, i % 6) = u(rng);
  return a.transpose() * a + 3.0 * Mat6::Identity();
}

// Compares the routine's rotation with M C Mᵀ built from the Bond matrix. The frame itself comes
// from the library in both cases, so its construction is covered by the frame test and not here.
TEST(ModelTensor, RotatedStiffnessAgreesWithTheBondTransformation) {
  std::mt19937 rng(11);
  const Mat6 local = random_stiffness(rng);
  std::vector<double> v;
  // The 21 constants are the upper triangle row by row in Voigt order; the two axes follow them,
  // 27 values in all.
  for (int i = 0; i < 6; ++i)
    for (int j = i; j < 6; ++j) v.push_back(local(i, j));
  const std::vector<double> axes = {0.3, -1.0, 0.4, 2.0, 0.1, 0.5};
  v.insert(v.end(), axes.begin(), axes.end());
  std::array<double, 36> out{};
  ASSERT_EQ(orthotropic_stiffness(v, iota(v.size()), MaterialSymmetry::Anisotropic, Kinematics::Full3D, 3, out), 6u);
  const Frame f = material_frame_from_axes(std::vector<double>(axes.begin(), axes.begin() + 3),
                                           std::vector<double>(axes.begin() + 3, axes.end()), 3);
  const Mat6 ref = bond(f) * local * bond(f).transpose();
  // The tolerance is relative to the largest entry, since the rotated terms differ in size.
  EXPECT_LT((to_mat(out) - ref).cwiseAbs().maxCoeff(), 1e-12 * ref.cwiseAbs().maxCoeff());

  // Orthotropic moduli: the local matrix is the inverse compliance with the shear moduli.
  const std::vector<double> ortho = {10, 5, 2, 0.25, 0.2, 0.3, 3, 1.5, 1};
  Eigen::Matrix3d S;
  // Compliance terms are -nu_ij / E_i, so nu_12 is divided by E_1 = 10 and nu_23 by E_2 = 5.
  S << 1 / 10.0, -0.25 / 10, -0.2 / 10, -0.25 / 10, 1 / 5.0, -0.3 / 5, -0.2 / 10, -0.3 / 5, 1 / 2.0;
  Mat6 ol = Mat6::Zero();
  ol.topLeftCorner<3, 3>() = S.inverse();
  // The constants list G_12, G_13, G_23 while Voigt order is yz, xz, xy, so the shear moduli land
  // on the diagonal in reverse.
  ol(3, 3) = 1;    // G_23
  ol(4, 4) = 1.5;  // G_13
  ol(5, 5) = 3;    // G_12
  std::vector<double> ov = ortho;
  ov.insert(ov.end(), axes.begin(), axes.end());
  orthotropic_stiffness(ov, iota(ov.size()), MaterialSymmetry::Orthotropic, Kinematics::Full3D, 3, out);
  const Mat6 oref = bond(f) * ol * bond(f).transpose();
  EXPECT_LT((to_mat(out) - oref).cwiseAbs().maxCoeff(), 1e-12 * oref.cwiseAbs().maxCoeff());
}

// Rotates the full 6 × 6 stiffness first and then reduces it, as a reference for the three 2-D
// kinematics. The random material couples all strains, so a forgotten term cannot cancel out.
TEST(ModelTensor, ReductionsKeepRowsAndPlaneStressCondensesAllOutOfPlaneStresses) {
  std::mt19937 rng(5);
  const Mat6 local = random_stiffness(rng);
  std::vector<double> v;
  for (int i = 0; i < 6; ++i)
    for (int j = i; j < 6; ++j) v.push_back(local(i, j));
  v.insert(v.end(), {0.6, 0.8});  // 2-D frame: a rotation about z
  const Frame f = material_frame_from_axes(std::vector<double>{0.6, 0.8}, {}, 2);
  const Mat6 global = bond(f) * local * bond(f).transpose();

  // Returns the size used together with the full buffer, so that the padding can be checked too.
  auto reduced = [&](Kinematics kin) {
    std::array<double, 36> out{};
    const std::size_t n = orthotropic_stiffness(v, iota(v.size()), MaterialSymmetry::Anisotropic, kin, 2, out);
    return std::make_pair(n, to_mat(out));
  };
  // Voigt rows kept by each reduction. In the output the shear row, number 5 here, moves up to
  // follow the normal ones.
  const std::vector<int> plane = {0, 1, 5}, axi = {0, 1, 2, 5}, out_of_plane = {2, 3, 4};
  auto pick = [&](const std::vector<int>& rows, const std::vector<int>& cols) {
    Eigen::MatrixXd m(rows.size(), cols.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
      for (std::size_t j = 0; j < cols.size(); ++j) m(i, j) = global(rows[i], cols[j]);
    return m;
  };
  const double tol = 1e-12 * global.cwiseAbs().maxCoeff();

  // Plane strain sets the out-of-plane strains to zero, so the kept rows and columns are taken as
  // they stand.
  const auto [n_strain, strain] = reduced(Kinematics::PlaneStrain);
  EXPECT_EQ(n_strain, 3u);
  EXPECT_LT((strain.topLeftCorner(3, 3) - pick(plane, plane)).cwiseAbs().maxCoeff(), tol);
  const auto [n_axi, axis] = reduced(Kinematics::Axisymmetric);
  EXPECT_EQ(n_axi, 4u);
  EXPECT_LT((axis.topLeftCorner(4, 4) - pick(axi, axi)).cwiseAbs().maxCoeff(), tol);
  // Rows past the fourth must be exactly zero, not merely small.
  EXPECT_EQ(axis.bottomRows(2).cwiseAbs().maxCoeff(), 0.0);

  // Plane stress: the Schur complement over zz, yz and xz together.
  const Eigen::MatrixXd schur = pick(plane, plane) - pick(plane, out_of_plane) *
                                                         pick(out_of_plane, out_of_plane).inverse() *
                                                         pick(out_of_plane, plane);
  const auto [n_stress, stress] = reduced(Kinematics::PlaneStress);
  EXPECT_EQ(n_stress, 3u);
  EXPECT_LT((stress.topLeftCorner(3, 3) - schur).cwiseAbs().maxCoeff(), tol);
  // Condensing zz alone would differ for this material.
  const Eigen::MatrixXd zz_only =
      pick(plane, plane) - pick(plane, {2}) * pick({2}, plane) / global(2, 2);
  // Guards the comparison itself: were the two results equal, the test above could not tell full
  // condensation from condensing zz alone.
  EXPECT_GT((zz_only - schur).cwiseAbs().maxCoeff(), 1e-6);
}

// Isotropic constants passed through the orthotropic road must reproduce the direct plane stress
// matrix. The axis (0.28, -0.96) is a unit vector off the coordinate axes, so a faulty rotation
// would show.
TEST(ModelTensor, PlaneStressThroughCondensationEqualsTheDirectMatrix) {
  const double E = 3.0, nu = 0.2, G = E / (2 * (1 + nu));
  const std::vector<double> v = {E, E, E, nu, nu, nu, G, G, G, 0.28, -0.96};
  std::array<double, 36> condensed{}, direct{};
  orthotropic_stiffness(v, iota(v.size()), MaterialSymmetry::Orthotropic, Kinematics::PlaneStress, 2, condensed);
  isotropic_stiffness(E, nu, Kinematics::PlaneStress, 2, direct);
  for (int i = 0; i < 36; ++i) EXPECT_NEAR(condensed[i], direct[i], 1e-14) << i;
}

// ---------------------------------------------------------------------------------------------
// The physics table

TEST(ModelPhysicsCatalogue, InterfacesAndNaturesOfTheSeventeenKinds) {
  // The position in this list is the kind's index, and the lookups below must invert each other
  // for it.
  const std::vector<std::string> names = {"HeatConduction", "BoundaryTransfer", "Dirichlet", "Mpc", "Embedded",
                                          "Contact", "Truss", "Elasticity", "Plasticity", "Damage", "Timoshenko",
                                          "Fick", "InterfaceTransfer", "Radiation", "Bernoulli", "Shell", "Flux"};
  const auto kinds = pym::physics_kinds();
  ASSERT_EQ(kinds.size(), names.size());
  int domains = 0, behaviors = 0, constraints = 0, own = 0, loads = 0;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const PhysicsKind& t = *kinds[i];
    EXPECT_EQ(t.name(), names[i]);
    EXPECT_EQ(pym::physics_kind_index(t), i);
    EXPECT_EQ(pym::physics_kind_from_index(i), &t);
    // The flags are summed as 0 or 1, and the totals are pinned after the loop.
    domains += t.domain();
    behaviors += t.behavior();
    constraints += t.constraint();
    own += t.own_category();
    loads += t.load();
    // Rules between the flags: a behaviour needs a domain, a kind is either a domain or a
    // constraint but not both, and a load has its own category. The totals agree with this, 13 + 4
    // = 17.
    EXPECT_TRUE(!t.behavior() || t.domain()) << t.name();
    EXPECT_NE(t.domain(), t.constraint()) << t.name();
    EXPECT_TRUE(!t.load() || t.own_category()) << t.name();
  }
  // One past the last index gives a null pointer, where the law tables further down throw.
  EXPECT_EQ(pym::physics_kind_from_index(kinds.size()), nullptr);
  EXPECT_EQ(domains, 13);
  EXPECT_EQ(behaviors, 10);
  EXPECT_EQ(constraints, 4);
  EXPECT_EQ(own, 3);
  EXPECT_EQ(loads, 1);
  const auto rad = kRadiationKind.categories();
  EXPECT_EQ(std::vector<PhysicsCategory>(rad.begin(), rad.end()),
            (std::vector<PhysicsCategory>{PhysicsCategory::Thermal, PhysicsCategory::Radiation}));
  EXPECT_EQ(own_category_list(PhysicsCategory::Diffusion)[0], PhysicsCategory::Diffusion);
  EXPECT_EQ(own_category_list(PhysicsCategory::Other).size(), 1u);
}

TEST(ModelPhysicsCatalogue, LayoutShapesByKindAndConfiguration) {
  using B = BeamConfiguration;
  struct Case {
    // The beam configuration changes the answer just for the beam kinds in this table. The other
    // rows pass Frame2D as a placeholder.
    const PhysicsKind& kind;
    B beam;
    // One shape per block kind, indexed by the enumerator's value, so reordering `BlockKind` would
    // shift these columns.
    std::array<LayoutShape, 4> shapes;
  };
  using L = LayoutShape;
  const std::vector<Case> cases = {
      {kHeatConductionKind, B::Frame2D, {L::Thermal, L::Thermal, L::None, L::None}},
      {kRadiationKind, B::Frame2D, {L::Thermal, L::None, L::None, L::Thermal}},
      {kTrussKind, B::Frame2D, {L::Continuum, L::Continuum, L::Continuum, L::None}},
      {kPlasticityKind, B::Frame2D, {L::Continuum, L::Continuum, L::Continuum, L::Continuum}},
      {kDamageKind, B::Frame2D, {L::Continuum, L::Continuum, L::Continuum, L::None}},
      {kTimoshenkoKind, B::Planar1D, {L::Beam, L::Beam, L::None, L::None}},
      {kTimoshenkoKind, B::Frame3D, {L::Beam, L::Beam, L::Beam, L::None}},
      {kBernoulliKind, B::Planar1D, {L::Own, L::Own, L::None, L::None}},
      {kBernoulliKind, B::Frame2D, {L::Own, L::Own, L::Own, L::None}},
      {kShellKind, B::Frame2D, {L::Own, L::None, L::None, L::None}},
      {kFickKind, B::Frame2D, {L::Own, L::Own, L::None, L::None}},
      {kContactKind, B::Frame2D, {L::None, L::None, L::None, L::None}},
      {kFluxKind, B::Frame2D, {L::None, L::None, L::None, L::None}},
  };
  for (const Case& c : cases)
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(c.kind.layout(static_cast<BlockKind>(k), c.beam), c.shapes[k]) << c.kind.name() << " " << k;
  EXPECT_TRUE(kFluxKind.external_layouts());
}

TEST(ModelPhysicsCatalogue, NamingRulesOfTheKinds) {
  const Names u2 = {"u_x", "u_y"};
  ASSERT_TRUE(kElasticityKind.names_variables());
  // The duals follow from the number of primal names, whose spelling is not examined here. Four
  // names fit no truss, so that answer is empty.
  EXPECT_EQ(kElasticityKind.expected_variables(Names{"a", "b"})->duals, Names({"f_x", "f_y"}));
  EXPECT_FALSE(kTrussKind.expected_variables(Names{"a", "b", "c", "d"}).has_value());
  // Radiation answers T even when given displacement names: the result is what the names ought to
  // be, not a copy of the input.
  EXPECT_EQ(kRadiationKind.expected_variables(u2)->primals, Names({"T"}));
  EXPECT_EQ(kBernoulliKind.expected_variables(Names{"w", "theta"})->duals, Names({"f_w", "m_theta"}));
  // Fick takes the species from what follows `c_`, so `O2` without the prefix has no answer.
  EXPECT_EQ(kFickKind.expected_variables(Names{"c_O2"})->duals, Names({"j_O2"}));
  EXPECT_FALSE(kFickKind.expected_variables(Names{"O2"}).has_value());
  // Each multiplier name loses `lambda_` and gains `imposed_`, and the remainder is kept whole
  // even with an underscore in it, as in u_x.
  EXPECT_EQ(kDirichletKind.expected_variables(Names{"lambda_T", "lambda_u_x"})->duals,
            Names({"imposed_T", "imposed_u_x"}));
  EXPECT_FALSE(kEmbeddedKind.expected_variables(Names{"T"}).has_value());
  EXPECT_EQ(kContactKind.expected_variables(Names{})->primals, contact_primal_vars());
  EXPECT_FALSE(kMpcKind.names_variables());
  EXPECT_FALSE(kFluxKind.names_variables());

  // One context serves all the kinds below. Each reads the parts it needs, such as the dimension
  // for heat flux or the primals for the interface jumps.
  NameContext c;
  c.dim = 2;
  c.axisymmetric = true;
  const Names tc = {"T", "c"}, q = {"q"};
  c.primals = tc;
  c.duals = q;
  EXPECT_EQ(kPlasticityKind.expected_states(c), continuum_state_components(2, true));
  EXPECT_EQ(kHeatConductionKind.expected_states(c), heat_flux_names(2));
  EXPECT_EQ(kInterfaceTransferKind.expected_states(c), Names({"jump_T", "jump_c"}));
  EXPECT_EQ(kBoundaryTransferKind.expected_states(c), tc);
  EXPECT_EQ(kFluxKind.expected_states(c), Names{});
  // No value means that the kind states no expectation, which differs from the flux's empty list
  // just above, meaning no components.
  EXPECT_FALSE(kDamageKind.expected_states(c).has_value());
  // Coefficients for all the primals come first, then all the exterior values; they are not
  // interleaved per primal.
  EXPECT_EQ(kBoundaryTransferKind.expected_material(c), Names({"h_T", "h_c", "a_ext_T", "a_ext_c"}));
  EXPECT_EQ(kFluxKind.expected_material(c), Names({"phi_q"}));
  EXPECT_FALSE(kElasticityKind.expected_material(c).has_value());
  EXPECT_EQ(kInterfaceTransferKind.extent(), "interface");
  EXPECT_EQ(kHeatConductionKind.extent(), "support");
  // Asking a kind without a fixed optional list is a programming error and panics. For shells the
  // list depends on a flag, as the name list test shows.
  EXPECT_THROW(kShellKind.fixed_optional_material(), pym::Panic);
}

// ---------------------------------------------------------------------------------------------
// The material laws

TEST(ModelMaterialLaws, PlasticityCatalogueInIndexOrder) {
  // The order is the law's numeric index, so inserting a law in the middle would renumber those
  // after it and shift the index ranges tested below.
  const std::vector<std::string> names = {"perfect",         "isotropic",      "drucker_prager",
                                          "ottosen",         "creep_norton",   "creep_blackburn",
                                          "creep_lemaitre",  "viscoplastic_chaboche",
                                          "viscoplastic_lemaitre_chaboche", "gurson"};
  const auto laws = pym::plasticity_laws();
  ASSERT_EQ(laws.size(), names.size());
  for (std::size_t i = 0; i < laws.size(); ++i) {
    const pym::PlasticityLaw& law = pym::plasticity_law(static_cast<std::uint8_t>(i));
    EXPECT_EQ(&law, laws[i]);
    EXPECT_EQ(law.name(), names[i]);
    const Names m = law.material_components();
    ASSERT_GE(m.size(), 2u) << names[i];
    // Elastic constants lead in each law, so code may read E and nu at positions 0 and 1.
    EXPECT_EQ(Names(m.begin(), m.begin() + 2), Names({"E", "nu"})) << names[i];
    // Rate-dependent laws are the creep and viscoplastic ones (4 to 8); only perfect and isotropic
    // need no local iterations.
    EXPECT_EQ(law.is_rate_dependent(), i >= 4 && i <= 8) << names[i];
    EXPECT_EQ(law.needs_local_iterations(), i >= 2) << names[i];
    EXPECT_EQ(law.initial_state_components().empty(), names[i] != "gurson") << names[i];
    // Drucker-Prager is left out of this check because it adds its own optional names; its full
    // list is pinned below.
    if (names[i] != "drucker_prager") {
      EXPECT_EQ(law.optional_material_components(), Names({"alpha", "rho"})) << names[i];
    }
  }
  // The last valid index is 9, so 10 is the first one out of range.
  EXPECT_THROW(pym::plasticity_law(10), pym::Panic);

  const pym::PlasticityLaw& gurson = pym::plasticity_law(9);
  EXPECT_EQ(gurson.material_components(),
            Names({"E", "nu", "sigma_y", "q_1", "q_2", "q_3", "f_0", "f_c", "f_f"}));
  EXPECT_EQ(gurson.internal_variables(), Names({"porosity"}));
  // The initial porosity f_0 is a material component and also the name that starts the state.
  EXPECT_EQ(gurson.initial_state_components(), Names({"f_0"}));
  EXPECT_EQ(pym::plasticity_law(2).optional_material_components(),
            Names({"alpha", "rho", "beta", "delta", "H", "friction_ult", "beta_ult", "k_ult"}));
  const Names chaboche = pym::plasticity_law(7).internal_variables();
  Names lemaitre_chaboche = chaboche;
  // The damaged variant keeps Chaboche's seven variables in place and appends one, so the shared
  // positions stay valid for both.
  lemaitre_chaboche.push_back("damage");
  EXPECT_EQ(chaboche.size(), 7u);
  EXPECT_EQ(pym::plasticity_law(8).internal_variables(), lemaitre_chaboche);
  EXPECT_EQ(pym::plasticity_law(8).material_components().size(), 12u);
  EXPECT_EQ(pym::plasticity_law(5).internal_variables(), Names({"p_prim"}));
}

TEST(ModelMaterialLaws, DamageLawsListTheirMaterialByDimension) {
  ASSERT_EQ(pym::damage_laws().size(), 3u);
  EXPECT_EQ(pym::damage_law_text(0), "mazars");
  EXPECT_EQ(pym::damage_law_text(1), "damage_tc");
  EXPECT_EQ(pym::damage_law_text(2), "sic_sic");
  EXPECT_THROW(pym::damage_law(3), pym::Panic);
  // These two laws need no material axes, so their lists are the same in 2-D and 3-D.
  for (std::uint8_t law : {0, 1}) {
    const pym::DamageLaw& d = pym::damage_law(law);
    EXPECT_EQ(d.material_components(2), d.material_components(3)) << d.name();
  }
  EXPECT_EQ(pym::damage_law(0).material_components(3), Names({"E", "nu", "eps_d0", "A_t", "B_t", "A_c", "B_c"}));
  EXPECT_EQ(pym::damage_law(1).material_components(2), Names({"E", "nu", "f_t", "f_c", "A_t", "A_c"}));
  const Names sic2 = pym::damage_law(2).material_components(2);
  const Names sic3 = pym::damage_law(2).material_components(3);
  // Eleven constants plus two axis values make 13 in 2-D, and plus six make 17 in 3-D. The axes
  // come last, so the constants keep their positions.
  ASSERT_EQ(sic2.size(), 13u);
  ASSERT_EQ(sic3.size(), 17u);
  EXPECT_EQ(Names(sic2.end() - 2, sic2.end()), Names({"V1X", "V1Y"}));
  EXPECT_EQ(Names(sic3.begin(), sic3.begin() + 11), Names(sic2.begin(), sic2.begin() + 11));
  EXPECT_EQ(Names(sic3.end() - 6, sic3.end()), Names({"V1X", "V1Y", "V1Z", "V2X", "V2Y", "V2Z"}));
}

TEST(ModelPhysicsCatalogue, NameLists) {
  EXPECT_EQ(displacement_vars(3), Names({"u_x", "u_y", "u_z"}));
  EXPECT_EQ(force_vars(1), Names({"f_x"}));
  EXPECT_EQ(beam_primal_vars(BeamConfiguration::Planar1D), Names({"w", "theta"}));
  EXPECT_EQ(beam_dual_vars(BeamConfiguration::Frame2D), Names({"f_x", "f_y", "m_z"}));
  EXPECT_EQ(beam_dual_vars(BeamConfiguration::Frame3D), Names({"f_x", "f_y", "f_z", "m_x", "m_y", "m_z"}));
  // The planar beam can do without the section area, so A is optional there; the frame drops it
  // from this list.
  EXPECT_EQ(beam_optional_material(BeamConfiguration::Planar1D), Names({"A", "rho"}));
  EXPECT_EQ(beam_optional_material(BeamConfiguration::Frame3D), Names({"rho"}));
  EXPECT_EQ(shell_optional_material(false), Names({"rho", "k_s"}));
  EXPECT_EQ(shell_optional_material(true), Names({"rho"}));
  EXPECT_EQ(shell_state_components(false).size(), 9u);
  EXPECT_EQ(shell_state_components(true), Names({"N_xx", "N_yy", "N_xy", "M_xx", "M_yy", "M_xy", "M_drill"}));
  EXPECT_EQ(truss_state_components(), Names({"n"}));
  EXPECT_EQ(bernoulli_state_components(BeamConfiguration::Frame3D), Names({"N", "M_y", "M_z", "T"}));
  EXPECT_EQ(fick_primal_vars("O2"), Names({"c_O2"}));
  EXPECT_EQ(fick_dual_vars("O2"), Names({"j_O2"}));
  EXPECT_EQ(multiplier_name("u_x"), "lambda_u_x");
  EXPECT_EQ(imposed_value_name("T"), "imposed_T");
  EXPECT_EQ(heat_flux_names(3), Names({"flux_x", "flux_y", "flux_z"}));
  EXPECT_EQ(interface_jump_names(Names{"T", "c"}), Names({"jump_T", "jump_c"}));
  EXPECT_EQ(boundary_transfer_material_components(Names{"T", "c"}), Names({"h_T", "h_c", "a_ext_T", "a_ext_c"}));
  EXPECT_EQ(flux_material_components("q"), Names({"phi_q"}));

  // Field components follow the upper triangle of the tensor row by row: xx, xy, yy.
  EXPECT_EQ(tensor_component_names("sigma", 2), Names({"sigma_xx", "sigma_xy", "sigma_yy"}));
  EXPECT_EQ(tensor_component_names("eps", 3),
            Names({"eps_xx", "eps_xy", "eps_xz", "eps_yy", "eps_yz", "eps_zz"}));
  // The axisymmetric state puts sigma_zz after the in-plane components, so the first three
  // positions do not move.
  EXPECT_EQ(continuum_state_components(2, true), Names({"sigma_xx", "sigma_xy", "sigma_yy", "sigma_zz"}));
  EXPECT_EQ(continuum_state_components(2, false), Names({"sigma_xx", "sigma_xy", "sigma_yy"}));
  // Voigt order puts the shear terms last. It differs from the field order above, so values must
  // be moved by name or position and never copied straight across.
  EXPECT_EQ(stress_component_names(2, Kinematics::Axisymmetric),
            Names({"sigma_xx", "sigma_yy", "sigma_zz", "sigma_xy"}));
  EXPECT_EQ(stress_component_names(3, Kinematics::Full3D),
            Names({"sigma_xx", "sigma_yy", "sigma_zz", "sigma_yz", "sigma_xz", "sigma_xy"}));

  EXPECT_EQ(elastic_material_components(MaterialSymmetry::Isotropic, 3), Names({"E", "nu"}));
  // Nine constants and the two components of V1.
  EXPECT_EQ(elastic_material_components(MaterialSymmetry::Orthotropic, 2).size(), 11u);
  EXPECT_EQ(elastic_material_components(MaterialSymmetry::Orthotropic, 3).back(), "V2Z");
  const Names aniso = elastic_material_components(MaterialSymmetry::Anisotropic, 2);
  // 21 stiffness constants and two axis values. C_66 closes the upper triangle at index 20, and
  // the axes start at 21.
  ASSERT_EQ(aniso.size(), 23u);
  EXPECT_EQ(Names(aniso.begin(), aniso.begin() + 7), Names({"C_11", "C_12", "C_13", "C_14", "C_15", "C_16", "C_22"}));
  EXPECT_EQ(aniso[20], "C_66");
  EXPECT_EQ(elastic_material_components(MaterialSymmetry::Anisotropic, 3).size(), 27u);
  // k_3 is listed in 2-D as well, which the orthotropic conductivity tensor uses for its zz entry.
  EXPECT_EQ(conductivity_components(MaterialSymmetry::Orthotropic, 2), Names({"k_1", "k_2", "k_3", "V1X", "V1Y"}));
  EXPECT_EQ(conductivity_components(MaterialSymmetry::Anisotropic, 3).size(), 12u);
  // The species is appended to the coefficients but not to the axes, which keep their common
  // names.
  EXPECT_EQ(diffusivity_components(MaterialSymmetry::Orthotropic, 2, "O2"),
            Names({"D_1_O2", "D_2_O2", "D_3_O2", "V1X", "V1Y"}));
  EXPECT_EQ(diffusivity_components(MaterialSymmetry::Isotropic, 3, "O2"), Names({"D_O2"}));
}

TEST(ModelPhysicsCatalogue, DescribeAndLabelTexts) {
  const Names t = {"T"}, q = {"q"}, u = {"u_x", "u_y"}, f = {"f_x", "f_y"};
  // Details are joined by a comma inside brackets after the kind's name. With none, as for the
  // truss below, the brackets disappear.
  const std::string_view heat_details[] = {symmetry_text(MaterialSymmetry::Isotropic)};
  EXPECT_EQ(describe_submodel(describe_head(kHeatConductionKind, heat_details), t, q, 3),
            "SubModel<HeatConduction(isotropic)>\n  primal var(s): T\n  dual var(s):   q\n  support: 3 node(s)");
  const std::string_view el_details[] = {kinematics_text(Kinematics::PlaneStrain),
                                         symmetry_text(MaterialSymmetry::Orthotropic)};
  EXPECT_EQ(describe_submodel(describe_head(kElasticityKind, el_details), u, f, 12),
            "SubModel<Elasticity(PlaneStrain, orthotropic)>\n  primal var(s): u_x, u_y\n  dual var(s):   f_x, f_y\n  "
            "support: 12 node(s)");
  EXPECT_EQ(describe_head(kTrussKind, {}), "Truss");
  const std::string_view damage[] = {kinematics_text(Kinematics::Axisymmetric), damage_law_text(2)};
  EXPECT_EQ(describe_head(kDamageKind, damage), "Damage(Axisymmetric, sic_sic)");
  // An interface counts facing cell pairs where the other sub-models count support nodes.
  EXPECT_EQ(describe_interface(Names{"T", "c"}, Names{"q", "j"}, 5),
            "SubModel<InterfaceTransfer>\n  primal var(s): T, c\n  dual var(s):   q, j\n  interface: 5 facing cell "
            "pair(s)");
  // The text is compared character by character, French wording and arrow included.
  EXPECT_EQ(describe_flux(PhysicsCategory::Thermal, 40, "q"), "Flux<thermal> sur 40 maille(s) → q");
  EXPECT_EQ(plain_type_label("Radiation"), "SubModel<Radiation>");
}

TEST(ModelBernoulli, BendingBlockIsTheEulerBernoulliStiffness) {
  // Second reference derivatives of the cubic Hermite functions at ξ.
  auto d2h = [](double x) { return std::vector<double>{1.5 * x, (-2 + 6 * x) / 4, -1.5 * x, (2 + 6 * x) / 4}; };
  for (const double L : {2.0, 3.0, 0.5}) {
    // h is half the length, the Jacobian from the reference interval [-1, 1] to the element.
    const double EI = 7.0, h = L / 2;
    std::array<double, 16> k{};
    // The second derivatives are linear in ξ, so their products are quadratic and two Gauss points
    // integrate them exactly. The unit Gauss weight is multiplied by h, and the calls add into
    // `k`, which starts at zero.
    for (const double xi : {-1 / std::sqrt(3.0), 1 / std::sqrt(3.0)}) add_bernoulli_bending(EI, h, d2h(xi), 1.0 * h, k);
    const double c = EI / (L * L * L);
    // Unknowns are ordered deflection then rotation at each end. For L = 2 and EI = 7 the factor
    // is 7 / 8, so the first entry is 10.5. Several lengths are tried because the rotation terms
    // scale with L and L².
    const double want[16] = {12,     6 * L,     -12,    6 * L,  6 * L,  4 * L * L, -6 * L, 2 * L * L,
                             -12,    -6 * L,    12,     -6 * L, 6 * L,  2 * L * L, -6 * L, 4 * L * L};
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(k[i], c * want[i], 1e-12 * c * 12 * L * L) << "L=" << L << " " << i;
  }
}

}  // namespace
