/*
 * Checks the direct solver from raw compressed rows up to assembled matrices, along with lumping,
 * block-wise sums and the text forms of blocks. The first tests feed small hand-written systems to
 * factorize_csr and compare solutions, residuals or error messages. Later ones build blocks with
 * chain() or block(), gather them in a Matrix, finalize it, and then solve, lump or combine it. A
 * matrix keeps its factorization between solves, so the cache tests start from a fresh matrix or
 * clear it. Messages with a variable tail are matched by prefix, with rfind(prefix, 0) returning
 * 0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "containers/matrix/matrix.hpp"
#include "containers/node_field.hpp"
#include "atoms/coords.hpp"
#include "dump/matrix.hpp"
#include "ops/matrix/arithmetic.hpp"
#include "ops/matrix/finalize.hpp"
#include "ops/matrix/literal_block.hpp"
#include "ops/matrix/lump.hpp"
#include "ops/matrix/queries.hpp"
#include "analysis/solver/lu.hpp"
#include "test_support.hpp"

namespace {

using namespace pym;
using pym::testing::error_of;
using Ids = std::vector<std::uint32_t>;
using Vec = std::vector<double>;
using Idx = std::vector<std::uint64_t>;

CoordsHandle registry(std::size_t n) { return pym::testing::registry(n, 1); }

SubMeshHandle cloud(const CoordsHandle& c, const Ids& ids) {
  return SubMeshHandle::make(SubMesh::poi1_from_ids(c, ids));
}

// The block starts without entries; callers add them through write() before the matrix holding it
// is finalized.
SubMatrixHandle block(const SubMeshHandle& row, const SubMeshHandle& col, const std::string& dual,
                      const std::string& primal, BlockSymmetry sym = BlockSymmetry::full()) {
  return SubMatrixHandle::make(SubMatrix::literal(row, col, {dual}, {primal}, DofOrdering::NodesThenVars, sym));
}

// The n × n chain stiffness [2 -1; -1 2 …] (the last diagonal 1) on a cloud of nodes 0 … n-1.
SubMatrixHandle chain(const SubMeshHandle& s, std::uint32_t n, BlockSymmetry sym = BlockSymmetry::full()) {
  auto b = block(s, s, "f", "u", sym);
  auto w = b.write();
  for (std::uint32_t i = 0; i < n; ++i) {
    // The first diagonal stays 2 although node 0 has one neighbour, which acts as a spring to a
    // fixed point. The determinant is therefore 1 and the chain can be solved without constraints;
    // for n = 2 it is [2 -1; -1 1].
    w->add_entry(i, "f", i, "u", i + 1 < n ? 2.0 : 1.0);
    if (i + 1 < n) {
      w->add_entry(i, "f", i + 1, "u", -1.0);
      w->add_entry(i + 1, "f", i, "u", -1.0);
    }
  }
  return b;
}

// Values go by position in the support, not by node id: on a cloud of the single node 4, values[0]
// belongs to node 4.
NodeField rhs_on(const SubMeshHandle& s, const std::string& name, const Vec& values) {
  SubNodeField z = SubNodeField::create(s, {name});
  for (std::size_t i = 0; i < values.size(); ++i) z.set(i, 0, values[i]);
  return NodeField::from_sub(std::move(z));
}

Vec values_of(const NodeField& f, std::size_t zone) {
  const auto z = f.subs()[zone].read();
  return Vec(z->values().begin(), z->values().end());
}

Matrix finalized(std::initializer_list<SubMatrixHandle> blocks) {
  Matrix m;
  for (const SubMatrixHandle& b : blocks) m.add_sub(b);
  // The compressed rows are assembled here, so blocks have to be added before this call.
  finalize(m);
  return m;
}

const SolveOptions kLu{SolveMethod::Lu, true, Verbosity::Silent};
const SolveOptions kCholesky{SolveMethod::Cholesky, true, Verbosity::Silent};

TEST(FactorizeCsr, RefusesEmptyMalformedAndUndeclaredCholesky) {
  const Idx one{0, 1}, col0{0};
  const Vec v{2.0};
  EXPECT_EQ(error_of([&] { factorize_csr(0, Idx{0}, {}, {}, true, kLu); }), "solve: matrix is empty");
  // Two columns need three row offsets, and the array given has two.
  EXPECT_EQ(error_of([&] { factorize_csr(2, one, col0, v, true, kLu); }),
            "solve: matrix must be square; got 2 row offset(s) for 2 column(s)");
  // The flag decides, not the entries: a 1 × 1 matrix is symmetric by nature, yet the Cholesky
  // turns it down when it is not declared so.
  EXPECT_EQ(error_of([&] { factorize_csr(1, one, col0, v, false, kCholesky); })
                .rfind("solve: Cholesky needs a symmetric matrix, and this one does not declare itself symmetric.", 0),
            0u);
  EXPECT_EQ(factorize_csr(1, one, col0, v, false, kLu)->solve(Vec{4.0}), Vec{2.0});
}

TEST(FactorizeCsr, BothOrientationsSolveTheStoredSystem) {
  // A = [[4 1 0] [3 5 2] [0 -1 6]] in compressed rows.
  const Idx off{0, 2, 5, 7}, cols{0, 1, 0, 1, 2, 1, 2};
  const Vec vals{4, 1, 3, 5, 2, -1, 6}, b{1, 2, 3};
  // The LU must solve the stored entries even when this unsymmetric matrix is declared symmetric,
  // so both passes are held to the same equations.
  for (bool declared : {false, true}) {
    const Vec x = factorize_csr(3, off, cols, vals, declared, kLu)->solve(b);
    EXPECT_NEAR(4 * x[0] + x[1], 1.0, 1e-14) << declared;
    EXPECT_NEAR(3 * x[0] + 5 * x[1] + 2 * x[2], 2.0, 1e-14) << declared;
    EXPECT_NEAR(-x[1] + 6 * x[2], 3.0, 1e-14) << declared;
  }
  // lu_factorize takes compressed columns: the same A given by columns.
  const Idx coff{0, 2, 5, 7}, rows{0, 1, 0, 1, 2, 1, 2};
  // The pattern is symmetric, so offsets and indices equal those of the rows and just the values
  // are reordered: column 1 reads 1, 5, -1.
  const Vec cvals{4, 3, 1, 5, -1, 2, 6};
  const Vec x = solve_with_factors(*lu_factorize(3, coff, rows, cvals), b);
  EXPECT_NEAR(4 * x[0] + x[1], 1.0, 1e-14);
  EXPECT_NEAR(-x[1] + 6 * x[2], 3.0, 1e-14);
}

TEST(FactorizeCsr, IndefiniteMatrixRefusedByTheCholesky) {
  const Idx off{0, 2, 4}, cols{0, 1, 0, 1};
  // [[1 2] [2 1]] has a positive diagonal, but eliminating the first unknown leaves 1 - 2·2 = -3
  // as the second pivot.
  const std::string indefinite = error_of([&] { factorize_csr(2, off, cols, Vec{1, 2, 2, 1}, true, kCholesky); });
  EXPECT_EQ(indefinite.rfind("solve: Cholesky refused this matrix at pivot ", 0), 0u) << indefinite;
  // No constraint rows: no saddle point to blame.
  EXPECT_NE(indefinite.find(" \u2014 it is not positive definite. Solve it with the LU."), std::string::npos)
      << indefinite;
}

TEST(FactorizeCsr, SingularMessageDoesNotDependOnTheLastBit) {
  // [[1 1] [1 1 + d]]: exactly singular for d = 0; one ulp either way leaves a pivot at round-off
  // level, positive or negative. Every case gets the same message, whichever pivot came out.
  const Idx off{0, 2, 4}, cols{0, 1, 0, 1};
  const std::string hint = " \u2014 is every body held against rigid motion?";
  const struct {
    SolveOptions options;
    bool declared;
    const char* prefix;
  } cases[] = {
      {kLu, false, "solve: LU failed (singular?): column "},
      {kLu, true, "solve: LU failed (singular?): column "},
      {kCholesky, true, "solve: Cholesky could not be set up: column "},
  };
  for (const auto& c : cases) {
    std::string first;
    // Elimination leaves d itself as the second pivot: 0, about 2.2e-16, -1.1e-16 and 9.1e-13. The
    // last is far above round-off but still counts as unusable, and the negative one must not be
    // reported as an indefinite matrix.
    for (double d : {0.0, std::ldexp(1.0, -52), -std::ldexp(1.0, -53), std::ldexp(1.0, -40)}) {
      const Vec vals{1.0, 1.0, 1.0, 1.0 + d};
      const std::string text = error_of([&] { factorize_csr(2, off, cols, vals, c.declared, c.options); });
      EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
      EXPECT_NE(text.find(" has no usable pivot (the matrix is singular or nearly so)" + hint), std::string::npos)
          << text;
      if (first.empty()) first = text;
      // Compares the whole text, so the reported column must not change with d either.
      EXPECT_EQ(text, first) << d;
    }
  }
}

TEST(FactorizeCsr, NonFiniteEntriesAndOverflowAreNamed) {
  const Idx off{0, 2, 4}, cols{0, 1, 0, 1};
  for (double bad : {NAN, INFINITY}) {
    // The bad value is at position 2, where row 1 begins (off[1] = 2), and cols[2] is 0, hence row
    // 1, column 0 in the message.
    const std::string text = error_of([&] { factorize_csr(2, off, cols, Vec{2, -1, bad, 2}, false, kLu); });
    EXPECT_EQ(text, std::string("solve: the matrix holds a non-finite entry (") + (std::isnan(bad) ? "nan" : "inf") +
                        ") at row 1, column 0")
        << text;
  }
}

TEST(Residual, OfTheSystemTheFactorizationRead) {
  // Declared symmetric, stored unsymmetric: the Cholesky reads [[4 1 0] [1 5 2] [0 2 6]].
  const Idx off{0, 2, 5, 7}, cols{0, 1, 0, 1, 2, 1, 2};
  const Vec vals{4, 1, 3, 5, 2, -1, 6}, b{1, 2, 3};
  const Vec x = factorize_csr(3, off, cols, vals, true, kCholesky)->solve(b);
  // The last field tells relative_residual which system to measure: true mirrors the upper half as
  // the Cholesky does, false takes the entries as stored. The same x passes the first and clearly
  // fails the second.
  EXPECT_LT(relative_residual({off, cols, vals, true}, x, b), 1e-15);
  EXPECT_GT(relative_residual({off, cols, vals, false}, x, b), 1e-2);
  // The LU ignores the declaration and reads the stored entries, so its solution is measured with
  // false.
  const Vec y = factorize_csr(3, off, cols, vals, true, kLu)->solve(b);
  EXPECT_LT(relative_residual({off, cols, vals, false}, y, b), 1e-15);
  // ‖A·x − b‖∞ / (‖A‖∞‖x‖∞ + ‖b‖∞) = 1 / (10·1 + 7) for x = (0, 0, 1), A·x = (0, 2, 6).
  EXPECT_DOUBLE_EQ(relative_residual({off, cols, vals, false}, Vec{0, 0, 1}, Vec{0, 2, 7}), 1.0 / 17.0);
  // Both numerator and denominator are zero here; the result must be 0, not NaN.
  EXPECT_EQ(relative_residual({off, cols, vals, false}, Vec{0, 0, 0}, Vec{0, 0, 0}), 0.0);
  // The limit is inclusive: a residual of exactly 1e-10 passes.
  EXPECT_NO_THROW(check_residual("solve", "LU", 1e-10));
  EXPECT_EQ(error_of([] { check_residual("solve", "reduced Cholesky", 3.2e-7); }),
            "solve: the reduced Cholesky solution is inaccurate (relative residual 3.2e-07 > 1e-10): the matrix is "
            "singular or too ill-conditioned for a direct solve \u2014 is every body held against rigid motion?");
  // A NaN compares false with any limit, so the check has to reject it explicitly or by a negated
  // comparison.
  EXPECT_NE(error_of([] { check_residual("solve", "LU", std::nan("")); }), "");
}

TEST(FactorizeCsr, ReportLine) {
  const Idx off{0, 1, 2}, cols{0, 1};
  ::testing::internal::CaptureStdout();
  factorize_csr(2, off, cols, Vec{1, 1}, true, {SolveMethod::Cholesky, false, Verbosity::Brief});
  factorize_csr(2, off, cols, Vec{1, 1}, true, {SolveMethod::Lu, false, Verbosity::Detailed});
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The brief line ends after the method, while the detailed one goes on with a timing that varies
  // between runs, so the match stops before the time.
  EXPECT_EQ(out.rfind("solve: 2 DOF, 2 nnz, cholesky\nsolve: 2 DOF, 2 nnz, lu \u2014 factorized in ", 0), 0u) << out;
  EXPECT_EQ(out.back(), '\n');
}

TEST(Solve, ConstraintPairIsASaddlePoint) {
  // Chain on nodes 0…3, the last node held at 0.5 through a multiplier on node 4.
  auto c = registry(5);
  auto nodes = cloud(c, {0, 1, 2, 3});
  auto mult = cloud(c, {4});
  auto held = cloud(c, {3});
  // Yields the two coupling blocks, one for the multiplier's equation on u and one for its force
  // on the held node.
  auto [p, q] = literal_block(mult, held, "u", "f", "lambda_u", "imposed_u", 1.0);
  Matrix m;
  m.add_sub(chain(nodes, 4));
  m.add_sub(SubMatrixHandle::make(std::move(p)));
  m.add_sub(SubMatrixHandle::make(std::move(q)));
  finalize(m);
  // Without declared symmetry the Cholesky would be refused for that reason and never reach the
  // pivot failure expected below.
  ASSERT_TRUE(m.is_symmetric());
  NodeField rhs = rhs_on(mult, "imposed_u", {0.5});
  const std::string refused = error_of([&] { solve(m, rhs, kCholesky, {}); });
  EXPECT_EQ(refused.rfind("solve: Cholesky refused this matrix at pivot ", 0), 0u) << refused;
  const NodeField x = solve(m, rhs, kLu, {});
  // One zone per column support: the chain's nodes, the held node, the multiplier.
  ASSERT_EQ(x.size(), 3u);
  const Vec u = values_of(x, 0);
  // The free rows make u linear, u[i] = (i + 1)·u[0], and the held value 0.5 = 4·u[0] gives 0.125,
  // 0.25, 0.375, 0.5.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(u[i], 0.5 * (i + 1) / 4.0, 1e-14);
  EXPECT_EQ(values_of(x, 1), Vec{u[3]});
  // Row 3 reads -u[2] + u[3] + lambda = 0, so lambda = 0.375 - 0.5 = -0.125.
  EXPECT_NEAR(values_of(x, 2)[0], -0.125, 1e-14);
  EXPECT_EQ(x.components(), (std::vector<std::string>{"u", "lambda_u"}));
}

TEST(Solve, ConcurrentSolvesShareOneFactorization) {
  auto c = registry(40);
  Ids ids(40);
  for (std::uint32_t i = 0; i < 40; ++i) ids[i] = i;
  auto s = cloud(c, ids);
  for (SolveOptions opt : {kLu, kCholesky}) {
    Matrix m;
    m.add_sub(chain(s, 40));
    finalize(m);
    const NodeField b = rhs_on(s, "f", Vec(40, 1.0));
    // This solve runs before the threads start, so its factorization is already stored when they
    // ask for one.
    const Vec ref = values_of(solve(m, b, opt, {}), 0);
    std::vector<std::thread> threads;
    // One slot per thread, sized beforehand, lets the threads write their results without a lock.
    std::vector<Vec> got(8);
    for (std::size_t t = 0; t < 8; ++t)
      threads.emplace_back([&, t] { got[t] = values_of(solve(m, b, opt, {}), 0); });
    for (auto& t : threads) t.join();
    for (const Vec& g : got) EXPECT_EQ(g, ref);
  }
}

TEST(Solve, InterruptAtEachCheckpointLeavesNoHalfBuiltCache) {
  auto c = registry(2);
  auto s = cloud(c, {0, 1});
  Matrix m;
  m.add_sub(chain(s, 2));
  finalize(m);
  // Throws when the counter reaches zero, so a start value of n interrupts at the n-th checkpoint.
  // Starting from -1 it moves away from zero and merely counts: six calls leave -7, and -1 - (-7)
  // = 6.
  auto count = [](void* n) {
    if (--*static_cast<int*>(n) == 0) throw Error::interrupted();
  };
  for (SolveOptions opt : {kLu, kCholesky}) {
    // Before the analysis, between it and the numeric step, after that step, before and after the
    // substitution, before the layout.
    int left = -1;
    solve(m, rhs_on(s, "f", {1, 1}), SolveOptions{opt.method, false, Verbosity::Silent}, CancelCheck(count, &left));
    ASSERT_EQ(-1 - left, 6);
    for (int n = 1; n <= 6; ++n) {
      // A factorization left by the previous round would be reused, and the first checkpoints
      // would not be met.
      m.clear_cache();
      left = n;
      EXPECT_THROW(solve(m, rhs_on(s, "f", {1, 1}), opt, CancelCheck(count, &left)), Error) << n;
      // Only a complete factorization is stored; once stored it stays.
      EXPECT_EQ(m.cache_empty(), n <= 3) << n;
    }
  }
}

TEST(Lump, HoldsTheDiagonalAsBlocksThroughScaling) {
  auto s = cloud(registry(3), {0, 1, 2});
  const Matrix m = finalized({chain(s, 3)});
  const Matrix lumped = lump(m);
  ASSERT_EQ(lumped.blocks().size(), 1u);
  EXPECT_TRUE(lumped.blocks()[0].read()->row_support().same(s));
  EXPECT_TRUE(lumped.is_symmetric());
  // Lumping puts each row's sum on the diagonal: 2 - 1 = 1, -1 + 2 - 1 = 0 and -1 + 1 = 0.
  EXPECT_EQ(lumped.csr()->values, (Vec{1.0, 0.0, 0.0}));
  EXPECT_EQ(lumped.csr()->row_dofs, m.csr()->row_dofs);
  const Matrix scaled = matrix_scale(lumped, 3.0);
  EXPECT_EQ(scaled.csr()->values, (Vec{3.0, 0.0, 0.0}));
  // The factor 3 must reach the product: the first entry is 3·1·2 = 6 and the zero rows drop 5 and
  // 7. The result takes the dual name f.
  const NodeField y = matrix_mul_node_field(scaled, rhs_on(s, "u", {2, 5, 7}));
  EXPECT_EQ(values_of(y, 0), (Vec{6.0, 0.0, 0.0}));
  EXPECT_EQ(y.components(), std::vector<std::string>{"f"});
}

TEST(Lump, EachDiagonalEntryOnceOverSupportsSharingANode) {
  auto c = registry(4);
  auto a = cloud(c, {0, 1, 2});
  auto b = cloud(c, {2, 3});
  auto tail = block(b, b, "f", "u");
  tail.write()->add_entry(2, "f", 2, "u", 4.0);
  tail.write()->add_entry(2, "f", 3, "u", -2.0);
  tail.write()->add_entry(3, "f", 2, "u", -2.0);
  tail.write()->add_entry(3, "f", 3, "u", 5.0);
  const Matrix m = finalized({chain(a, 3), tail});
  const Matrix lumped = lump(m);
  // Node 2 gets rows from both blocks, 0 from the chain and 4 - 2 = 2 from the tail; node 3 gives
  // -2 + 5 = 3.
  EXPECT_EQ(lumped.csr()->values, (Vec{1.0, 0.0, 2.0, 3.0}));
  ASSERT_EQ(lumped.blocks().size(), 2u);
  // The first block holds the full total for node 2. If the second repeated it, assembling the
  // blocks again would give 4 there instead of 2.
  EXPECT_EQ(lumped.blocks()[0].read()->coo().size(), 3u);
  EXPECT_EQ(lumped.blocks()[1].read()->coo().size(), 1u);  // node 3 only
  // Assembled again from its blocks, it is the diagonal it carries.
  Matrix again = matrix_sum(lumped, Matrix());
  finalize(again);
  EXPECT_EQ(*again.csr()->row_dofs, *m.csr()->row_dofs);
  EXPECT_EQ(matrix_dense(again), matrix_dense(lumped));
}

TEST(Lump, SumsRefuseAMatrixOfValuesWithoutBlocks) {
  const Matrix m = finalized({chain(cloud(registry(3), {0, 1, 2}), 3)});
  Matrix bare;
  // Installs the compressed rows directly, which leaves values with no block behind them. The sums
  // work from blocks, so both operand positions are tried.
  bare.install(*m.csr());
  const std::string msg = "matrix sum: an operand holds assembled values but no block, so a sum would drop it";
  EXPECT_EQ(error_of([&] { matrix_sum(m, bare); }), msg);
  EXPECT_EQ(error_of([&] { matrix_sum(bare, m); }), msg);
  EXPECT_EQ(error_of([&] { matrix_concat_negated(m, bare); }), msg);
  EXPECT_EQ(error_of([&] { matrix_append_sub_copy(bare, m.blocks()[0]); }), msg);
  EXPECT_EQ(error_of([&] { matrix_from_sub_minus(m.blocks()[0], bare); }), msg);
  EXPECT_EQ(matrix_sum(m, Matrix()).blocks().size(), 1u);  // an empty matrix adds nothing
  // The operation's name is passed in and appears twice in the message.
  EXPECT_EQ(error_of([&] { check_blocks_hold_values(bare, "union"); }),
            "matrix union: an operand holds assembled values but no block, so a union would drop it");
}

TEST(Lump, DivisionByZeroIsAnInternalFailure) {
  Matrix m;
  // The matrix is empty, so the divisor alone triggers the failure, which is a Panic and not the
  // Error raised for refused input.
  EXPECT_THROW(matrix_div_scalar(m, 0.0), Panic);
  EXPECT_THROW(matrix_div_scalar(m, NAN), Panic);
}

TEST(MatrixText, BlockSummaryTagsHalfAndRecipe) {
  auto c = registry(2);
  auto s = cloud(c, {0, 1});
  // No entry is added, yet the size is 2 × 2: rows and columns come from the supports and
  // variables, not from stored values.
  SubMatrix b = SubMatrix::literal(s, s, {"q"}, {"T"}, DofOrdering::VarsThenNodes, BlockSymmetry::half(5));
  b.set_physics({PhysicsCategory::Mechanical, PhysicsCategory::Constraint, PhysicsCategory::Shell});
  b.set_factor(-0.25);
  EXPECT_EQ(sub_matrix_str_locked(b),
            "SubMatrix: 2 row(s) \u00d7 2 col(s), 0 entries, mechanical+constraint+shell, \u00d7-0.25");
  EXPECT_EQ(sub_matrix_repr_locked(b),
            "SubMatrix { n_rows: 2, n_cols: 2, entries: 0, memory: 0 B, symmetry: Half(5), dual_vars: [\"q\"], "
            "primal_vars: [\"T\"], ordering: VarsThenNodes, factor: -0.25 }");
  // A computed block has no entry count to print, so the text names its recipe instead. Neither
  // physics nor factor is set here, and neither appears in the expected dump.
  const SubMatrix computed = SubMatrix::computed(s, s, {"q"}, {"T"}, DofOrdering::NodesThenVars,
                                                 BlockSymmetry::full(), ComputedRecipe{});
  EXPECT_EQ(sub_matrix_dump_locked(computed, {}),
            "SubMatrix: 2 row(s) \u00d7 2 col(s), computed (values from recipe), symmetric\n"
            "  recipe: submodel <SubModel #0>, fespaces []\n  dual_vars: [q]\n  primal_vars: [T]");
}

}  // namespace
