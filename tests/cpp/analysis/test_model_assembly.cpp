#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model_fixtures.hpp"
#include "models/dirichlet.hpp"
#include "models/heat_conduction.hpp"
#include "models/material_field.hpp"
#include "ops/matrix/queries.hpp"
#include "analysis/assemble.hpp"
#include "analysis/solver/lu.hpp"
#include "test_support.hpp"

namespace {

using namespace pym;
using model_fixtures::Ids;
using model_fixtures::points;
using model_fixtures::submesh;
using pym::testing::error_of;
using Vec = std::vector<double>;

// A bar of SEG2 cells on unevenly spaced nodes 0 … n-1, multiplier nodes n and n+1 at its ends.
struct Bar {
  Vec x = {0.0, 0.3, 0.45, 1.1, 1.6, 2.0};
  CoordsHandle coords;
  SubSpaceHandle space;
  SubModelHandle heat;
  SubMeshHandle ends, mults;
  Model model;

  Bar() {
    Vec xs = x;
    xs.push_back(0.0);
    xs.push_back(2.0);
    coords = model_fixtures::registry(1, xs);
    Ids conn;
    for (std::uint32_t i = 0; i + 1 < x.size(); ++i) {
      conn.push_back(i);
      conn.push_back(i + 1);
    }
    space = model_fixtures::space_on(submesh(coords, ElementType::SEG2, conn));
    heat = heat_conduction(space, MaterialSymmetry::Isotropic);
    Model target;
    target.add_sub(heat);
    const auto n = static_cast<std::uint32_t>(x.size());
    ends = points(coords, {0, n - 1});
    mults = points(coords, {n, n + 1});
    Mesh imposed, multipliers;
    imposed.add_sub(ends);
    multipliers.add_sub(mults);
    model.add_sub(heat);
    model.add_sub(dirichlet(target, "T", imposed, multipliers, RelationSense::Equal));
  }

  ElementField materials(std::vector<MaterialPair> pairs) const { return material_field(model, pairs); }

  // The right-hand side: q on the bar's nodes, the imposed values at the multipliers.
  NodeField rhs(const Vec& q, double left, double right) const {
    SubNodeField loads = SubNodeField::create(heat.read()->record().stiffness_layout()->support, {"q"});
    for (std::size_t i = 0; i < q.size(); ++i) loads.set(i, 0, q[i]);
    SubNodeField imposed = SubNodeField::create(mults, {"imposed_T"});
    imposed.set(0, 0, left);
    imposed.set(1, 0, right);
    NodeField f = NodeField::from_sub(std::move(loads));
    f.add_sub(SubNodeFieldHandle::make(std::move(imposed)));
    return f;
  }
};

Vec zone_values(const NodeField& f, std::size_t zone) {
  const auto z = f.subs()[zone].read();
  return Vec(z->values().begin(), z->values().end());
}

TEST(ModelAssembly, BarWithImposedEndsAndAUniformSource) {
  Bar bar;
  const ElementField mat = bar.materials({{"k", 2.0}, {"rho", 1.0}, {"cp", 1.0}});
  const Matrix k = assemble_model_matrix(bar.model, mat, BlockKind::Stiffness);
  ASSERT_EQ(k.size(), 3u);  // the heat block, then C and Cᵀ
  EXPECT_EQ(k.blocks()[0].read()->physics(), std::vector<PhysicsCategory>{PhysicsCategory::Thermal});
  EXPECT_EQ(k.blocks()[1].read()->physics(), std::vector<PhysicsCategory>{PhysicsCategory::Constraint});
  EXPECT_TRUE(k.is_symmetric());
  // Linear profile between the imposed ends.
  const NodeField t = solve(k, bar.rhs(Vec(bar.x.size(), 0.0), 1.0, 3.0), {}, {});
  const Vec linear = zone_values(t, 0);
  for (std::size_t i = 0; i < bar.x.size(); ++i) EXPECT_NEAR(linear[i], 1.0 + bar.x[i], 1e-13) << i;
  // A uniform source s through the consistent load M·s: the exact parabola at the nodes (k = 2).
  const Matrix m = assemble_model_matrix(bar.model, mat, BlockKind::Mass);
  ASSERT_EQ(m.size(), 1u);
  const double s = 3.0;
  const Vec load = matrix_mul_dense(m, Vec(bar.x.size(), s));
  const NodeField p = solve(k, bar.rhs(load, 0.0, 0.0), {}, {});
  const Vec parabola = zone_values(p, 0);
  for (std::size_t i = 0; i < bar.x.size(); ++i)
    EXPECT_NEAR(parabola[i], s * bar.x[i] * (2.0 - bar.x[i]) / (2.0 * 2.0), 1e-13) << i;
  // Two stiffness calls share one pattern; the mass has its own.
  const Matrix again = assemble_model_matrix(bar.model, mat, BlockKind::Stiffness);
  EXPECT_EQ(again.csr()->col_indices, k.csr()->col_indices);
  EXPECT_EQ(again.csr()->row_dofs, k.csr()->row_dofs);
  EXPECT_NE(m.csr()->col_indices, k.csr()->col_indices);
}

TEST(ModelAssembly, Refusals) {
  Bar bar;
  const ElementField none;
  const std::string missing = error_of([&] { assemble_model_matrix(bar.model, none, BlockKind::Stiffness); });
  EXPECT_NE(missing.find("carries all of"), std::string::npos) << missing;
  // A constraint-only model needs no material zone.
  Model constraints;
  constraints.add_sub(bar.model.subs()[1]);
  EXPECT_EQ(assemble_model_matrix(constraints, none, BlockKind::Stiffness).size(), 2u);
  // The mass needs rho and cp.
  const ElementField k_only = bar.materials({{"k", 1.0}});
  EXPECT_EQ(error_of([&] { assemble_model_matrix(bar.model, k_only, BlockKind::Mass); }),
            "HeatConduction capacity matrix: material component `rho` (density) is required");
}

}  // namespace
