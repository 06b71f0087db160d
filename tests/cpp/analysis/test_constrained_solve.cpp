// Elimination of equality relations and the active-set solver, on literal physics blocks and the
// test constraint records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model_fixtures.hpp"
#include "ops/matrix/finalize.hpp"
#include "ops/matrix/queries.hpp"
#include "analysis/solver/eliminate.hpp"
#include "analysis/solver/unilateral.hpp"

namespace {

using namespace model_fixtures;

constexpr auto kNodesThenVars = DofOrdering::NodesThenVars;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// K = tridiag(-1, 3, -1) (or, floating, the Laplacian without any support) on the plate's four nodes, rows "q", columns "T", numbered together.
struct Constrained {
  Plate p;
  SubModelHandle heat_sub = heat(p.space, p.support);

  SubMatrixHandle block(const SubMeshHandle& rows, const SubMeshHandle& cols, Names dual, Names primal,
                        BlockSymmetry sym, double skew = 0.0, bool floating = false) const {
    Coo coo{4, 4, {}, {}, {}};
    for (std::uint64_t i = 0; i < 4; ++i) {
      for (std::uint64_t j = 0; j < 4; ++j) {
        const double diag = floating ? (i == 0 || i == 3 ? 1.0 : 2.0) : 3.0;
        const double v = i == j ? diag : (i + 1 == j ? -1.0 + skew : (j + 1 == i ? -1.0 : 0.0));
        if (v == 0.0) continue;
        coo.rows.push_back(i);
        coo.cols.push_back(j);
        coo.values.push_back(v);
      }
    }
    return SubMatrixHandle::make(SubMatrix::from_coo(rows, cols, std::move(dual), std::move(primal), kNodesThenVars,
                                                     sym, std::move(coo)));
  }
  Matrix matrix() const {
    Matrix m;
    m.add_sub(block(p.support, p.support, {"q"}, {"T"}, BlockSymmetry::full()));
    finalize(m);
    return m;
  }
  SubModelHandle constraint_of(std::vector<ConstraintRelation> rels, RelationSense sense = RelationSense::Equal) {
    ConstraintSpec s;
    s.primals = {"lambda_T"};
    s.duals = {"imposed_T"};
    for (auto& r : rels) r.sense = sense;
    s.relations = std::move(rels);
    return constraint(std::move(s));
  }
  Model model_of(std::vector<ConstraintRelation> rels, RelationSense sense = RelationSense::Equal) {
    const std::vector<SubModelHandle> subs{heat_sub, constraint_of(std::move(rels), sense)};
    return Model::from_subs(subs);
  }
  // Load 1 at every physics node, imposed value `g` at multiplier node 4.
  NodeField rhs(double g = 0.5) const {
    NodeField f = NodeField::from_dof_values(
        p.coords,
        std::vector<std::pair<std::uint32_t, std::string>>{{0, "q"}, {1, "q"}, {2, "q"}, {3, "q"}, {4, "imposed_T"}},
        std::vector<double>{1.0, 1.0, 1.0, 1.0, g});
    return f;
  }
};

using Terms = std::vector<std::pair<std::uint32_t, double>>;

struct SlaveCase {
  const char* what;
  Terms terms;
  std::uint32_t slave;  // or none when `error` is set
  const char* error;
};

TEST(Elimination, ChoosesTheSlaveByMagnitude) {
  const SlaveCase cases[] = {
      {"larger magnitude", {{0, 2.0}, {1, 3.0}}, 1, nullptr},
      {"negative larger", {{0, 2.0}, {1, -3.0}}, 1, nullptr},
      {"tie to the later term", {{1, 3.0}, {0, -3.0}}, 0, nullptr},
      {"NaN above numbers", {{0, kNaN}}, 0, nullptr},
      {"a DOF named twice is summed", {{2, 1.0}, {3, 1.5}, {2, 1.0}}, 2, nullptr},
      {"zero", {{0, 0.0}, {1, -0.0}}, 0,
       "elimination: relation at multiplier node 4 has no term with a nonzero coefficient"},
      {"outside the physics", {{7, 1.0}}, 0, "elimination: term (7, 'T') is not a physics DOF of the matrix"},
  };
  for (const SlaveCase& c : cases) {
    Constrained s;
    const Matrix m = s.matrix();
    const Model model = s.model_of({relation(4, "imposed_T", c.terms)});
    if (c.error) {
      EXPECT_EQ(error_of([&] { build_condensation(model, m, SolveOptions{}); }), c.error) << c.what;
      continue;
    }
    const auto cond = build_condensation(model, m, SolveOptions{});
    ASSERT_EQ(cond->relations.size(), 1u) << c.what;
    EXPECT_EQ(cond->relations[0].slave_node, c.slave) << c.what;
    EXPECT_EQ(cond->t.n_cols, 3u) << c.what;
  }
}

TEST(Elimination, RefusesChainingAndUnilateralRelations) {
  Constrained s;
  const Matrix m = s.matrix();
  auto build = [&](std::vector<ConstraintRelation> rels, RelationSense sense = RelationSense::Equal) {
    const Model model = s.model_of(std::move(rels), sense);
    return error_of([&] { build_condensation(model, m, SolveOptions{}); });
  };
  // One DOF held twice by the same relation, as `solve` names it.
  for (double scale : {1.0, -2.0}) {
    EXPECT_EQ(build({relation(4, "imposed_T", {{0, 1.0}}), relation(5, "imposed_T", {{0, scale}})}),
              "elimination: relation at multiplier node 5 repeats the one at multiplier node 4 \u2014 a DOF is "
              "imposed twice: two constraints hold node 0, 'T' by the same relation; keep one of them");
  }
  EXPECT_EQ(build({relation(4, "imposed_T", {{0, 1.0}, {1, 2.0}}), relation(6, "imposed_T", {{1, -2.0}, {0, -1.0}})}),
            "elimination: relation at multiplier node 6 repeats the one at multiplier node 4 \u2014 a DOF is "
            "imposed twice: two constraints hold node 1, 'T' by the same relation; keep one of them");
  EXPECT_EQ(build({relation(4, "imposed_T", {{0, 1.0}}), relation(5, "imposed_T", {{1, 1.0}}),
                   relation(6, "imposed_T", {{0, 1.0}, {1, -1.0}})}),
            "elimination: relation at multiplier node 6 has no eliminable DOF \u2014 its terms (0, 'T'), (1, 'T') are "
            "all shared with other relations, which elimination does not chain; `solve` handles such a model (every "
            "relation through its multiplier)");
  // Three relations in a cycle: every DOF is in two of them, so every choice of slaves chains.
  EXPECT_EQ(build({relation(4, "imposed_T", {{0, 1.0}, {1, 2.0}}), relation(5, "imposed_T", {{1, 1.0}, {2, 1.0}}),
                   relation(6, "imposed_T", {{2, 1.0}, {0, 1.0}})}),
            "elimination: master DOF (1, 'T') is a slave of another relation \u2014 chaining is out of scope (v1)");
  // Two relations sharing a master.
  EXPECT_EQ(build({relation(4, "imposed_T", {{0, 1.0}, {1, 2.0}}), relation(5, "imposed_T", {{0, 1.0}, {2, 1.0}})}),
            "");
  EXPECT_EQ(build({relation(4, "imposed_T", {{0, 1.0}})}, RelationSense::GreaterEqual),
            "elimination: relation at multiplier node 4 is unilateral ('>=') \u2014 solve it with solve_unilateral");
}

// The largest coefficient would make a DOF of another relation the slave; a DOF found in no other
// relation is taken instead, unless its pivot is negligible against the relation's largest.
TEST(Elimination, PrefersSlavesNoOtherRelationHolds) {
  struct Case {
    const char* what;
    std::vector<Terms> relations;
    std::vector<std::uint32_t> slaves;  // empty: refused with `error`
    const char* error;
  };
  const Case cases[] = {
      {"the shared DOF has the largest coefficient", {{{0, 1.0}, {1, 2.0}}, {{1, 1.0}, {2, 1.0}}}, {0, 2}, nullptr},
      {"the largest is in a later relation", {{{2, 1.0}, {0, -5.0}}, {{0, 1.0}, {1, 1.0}}}, {2, 1}, nullptr},
      {"the largest own DOF, the last of equals", {{{0, 2.0}, {2, -2.0}, {1, 9.0}}, {{1, 1.0}, {3, 1.0}}}, {2, 3},
       nullptr},
      {"an own DOF far below the largest", {{{0, 1e-5}, {1, 1.0}}, {{1, 1.0}, {2, 1.0}}}, {},
       "elimination: master DOF (1, 'T') is a slave of another relation \u2014 chaining is out of scope (v1)"},
      {"an own DOF of zero coefficient", {{{0, 0.0}, {1, 1.0}}, {{1, 1.0}, {2, 1.0}}}, {},
       "elimination: master DOF (1, 'T') is a slave of another relation \u2014 chaining is out of scope (v1)"},
  };
  for (const Case& c : cases) {
    Constrained s;
    const Matrix m = s.matrix();
    std::vector<ConstraintRelation> rels;
    for (std::size_t k = 0; k < c.relations.size(); ++k)
      rels.push_back(relation(static_cast<std::uint32_t>(4 + k), "imposed_T", c.relations[k]));
    const Model model = s.model_of(std::move(rels));
    if (c.error) {
      EXPECT_EQ(error_of([&] { build_condensation(model, m, SolveOptions{}); }), c.error) << c.what;
      continue;
    }
    const auto cond = build_condensation(model, m, SolveOptions{});
    std::vector<std::uint32_t> slaves;
    for (const EliminatedRelation& r : cond->relations) slaves.push_back(r.slave_node);
    EXPECT_EQ(slaves, c.slaves) << c.what;
  }
}

TEST(Elimination, RefusesPhysicsThatIsNotConjugateAligned) {
  const char* const kMessage =
      "elimination: physics row/column DOFs are not conjugate-aligned; this physics is unsupported by the "
      "elimination solver";
  Constrained s;
  const Model model = s.model_of({relation(4, "imposed_T", {{0, 1.0}})});
  // Columns listed in another node order: row i and column i are different nodes.
  {
    Matrix m;
    m.add_sub(s.block(s.p.support, points(s.p.coords, {1, 0, 2, 3}), {"q"}, {"T"}, BlockSymmetry::none(), 0.5));
    finalize(m);
    EXPECT_EQ(error_of([&] { build_condensation(model, m, SolveOptions{}); }), kMessage);
  }
  // Same nodes, but the row variable is not the dual the physics pairs with the column variable.
  {
    Matrix m;
    m.add_sub(s.block(s.p.support, s.p.support, {"r"}, {"T"}, BlockSymmetry::none(), 0.5));
    finalize(m);
    EXPECT_EQ(error_of([&] { build_condensation(model, m, SolveOptions{}); }), kMessage);
  }
}

TEST(Elimination, SolvesAndReportsTheReaction) {
  Constrained s;
  const Matrix m = s.matrix();
  // 2·T0 = g: T0 = g / 2; the reaction is f − K·u at node 0's row.
  const Model model = s.model_of({relation(4, "imposed_T", {{0, 2.0}})});
  const NodeField x = solve_eliminate(m, model, s.rhs(0.5), SolveOptions{}, CancelCheck());
  const NodeFieldView v(x);
  const double t[4] = {*v.value(0, "T"), *v.value(1, "T"), *v.value(2, "T"), *v.value(3, "T")};
  EXPECT_DOUBLE_EQ(t[0], 0.25);
  // Free rows: K·u = f.
  EXPECT_NEAR(-t[0] + 3 * t[1] - t[2], 1.0, 1e-14);
  EXPECT_NEAR(-t[1] + 3 * t[2] - t[3], 1.0, 1e-14);
  EXPECT_NEAR(-t[2] + 3 * t[3], 1.0, 1e-14);
  EXPECT_NEAR(*v.value(0, "q"), 1.0 - (3 * t[0] - t[1]), 1e-14);
  EXPECT_EQ(*v.value(1, "q"), 0.0);
  EXPECT_FALSE(v.value(4, "T").has_value());
}

TEST(Elimination, RefusesValuesAtNoRowButTheImposedOnes) {
  Constrained s;
  const Matrix m = s.matrix();
  const Model model = s.model_of({relation(4, "imposed_T", {{0, 2.0}})});
  // The matrix holds the physics alone: the imposed value is read at the multiplier node, any other
  // value there is refused.
  const NodeField stray = NodeField::from_dof_values(
      s.p.coords, std::vector<std::pair<std::uint32_t, std::string>>{{0, "q"}, {4, "imposed_T"}, {4, "q"}},
      std::vector<double>{1.0, 0.5, 2.0});
  EXPECT_EQ(error_of([&] { solve_eliminate(m, model, stray, SolveOptions{}, CancelCheck()); }),
            "solve: the matrix has no row for node 4, 'q', where the right-hand side holds 2.0; the matrix's rows are "
            "q, imposed_T");
}

TEST(Elimination, CacheIsKeyedByTheSubModels) {
  Constrained s;
  const Matrix m = s.matrix();
  const Model a = s.model_of({relation(4, "imposed_T", {{0, 1.0}})});
  solve_eliminate(m, a, s.rhs(), SolveOptions{}, CancelCheck());
  const auto first = cached_condensation(m, a);
  ASSERT_TRUE(first);
  const Model same = Model::from_subs(a.subs());
  EXPECT_EQ(cached_condensation(m, same), first);
  const Model other = s.model_of({relation(4, "imposed_T", {{1, 1.0}})});
  EXPECT_FALSE(cached_condensation(m, other));
  const NodeField x = solve_eliminate(m, other, s.rhs(0.5), SolveOptions{}, CancelCheck());
  EXPECT_DOUBLE_EQ(*NodeFieldView(x).value(1, "T"), 0.5);
  const auto second = cached_condensation(m, other);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  SolveOptions no_cache;
  no_cache.cache = false;
  solve_eliminate(m, a, s.rhs(), no_cache, CancelCheck());
  EXPECT_EQ(cached_condensation(m, other), second);
}

struct CountingCancel {
  int left;
  static void check(void* self) {
    if (--static_cast<CountingCancel*>(self)->left == 0) throw Error::interrupted();
  }
};

TEST(Elimination, StopsAtEachCheckpoint) {
  Constrained s;
  const Matrix m = s.matrix();
  const Model model = s.model_of({relation(4, "imposed_T", {{0, 1.0}})});
  // Count the checkpoints of an uninterrupted run (between the condensation's steps, the
  // factorization's analysis and numeric steps, the substitution), then stop at each of them.
  CountingCancel all{-1};
  solve_eliminate(m, model, s.rhs(), SolveOptions{SolveMethod::Lu, false, Verbosity::Silent}, CancelCheck(&CountingCancel::check, &all));
  const int checkpoints = -1 - all.left;
  EXPECT_GE(checkpoints, 8);
  for (int n = 1; n <= checkpoints + 1; ++n) {
    CountingCancel c{n};
    bool interrupted = false;
    try {
      solve_eliminate(m, model, s.rhs(), SolveOptions{}, CancelCheck(&CountingCancel::check, &c));
    } catch (const Error& e) {
      interrupted = e.kind() == Error::Kind::Interrupted;
    }
    EXPECT_EQ(interrupted, n <= checkpoints) << n;
    m.clear_cache();
  }
}

// ---- active set ----

TEST(ActiveSet, UpdateStatusFlipsOnlyBeyondTheTolerance) {
  const std::vector<UnilateralRelation> rels{
      {{{0, 1.0}}, 0, 1, RelationSense::GreaterEqual},
      {{{0, 1.0}}, 0, 1, RelationSense::LessEqual},
  };
  // A power of two: 2 − tol is exact, so the gaps below meet the tolerance exactly.
  const double tol = std::ldexp(1.0, -10);
  const std::vector<double> b{2.0};
  auto flips = [&](StatusFlags f, std::vector<double> x) {
    update_status(rels, f, x, b, tol);
    return f;
  };
  // Active: λ = tol (≥) and λ = −tol (≤) keep; beyond, released. NaN flips nothing.
  EXPECT_EQ(flips({1, 1}, {0.0, tol}), (StatusFlags{1, 1}));
  EXPECT_EQ(flips({1, 1}, {0.0, -tol}), (StatusFlags{1, 1}));
  EXPECT_EQ(flips({1, 1}, {0.0, 2 * tol}), (StatusFlags{0, 1}));
  EXPECT_EQ(flips({1, 1}, {0.0, -2 * tol}), (StatusFlags{1, 0}));
  EXPECT_EQ(flips({1, 1}, {0.0, kNaN}), (StatusFlags{1, 1}));
  // Released: the gap r = x − g exactly −tol (≥) keeps; beyond, activated.
  EXPECT_EQ(flips({0, 0}, {2.0 - tol, 0.0}), (StatusFlags{0, 0}));
  EXPECT_EQ(flips({0, 0}, {2.0 - 2 * tol, 0.0}), (StatusFlags{1, 0}));
  EXPECT_EQ(flips({0, 0}, {2.0 + 2 * tol, 0.0}), (StatusFlags{0, 1}));
}

// The plate's nodes held only by T ≥ g relations: with all released, nothing holds the body.
TEST(ActiveSet, ABodyHeldOnlyByUnilateralRelationsMarksTheBaseSingular) {
  Constrained s;
  Matrix m;
  m.add_sub(s.block(s.p.support, s.p.support, {"q"}, {"T"}, BlockSymmetry::full(), 0.0, true));
  // Multipliers 4..7 on nodes 0..3: C = I, and its transpose.
  const SubMeshHandle mults = points(s.p.coords, {4, 5, 6, 7});
  Coo c{4, 4, {0, 1, 2, 3}, {0, 1, 2, 3}, {1.0, 1.0, 1.0, 1.0}};
  m.add_sub(SubMatrixHandle::make(SubMatrix::from_coo(mults, s.p.support, {"imposed_T"}, {"T"}, kNodesThenVars,
                                                      BlockSymmetry::none(), c)));
  m.add_sub(SubMatrixHandle::make(SubMatrix::from_coo(s.p.support, mults, {"q"}, {"lambda_T"}, kNodesThenVars,
                                                      BlockSymmetry::none(), c)));
  finalize(m);
  std::vector<ConstraintRelation> rels;
  for (std::uint32_t k = 0; k < 4; ++k) rels.push_back(relation(4 + k, "imposed_T", {{k, 1.0}}));
  const Model model = s.model_of(rels, RelationSense::GreaterEqual);
  // A load pulling every node down onto its bound 0.
  const NodeField rhs = NodeField::from_dof_values(
      s.p.coords, std::vector<std::pair<std::uint32_t, std::string>>{{0, "q"}, {1, "q"}, {2, "q"}, {3, "q"}},
      std::vector<double>{-1.0, -1.0, -1.0, -1.0});
  UnilateralOptions o;
  const NodeField x = solve_unilateral(m, model, rhs, o, CancelCheck());
  const auto state = cached_active_set(m, model);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->schur.kind, SchurBaseState::Kind::Singular);
  const NodeFieldView v(x);
  for (std::uint32_t k = 0; k < 4; ++k) EXPECT_NEAR(*v.value(k, "T"), 0.0, 1e-14);
  // λ = f − K·0 = −1 at every multiplier.
  for (std::uint32_t k = 4; k < 8; ++k) EXPECT_NEAR(*v.value(k, "lambda_T"), -1.0, 1e-14);
  // Another model of other sub-models builds its own state.
  const Model other = s.model_of(rels, RelationSense::GreaterEqual);
  EXPECT_FALSE(cached_active_set(m, other));
  EXPECT_EQ(cached_active_set(m, Model::from_subs(model.subs())), state);
}

// Twin relations on node 0 over K = I: the correction S = [[-1, -1], [-1, -1]] has an exact zero pivot. That
// call falls back (and the refactorized system, both twins active, is singular); the base stays usable.
TEST(ActiveSet, ASingularCorrectionFallsBackForThatCallOnly) {
  Constrained s;
  Matrix m;
  Coo id{4, 4, {0, 1, 2, 3}, {0, 1, 2, 3}, {1.0, 1.0, 1.0, 1.0}};
  m.add_sub(SubMatrixHandle::make(SubMatrix::from_coo(s.p.support, s.p.support, {"q"}, {"T"}, kNodesThenVars,
                                                      BlockSymmetry::full(), id)));
  const SubMeshHandle mults = points(s.p.coords, {4, 5});
  Coo c{2, 4, {0, 1}, {0, 0}, {1.0, 1.0}};
  Coo ct{4, 2, {0, 0}, {0, 1}, {1.0, 1.0}};
  m.add_sub(SubMatrixHandle::make(SubMatrix::from_coo(mults, s.p.support, {"imposed_T"}, {"T"}, kNodesThenVars,
                                                      BlockSymmetry::none(), c)));
  m.add_sub(SubMatrixHandle::make(SubMatrix::from_coo(s.p.support, mults, {"q"}, {"lambda_T"}, kNodesThenVars,
                                                      BlockSymmetry::none(), ct)));
  finalize(m);
  const Model model = s.model_of({relation(4, "imposed_T", {{0, 1.0}}), relation(5, "imposed_T", {{0, 1.0}})},
                                 RelationSense::GreaterEqual);
  const NodeField rhs = NodeField::from_dof_values(
      s.p.coords, std::vector<std::pair<std::uint32_t, std::string>>{{0, "q"}}, std::vector<double>{-1.0});
  const std::string message = error_of([&] { solve_unilateral(m, model, rhs, UnilateralOptions{}, CancelCheck()); });
  EXPECT_EQ(message.rfind("solve: LU failed (singular?): ", 0), 0u) << message;
  const auto state = cached_active_set(m, model);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->schur.kind, SchurBaseState::Kind::Ready);
}

}  // namespace
