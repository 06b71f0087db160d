/*
 * Builds multi-point constraints over a heat model's temperatures and checks the relations, matrix
 * blocks, texts and error messages that result. Each test turns point meshes into terms, a
 * coefficient times T on one mesh, and passes them with a multiplier mesh to mpc. Relation r joins
 * the r-th node of each term mesh to the r-th multiplier node, so the meshes must agree submesh by
 * submesh and node by node. The sub-model handle is then opened through record_of to read what was
 * stored.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_fixtures.hpp"
#include "models/heat_conduction.hpp"
#include "models/mpc.hpp"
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

using Heat = model_fixtures::HeatStrip;

// The cast is unchecked, so the handle must hold an Mpc. The result is a reference, so a temporary
// handle must be used up within one expression.
const Mpc& record_of(const SubModelHandle& h) { return static_cast<const Mpc&>(h.unlocked().record()); }

TEST(Mpc, ThreeRelationsOfTwoTerms) {
  Heat h;
  const Mesh a = h.clouds({{0, 1, 2}}), b = h.clouds({{5, 9, 11}});
  std::vector<MpcTerm> terms = {mpc_term(h.model, a, "T", 2.0), mpc_term(h.model, b, "T", -1.0)};
  const SubModelHandle sub = mpc(std::move(terms), h.clouds({{12, 13, 14}}), RelationSense::Equal);
  const Mpc& m = record_of(sub);
  EXPECT_EQ(m.primal_vars(), Names{"lambda_mpc"});
  EXPECT_EQ(m.dual_vars(), Names{"mpc_rhs"});
  const auto rel = m.relations();
  ASSERT_EQ(rel.size(), 3u);
  const std::uint32_t first[] = {0, 1, 2}, second[] = {5, 9, 11};
  // Relation 1, for example, reads 2·T(1) − T(9) = mpc_rhs at multiplier node 13.
  for (std::size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(rel[r].multiplier, 12 + r);
    EXPECT_EQ(rel[r].imposed_value, "mpc_rhs");
    EXPECT_EQ(rel[r].sense, RelationSense::Equal);
    ASSERT_EQ(rel[r].terms.size(), 2u);
    EXPECT_EQ(rel[r].terms[0].node, first[r]);
    EXPECT_EQ(rel[r].terms[0].coefficient, 2.0);
    EXPECT_EQ(rel[r].terms[1].node, second[r]);
    EXPECT_EQ(rel[r].terms[1].coefficient, -1.0);
    EXPECT_EQ(rel[r].terms[1].variable, "T");
    EXPECT_EQ(rel[r].terms[1].target_dual, "q");
  }
  const auto plans = m.build_blocks(BlockKind::Stiffness, std::nullopt);
  ASSERT_EQ(plans.size(), 1u);
  ASSERT_EQ(plans[0].form, BlockPlan::Form::Literal);
  const auto& blocks = plans[0].blocks;
  // Each term gives two blocks: the constraint rows, mpc_rhs against T, and their transpose, q
  // against lambda_mpc. Two terms therefore make four, with the constraint block of a term at the
  // even index.
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].entries(), (Entries{{12, "mpc_rhs", 0, "T", 2.0}, {13, "mpc_rhs", 1, "T", 2.0},
                                          {14, "mpc_rhs", 2, "T", 2.0}}));
  // Transpose of the third entry above: (14, 2) becomes (2, 14) with the same 2.0, so the
  // multiplier acts on the heat balance with the coefficient it has in the relation.
  EXPECT_EQ(blocks[1].entries()[2], (BlockEntry{2, "q", 14, "lambda_mpc", 2.0}));
  EXPECT_EQ(blocks[2].entries()[1], (BlockEntry{13, "mpc_rhs", 9, "T", -1.0}));
  EXPECT_EQ(blocks[3].entries()[0], (BlockEntry{5, "q", 12, "lambda_mpc", -1.0}));
  // The two halves of a term carry pair ids that differ in the lowest bit alone, such as 4 and 5,
  // so either half finds its partner by flipping that bit.
  for (std::size_t k = 0; k < 4; k += 2) {
    EXPECT_TRUE(blocks[k].symmetry().is_half());
    EXPECT_EQ(blocks[k].symmetry().pair_id ^ blocks[k + 1].symmetry().pair_id, 1u);
  }
  EXPECT_NE(blocks[0].symmetry().pair_id, blocks[2].symmetry().pair_id);
  for (BlockKind k : {BlockKind::Mass, BlockKind::Geometric, BlockKind::Tangent})
    EXPECT_TRUE(m.build_blocks(k, std::nullopt).empty());
  EXPECT_EQ(m.type_label(), "SubModel<Mpc>: 3 relation(s), 2 term(s) each");
  EXPECT_EQ(m.describe(),
            "SubModel<Mpc>\n  primal var(s): lambda_mpc (multiplier)\n  dual var(s):   mpc_rhs (imposed value / g)\n"
            "  sense: =\n  relations: 3\n  terms:\n    +2 \u00b7 T (dual q)\n    -1 \u00b7 T (dual q)");
  EXPECT_EQ(error_of([&] { m.element_block(BlockKind::Stiffness, ElementArgs{{}, SubElementField::restore(
                                                 SubSpaceHandle{}, {"x"}, 0, 0, {}), ElementKernel{}, BlockInputs{}},
                                           {}); }),
            "Mpc: no element kernel \u2014 this sub-model declares no Domain");
  EXPECT_THAT_PHYSICS_CONFORMS(sub);
}

TEST(Mpc, RepeatedTermsSubmeshPairsAndCoefficientTexts) {
  Heat h;
  // Two identical terms over one mesh both count: two terms per relation, two block pairs.
  const Mesh same = h.clouds({{3, 4}, {6}});
  std::vector<MpcTerm> terms = {mpc_term(h.model, same, "T", 0.5), mpc_term(h.model, same, "T", 0.5)};
  const SubModelHandle sub = mpc(std::move(terms), h.clouds({{12, 13}, {14}}), RelationSense::LessEqual);
  const Mpc& m = record_of(sub);
  const auto rel = m.relations();
  ASSERT_EQ(rel.size(), 3u);
  // Relations run on across submeshes: the first holds nodes 3 and 4, so index 2 is the first
  // point of the second, node 6 with multiplier 14.
  EXPECT_EQ(rel[2].multiplier, 14u);
  for (const auto& r : rel) {
    ASSERT_EQ(r.terms.size(), 2u);
    EXPECT_EQ(r.terms[0].node, r.terms[1].node);
    EXPECT_EQ(r.sense, RelationSense::LessEqual);
  }
  const auto blocks = m.build_blocks(BlockKind::Stiffness, std::nullopt)[0].blocks;
  ASSERT_EQ(blocks.size(), 8u);  // submesh major, term minor
  // Submesh 1 starts after 2 terms × 2 halves, hence index 4: its first term, with one entry
  // because that submesh has one node.
  EXPECT_EQ(blocks[4].entries(), (Entries{{14, "mpc_rhs", 6, "T", 0.5}}));
  EXPECT_EQ(m.type_label(), "SubModel<Mpc>: 3 relation(s), 2 term(s) each");

  // The multiplier mesh may be one of the term meshes: each distinct submesh is locked once.
  std::vector<MpcTerm> self = {mpc_term(h.model, h.clouds({{0}}), "T", 1.0)};
  const Mesh mult = h.clouds({{15}});
  self.push_back(mpc_term(h.model, mult, "T", -1.0));
  EXPECT_EQ(record_of(mpc(std::move(self), mult, RelationSense::Equal)).relations()[0].terms[1].node, 15u);

  // The text keeps an explicit sign, even for −0, and writes plain decimals without an exponent
  // for 1e-7 and 1e21 alike.
  const double coefficients[] = {1.0, -0.5, 0.1, 1e-7, -0.0, 1e21};
  const char* texts[] = {"+1", "-0.5", "+0.1", "+0.0000001", "-0", "+1000000000000000000000"};
  for (std::size_t i = 0; i < std::size(coefficients); ++i) {
    std::vector<MpcTerm> one = {mpc_term(h.model, h.clouds({{0}}), "T", coefficients[i])};
    const std::string text = record_of(mpc(std::move(one), h.clouds({{12}}), RelationSense::Equal)).describe();
    // The last line of the description is the single term; + 5 steps over the newline and the four
    // spaces of indentation.
    EXPECT_EQ(text.substr(text.rfind('\n') + 5), std::string(texts[i]) + " \u00b7 T (dual q)");
  }
}

TEST(Mpc, RefusalsInStepOrder) {
  Heat h;
  const auto other = pym::testing::registry(3, 2);
  Mesh foreign;
  foreign.add_sub(points(other, {0}));
  Mesh seg;
  seg.add_sub(submesh(h.coords, ElementType::SEG2, {12, 13}));
  Mesh empty;
  empty.add_sub(points(h.coords, {}));
  auto term = [&](const Mesh& m) { return mpc_term(h.model, m, "T", 1.0); };
  Mesh mixed = h.clouds({{0}});
  mixed.add_sub(submesh(h.coords, ElementType::SEG2, {1, 2}));
  struct Row {
    std::vector<MpcTerm> terms;
    Mesh multipliers;
    std::string message;
  };
  std::vector<Row> rows;
  rows.push_back({{}, Mesh(), "Mpc: at least one term is required"});
  rows.push_back({{term(h.clouds({{0}}))}, Mesh::from_subs(empty.subs()),
                  "Mpc: multiplier_mesh must carry at least one node"});
  rows.push_back({{term(h.clouds({{0, 1}}))}, Mesh::from_subs(seg.subs()),
                  "Mpc: multiplier_mesh submesh 0 must be POI1, got SEG2"});
  rows.push_back({{term(h.clouds({{0}})), term(foreign)}, h.clouds({{12}}),
                  "Mpc: term 1 mesh and multiplier_mesh must share a Coords"});
  rows.push_back({{term(h.clouds({{0}, {1}}))}, h.clouds({{12}}),
                  "Mpc: multiplier_mesh has 1 submesh(es) but term 0 has 2"});
  // Term 1 would fail too, on its SEG2 submesh, but term 0's submesh count is reported first.
  rows.push_back({{term(h.clouds({{0}})), term(mixed)}, h.clouds({{12}, {13}}),
                  "Mpc: multiplier_mesh has 2 submesh(es) but term 0 has 1"});
  // Submesh 1 of this term also has 2 nodes against 1, so the element type is tested before the
  // node count.
  rows.push_back({{term(mixed)}, h.clouds({{12}, {13}}), "Mpc: term 0 submesh 1 must be POI1, got SEG2"});
  rows.push_back({{term(h.clouds({{0}, {1, 2}}))}, h.clouds({{12}, {13}}),
                  "Mpc: term 0 submesh 1 has 2 node(s) but multiplier has 1"});
  // The valid counterpart: one node per submesh on both sides, and no error text.
  rows.push_back({{term(h.clouds({{0}, {1}}))}, h.clouds({{12}, {13}}), ""});
  for (Row& r : rows) {
    EXPECT_EQ(error_of([&] { mpc(std::move(r.terms), r.multipliers, RelationSense::Equal); }), r.message)
        << r.message;
  }
  EXPECT_EQ(error_of([&] { mpc_term(h.model, h.clouds({{0}}), "u_x", 1.0); }),
            "MpcTerm: `u_x` is not a primal of the model it constrains \u2014 it declares [\"T\"]");
}

}  // namespace
