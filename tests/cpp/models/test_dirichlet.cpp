/*
 * Checks the constraint record that `dirichlet` builds from a model, the name of one of its
 * primals, a mesh of constrained nodes, a mesh of multiplier nodes and a sense. The tests take
 * their model and point clouds from a `HeatStrip` fixture, and the first two read the finished
 * record through `record_of`. They follow the pairing of constrained node and multiplier, by
 * position, from the relations into the literal stiffness blocks. The last test feeds in bad
 * arguments and compares the complete error text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_fixtures.hpp"
#include "models/dirichlet.hpp"
#include "models/heat_conduction.hpp"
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

using Heat = model_fixtures::HeatStrip;

// The cast is unchecked, so the handle has to come from `dirichlet`. The reference points into the
// handle's record: keep the handle alive as long as the result is used.
const Dirichlet& record_of(const SubModelHandle& h) { return static_cast<const Dirichlet&>(h.unlocked().record()); }

TEST(Dirichlet, WorkedCase) {
  Heat h;
  // Pairing goes by position in the two clouds: node 5 gets multiplier 20, node 9 gets 21.
  const SubModelHandle sub = dirichlet(h.model, "T", h.clouds({{5, 9}}), h.clouds({{20, 21}}), RelationSense::Equal);
  const Dirichlet& d = record_of(sub);
  EXPECT_EQ(d.primal_vars(), Names{"lambda_T"});
  EXPECT_EQ(d.dual_vars(), Names{"imposed_T"});
  const auto rel = d.relations();
  ASSERT_EQ(rel.size(), 2u);
  const std::uint32_t nodes[] = {5, 9}, mults[] = {20, 21};
  for (std::size_t r = 0; r < 2; ++r) {
    EXPECT_EQ(rel[r].multiplier, mults[r]);
    EXPECT_EQ(rel[r].imposed_value, "imposed_T");
    EXPECT_EQ(rel[r].sense, RelationSense::Equal);
    ASSERT_EQ(rel[r].terms.size(), 1u);
    EXPECT_EQ(rel[r].terms[0].node, nodes[r]);
    EXPECT_EQ(rel[r].terms[0].variable, "T");
    EXPECT_EQ(rel[r].terms[0].target_dual, "q");
    EXPECT_EQ(rel[r].terms[0].coefficient, 1.0);
  }
  const auto plans = d.build_blocks(BlockKind::Stiffness, std::nullopt);
  ASSERT_EQ(plans.size(), 1u);
  ASSERT_EQ(plans[0].form, BlockPlan::Form::Literal);
  const auto& blocks = plans[0].blocks;
  ASSERT_EQ(blocks.size(), 2u);
  using Entries = std::vector<BlockEntry>;
  // The first block has its rows on `imposed_T` at the multipliers and its columns on `T`; the
  // second is its transpose, with rows on `q` at the constrained nodes and columns on `lambda_T`.
  EXPECT_EQ(blocks[0].entries(), (Entries{{20, "imposed_T", 5, "T", 1.0}, {21, "imposed_T", 9, "T", 1.0}}));
  EXPECT_EQ(blocks[1].entries(), (Entries{{5, "q", 20, "lambda_T", 1.0}, {9, "q", 21, "lambda_T", 1.0}}));
  EXPECT_TRUE(blocks[0].symmetry().is_half() && blocks[1].symmetry().is_half());
  // An XOR of 1 means the two ids differ in the lowest bit alone, as 6 and 7 do, which ties the
  // two halves together as one symmetric pair.
  EXPECT_EQ(blocks[0].symmetry().pair_id ^ blocks[1].symmetry().pair_id, 1u);
  for (BlockKind k : {BlockKind::Mass, BlockKind::Geometric, BlockKind::Tangent})
    EXPECT_TRUE(d.build_blocks(k, std::nullopt).empty());
  EXPECT_EQ(d.type_label(), "SubModel<Dirichlet(T)>: 2 constrained node(s)");
  EXPECT_EQ(d.describe(),
            "SubModel<Dirichlet(T)>\n  primal var(s): lambda_T (multiplier)\n  dual var(s):   imposed_T (imposed "
            "value)\n  targets primary dual: q\n  sense: =\n  constrained: 2 node(s)\n  multipliers: 2 node(s)");
  EXPECT_EQ(d.block_layouts().size(), 1u);
  EXPECT_TRUE(d.block_layouts()[0].is_constraint());
  // `rfind(text, 0)` can match at position 0 only, so a result of 0 means the message starts with
  // this text; what follows it is not compared.
  EXPECT_EQ(error_of([&] { d.build_stiffness_blocks(SubElementFieldHandle()); }).rfind(
                "Dirichlet: build_stiffness_blocks has no default without a stiffness_layout", 0),
            0u);
  EXPECT_THAT_PHYSICS_CONFORMS(sub);
}

TEST(Dirichlet, TwoSubmeshPairsAndAUnilateralSense) {
  Heat h;
  // Nodes pair up within one submesh pair: 0 and 1 with 12 and 13, then 2 with 14. Each pair gives
  // a block and its transpose, hence four blocks below.
  const SubModelHandle sub = dirichlet(h.model, "T", h.clouds({{0, 1}, {2}}), h.clouds({{12, 13}, {14}}),
                                       RelationSense::GreaterEqual);
  const Dirichlet& d = record_of(sub);
  const auto blocks = d.build_blocks(BlockKind::Stiffness, std::nullopt)[0].blocks;
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].entries().size(), 2u);  // C₀
  EXPECT_EQ(blocks[1].row_dofs()[0], (DofLabel{0, "q"}));  // C₀ᵀ
  EXPECT_EQ(blocks[2].entries(), (std::vector<BlockEntry>{{14, "imposed_T", 2, "T", 1.0}}));  // C₁
  EXPECT_EQ(blocks[3].entries(), (std::vector<BlockEntry>{{2, "q", 14, "lambda_T", 1.0}}));  // C₁ᵀ
  for (const auto& r : d.relations()) EXPECT_EQ(r.sense, RelationSense::GreaterEqual);
  // One submesh as both the imposed and the multiplier mesh: locked once, paired with itself.
  const Mesh same = h.clouds({{3, 4}});
  EXPECT_EQ(record_of(dirichlet(h.model, "T", same, same, RelationSense::Equal)).relations().size(), 2u);
  // A target holding a Dirichlet also declares its multiplier.
  Model both;
  // With the heat sub-model and its constraint side by side, `lambda_T` is itself a primal whose
  // dual is `imposed_T`, so a second constraint can act on the multiplier.
  both.add_sub(h.model.subs()[0]);
  both.add_sub(sub);
  EXPECT_EQ(record_of(dirichlet(both, "lambda_T", h.clouds({{12}}), h.clouds({{15}}), RelationSense::Equal))
                .target_dual(),
            "imposed_T");
}

TEST(Dirichlet, RefusalsInStepOrder) {
  Heat h;
  const auto other = pym::testing::registry(3, 2);
  Mesh foreign;
  foreign.add_sub(points(other, {0, 1}));
  Mesh seg;
  seg.add_sub(submesh(h.coords, ElementType::SEG2, {0, 1}));
  Mesh empty;
  empty.add_sub(points(h.coords, {}));
  struct Row {
    std::string variable;
    Mesh imposed, multipliers;
    std::string message;
  };
  std::vector<Row> rows;
  rows.push_back({"u_x", h.clouds({{0}}), h.clouds({{12}}),
                  "Dirichlet: `u_x` is not a primal of the model it constrains \u2014 it declares [\"T\"]"});
  rows.push_back({"T", Mesh::from_subs(empty.subs()), Mesh::from_subs(empty.subs()),
                  "Dirichlet: imposed_mesh must constrain at least one node"});
  // The multiplier mesh is also SEG2 here, yet the submesh count is what gets reported: that check
  // runs before the one on element type.
  rows.push_back({"T", h.clouds({{0}, {1}}), Mesh::from_subs(seg.subs()),
                  "Dirichlet: imposed_mesh has 2 submesh(es) but multiplier_mesh has 1"});
  rows.push_back({"T", h.clouds({{0, 1}}), Mesh::from_subs(foreign.subs()),
                  "Dirichlet: imposed_mesh and multiplier_mesh must share a Coords"});
  // A valid call between the refusals: its expected text is empty, so any error raised here fails
  // the row.
  rows.push_back({"T", h.clouds({{0}, {1}}), h.clouds({{12}, {13}}), ""});
  // Submesh 0 is a proper point cloud and submesh 1 is not, so the message has to name index 1.
  Mesh second_seg = h.clouds({{0}});
  second_seg.add_sub(submesh(h.coords, ElementType::SEG2, {1, 2}));
  rows.push_back({"T", Mesh::from_subs(second_seg.subs()), h.clouds({{12}, {13}}),
                  "Dirichlet: imposed_mesh submesh 1 must be POI1, got SEG2"});
  rows.push_back({"T", h.clouds({{0, 1}}), Mesh::from_subs(seg.subs()),
                  "Dirichlet: multiplier_mesh submesh 0 must be POI1, got SEG2"});
  rows.push_back({"T", h.clouds({{0, 1, 2}}), h.clouds({{12, 13}}),
                  "Dirichlet: submesh 0 has 3 constrained node(s) but 2 multiplier(s)"});
  for (const Row& r : rows) {
    EXPECT_EQ(error_of([&] { dirichlet(h.model, r.variable, r.imposed, r.multipliers, RelationSense::Equal); }),
              r.message)
        << r.message;
  }
}

}  // namespace
