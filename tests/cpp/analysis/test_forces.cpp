#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_fixtures.hpp"
#include "models/external_forces.hpp"
#include "analysis/node_field/internal_forces.hpp"
#include "ops/zone_sum.hpp"

namespace {

using namespace model_fixtures;

// A unit QUA4 square and a record without behaviour whose internal term reads its stresses from
// the solution at the integration points.
struct Square {
  CoordsHandle coords = registry(2, {0, 0, 1, 0, 1, 1, 0, 1});
  SubMeshHandle cells = submesh(coords, ElementType::QUA4, {0, 1, 2, 3});
  SubSpaceHandle space = space_on(cells);
  SubMeshHandle support = cells.read()->to_poi1();

  SubModelHandle stress_reader() const {
    DomainSpec s = continuum_spec(kElasticityKind, space, support);
    s.behavior = false;
    s.states = {"sigma_xx", "sigma_yy", "sigma_xy"};
    s.layouts[0] = BlockSpec::single({space}, s.duals, s.primals, support);
    return domain_sub(std::move(s));
  }
  ElementField materials() const {
    return ElementField::from_subs({SubElementFieldHandle::make(SubElementField::create(space, {"E", "nu"}))});
  }
  NodeField stresses(double sxx) const {
    NodeField f = NodeField::on_submesh(cells, {"sigma_xx", "sigma_yy", "sigma_xy"});
    auto z = f.subs()[0].write();
    for (std::uint32_t n = 0; n < 4; ++n) z->set_value(n, "sigma_xx", sxx);
    return f;
  }
};

TEST(Forces, AStateReadFromTheSolutionGivesTheBoundaryTractions) {
  const Square sq;
  const Model model = Model::from_subs(std::vector<SubModelHandle>{sq.stress_reader()});
  const NodeField f = compute_internal_forces(model, ElementField(), sq.stresses(2.0), sq.materials());
  ASSERT_EQ(f.size(), 1u);
  const SubNodeField& z = f.subs()[0].unlocked();
  EXPECT_EQ(z.components(), (Names{"f_x", "f_y"}));
  const double want[4] = {-1.0, 1.0, 1.0, -1.0};  // ∫ ∂N/∂x σ_xx: ±σ/2 on the x = 0 and x = 1 sides
  for (std::uint32_t n = 0; n < 4; ++n) {
    EXPECT_NEAR(z.value(n, "f_x"), want[n], 1e-14) << n;
    EXPECT_NEAR(z.value(n, "f_y"), 0.0, 1e-14) << n;
  }
  // The same term twice sums into the one zone on its support.
  const Model twice = Model::from_subs(std::vector<SubModelHandle>{sq.stress_reader(), sq.stress_reader()});
  const NodeField g = compute_internal_forces(twice, ElementField(), sq.stresses(2.0), sq.materials());
  ASSERT_EQ(g.size(), 1u);
  EXPECT_NEAR(g.subs()[0].unlocked().value(1, "f_x"), 2.0, 1e-14);
  // A solution on another registry is refused: it would be read by node id.
  const Square other;
  EXPECT_EQ(error_of([&] { compute_internal_forces(model, ElementField(), other.stresses(1.0), sq.materials()); }),
            "mismatched Coords");
  EXPECT_EQ(error_of([&] { compute_internal_forces(model, ElementField(), NodeField::on_submesh(sq.cells, {"T"}),
                                                   sq.materials()); }),
            "solution: missing component 'sigma_xx' \u2014 expected [\"sigma_xx\", \"sigma_yy\", \"sigma_xy\"], "
            "this field carries [\"T\"]");
}

TEST(Forces, ForceSumGivesEachPairToTheFirstSupportHoldingIt) {
  const Square sq;
  const SubMeshHandle corner = points(sq.coords, {2, 0});
  const SubMeshHandle inner = points(sq.coords, {1});
  auto zone = [](const SubMeshHandle& support, Names names, double v) {
    SubNodeField z = SubNodeField::create(support, std::move(names));
    for (double& x : z.values_mut()) x = v;
    return z;
  };
  // inner is written by no term: left out. span owns "b" at node 1 only: it keeps that row, on a
  // support of its own.
  const SubMeshHandle span = points(sq.coords, {0, 2, 1});
  ForceSum sum({{sq.support, {"a"}}, {corner, {"a", "b"}}, {inner, {"a"}}, {span, {"b"}}});
  sum.add(zone(sq.support, {"a"}, 1.0));
  sum.add(zone(corner, {"b", "a"}, 5.0));  // "a" goes to the square, "b" stays
  sum.add(zone(span, {"b"}, 4.0));         // "b" at nodes 0 and 2 goes to the corner
  sum.add(zone(points(sq.coords, {3, 1}), {"a", "c"}, 2.0));  // "c" is held nowhere
  const Square other;
  EXPECT_EQ(error_of([&] { sum.add(zone(other.support, {"a"}, 1.0)); }), "mismatched Coords");
  EXPECT_EQ(error_of([&] { ForceSum({{sq.support, {"a"}}, {other.support, {"a"}}}); }), "mismatched Coords");
  const NodeField f = sum.take();
  ASSERT_EQ(f.size(), 4u);
  const SubNodeField& first = f.subs()[0].unlocked();
  EXPECT_EQ(first.components(), (Names{"a"}));
  const double want[4] = {6.0, 3.0, 6.0, 3.0};
  for (std::uint32_t n = 0; n < 4; ++n) EXPECT_EQ(first.value(n, "a"), want[n]) << n;
  // The corner keeps "b" only (the square holds "a" there), on a support of its own.
  const SubNodeField& second = f.subs()[1].unlocked();
  EXPECT_FALSE(second.support().same(corner));
  EXPECT_EQ(second.components(), (Names{"b"}));
  EXPECT_EQ(second.support_nodes(), (std::vector<std::uint32_t>{2, 0}));
  for (std::uint32_t n : {0u, 2u}) EXPECT_EQ(second.value(n, "b"), 9.0);
  const SubNodeField& third = f.subs()[2].unlocked();
  EXPECT_FALSE(third.support().same(span));
  EXPECT_EQ(third.support_nodes(), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(third.value(1, "b"), 4.0);
  f.check();
  const SubNodeField& rest = f.subs()[3].unlocked();
  EXPECT_EQ(rest.components(), (Names{"c"}));
  EXPECT_EQ(rest.support_nodes(), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(rest.value(1, "c"), 2.0);
}

TEST(Forces, ExternalForcesOfAModelWithoutLoadHaveNoZone) {
  const Square sq;
  const Model model = Model::from_subs(std::vector<SubModelHandle>{sq.stress_reader()});
  EXPECT_EQ(compute_external_forces(model, ElementField()).size(), 0u);
  EXPECT_EQ(compute_external_forces(Model(), ElementField()).size(), 0u);
}

}  // namespace
