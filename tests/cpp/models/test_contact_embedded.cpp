/*
 * Checks the contact and embedded constraint builders against small hand-computed meshes in 2-D
 * and 3-D. A fixture holds one node registry and the meshes built on it. A test passes them to
 * contact() or embedded(), casts the returned handle to its concrete record, then follows the
 * result from node lists through relations to stiffness blocks. Because the builders append
 * multiplier nodes to the registry they are given, each test builds its own fixture and the
 * expected new ids depend on how many nodes it starts with. The refusal tests feed inputs that
 * break several rules at once to pin which check reports first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_fixtures.hpp"
#include "models/contact.hpp"
#include "models/elasticity.hpp"
#include "models/embedded.hpp"
#include "physics_conformance.hpp"
#include "test_support.hpp"

namespace {

using namespace pym;
using model_fixtures::Ids;
using model_fixtures::points;
using model_fixtures::space_on;
using model_fixtures::submesh;
using pym::testing::error_of;
using Names = std::vector<std::string>;
using Entries = std::vector<BlockEntry>;

// One relation term without its dual name, so that expected lists stay short. The defaulted
// comparison is exact on the coefficient: it suits values such as 0.5 or 0.25 that come out
// without rounding, while 0.0 and -0.0 compare equal, so the sign of a zero is not tested.
struct Term {
  std::uint32_t node;
  std::string variable;
  double coefficient;
  bool operator==(const Term&) const = default;
};
using Terms = std::vector<Term>;

// Keeps the order of the relation's terms, so comparing two lists also checks term order. The
// target_dual of a term is dropped here and has to be checked separately.
Terms terms_of(const ConstraintRelation& r) {
  Terms out;
  for (const RelationTerm& t : r.terms) out.push_back({t.node, t.variable, t.coefficient});
  return out;
}

// Wraps a single submesh, since the builders take whole meshes.
Mesh one(const SubMeshHandle& s) {
  Mesh m;
  m.add_sub(s);
  return m;
}

// A plane-strain solid on the given TRI3/QUA4 cells of a 2-D registry.
Model solid(const SubMeshHandle& cells) {
  Model m;
  // The refusal messages below show what this sub-model declares as primals: u_x and u_y in 2-D.
  // Their duals are f_x and f_y.
  m.add_sub(elasticity_sub_model(space_on(cells), Kinematics::PlaneStrain, MaterialSymmetry::Isotropic));
  return m;
}

// 64-bit FNV-1a over node ids (four little-endian bytes each), then the bytes of the names.
std::uint64_t fnv(std::initializer_list<std::vector<std::uint32_t>> ids, std::initializer_list<std::string> names) {
  // The standard 64-bit offset basis. Each byte is XORed in before the multiplication, which is
  // what makes this the 1a variant, and the unsigned product wraps modulo 2^64 as the hash
  // requires.
  std::uint64_t h = 14695981039346656037ull;
  auto byte = [&](unsigned char b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  // Lists and names are fed without lengths or separators, so {4}, {0, 1, 2} hashes like {4, 0, 1,
  // 2}. Only the sequence matters. The shifts take the low byte first whatever the byte order of
  // the machine.
  for (const auto& list : ids)
    for (std::uint32_t id : list)
      for (int k = 0; k < 4; ++k) byte(static_cast<unsigned char>(id >> (8 * k)));
  for (const std::string& s : names)
    for (char c : s) byte(static_cast<unsigned char>(c));
  return h;
}

// Reads submesh 0 only, which is enough because the meshes passed in hold their nodes in one
// submesh. The ids are copied out while the read handle is still in scope.
std::vector<std::uint32_t> ids_of(const Mesh& m) {
  const auto s = m.sub(0).read();
  return {s->connectivity().begin(), s->connectivity().end()};
}

// ---- Contact ----

// Node 0 the slave at (0.5, 0.1), master facet [1, 2] from (1, 0) to (0, 0): normal (0, 1).
struct ContactCase {
  // Members initialize in declaration order and the later ones use coords and cells, so this must
  // stay first. Four nodes give ids 0 to 3, which makes 4 the first free id.
  CoordsHandle coords = model_fixtures::registry(2, {0.5, 0.1, 1, 0, 0, 0, 3, 3});
  // The two triangles use all four nodes, so node 3 and the facet nodes also belong to the solid
  // when a test takes them as slaves.
  SubMeshHandle cells = submesh(coords, ElementType::TRI3, {0, 2, 1, 3, 1, 2});
  Model target = solid(cells);
  Mesh master = one(submesh(coords, ElementType::SEG2, {1, 2}));
  const Names xy = {"u_x", "u_y"};
};

// The cast is unchecked: pass only a handle that contact() returned. Callers keep that handle in a
// named local while they use the reference.
const Contact& contact_of(const SubModelHandle& h) { return static_cast<const Contact&>(h.unlocked().record()); }

TEST(Contact, WorkedCaseOfSixTerms) {
  ContactCase c;
  const SubModelHandle sub = contact(c.target, one(points(c.coords, {0})), c.master, c.xy);
  const Contact& k = contact_of(sub);
  const std::vector<std::uint32_t> mult = ids_of(k.multiplier_submesh());
  ASSERT_EQ(mult.size(), 1u);
  EXPECT_EQ(mult[0], 4u);  // a new node, at the slave's position
  EXPECT_EQ(Coords::position_locked(c.coords, 4), (std::vector<double>{0.5, 0.1}));
  // The support lists the slave first, then the facet nodes.
  EXPECT_EQ(ids_of(k.support_mesh()), (Ids{0, 1, 2}));
  ASSERT_EQ(k.pairings().size(), 1u);
  // Walking from node 1 at (1, 0) to node 2 at (0, 0) goes in direction (-1, 0), and the normal is
  // on the right: (0, 1). The slave is 0.1 along it, hence a positive gap.
  EXPECT_EQ(k.pairings()[0].normal, (std::vector<double>{0.0, 1.0}));
  EXPECT_NEAR(k.pairings()[0].gap, 0.1, 1e-16);
  const auto rel = k.relations();
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel[0].multiplier, 4u);
  EXPECT_EQ(rel[0].imposed_value, "contact_gap");
  EXPECT_EQ(rel[0].sense, RelationSense::GreaterEqual);
  // Exact equality on purpose: the relation must carry the pairing's gap unchanged, whatever its
  // rounding.
  EXPECT_EQ(rel[0].initial_gap, k.pairings()[0].gap);
  // Terms run component by component, slave first, then the facet nodes. The slave gets n_c and
  // each facet node gets -w n_c. The foot (0.5, 0) is midway on the facet, so both weights are 0.5
  // and the u_y terms are 1, -0.5, -0.5. With n_x = 0 the u_x terms vanish but stay in the list.
  const Terms want = {{0, "u_x", 0.0}, {1, "u_x", -0.0}, {2, "u_x", -0.0},
                      {0, "u_y", 1.0}, {1, "u_y", -0.5}, {2, "u_y", -0.5}};
  EXPECT_EQ(terms_of(rel[0]), want);
  EXPECT_EQ(rel[0].terms[4].target_dual, "f_y");

  const auto plans = k.build_blocks(BlockKind::Stiffness, std::nullopt);
  ASSERT_EQ(plans.size(), 1u);
  const auto& blocks = plans[0].blocks;
  // The normal couples both components to one multiplier, so there is a single pair of blocks:
  // block 0 is the constraint row on the displacements, block 1 its transpose, which puts the
  // multiplier into the force rows.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].dual_vars(), Names{"contact_gap"});
  EXPECT_EQ(blocks[0].primal_vars(), c.xy);
  EXPECT_EQ(blocks[1].dual_vars(), (Names{"f_x", "f_y"}));
  EXPECT_EQ(blocks[1].primal_vars(), Names{"lambda_contact"});
  EXPECT_EQ(blocks[0].get(4, "contact_gap", 0, "u_y"), 1.0);
  EXPECT_EQ(blocks[0].get(4, "contact_gap", 2, "u_y"), -0.5);
  EXPECT_EQ(blocks[1].get(1, "f_y", 4, "lambda_contact"), -0.5);
  // Three of the six entries are the zero u_x terms. They are stored, so the sparsity pattern does
  // not depend on the direction of the normal.
  EXPECT_EQ(blocks[0].entries().size(), 6u);
  // The two halves of a symmetric pair share an id except for the lowest bit, which tells them
  // apart.
  EXPECT_EQ(blocks[0].symmetry().pair_id ^ blocks[1].symmetry().pair_id, 1u);
  // The order of the hashed data is part of what is tested: multiplier nodes, support nodes,
  // multiplier and gap names, then primal and dual for each component in turn.
  const std::uint64_t key =
      fnv({{4}, {0, 1, 2}}, {"lambda_contact", "contact_gap", "u_x", "f_x", "u_y", "f_y"});
  EXPECT_TRUE(blocks[0].symmetry().is_half() && blocks[1].symmetry().is_half());
  EXPECT_EQ(blocks[0].symmetry().pair_id, key & ~std::uint64_t{1});
  EXPECT_EQ(blocks[1].symmetry().pair_id, key | 1u);
  for (BlockKind kind : {BlockKind::Mass, BlockKind::Geometric, BlockKind::Tangent})
    EXPECT_TRUE(k.build_blocks(kind, std::nullopt).empty());
  EXPECT_EQ(k.type_label(), "SubModel<Contact>: 1 slave node(s), 2 component(s)");
  EXPECT_EQ(k.describe(),
            "SubModel<Contact>\n  primal var(s): lambda_contact (multiplier)\n  dual var(s):   contact_gap (imposed "
            "value / \u2212g\u2080)\n  slave nodes: 1\n  components:\n    u_x (dual f_x)\n    u_y (dual f_y)");
  EXPECT_THAT_PHYSICS_CONFORMS(sub);
}

TEST(Contact, SlaveNodesOncePairedEvenOnTheirOwnFacet) {
  ContactCase c;
  // Node 0 in two submeshes, node 3 high above the plane, node 1 a node of its own facet.
  Mesh slave = one(submesh(c.coords, ElementType::SEG2, {3, 0}));
  slave.add_sub(points(c.coords, {0, 1}));
  const SubModelHandle sub = contact(c.target, slave, c.master, c.xy);
  const Contact& k = contact_of(sub);
  // Duplicates are removed at first sight: {3, 0} followed by {0, 1} gives 3, 0, 1. Relations and
  // multiplier nodes use this same order, so index 2 below means slave node 1.
  EXPECT_EQ(ids_of(k.slave_mesh()), (Ids{3, 0, 1}));
  EXPECT_EQ(ids_of(k.support_mesh()), (Ids{3, 0, 1, 2}));
  const auto rel = k.relations();
  ASSERT_EQ(rel.size(), 3u);
  // The gap is measured along the normal and is not the distance to the segment. Node 3 at (3, 3)
  // lies beyond the end of the facet, about 3.6 from node 1, yet its gap is 3.
  EXPECT_NEAR(*rel[0].initial_gap, 3.0, 1e-15);
  // Slave 1 on its facet: weight 1 at itself, two terms on (1, u_y) kept.
  const Terms own = terms_of(rel[2]);
  EXPECT_EQ(own[3], (Term{1, "u_y", 1.0}));
  EXPECT_EQ(own[4], (Term{1, "u_y", -1.0}));
  EXPECT_EQ(*rel[2].initial_gap, 0.0);
  EXPECT_EQ(k.build_blocks(BlockKind::Stiffness, std::nullopt)[0].blocks.size(), 2u);
  // The relation keeps +1 and -1 on (1, u_y) as separate terms, while the block lookup gives their
  // sum, 0.
  EXPECT_EQ(k.build_blocks(BlockKind::Stiffness, std::nullopt)[0].blocks[0].get(ids_of(k.multiplier_submesh())[2],
                                                                                  "contact_gap", 1, "u_y"),
            0.0);
}

TEST(Contact, RefusalsInStepOrder) {
  ContactCase c;
  // Node 0 has the same position here as in the fixture, so the refusal comes from the registry
  // being a different one and not from the coordinates.
  const auto other = model_fixtures::registry(2, {0.5, 0.1, 1, 0, 0, 0});
  const Mesh foreign = one(points(other, {0}));
  const Mesh slave = one(points(c.coords, {0}));
  const Mesh empty = one(points(c.coords, {}));
  const Mesh tri_master = one(submesh(c.coords, ElementType::TRI3, {1, 2, 3}));
  const std::string many =
      " \u2014 the normal couples every displacement component, give one variable name per dimension, in "
      "ambient order";
  // Row order follows the order of the checks. The first row has both an unknown variable and a
  // foreign slave mesh, and the variable must be the one reported. The last two rows use the same
  // facet in both node orders: [2, 1] turns the normal to (0, -1), which puts the slave 0.1 behind
  // the surface.
  const struct {
    Mesh slave, master;
    Names variables;
    std::string message;
  } rows[] = {
      {foreign, c.master, {"u_x", "T"},
       "Contact: `T` is not a primal of the model it constrains \u2014 it declares [\"u_x\", \"u_y\"]"},
      {Mesh(), c.master, c.xy, "coords: mesh has no submeshes"},
      {foreign, c.master, c.xy, "Contact: slave and master meshes must share a Coords"},
      {slave, c.master, {"u_x"}, "Contact: 1 component(s) for a 2-D space" + many},
      {slave, c.master, {"u_x", "u_y", "u_x"}, "Contact: 3 component(s) for a 2-D space" + many},
      {slave, c.master, {}, "Contact: 0 component(s) for a 2-D space" + many},
      {empty, c.master, c.xy, "Contact: slave mesh carries no node"},
      {slave, tri_master, c.xy,
       "project_points: submesh 0 is TRI3 (topological dim 2) but the surface of a 2-D space must have dim 1"},
      {slave, one(submesh(c.coords, ElementType::SEG2, {1, 2})), c.xy, ""},
      {slave, one(submesh(c.coords, ElementType::SEG2, {2, 1})), c.xy,
       "Contact: every slave node lies behind the master surface (the nearest, 0.1 behind it), so its normals point "
       "away from the slave body \u2014 master SEG2 cell 0 of submesh 0 (nodes 2, 1) has the normal (0.0, -1.0), on "
       "the right walking from its first node to its second. Reverse the master's node order so that the slave "
       "side is the side its normals point to."},
  };
  for (const auto& r : rows)
    EXPECT_EQ(error_of([&] { contact(c.target, r.slave, r.master, r.variables); }), r.message) << r.message;
}

// ---- Embedded ----

// Host QUA4 [0, 1, 2, 3] on the unit square; node 4 at its centre, node 5 on its edge, node 6
// outside; a second host cell [1, 7, 8, 2] on [1, 2] × [0, 1].
struct EmbeddedCase {
  // Ten nodes, ids 0 to 9, so the first multiplier node is 10. Node 9 at (1.5, 0.5) is the centre
  // of the second cell. Later members are built from coords, so it must come first.
  CoordsHandle coords =
      model_fixtures::registry(2, {0, 0, 1, 0, 1, 1, 0, 1, 0.5, 0.5, 1, 0.25, 5, 5, 2, 0, 2, 1, 1.5, 0.5});
  SubMeshHandle host_cells = submesh(coords, ElementType::QUA4, {0, 1, 2, 3, 1, 7, 8, 2});
  Model target = solid(host_cells);
  Mesh host = one(host_cells);
};

// Unchecked like contact_of: only for handles that embedded() returned.
const Embedded& embedded_of(const SubModelHandle& h) { return static_cast<const Embedded&>(h.unlocked().record()); }

TEST(Embedded, WorkedCaseAtAQuadCentre) {
  EmbeddedCase e;
  const SubModelHandle sub = embedded(e.target, one(points(e.coords, {4})), e.host, {"u_x"}, 1e-6);
  const Embedded& k = embedded_of(sub);
  const std::uint32_t m = ids_of(k.multiplier_submesh())[0];
  EXPECT_EQ(m, 10u);
  EXPECT_EQ(ids_of(k.support_mesh()), (Ids{4, 0, 1, 2, 3}));
  EXPECT_EQ(k.primal_vars(), Names{"lambda_u_x"});
  EXPECT_EQ(k.dual_vars(), Names{"imposed_u_x"});
  const auto rel = k.relations();
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel[0].multiplier, m);
  EXPECT_EQ(rel[0].imposed_value, "imposed_u_x");
  EXPECT_EQ(rel[0].sense, RelationSense::Equal);
  // The immersed node minus its interpolation in the host cell. At the centre of the square the
  // four bilinear shape functions are each 0.25, and the terms follow the connectivity of the
  // cell.
  EXPECT_EQ(terms_of(rel[0]), (Terms{{4, "u_x", 1.0}, {0, "u_x", -0.25}, {1, "u_x", -0.25}, {2, "u_x", -0.25},
                                     {3, "u_x", -0.25}}));
  EXPECT_EQ(rel[0].terms[1].target_dual, "f_x");
  const auto blocks = k.build_blocks(BlockKind::Stiffness, std::nullopt)[0].blocks;
  ASSERT_EQ(blocks.size(), 2u);
  // Block 0 has the multiplier node as its row, and block 1 repeats the same coefficients with row
  // and column swapped.
  EXPECT_EQ(blocks[0].entries(), (Entries{{m, "imposed_u_x", 4, "u_x", 1.0}, {m, "imposed_u_x", 0, "u_x", -0.25},
                                          {m, "imposed_u_x", 1, "u_x", -0.25}, {m, "imposed_u_x", 2, "u_x", -0.25},
                                          {m, "imposed_u_x", 3, "u_x", -0.25}}));
  EXPECT_EQ(blocks[1].entries(), (Entries{{4, "f_x", m, "lambda_u_x", 1.0}, {0, "f_x", m, "lambda_u_x", -0.25},
                                          {1, "f_x", m, "lambda_u_x", -0.25}, {2, "f_x", m, "lambda_u_x", -0.25},
                                          {3, "f_x", m, "lambda_u_x", -0.25}}));
  // Here the names start with the component's primal and dual, followed by its multiplier and
  // imposed value. Contact hashes its multiplier names first, so the two key layouts are not
  // interchangeable.
  const std::uint64_t key = fnv({{m}, {4, 0, 1, 2, 3}}, {"u_x", "f_x", "lambda_u_x", "imposed_u_x"});
  EXPECT_EQ(blocks[0].symmetry().pair_id, key & ~std::uint64_t{1});
  EXPECT_EQ(blocks[1].symmetry().pair_id, key | 1u);
  for (BlockKind kind : {BlockKind::Mass, BlockKind::Geometric, BlockKind::Tangent})
    EXPECT_TRUE(k.build_blocks(kind, std::nullopt).empty());
  EXPECT_EQ(k.type_label(), "SubModel<Embedded>: 1 immersed node(s), 1 component(s)");
  EXPECT_EQ(k.describe(),
            "SubModel<Embedded>\n  immersed nodes: 1\n  components:\n    u_x (dual f_x, multiplier lambda_u_x, "
            "imposed imposed_u_x)");
  EXPECT_THAT_PHYSICS_CONFORMS(sub);
}

TEST(Embedded, ComponentsNodesOnHostNodesAndZeroWeights) {
  EmbeddedCase e;
  // A bar through nodes 4, 5 (an edge point: two zero weights), then 9 and host node 1 itself.
  Mesh immersed = one(submesh(e.coords, ElementType::SEG2, {4, 5, 5, 9}));
  immersed.add_sub(points(e.coords, {1, 4}));
  const SubModelHandle sub = embedded(e.target, immersed, e.host, {"u_x", "u_y"}, 1e-6);
  const Embedded& k = embedded_of(sub);
  // Order of first appearance over both submeshes: 4, 5, 9 from the bar, then 1. The second 4 is
  // dropped.
  EXPECT_EQ(ids_of(k.immersed_mesh()), (Ids{4, 5, 9, 1}));
  // Immersed nodes come first, then host nodes not yet listed. Cell [0, 1, 2, 3] adds 0, 2, 3
  // because 1 is already present, and node 9 brings in 7 and 8 from the second cell.
  EXPECT_EQ(ids_of(k.support_mesh()), (Ids{4, 5, 9, 1, 0, 2, 3, 7, 8}));
  EXPECT_EQ(k.type_label(), "SubModel<Embedded>: 4 immersed node(s), 2 component(s)");
  const auto rel = k.relations();
  ASSERT_EQ(rel.size(), 8u);  // component-major
  // With four immersed nodes, component c of node position i sits at index 4c + i, so entries 0
  // and 4 are both node 4.
  EXPECT_EQ(rel[0].terms[0].variable, "u_x");
  EXPECT_EQ(rel[4].terms[0].variable, "u_y");
  EXPECT_EQ(rel[4].imposed_value, "imposed_u_y");
  // Both components of an immersed node share one multiplier node and differ by the multiplier's
  // variable name, lambda_u_x or lambda_u_y.
  EXPECT_EQ(rel[1].multiplier, rel[5].multiplier);
  // Node 5 at (1, 0.25) in the first cell: weights 0, 0.75, 0.25, 0 — zeros kept.
  const Terms edge = terms_of(rel[1]);
  // Node 5 lies on the edge shared by both cells but is bound to one of them only: one term for
  // itself and four for the first cell.
  ASSERT_EQ(edge.size(), 5u);
  EXPECT_EQ(edge[1].coefficient, -0.0);
  EXPECT_NEAR(edge[2].coefficient, -0.75, 1e-15);
  EXPECT_NEAR(edge[3].coefficient, -0.25, 1e-15);
  // Host node 1 tied to its own cell: +1 and −1 on the same unknown.
  const Terms self = terms_of(rel[3]);
  EXPECT_EQ(self[0], (Term{1, "u_x", 1.0}));
  // Index 2, because term 0 is the immersed node and term 1 is host node 0. The two terms on node
  // 1 are not merged in the relation.
  EXPECT_EQ(self[2].node, 1u);
  EXPECT_NEAR(self[2].coefficient, -1.0, 1e-15);
  const auto blocks = k.build_blocks(BlockKind::Stiffness, std::nullopt)[0].blocks;
  // Unlike contact, each component has its own constraint and transpose pair: blocks 0 and 1 for
  // u_x, 2 and 3 for u_y.
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[2].primal_vars(), Names{"u_y"});
  EXPECT_EQ(blocks[3].primal_vars(), Names{"lambda_u_y"});
  // Both pairs cover the same nodes, so the variable names in the hash are what keeps their ids
  // apart.
  EXPECT_NE(blocks[0].symmetry().pair_id, blocks[2].symmetry().pair_id);
  EXPECT_THAT_PHYSICS_CONFORMS(sub);
}

TEST(Embedded, RefusalsInStepOrder) {
  EmbeddedCase e;
  const auto other = model_fixtures::registry(2, {0.5, 0.5});
  const Mesh foreign = one(points(other, {0}));
  const Mesh inside = one(points(e.coords, {4}));
  // The foreign mesh is combined with a bad name, an empty component list and then a valid one,
  // which shows that the components are checked before the registries. In the long row node 6
  // appears twice but counts once, and the reported index 3 is its position in the immersed node
  // list, not its id.
  const struct {
    Mesh immersed;
    Names variables;
    std::string message;
  } rows[] = {
      {foreign, {"T"}, "Embedded: `T` is not a primal of the model it constrains \u2014 it declares [\"u_x\", \"u_y\"]"},
      {foreign, {}, "Embedded: at least one component is required"},
      {Mesh(), {"u_x"}, "coords: mesh has no submeshes"},
      {foreign, {"u_x"}, "Embedded: immersed and host meshes must share a Coords"},
      {one(points(e.coords, {})), {"u_x"}, "Embedded: immersed mesh carries no node"},
      {one(points(e.coords, {4, 5, 9, 6, 1, 0, 2, 6, 3})), {"u_x"},
       "Embedded: 1 immersed node(s) lie outside the host mesh (first at index 3); the immersed mesh must be "
       "contained in the host"},
      {inside, {"u_x"}, ""},
  };
  for (const auto& r : rows)
    EXPECT_EQ(error_of([&] { embedded(e.target, r.immersed, e.host, r.variables, 1e-6); }), r.message) << r.message;
  // Two nodes outside, at positions 3 and 7.
  const auto far = model_fixtures::registry(2, {0, 0, 1, 0, 1, 1, 0, 1, 0.5, 0.5, 9, 9, 8, 8, 0.2, 0.2, 0.3, 0.3, 7, 7});
  // Nodes 5 at (9, 9) and 9 at (7, 7) are the ones outside. They stand at positions 3 and 7 of the
  // list below, so the count is 2 and the first index is 3.
  const auto far_host = submesh(far, ElementType::QUA4, {0, 1, 2, 3});
  EXPECT_EQ(error_of([&] {
              embedded(solid(far_host), one(points(far, {0, 4, 1, 5, 2, 3, 7, 9})), one(far_host), {"u_x"}, 1e-6);
            }),
            "Embedded: 2 immersed node(s) lie outside the host mesh (first at index 3); the immersed mesh must be "
            "contained in the host");
}

TEST(ContactEmbedded, ThreeDimensionalPairingAndBinding) {
  // Nodes 0 … 3 a unit tetrahedron, node 4 inside it, node 5 above its base facet [0, 1, 2].
  const auto coords = model_fixtures::registry(3, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0.2, 0.3, 0.1, 0.25, 0.25, 0.5});
  const auto tet = submesh(coords, ElementType::TET4, {0, 1, 2, 3});
  Model target;
  target.add_sub(elasticity_sub_model(space_on(tet), Kinematics::Full3D, MaterialSymmetry::Isotropic));
  const Names xyz = {"u_x", "u_y", "u_z"};

  // This call appends a multiplier node to the registry that the embedded() call further down also
  // uses, so the ids written out below refer only to the original six nodes.
  const SubModelHandle c = contact(target, one(points(coords, {5})), one(submesh(coords, ElementType::TRI3, {0, 1, 2})), xyz);
  const auto rel = contact_of(c).relations();
  ASSERT_EQ(rel.size(), 1u);
  ASSERT_EQ(rel[0].terms.size(), 12u);  // 3 components × (slave + 3 facet nodes)
  const Contact::Pairing& p = contact_of(c).pairings()[0];
  EXPECT_NEAR(p.gap, 0.5, 1e-15);  // [0, 1, 2] turns counter-clockwise seen from above: its normal is up
  EXPECT_NEAR(p.normal[2], 1.0, 1e-15);
  // [0, 2, 1] faces down, away from node 5.
  EXPECT_EQ(error_of([&] {
              contact(target, one(points(coords, {5})), one(submesh(coords, ElementType::TRI3, {0, 2, 1})), xyz);
            }),
            "Contact: every slave node lies behind the master surface (the nearest, 0.5 behind it), so its normals "
            "point away from the slave body \u2014 master TRI3 cell 0 of submesh 0 (nodes 0, 2, 1) has the normal "
            "(0.0, 0.0, -1.0), toward the side its nodes turn counter-clockwise seen from. Reverse the master's "
            "node order so that the slave side is the side its normals point to.");
  // The facet weights are an interpolation of the foot point and must sum to one, so that moving
  // slave and facet together leaves the gap unchanged.
  double sum = 0.0;
  for (double w : p.weights) sum += w;
  EXPECT_NEAR(sum, 1.0, 1e-15);
  // Four terms per component put the slave's u_z term at index 2 * 4 = 8. Its coefficient is the
  // normal component itself, hence the exact comparison.
  EXPECT_EQ(terms_of(rel[0])[8], (Term{5, "u_z", p.normal[2]}));
  EXPECT_THAT_PHYSICS_CONFORMS(c);

  const SubModelHandle e = embedded(target, one(points(coords, {4})), one(tet), xyz, 1e-6);
  const Embedded::HostBinding& b = embedded_of(e).host_bindings()[0];
  EXPECT_EQ(b.nodes, (Ids{0, 1, 2, 3}));
  // Barycentric coordinates of (0.2, 0.3, 0.1) in the unit tetrahedron: nodes 1 to 3 take x, y and
  // z, and node 0 takes the rest, 1 - 0.6 = 0.4.
  const double want[] = {0.4, 0.2, 0.3, 0.1};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(b.weights[i], want[i], 1e-15);
  // One immersed node with three components gives three relations, and two blocks for each
  // component make six.
  EXPECT_EQ(embedded_of(e).relations().size(), 3u);
  EXPECT_EQ(embedded_of(e).build_blocks(BlockKind::Stiffness, std::nullopt)[0].blocks.size(), 6u);
}

}  // namespace
