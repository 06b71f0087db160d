/*
 * Checks the physics models with GoogleTest: how element kernels are dispatched, how models are
 * composed from sub-models, how models are queried, and how physics kinds are held to their table.
 * Each test builds small sub-models on a four-node plate, runs them through the library and
 * compares exact results, with failures captured as message strings by error_of. Models are
 * compared by the identities of their sub-model handles, so order and repeats count. The helpers
 * at the top and the fixtures further down feed these tests, and the last part adds a test physics
 * to the library's catalogue to check that the framework accepts it unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "model_fixtures.hpp"
#include "models/physics.hpp"
#include "models/material_field.hpp"
#include "models/model.hpp"
#include "models/damage/law.hpp"
#include "models/contact.hpp"
#include "models/mpc.hpp"
#include "models/physics_catalogue.hpp"
#include "models/shell/shell.hpp"
#include "models/queries.hpp"
#include "models/sub_model.hpp"
#include "physics_conformance.hpp"
#include "probe_physics.hpp"

namespace {

using namespace model_fixtures;
using pym::AssemblyPattern;
using pym::AssemblyPatternPtr;

// Lists the handle identities in model order and keeps repeats, so comparing two such lists checks
// membership, order and multiplicity at once.
std::vector<const void*> ids_of(const Model& m) {
  std::vector<const void*> out;
  for (const auto& h : m.subs()) out.push_back(h.identity());
  return out;
}

// Builds the expected side of a comparison. Taking addresses lets a test write ids_of({&a, &b})
// without copying handles.
std::vector<const void*> ids_of(std::initializer_list<const SubModelHandle*> hs) {
  std::vector<const void*> out;
  for (const auto* h : hs) out.push_back(h->identity());
  return out;
}

// Distinct stand-ins for sub-models: only their identity matters to composition.
std::vector<SubModelHandle> some_subs(std::size_t n) {
  // The plate is static, so the sub-models of every call share one space and one support and
  // differ in identity alone. A later call therefore yields handles that no earlier model
  // contains.
  static Plate plate;
  std::vector<SubModelHandle> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(heat(plate.space, plate.support));
  return out;
}

// Builds a model with exactly the given list: repeats stay, which the filter and multiplier tests
// depend on when they pass the same handle twice.
Model model_of(std::initializer_list<SubModelHandle> subs) {
  return Model::from_subs(std::vector<SubModelHandle>(subs));
}

// The pattern cache sees patterns by identity only; a test pattern is any shared object.
AssemblyPatternPtr test_pattern() {
  // Uses the aliasing constructor of shared_ptr: the result owns the int but points to its address
  // as if it were a pattern. It may be compared and counted but never dereferenced. Two patterns
  // are sure to differ only while both are alive, since a freed address can be reused.
  auto owner = std::make_shared<int>(0);
  return AssemblyPatternPtr(owner, reinterpret_cast<const AssemblyPattern*>(owner.get()));
}

// ---------------------------------------------------------------------------------------------
// Physics interface defaults and dispatch

TEST(ModelInterfaces, OptionTextsFollowTheirEnumerations) {
  EXPECT_EQ(block_kind_text(BlockKind::Geometric), "Geometric");
  EXPECT_EQ(kinematics_text(Kinematics::Full3D), "Full3D");
  EXPECT_EQ(kinematics_text(Kinematics::PlaneStress), "PlaneStress");
  EXPECT_EQ(symmetry_text(MaterialSymmetry::Orthotropic), "orthotropic");
  EXPECT_EQ(beam_configuration_text(BeamConfiguration::Frame3D), "frame_3d");
  EXPECT_EQ(dof_ordering_text(DofOrdering::NodesThenVars), "NodesThenVars");
  // These two lookups and the damage law take a plain index instead of an enumerator, so the
  // expected texts also pin the order of the options: 0 is "thick" and 2 is "kirchhoff".
  EXPECT_EQ(shell_theory_text(0), "thick");
  EXPECT_EQ(shell_theory_text(2), "kirchhoff");
  EXPECT_EQ(damage_law_text(1), "damage_tc");
  EXPECT_EQ(relation_sense_text(RelationSense::GreaterEqual), ">=");
}

// One row of the dispatch table. A row expects either a nonzero marker or a failure message; in
// failure rows the marker is 0, the value the output starts with.
struct DispatchCase {
  BlockKind kind;
  BlockInputs::Form form;
  unsigned kernels;
  double marker;        // written by the kernel that ran, or
  std::string message;  // the failure
};

TEST(ModelInterfaces, ElementBlockDispatchesByKindAndChecksItsInputs) {
  Plate plate;
  const SubElementField zone = SubElementField::create(plate.space, {"E"});
  const SubElementField state = SubElementField::create(plate.space, {"sigma_xx"});
  const ElementKernel kernel;
  const PointKernel point;
  // The rows fall into three groups: inputs that match the block kind, inputs of the wrong form,
  // and matching inputs with no kernels. The wrong-form rows keep all kernels enabled, so the
  // refusal can only come from the input check.
  const std::vector<DispatchCase> cases = {
      {BlockKind::Stiffness, BlockInputs::Form::Plain, kAllKernels, 1, ""},
      {BlockKind::Mass, BlockInputs::Form::Plain, kAllKernels, 2, ""},
      {BlockKind::Geometric, BlockInputs::Form::Geometric, kAllKernels, 3, ""},
      {BlockKind::Tangent, BlockInputs::Form::Tangent, kAllKernels, 5, ""},
      {BlockKind::Geometric, BlockInputs::Form::Plain, kAllKernels, 0,
       "Elasticity: the Geometric matrix was given the wrong inputs"},
      {BlockKind::Geometric, BlockInputs::Form::Tangent, kAllKernels, 0,
       "Elasticity: the Geometric matrix was given the wrong inputs"},
      {BlockKind::Tangent, BlockInputs::Form::Geometric, kAllKernels, 0,
       "Elasticity: the Tangent matrix was given the wrong inputs"},
      // Kernels left at their defaults report the default's message.
      {BlockKind::Stiffness, BlockInputs::Form::Plain, 0, 0,
       "no stiffness kernel — element_matrix is undefined for this physics"},
      {BlockKind::Mass, BlockInputs::Form::Plain, 0, 0, "no mass kernel — element_mass is undefined for this physics"},
      {BlockKind::Geometric, BlockInputs::Form::Geometric, 0, 0,
       "no geometric-stiffness kernel — element_geometric is undefined for this physics"},
      {BlockKind::Tangent, BlockInputs::Form::Tangent, 0, 0,
       "no tangent kernel — element_tangent is undefined for this physics"},
  };
  for (const DispatchCase& c : cases) {
    // Each row needs its own sub-model because the set of kernels is fixed in the spec before
    // domain_sub takes it.
    DomainSpec s = continuum_spec(kElasticityKind, plate.space, plate.support);
    s.kernels = c.kernels;
    const SubModelHandle sub = domain_sub(std::move(s));
    // Default-constructed inputs are the Plain form, so the two branches below replace them only
    // for the other forms.
    BlockInputs inputs;
    if (c.form == BlockInputs::Form::Geometric) inputs = BlockInputs::geometric(state);
    if (c.form == BlockInputs::Form::Tangent) inputs = BlockInputs::tangent(state, state, point, 0.5);
    // Zeroing matters: a refused call must leave out[0] at 0, which shows that no kernel wrote its
    // marker before the failure.
    double out[4] = {};
    const std::string message = error_of([&] {
      sub.read()->record().element_block(c.kind, ElementArgs{{}, zone, kernel, inputs}, out);
    });
    // All rows share the same two assertions, so the trace is what tells a failing row from the
    // others.
    SCOPED_TRACE(std::string(block_kind_text(c.kind)) + " with kernels " + std::to_string(c.kernels));
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(out[0], c.marker);
  }
}

TEST(ModelInterfaces, WithoutDomainEveryElementBlockIsRefused) {
  Plate plate;
  const SubModelHandle d = dirichlet_on(plate.coords, {0}, {4});
  const SubElementField zone = SubElementField::create(plate.space, {"E"});
  const ElementKernel kernel;
  const BlockInputs inputs;
  // Walks the four block kinds by value. The inputs stay Plain throughout, although Geometric and
  // Tangent would reject them on a domain; getting the same message for all four shows that the
  // missing domain is reported before the inputs are examined.
  for (int k = 0; k < 4; ++k) {
    double out[1] = {};
    EXPECT_EQ(error_of([&] {
                d.read()->record().element_block(static_cast<BlockKind>(k), ElementArgs{{}, zone, kernel, inputs}, out);
              }),
              "Dirichlet: no element kernel — this sub-model declares no Domain");
  }
}

TEST(ModelInterfaces, DomainAndBehaviorDefaultsCarryNoPrefix) {
  Plate plate;
  DomainSpec s = continuum_spec(kElasticityKind, plate.space, plate.support);
  // Clearing the kernels leaves every kernel at its default, which is what the messages below come
  // from.
  s.kernels = 0;
  const SubModelHandle sub = domain_sub(std::move(s));
  // The read access is kept in a variable because b refers into the record behind it; r has to
  // outlive every use of b.
  auto r = sub.read();
  const Behavior& b = *r->record().behavior();
  const SubElementField zone = SubElementField::create(plate.space, {"E"});
  const ElementKernel kernel;
  const PointKernel point;
  const BlockInputs inputs;
  const ElementArgs args{{}, zone, kernel, inputs};
  double out[36] = {};
  // The behavior is called directly here, and its message starts without the physics name, unlike
  // external_force_element, whose message begins with "Truss: ".
  EXPECT_EQ(error_of([&] { b.coupling_element(args, out); }),
            "no coupling kernel — coupling_element is undefined for this physics");
  EXPECT_EQ(error_of([&] { b.tangent_point(PointArgs{nullptr, 0, point, {}, {}, {}, 0.0}, out); }),
            "no tangent kernel — tangent_point is undefined for this physics");
  EXPECT_FALSE(b.is_rate_dependent());
  EXPECT_FALSE(b.needs_local_iterations());
  EXPECT_TRUE(b.internal_variables().empty());
  EXPECT_TRUE(b.optional_material_components() == Names({"alpha", "rho"}));
}

TEST(ModelInterfaces, BuildBlocksDefaults) {
  Plate plate;
  const auto material = std::optional<SubElementFieldHandle>(
      SubElementFieldHandle::make(SubElementField::create(plate.space, {"E", "nu"})));
  // With a layout: one computed block on it, with or without material.
  const SubModelHandle el = elasticity(plate.space, plate.support);
  // Runs each of the four kinds twice, without and with material, giving eight checks of the same
  // rule: the plan comes from the layout and does not depend on the material.
  for (int k = 0; k < 4; ++k) {
    const auto kind = static_cast<BlockKind>(k);
    for (const auto& m : {std::optional<SubElementFieldHandle>{}, material}) {
      auto r = el.read();
      const std::vector<BlockPlan> plans = r->record().build_blocks(kind, m);
      // Asserts instead of expecting, because the next lines index plans[0] and an empty list
      // would make that undefined behaviour.
      ASSERT_EQ(plans.size(), 1u);
      EXPECT_EQ(plans[0].form, BlockPlan::Form::Computed);
      EXPECT_TRUE(same_block_spec(plans[0].spec, *r->record().layout_for(kind)));
      EXPECT_EQ(plans[0].spec.primal_vars, Names({"u_x", "u_y"}));
    }
  }
  // Truss has no tangent layout; Radiation no mass or geometric one.
  EXPECT_TRUE(truss(plate.space, plate.support).read()->record().build_blocks(BlockKind::Tangent, {}).empty());
  const SubModelHandle rad = radiation(plate.space, plate.support);
  EXPECT_TRUE(rad.read()->record().build_blocks(BlockKind::Mass, {}).empty());
  EXPECT_TRUE(rad.read()->record().build_blocks(BlockKind::Geometric, {}).empty());
  // Radiation does have a tangent layout, so the list is not empty here. Using at(0) turns an
  // unexpected empty list into an exception that the test reports.
  EXPECT_EQ(rad.read()->record().build_blocks(BlockKind::Tangent, {}).at(0).spec.dual_vars, Names({"q"}));

  // Without a stiffness layout: material is required, then the eager default refuses.
  DomainSpec s = continuum_spec(kElasticityKind, plate.space, plate.support);
  // Removes the layouts of all four kinds while the kernels stay, so build_blocks has to take the
  // path without a layout.
  s.layouts = {};
  const SubModelHandle bare = domain_sub(std::move(s));
  auto r = bare.read();
  // Two conditions fail in this call, the missing material and the missing default. The material
  // message comes first; the next call supplies material and so reaches the second refusal.
  EXPECT_EQ(error_of([&] { r->record().build_blocks(BlockKind::Stiffness, std::nullopt); }),
            "Elasticity: a stiffness assembled cell by cell needs material data");
  EXPECT_EQ(error_of([&] { r->record().build_blocks(BlockKind::Stiffness, material); }),
            "Elasticity: build_stiffness_blocks has no default without a stiffness_layout — override it (e.g. a "
            "constraint such as Dirichlet, or a multi-block physics)");
  // A missing mass layout gives an empty list even with material, where a missing stiffness layout
  // throws.
  EXPECT_TRUE(r->record().build_blocks(BlockKind::Mass, material).empty());
}

TEST(ModelInterfaces, LayoutDefaultsAndTexts) {
  Plate plate;
  // Truss comes with a stiffness layout but no external kernel, so one sub-model shows both a
  // default that answers and a default that refuses.
  const SubModelHandle t = truss(plate.space, plate.support);
  auto r = t.read();
  const Physics& p = r->record();
  EXPECT_EQ(p.type_label(), "SubModel<Truss>");
  EXPECT_EQ(error_of([&] { p.external_force_element(ForceArgs{}, {}); }),
            "Truss: no external kernel — external_force_element is undefined for this physics");
  EXPECT_TRUE(p.external_layouts().empty());
  // block_layouts: the stiffness layout alone.
  const std::vector<BlockSpec> layouts = p.block_layouts();
  // Guards the layouts[0] accesses that follow.
  ASSERT_EQ(layouts.size(), 1u);
  EXPECT_TRUE(same_block_spec(layouts[0], *p.stiffness_layout()));
  EXPECT_EQ(layouts[0].ordering, DofOrdering::NodesThenVars);
  EXPECT_TRUE(layouts[0].symmetry.is_full());
  EXPECT_EQ(p.describe(),
            "SubModel<Truss>\n  primal var(s): u_x, u_y\n  dual var(s):   f_x, f_y\n  support: 4 node(s)");

  // Without any layout block_layouts is empty.
  DomainSpec s = continuum_spec(kElasticityKind, plate.space, plate.support);
  s.layouts = {};
  EXPECT_TRUE(domain_sub(std::move(s)).read()->record().block_layouts().empty());
}

// The last argument replaces the lowest bit of the hash: false clears it and true sets it. The
// hash of no bytes ends in ...325, so false gives ...324 and true leaves it. The hash of "a" ends
// in ...8c, so false leaves it and true gives ...8d. Changing the byte order or adding separators
// would break these constants.
TEST(ModelInterfaces, CouplingBlockKeyIsFnv1aWithItsLowestBitForTheSide) {
  using pym::coupling_block_key;
  const Names none;
  const Names a = {"a"};
  const Names qt = {"q"};
  const Names tt = {"T"};
  // Reference values of 64-bit FNV-1a: "" and "a"; node ids are hashed as little-endian bytes.
  EXPECT_EQ(coupling_block_key({}, {}, none, none, false), 0xcbf29ce484222324ull);
  EXPECT_EQ(coupling_block_key({}, {}, none, none, true), 0xcbf29ce484222325ull);
  EXPECT_EQ(coupling_block_key({}, {}, a, none, false), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(coupling_block_key({}, {}, none, a, true), 0xaf63dc4c8601ec8dull);
  // Stored low byte first, this id is the bytes 61 62 63 64, which is the text "abcd". The
  // expected key is thus the plain FNV-1a hash of "abcd", already odd, so setting the lowest bit
  // does not alter it.
  const std::uint32_t abcd[] = {0x64636261u};
  EXPECT_EQ(coupling_block_key(abcd, {}, none, none, true), 0xfc179f83ee0724ddull);
  const std::uint32_t one[] = {1}, two[] = {2};
  EXPECT_EQ(coupling_block_key(one, two, qt, tt, false), 0x0a27612e795e7b92ull);
  // Swapping the two node lists changes the key, so the order in which they are hashed is part of
  // its meaning.
  EXPECT_NE(coupling_block_key(two, one, qt, tt, false), coupling_block_key(one, two, qt, tt, false));
}

// ---------------------------------------------------------------------------------------------
// Composition

TEST(ModelComposition, UnionsKeepFirstOccurrencesLeftOperandFirst) {
  const auto s = some_subs(3);
  const SubModelHandle &a = s[0], &b = s[1], &c = s[2];
  EXPECT_EQ(ids_of(SubModel::union_of(a, a)), ids_of({&a}));
  EXPECT_EQ(ids_of(SubModel::union_of(a, b)), ids_of({&a, &b}));
  const Model ab = SubModel::union_of(a, b);
  const Model bc = SubModel::union_of(b, c);
  // The shared b stays where the left operand put it: [a, b] with [b, c] gives a, b, c, while the
  // reverse order gives b, c, a.
  EXPECT_EQ(ids_of(Model::union_of(ab, bc)), ids_of({&a, &b, &c}));
  EXPECT_EQ(ids_of(Model::union_of(bc, ab)), ids_of({&b, &c, &a}));
  EXPECT_EQ(ids_of(Model::union_with_sub(ab, b)), ids_of({&a, &b}));
  EXPECT_EQ(ids_of(Model::union_with_sub(ab, c)), ids_of({&a, &b, &c}));
  // Here the single sub-model is the left operand, so it goes to the front. With b, which the
  // model already holds, [a, b] becomes b, a instead of keeping its order.
  EXPECT_EQ(ids_of(Model::sub_union(c, ab)), ids_of({&c, &a, &b}));
  EXPECT_EQ(ids_of(Model::sub_union(b, ab)), ids_of({&b, &a}));

  // In-place appends keep repeats; composing drops them.
  Model aa;
  aa.add_subs(std::vector<SubModelHandle>{a, a});
  EXPECT_EQ(aa.size(), 2u);
  // Repeats inside one operand are dropped as well, not just those between operands: four entries
  // of a come down to one.
  EXPECT_EQ(ids_of(Model::union_of(aa, aa)), ids_of({&a}));
  EXPECT_EQ(ab.size(), 2u);  // operands unchanged

  // The union of ab with itself is [a, b] again, so index 1 must pick b; a union that kept repeats
  // further forward would show here.
  EXPECT_TRUE(pym::unit(Model::union_of(ab, ab).subs_at(std::vector<std::size_t>{1})).same(b));
  // unit counts entries, not distinct sub-models: the same handle twice is still refused as 2.
  EXPECT_EQ(error_of([&] { (void)pym::unit(aa); }), "expected a unitary Model (exactly one sub-model(s)), found 2");
  EXPECT_EQ(error_of([] { (void)pym::unit(Model()); }), "expected a unitary Model (exactly one sub-model(s)), found 0");
}

TEST(ModelComposition, HashedDeduplicationAgreesWithTheLinearScan) {
  // The fixed seed makes the draws repeatable, because the standard defines the output sequence of
  // mt19937.
  std::mt19937 rng(7);
  const auto pool = some_subs(24);
  // A plain quadratic scan that serves as the expected result. Starting it from an empty list
  // removes repeats within the left operand too, which is why it is applied twice below.
  auto reference = [](std::vector<SubModelHandle> out, const std::vector<SubModelHandle>& more) {
    for (const auto& h : more)
      if (std::none_of(out.begin(), out.end(), [&](const SubModelHandle& x) { return x.same(h); })) out.push_back(h);
    return out;
  };
  // Draws with replacement, so an operand may repeat a handle. With 30 and 25 draws from a pool of
  // 24, both operands of that pair must contain repeats.
  auto pick = [&](std::size_t n) {
    std::vector<SubModelHandle> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(pool[rng() % pool.size()]);
    return v;
  };
  // Sizes on both sides of the scan limit, 10 + 7 among them.
  const std::vector<std::pair<std::size_t, std::size_t>> sizes = {{10, 7}, {8, 8}, {3, 2}, {16, 1}, {30, 25}, {0, 20}};
  // The pairs include an empty left operand (0 + 20) and a single handle on the right (16 + 1),
  // where the result must still follow first occurrences.
  for (const auto& [n1, n2] : sizes) {
    const auto l = pick(n1), r = pick(n2);
    const Model m = Model::union_of(Model::from_subs(l), Model::from_subs(r));
    const auto want = reference(reference({}, l), r);
    std::vector<const void*> w;
    for (const auto& h : want) w.push_back(h.identity());
    EXPECT_EQ(ids_of(m), w) << n1 << " + " << n2;
  }
  // Ten distinct and seven with three shared: 17 handles in all, 14 kept in order.
  std::vector<SubModelHandle> ten(pool.begin(), pool.begin() + 10);
  // Takes pool entries 7 to 13. Entries 7, 8 and 9 are already in ten, so four new ones are
  // appended and 10 + 4 = 14.
  std::vector<SubModelHandle> seven(pool.begin() + 7, pool.begin() + 14);
  const Model m = Model::union_of(Model::from_subs(ten), Model::from_subs(seven));
  ASSERT_EQ(m.size(), 14u);
  // Both ranges run through the pool in order, so entry i of the union has to be entry i of the
  // pool.
  for (std::size_t i = 0; i < 14; ++i) EXPECT_TRUE(m.subs()[i].same(pool[i]));
}

TEST(ModelComposition, SelectionByIndex) {
  const auto s = some_subs(2);
  const Model one = model_of({s[0]});
  // A selection follows the indices as given: an index may repeat and the order may be reversed,
  // with no removal of duplicates.
  EXPECT_EQ(ids_of(one.subs_at(std::vector<std::size_t>{0, 0})), ids_of({&s[0], &s[0]}));
  const Model two = model_of({s[0], s[1]});
  EXPECT_EQ(ids_of(two.subs_at(std::vector<std::size_t>{1, 0})), ids_of({&s[1], &s[0]}));
  // One bad index refuses the whole selection, even though index 0 before it is valid.
  EXPECT_EQ(error_of([&] { two.subs_at(std::vector<std::size_t>{0, 2}); }), "index 2 out of bounds (len=2)");
  EXPECT_EQ(error_of([&] { two.sub(5); }), "index 5 out of bounds (len=2)");
}

TEST(ModelComposition, PatternCacheFillsOnceAndEmptiesWhenTheListChanges) {
  const auto s = some_subs(3);
  Model m = model_of({s[0], s[1]});
  // Counts how often the cache calls the builder, which separates a stored pattern from one that
  // was built again.
  int builds = 0;
  auto build = [&] {
    ++builds;
    return test_pattern();
  };
  // The test keeps this pointer to the end, so the address of the first pattern cannot be reused
  // and the later inequality checks stay meaningful.
  const AssemblyPatternPtr first = m.cached_pattern(BlockKind::Stiffness, build);
  EXPECT_EQ(m.cached_pattern(BlockKind::Stiffness, build), first);
  EXPECT_EQ(builds, 1);
  // Kinds have their own caches.
  const AssemblyPatternPtr mass = m.cached_pattern(BlockKind::Mass, build);
  EXPECT_EQ(builds, 2);
  EXPECT_NE(mass, first);

  // A push empties every cache; a matrix holding the old pattern keeps it.
  m.add_sub(s[2]);
  EXPECT_EQ(m.pattern(BlockKind::Stiffness), nullptr);
  EXPECT_EQ(m.pattern(BlockKind::Mass), nullptr);
  const AssemblyPatternPtr second = m.cached_pattern(BlockKind::Stiffness, build);
  EXPECT_EQ(builds, 3);
  EXPECT_NE(second, first);
  // The local variable is now the sole owner, which proves that the push released the cache's own
  // reference.
  EXPECT_EQ(first.use_count(), 1);

  // extend_unique empties them only when it appends.
  m.extend_unique(std::vector<SubModelHandle>{s[0], s[2]});
  // The model already holds s[0] and s[2], so nothing was appended and the second pattern is still
  // cached. The fresh sub-model on the next line is new to the list and empties the cache.
  EXPECT_NE(m.pattern(BlockKind::Stiffness), nullptr);
  m.extend_unique(some_subs(1));
  EXPECT_EQ(m.pattern(BlockKind::Stiffness), nullptr);

  // Compositions and selections start empty.
  m.cached_pattern(BlockKind::Geometric, build);
  // The union of m with itself lists the same sub-models as m, yet it is a new model and shares no
  // cached pattern.
  EXPECT_EQ(Model::union_of(m, m).pattern(BlockKind::Geometric), nullptr);
  EXPECT_EQ(m.subs_at(std::vector<std::size_t>{0}).pattern(BlockKind::Geometric), nullptr);
  EXPECT_EQ(pym::model::filter(m, PhysicsCategory::Thermal).pattern(BlockKind::Geometric), nullptr);
}

TEST(ModelComposition, PatternCacheKeepsTheFirstStoredAndNeverAFailure) {
  const auto s = some_subs(1);
  Model m = model_of({s[0]});
  // The lambda throws before returning anything, so its return type has to be spelled out for it
  // to serve as a builder.
  EXPECT_EQ(error_of([&] { m.cached_pattern(BlockKind::Tangent, []() -> AssemblyPatternPtr { fail("no pattern"); }); }),
            "no pattern");
  EXPECT_EQ(m.pattern(BlockKind::Tangent), nullptr);

  // A caller that finishes second gets its own pattern; the slot keeps the first stored.
  AssemblyPatternPtr inner;
  // Plays two competing callers in one thread: the outer call finds the slot empty, and its
  // builder fills that slot through the inner call before returning. The cache must therefore not
  // hold a non-recursive lock while it runs a builder, or this test would deadlock.
  const AssemblyPatternPtr outer = m.cached_pattern(BlockKind::Tangent, [&] {
    inner = m.cached_pattern(BlockKind::Tangent, test_pattern);
    return test_pattern();
  });
  EXPECT_NE(outer, inner);
  EXPECT_EQ(m.pattern(BlockKind::Tangent), inner);
}

// ---------------------------------------------------------------------------------------------
// Queries

struct QueryFixture {
  Plate plate;
  SubModelHandle el = elasticity(plate.space, plate.support);
  SubModelHandle th = heat(plate.space, plate.support);
  SubModelHandle rad = radiation(plate.space, plate.support);
  SubModelHandle fx = SubModel::make<FluxRecord>(plate.space, plate.support, "q", PhysicsCategory::Thermal);
  SubModelHandle bt = boundary_transfer(plate.space, plate.support);
};

TEST(ModelQueries, DualOfAsksTheSubModelsInOrder) {
  QueryFixture f;
  ConstraintSpec cs;
  cs.primals = {"lambda_u_x"};
  cs.duals = {"imposed_u_x"};
  cs.multipliers.add_sub(points(f.plate.coords, {4}));
  const SubModelHandle d = constraint(cs);
  const Model m = model_of({f.el, d});
  // The dual is found by position: u_x is the first primal of the elasticity, so the answer is its
  // first dual, f_x. The multiplier variable is not there, so the search moves on to the
  // constraint.
  EXPECT_EQ(pym::model::dual_of(m, "u_x"), "f_x");
  EXPECT_EQ(pym::model::dual_of(m, "lambda_u_x"), "imposed_u_x");
  EXPECT_EQ(pym::model::dual_of(m, "T"), std::nullopt);
  // A load has no primal: the pairing never finds it.
  EXPECT_EQ(pym::model::dual_of(model_of({f.fx}), "q"), std::nullopt);
  // The flux comes first and carries q, but it has no primal T, so the search passes over it and
  // the heat sub-model answers.
  EXPECT_EQ(pym::model::dual_of(model_of({f.fx, f.th}), "T"), "q");
  // A dual list shorter than the primal position answers none.
  DomainSpec s = continuum_spec(kElasticityKind, f.plate.space, f.plate.support);
  // Now u_x at position 0 still has a partner, while u_y at position 1 lies past the end of the
  // duals.
  s.duals = {"f_x"};
  // The spec is passed by copy here because the next line builds a second sub-model from it.
  EXPECT_EQ(pym::model::dual_of(*domain_sub(s).read(), "u_y"), std::nullopt);
  EXPECT_EQ(pym::model::dual_of(*domain_sub(s).read(), "u_x"), "f_x");

  // Heat and radiation both use T and q, so each name must be listed once, at the place of its
  // first occurrence.
  const Model mixed = model_of({f.th, f.el, f.rad, d});
  EXPECT_EQ(pym::model::primal_vars(mixed), Names({"T", "u_x", "u_y", "lambda_u_x"}));
  EXPECT_EQ(pym::model::dual_vars(mixed), Names({"q", "f_x", "f_y", "imposed_u_x"}));
  EXPECT_TRUE(pym::model::primal_vars(Model()).empty());
}

TEST(ModelQueries, FilterAndFindByNature) {
  QueryFixture f;
  // The heat sub-model is listed twice on purpose: filtering keeps the order and the repeats.
  // Radiation belongs to two categories and turns up under both Radiation and Thermal.
  const Model m = model_of({f.th, f.el, f.rad, f.th});
  EXPECT_EQ(ids_of(pym::model::filter(m, PhysicsCategory::Radiation)), ids_of({&f.rad}));
  EXPECT_EQ(ids_of(pym::model::filter(m, PhysicsCategory::Thermal)), ids_of({&f.th, &f.rad, &f.th}));
  EXPECT_EQ(ids_of(pym::model::filter(m, PhysicsCategory::Mechanical)), ids_of({&f.el}));
  EXPECT_TRUE(pym::model::filter(m, PhysicsCategory::Diffusion).empty());

  using pym::model::find_sub_model_by_variable;
  // The lookup goes by dual names and returns a single category, even for q, whose radiation
  // sub-model is filed under two.
  const std::vector<SubModelHandle> subs = {f.el, f.rad, f.bt};
  EXPECT_EQ(find_sub_model_by_variable(subs, "q"), PhysicsCategory::Thermal);
  EXPECT_EQ(find_sub_model_by_variable(subs, "f_y"), PhysicsCategory::Mechanical);
  EXPECT_EQ(find_sub_model_by_variable(subs, "u_x"), std::nullopt);  // a primal, not a dual
}

TEST(ModelQueries, FespaceListsEveryBehaviourSpace) {
  QueryFixture f;
  const auto spaces = pym::model::fespace(model_of({f.el, f.bt, f.fx, f.th}));
  // Elasticity and heat contribute one space each, and the list keeps both although they are the
  // same space. The boundary transfer and the flux contribute none, which is also why a model of
  // just those two is refused below.
  ASSERT_EQ(spaces.size(), 2u);
  EXPECT_TRUE(spaces[0].same(f.plate.space) && spaces[1].same(f.plate.space));
  const std::string none = "Model::fespace: model has no domain sub-model to integrate on";
  EXPECT_EQ(error_of([&] { pym::model::fespace(model_of({dirichlet_on(f.plate.coords, {0}, {4})})); }), none);
  EXPECT_EQ(error_of([&] { pym::model::fespace(model_of({f.bt, f.fx})); }), none);
  EXPECT_EQ(error_of([&] { pym::model::fespace(Model()); }), none);
}

TEST(ModelQueries, MultiplierMeshCollectsTheConstraintsSubmeshes) {
  QueryFixture f;
  const SubModelHandle d1 = dirichlet_on(f.plate.coords, {0, 1}, {4, 5});
  const SubModelHandle d2 = dirichlet_on(f.plate.coords, {2}, {6});
  // A sub-model without multipliers gives an empty mesh rather than an error.
  EXPECT_TRUE(pym::model::multiplier_mesh(*f.el.read()).empty());
  const Mesh one = pym::model::multiplier_mesh(*d1.read());
  ASSERT_EQ(one.size(), 1u);
  const Mesh all = pym::model::multiplier_mesh(model_of({f.el, d1, d2, d1}));
  // The elasticity adds nothing, and d1 counts twice because it is listed twice, so the result is
  // d1, d2, d1 with the same submesh handle at both ends.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all.subs()[0].same(one.subs()[0]) && all.subs()[2].same(one.subs()[0]));
  EXPECT_TRUE(pym::model::multiplier_mesh(model_of({f.el})).empty());

  // A second coordinate registry: submeshes that refer to different registries cannot be joined in
  // one mesh, even where their node numbers would fit.
  const CoordsHandle other = registry(2, {0, 0});
  const SubModelHandle elsewhere = dirichlet_on(other, {0}, {0});
  EXPECT_EQ(error_of([&] { pym::model::multiplier_mesh(model_of({d1, elsewhere})); }), "mismatched Coords");
}

// A multi-point constraint over nodes 0..3 with multipliers 4, 5, 6 on two multiplier submeshes:
// relation 0 on nodes 0, 1; relation 1 on nodes 1, 2 (node 1 keys both); relation 2 on node 3.
SubModelHandle mpc(const Plate& p) {
  ConstraintSpec s;
  s.kind = &kMpcKind;
  s.primals = mpc_primal_vars();
  s.duals = mpc_dual_vars();
  s.multipliers.add_sub(points(p.coords, {4, 5}));
  s.multipliers.add_sub(points(p.coords, {6}));
  // The order of this list defines the indices that constraint_rhs_by_index uses: 0, 1 and 2 stand
  // for multiplier nodes 4, 5 and 6. Relation 2 names node 3 in two terms, but within one relation
  // that does not make the node ambiguous.
  s.relations = {relation(4, "mpc_rhs", {{0, 1.0}, {1, -1.0}}), relation(5, "mpc_rhs", {{1, 1.0}, {2, -1.0}}),
                 relation(6, "mpc_rhs", {{3, 1.0}, {3, 2.0}})};
  return constraint(std::move(s));
}

// The (node, value) pairs of every zone of a right-hand side, zone by zone.
std::vector<std::vector<std::pair<std::uint32_t, double>>> zones_of(const NodeField& f, const std::string& name) {
  std::vector<std::vector<std::pair<std::uint32_t, double>>> out;
  for (const auto& z : f.subs()) {
    // The access stays open for the whole loop because both the node list and the values are read
    // through it.
    auto r = z.read();
    // Adds the entry before looking at the nodes, so a zone without nodes would still appear and
    // the zone count stays true.
    out.emplace_back();
    for (std::uint32_t id : r->support_nodes()) out.back().emplace_back(id, r->value(id, name));
  }
  return out;
}

using Pairs = std::vector<std::pair<std::uint32_t, double>>;
using IndexPairs = std::vector<std::pair<std::size_t, double>>;

TEST(ModelQueries, ConstraintRhsKeysRelationsByTermNode) {
  Plate p;
  // Node 0 appears only in relation 0, so its 1.5 goes to multiplier 4. Node 3 keys relation 2 and
  // puts -2.0 on multiplier 6 in the second zone. Relation 1 is given nothing, so multiplier 5
  // holds 0.
  const Model m = model_of({elasticity(p.space, p.support), mpc(p)});
  using Zones = std::vector<Pairs>;
  // Any term node keys its relation; each multiplier zone carries only its own nodes.
  EXPECT_EQ(zones_of(pym::model::constraint_rhs(m, Pairs{{0, 1.5}, {3, -2.0}}), "mpc_rhs"),
            (Zones{{{4, 1.5}, {5, 0.0}}, {{6, -2.0}}}));
  // The same node twice with equal values is accepted.
  EXPECT_EQ(zones_of(pym::model::constraint_rhs(m, Pairs{{2, 7.0}, {2, 7.0}}), "mpc_rhs"),
            (Zones{{{4, 0.0}, {5, 7.0}}, {{6, 0.0}}}));
  // Index 1 reaches multiplier 5 directly, without going through node 1 or 2, which makes it the
  // way to address a relation whose nodes are shared.
  EXPECT_EQ(zones_of(pym::model::constraint_rhs_by_index(m, IndexPairs{{1, 3.0}, {2, 1.0}}), "mpc_rhs"),
            (Zones{{{4, 0.0}, {5, 3.0}}, {{6, 1.0}}}));

  struct Refusal {
    Pairs imposed;
    std::string message;
  };
  // A NaN next to a number counts as a conflict. Node 1 is refused even with a single value, since
  // it belongs to relations 0 and 1, and node 9 appears in no relation at all.
  const std::vector<Refusal> refusals = {
      {{{0, 1.0}, {0, 2.0}},
       "constraint_rhs: conflicting values (1 and 2) for the same relation (multiplier node 4, slot mpc_rhs)"},
      {{{0, 1.0}, {0, std::nan("")}},
       "constraint_rhs: conflicting values (1 and NaN) for the same relation (multiplier node 4, slot mpc_rhs)"},
      {{{1, 1.0}}, "constraint_rhs: node 1 keys several relations of this Mpc — node keying is ambiguous, use "
                   "constraint_rhs_by_index"},
      {{{9, 1.0}}, "constraint_rhs: node 9 is not constrained by this Mpc"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(error_of([&] { pym::model::constraint_rhs(m, r.imposed); }), r.message);
  // With three relations the valid indices are 0 to 2, so 3 is the first one out of range.
  EXPECT_EQ(error_of([&] { pym::model::constraint_rhs_by_index(m, IndexPairs{{3, 1.0}}); }),
            "constraint_rhs_by_index: relation index 3 out of range (this constraint has 3 relation(s))");
  // The index is 2, but the message names multiplier node 6, where that relation stores its value.
  EXPECT_EQ(error_of([&] { pym::model::constraint_rhs_by_index(m, IndexPairs{{2, 1.0}, {2, -1.0}}); }),
            "constraint_rhs_by_index: conflicting values (1 and -1) for the same relation (multiplier node 6, slot "
            "mpc_rhs)");
}

TEST(ModelQueries, ConstraintRhsNeedsExactlyOneConstraintWithADual) {
  Plate p;
  const SubModelHandle el = elasticity(p.space, p.support);
  const SubModelHandle d = dirichlet_on(p.coords, {0}, {4});
  const std::string none = "constraint_rhs: model holds no constraint sub-model";
  const std::string several =
      "constraint_rhs: model holds several constraint sub-models; call it on a single-constraint model (e.g. the "
      "`dirichlet` / `mpc` object)";
  // The imposed lists are empty in these calls, so the number of constraints is the one thing left
  // to refuse.
  EXPECT_EQ(error_of([&] { pym::model::constraint_rhs(model_of({el}), Pairs{}); }), none);
  EXPECT_EQ(error_of([&] { pym::model::constraint_rhs_by_index(Model(), IndexPairs{}); }), none);
  EXPECT_EQ(error_of([&] { pym::model::constraint_rhs(model_of({d, el, mpc(p)}), Pairs{}); }), several);
  // The same constraint listed twice counts as several; the check does not look at identity.
  EXPECT_EQ(error_of([&] { pym::model::constraint_rhs_by_index(model_of({d, d}), IndexPairs{}); }), several);

  // The duals are left empty while the multiplier is present, so the model passes the count check
  // and fails on the missing variable.
  ConstraintSpec s;
  s.primals = {"lambda_T"};
  s.multipliers.add_sub(points(p.coords, {4}));
  EXPECT_EQ(error_of([&] { pym::model::constraint_rhs(model_of({constraint(s)}), Pairs{}); }),
            "constraint_rhs: the constraint owns no dual (imposed-value) variable");

  // A Dirichlet beside a continuum: one zone over its multipliers, 0 where nothing is imposed.
  const NodeField rhs = pym::model::constraint_rhs(model_of({el, dirichlet_on(p.coords, {0, 2}, {5, 4})}),
                                                   Pairs{{2, 0.25}});
  // Constrained nodes and multipliers pair up by position, 0 with 5 and 2 with 4, so 0.25 lands on
  // node 4. The zone keeps the order in which the multipliers were given, 5 before 4.
  EXPECT_EQ(zones_of(rhs, "imposed_T"), (std::vector<Pairs>{{{5, 0.0}, {4, 0.25}}}));
}

TEST(ModelQueries, ContactGapsNegateTheInitialGaps) {
  Plate p;
  auto contact = [&](const Ids& mult) {
    ConstraintSpec s;
    s.kind = &kContactKind;
    s.primals = contact_primal_vars();
    s.duals = contact_dual_vars();
    s.multipliers.add_sub(points(p.coords, mult));
    // Relation j gets the initial gap 0.5 - 0.5 j, so the three relations cover an open, a zero
    // and a negative gap: 0.5, 0 and -0.5. The product is computed in double, so the unsigned j
    // cannot wrap around.
    for (std::size_t j = 0; j < mult.size(); ++j)
      s.relations.push_back(relation(mult[j], "contact_gap", {{static_cast<std::uint32_t>(j), 1.0}}, 0.5 - j * 0.5));
    return constraint(std::move(s));
  };
  const SubModelHandle c = contact({4, 5, 6});
  // The Dirichlet constraint in this model must be ignored, because contact_gaps counts contacts
  // and not constraints in general.
  const NodeField gaps = pym::model::contact_gaps(model_of({dirichlet_on(p.coords, {3}, {7}), c}));
  const auto zones = zones_of(gaps, "contact_gap");
  ASSERT_EQ(zones.size(), 1u);
  // This comparison cannot tell -0.0 from 0.0, as the two compare equal; the sign is checked
  // separately on the next line.
  EXPECT_EQ(zones[0], (Pairs{{4, -0.5}, {5, -0.0}, {6, 0.5}}));
  EXPECT_TRUE(std::signbit(zones[0][1].second));  // the sign bit of +0.0 is flipped

  EXPECT_EQ(error_of([&] { pym::model::contact_gaps(model_of({c, contact({8})})); }),
            "contact_gaps: model holds several contact sub-models; call it on a single-contact model (the `contact` "
            "object)");
  EXPECT_EQ(error_of([&] { pym::model::contact_gaps(model_of({dirichlet_on(p.coords, {3}, {7})})); }),
            "contact_gaps: model holds no contact sub-model");
}

// ---------------------------------------------------------------------------------------------
// Conformance of physics records with the table

TEST(ModelConformance, TestRecordsOfSeveralKindsConform) {
  QueryFixture f;
  // The list mixes domain physics, a load, a boundary transfer and a constraint, so the
  // conformance rules are tried on records of different shapes.
  for (const SubModelHandle& sub : {f.th, f.el, f.rad, f.fx, f.bt, truss(f.plate.space, f.plate.support),
                                    dirichlet_on(f.plate.coords, {0}, {4})}) {
    SCOPED_TRACE(std::string(sub.read()->kind().name()));
    EXPECT_THAT_PHYSICS_CONFORMS(sub);
  }
}

TEST(ModelConformance, DeparturesAreReported) {
  Plate p;
  // An "elasticity" with a thermal name, a missing mass layout and a wrong optional list.
  DomainSpec s = continuum_spec(kElasticityKind, p.space, p.support);
  // The layouts were built from the original names before this change, so replacing the primals
  // also makes the stiffness layout disagree with the variables. That is the fourth problem
  // expected below.
  s.primals = {"u_x", "T"};
  // Entry 1 belongs to the Mass kind; the other layouts stay in place.
  s.layouts[1] = std::nullopt;
  s.optional = {"rho"};
  const auto problems = physics_conformance::physics_conformance_problems(domain_sub(std::move(s)));
  // Searches for a fragment in any of the messages, so the test depends neither on their order nor
  // on further problems that the same changes may cause.
  auto reported = [&](const std::string& text) {
    return std::any_of(problems.begin(), problems.end(),
                       [&](const std::string& q) { return q.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(reported("variables [u_x, T] / [f_x, f_y], expected [u_x, u_y] / [f_x, f_y]"));
  EXPECT_TRUE(reported("Elasticity: no Mass layout"));
  EXPECT_TRUE(reported("optional material [rho]"));
  EXPECT_TRUE(reported("Stiffness layout names differ from the variables"));

  // A truss naming its axial force "N".
  DomainSpec t = continuum_spec(kTrussKind, p.space, p.support);
  t.states = {"N"};
  const auto truss_problems = physics_conformance::physics_conformance_problems(domain_sub(std::move(t)));
  // Compares the whole list, which also proves that the renamed state causes no second problem.
  EXPECT_EQ(truss_problems, std::vector<std::string>{"Truss: state components [N], expected [n]"});
}

// ---------------------------------------------------------------------------------------------
// Physics as an extension point: a test physics is its own file plus one catalogue line

// The library's catalogue, then the test physics.
#define TEST_PHYSICS_KINDS(X) \
  PYM_PHYSICS_KINDS(X)        \
  X(Probe)

// Turns each catalogue entry into an address with a trailing comma: X(Probe) becomes &kProbeKind,.
// The list of names thus stays the single source for the array.
#define TEST_PHYSICS_KIND_ADDRESS(name) &k##name##Kind,
const PhysicsKind* const kTestCatalogue[] = {TEST_PHYSICS_KINDS(TEST_PHYSICS_KIND_ADDRESS)};
#undef TEST_PHYSICS_KIND_ADDRESS

TEST(ModelExtension, EveryKindOfTheCatalogueKeepsTheFrameworkRules) {
  std::vector<std::string_view> names;
  for (const PhysicsKind* k : kTestCatalogue) {
    SCOPED_TRACE(std::string(k->name()));
    names.push_back(k->name());
    EXPECT_FALSE(k->name().empty());
    // Written as an implication: a kind with a behavior must have a domain, while a domain without
    // a behavior is allowed.
    EXPECT_TRUE(!k->behavior() || k->domain());
    // As the two flags must differ, each kind is either a domain or a constraint, never both and
    // never neither.
    EXPECT_NE(k->domain(), k->constraint());
    // A load has to be a domain and bring its own category; for a kind that is not a load, nothing
    // is required here.
    EXPECT_TRUE(!k->load() || (k->domain() && k->own_category()));
    for (std::size_t b = 0; b < 4; ++b) {
      const LayoutShape s = k->layout(static_cast<BlockKind>(b));
      EXPECT_TRUE(s == LayoutShape::None || k->domain()) << "a layout without a Domain";
    }
    // The fixed list is requested just from kinds that declare it as their source; for those the
    // call must not throw.
    if (k->optional_source() == OptionalSource::Fixed) {
      EXPECT_NO_THROW(k->fixed_optional_material());
    }
  }
  // Sorting brings equal names together, so comparing neighbours is enough to find a duplicate.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "two kinds share a name";
  // The library's indices stop at its own catalogue.
  EXPECT_EQ(pym::physics_kind_index(kProbeKind), std::nullopt);
  // The test catalogue is the library's plus one entry, so the sizes must differ by exactly one.
  EXPECT_EQ(pym::physics_kinds().size() + 1, std::size(kTestCatalogue));
}

TEST(ModelExtension, ATestPhysicsRunsThroughTheFrameworkUnchanged) {
  QueryFixture f;
  const SubModelHandle p = probe(f.plate.space, f.plate.support);
  EXPECT_THAT_PHYSICS_CONFORMS(p);
  EXPECT_EQ(p.read()->record().name(), "Probe");
  EXPECT_EQ(p.read()->record().type_label(), "SubModel<Probe>");

  // The probe sits between two library physics, so the queries below must reach it, and get past
  // it, by the same rules as for the others.
  const Model m = model_of({f.th, p, f.el});
  EXPECT_EQ(pym::model::primal_vars(m), Names({"T", "p", "u_x", "u_y"}));
  EXPECT_EQ(pym::model::dual_of(m, "p"), "r");
  EXPECT_EQ(ids_of(pym::model::filter(m, PhysicsCategory::Other)), ids_of({&p}));
  EXPECT_EQ(pym::model::find_sub_model_by_variable(m.subs(), "r"), PhysicsCategory::Other);
  const std::vector<pym::MaterialPair> pairs = {{"rho", 2.0}, {"kappa", 3.0}};
  // The pairs are passed with rho first, yet the field lists kappa first: the order of the input
  // does not decide the order of the components.
  EXPECT_EQ(material_field(*p.read(), pairs).components(), Names({"kappa", "rho"}));

  // The conformance check reads the test kind's own rules.
  DomainSpec wrong;
  wrong.kind = &kProbeKind;
  wrong.space = f.plate.space;
  wrong.support = f.plate.support;
  wrong.primals = {"p"};
  wrong.duals = {"q"};
  wrong.categories = kProbeKind.categories();
  wrong.required = {"kappa"};
  wrong.optional = {"rho"};
  wrong.states = {"grad_p_x"};
  // The layout uses the record's own wrong names, so it agrees with the variables and adds no
  // problem of its own. This keeps the expected list at exactly two entries.
  wrong.layouts[0] = BlockSpec::single({f.plate.space}, wrong.duals, wrong.primals, f.plate.support);
  EXPECT_EQ(physics_conformance::physics_conformance_problems(domain_sub(std::move(wrong))),
            (std::vector<std::string>{"Probe: variables [p] / [q], expected [p] / [r]",
                                      "Probe: state components [grad_p_x], expected [grad_p_x, grad_p_y]"}));
}

}  // namespace
