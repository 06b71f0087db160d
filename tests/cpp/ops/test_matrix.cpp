/*
 * Builds small sparse blocks, gathers them in matrices, and compares values, DOF numbering, error
 * texts and cache state with results written out by hand or recomputed by simpler code. A typical
 * path runs from a node registry to point supports, from supports to blocks held in shared
 * handles, and from those handles to a Matrix that is numbered, finalized and queried. Because the
 * matrix holds the same handles as the test, an entry, factor or tag written through a handle
 * later is visible in the matrix's blocks. The assembled state does not follow such writes: it is
 * a snapshot taken by finalize(), and tests depend on which steps drop it and which keep it. Error
 * messages are compared in full nearly everywhere, so a change of wording in the library has to be
 * repeated here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "test_support.hpp"
#include "containers/matrix/matrix.hpp"
#include "containers/matrix/sub_matrix.hpp"
#include "containers/submesh.hpp"
#include "atoms/coords.hpp"
#include "base/error.hpp"
#include "base/overflow.hpp"
#include "dump/matrix.hpp"
#include "ops/matrix/arithmetic.hpp"
#include "ops/matrix/finalize.hpp"
#include "ops/matrix/literal_block.hpp"
#include "ops/matrix/queries.hpp"
#include "dump/matrix.hpp"

namespace {

using pym::BlockSymmetry;
using pym::Coo;
using pym::Coords;
using pym::CoordsHandle;
using pym::DofKey;
using pym::DofLabel;
using pym::DofOrdering;
using pym::ElementType;
using pym::Matrix;
using pym::PhysicsCategory;
using pym::SubMatrix;
using pym::SubMatrixHandle;
using pym::SubMesh;
using pym::SubMeshHandle;
using Ids = std::vector<std::uint32_t>;
using Names = std::vector<std::string>;

// Keeps the variables of one node together: nodes 4, 5 with f_x, f_y give 4:f_x, 4:f_y, 5:f_x,
// 5:f_y.
constexpr auto kNodesThenVars = DofOrdering::NodesThenVars;
// Runs through the nodes once per variable: nodes 4, 5 with f_x, f_y give 4:f_x, 5:f_x, 4:f_y,
// 5:f_y.
constexpr auto kVarsThenNodes = DofOrdering::VarsThenNodes;

const std::string kNotFinalized = "Matrix has not been finalized; call finalize() before solving";

using pym::testing::error_of;

using pym::testing::registry;

// The order of ids is kept and becomes the order of the block's rows or columns, so {7, 5} numbers
// node 7 first.
SubMeshHandle cloud(const CoordsHandle& c, const Ids& ids) {
  return SubMeshHandle::make(SubMesh::poi1_from_ids(c, ids));
}

// Dual names label the rows and primal names the columns. The symmetry comes before the ordering
// here, the reverse of SubMatrix::literal, so that a test can give a symmetry and leave the
// ordering at its default.
SubMatrixHandle literal(const SubMeshHandle& row, const SubMeshHandle& col, Names dual, Names primal,
                        BlockSymmetry sym = BlockSymmetry::none(), DofOrdering ordering = kNodesThenVars) {
  return SubMatrixHandle::make(SubMatrix::literal(row, col, std::move(dual), std::move(primal), ordering, sym));
}

// Makes a block whose values belong to a recipe: it refuses add_entry, reads as zeros, and makes
// finalize() refuse the matrix that holds it.
SubMatrixHandle computed(const SubMeshHandle& row, const SubMeshHandle& col, Names dual, Names primal) {
  return SubMatrixHandle::make(SubMatrix::computed(row, col, std::move(dual), std::move(primal), kNodesThenVars,
                                                   BlockSymmetry::none(), pym::ComputedRecipe{}));
}

// Write access is taken for this one statement only, since what write() returns is a temporary.
// The entry goes into the shared block, so matrices already holding the handle see it too.
void add(const SubMatrixHandle& b, std::uint32_t rn, const std::string& rv, std::uint32_t cn, const std::string& cv,
         double value) {
  b.write()->add_entry(rn, rv, cn, cv, value);
}

// Blocks go in by handle, without a copy, and in list order. That order matters: it decides the
// block numbers in error messages and the order in which names and DOFs first appear.
Matrix matrix_of(std::initializer_list<SubMatrixHandle> blocks) {
  Matrix m;
  for (const auto& b : blocks) m.add_sub(b);
  return m;
}

// Renders labels as "node:variable", so that a failed comparison prints readable DOFs.
std::vector<std::string> text(const std::vector<DofLabel>& dofs) {
  std::vector<std::string> out;
  for (const auto& d : dofs) out.push_back(std::to_string(d.node) + ":" + d.var);
  return out;
}

// A key stores only an index for its variable, so names must be the table the keys were built
// with; another table would print other variables or be read past its end.
std::vector<std::string> text(const std::vector<DofKey>& keys, const Names& names) {
  std::vector<std::string> out;
  for (DofKey k : keys) out.push_back(std::to_string(pym::dof_node(k)) + ":" + names[pym::dof_var(k)]);
  return out;
}

// Valid only for tables numbered with this matrix's own field_names().
std::vector<std::string> text(const pym::DofTable& keys, const Matrix& m) { return text(keys, m.field_names()); }

// Row-major product of a dense matrix with x, each row summed from 0.
std::vector<double> dense_product(const std::vector<double>& a, std::size_t rows, const std::vector<double>& x) {
  // The column count is taken from x, so a must hold rows × x.size() values. Starting from +0.0
  // makes an empty row +0.0, which still compares equal to the -0.0 that the library's products
  // return.
  std::vector<double> y(rows, 0.0);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < x.size(); ++j) y[i] += a[i * x.size() + j] * x[j];
  }
  return y;
}

// ---- blocks ----------------------------------------------------------------------------

TEST(MatrixBlock, RowsAndColumnsFollowTheOrdering) {
  auto c = registry(8);
  auto rows = cloud(c, {4, 5, 6});  // A, B, C
  // Node 7 stands before node 5, so columns sorted by id instead of kept in support order would
  // fail. Node 5 is also in the row support, which must not affect either side.
  auto cols = cloud(c, {7, 5});
  struct Case {
    DofOrdering ordering;
    std::vector<std::string> rows, cols;
  } cases[] = {
      {kNodesThenVars, {"4:f_x", "4:f_y", "5:f_x", "5:f_y", "6:f_x", "6:f_y"}, {"7:u", "7:T", "5:u", "5:T"}},
      {kVarsThenNodes, {"4:f_x", "5:f_x", "6:f_x", "4:f_y", "5:f_y", "6:f_y"}, {"7:u", "5:u", "7:T", "5:T"}},
  };
  for (const auto& k : cases) {
    auto b = literal(rows, cols, {"f_x", "f_y"}, {"u", "T"}, BlockSymmetry::none(), k.ordering);
    auto r = b.read();
    EXPECT_EQ(r->n_rows(), 6u);
    EXPECT_EQ(r->n_cols(), 4u);
    EXPECT_EQ(text(r->row_dofs()), k.rows);
    EXPECT_EQ(text(r->col_dofs()), k.cols);
    // Keys carry the name-table index of each variable.
    const Names names = {"T", "f_y", "u", "f_x"};
    // The table lists the names in another order than the block does. Variable f_x is the block's
    // first but has index 3 here, so a key that held the block's own variable number would print
    // the wrong name.
    std::vector<std::string> keyed = text(r->block_row_keys(names), names);
    EXPECT_EQ(keyed, k.rows);
    EXPECT_EQ(text(r->block_col_keys(names), names), k.cols);
    // Splitting an index into node and variable and joining it again must give it back. With 3
    // nodes and 2 variables, index 4 is the third node's f_x under NodesThenVars and the second
    // node's f_y under VarsThenNodes.
    for (std::uint64_t i = 0; i < 6; ++i) {
      EXPECT_EQ(pym::local_index(k.ordering, 3, 2, pym::split_local_index(k.ordering, 3, 2, i)), i);
    }
  }
  // Building a block seals its supports, because the block's row and column positions are derived
  // from their node lists.
  EXPECT_TRUE(rows.read()->sealed());
  EXPECT_TRUE(cols.read()->sealed());

  // Without dual variables there are no rows, so the dense form is empty even though the support
  // has nodes and the block has two columns.
  auto none = literal(rows, cols, {}, {"u"});
  EXPECT_EQ(none.read()->n_rows(), 0u);
  EXPECT_TRUE(none.read()->dense().empty());
}

TEST(MatrixBlock, RepeatedEntriesAreKeptAndSummedWhenRead) {
  auto c = registry(4);
  auto s = cloud(c, {1, 2});
  auto b = literal(s, s, {"q"}, {"T"});
  add(b, 2, "q", 1, "T", 1.0);
  add(b, 2, "q", 1, "T", 2.0);
  // The factor is set after the entries and still scales both of them, because it is applied on
  // reading: entries() shows 2 and 4 for the stored 1 and 2.
  b.write()->set_factor(2.0);
  auto r = b.read();
  EXPECT_EQ(r->entry_count(), 2u);
  // Each entry takes 24 bytes, a row index, a column index and a value of 8 bytes each, and the
  // repeated position is counted twice: 2 × 24 = 48.
  EXPECT_EQ(r->memory_bytes(), 48u);
  const std::vector<pym::BlockEntry> expected = {{2, "q", 1, "T", 2.0}, {2, "q", 1, "T", 4.0}};
  EXPECT_EQ(r->entries(), expected);
  // (1 + 2) × 2 = 6. Node 2 is row 1 and node 1 is column 0, so the same value appears at 1 × 2 +
  // 0 = 2 in the dense array below.
  EXPECT_EQ(r->get(2, "q", 1, "T"), 6.0);
  EXPECT_EQ(r->dense(), (std::vector<double>{0.0, 0.0, 6.0, 0.0}));
  EXPECT_EQ(r->field_names(), (Names{"q", "T"}));

  // A valid position without entries is -0.0 × factor; a position outside the block is +0.0.
  const double empty = r->get(1, "q", 1, "T");
  // This comparison holds for both zeros, since -0.0 == 0.0; only the sign bit checked next tells
  // them apart.
  EXPECT_EQ(empty, 0.0);
  EXPECT_TRUE(std::signbit(empty));
  // Each probe misses in one argument: a row node outside the support, a primal name used as row
  // variable, a column node outside the support, and a dual name used as column variable.
  for (double v : {r->get(3, "q", 1, "T"), r->get(2, "T", 1, "T"), r->get(2, "q", 0, "T"), r->get(2, "q", 1, "q")}) {
    EXPECT_EQ(v, 0.0);
    EXPECT_FALSE(std::signbit(v));
  }
}

TEST(MatrixBlock, AddEntryRefusalsComeInOrderAndChangeNothing) {
  auto c = registry(6);
  auto rows = cloud(c, {0, 1});
  auto cols = cloud(c, {2, 3});
  auto lit = literal(rows, cols, {"f"}, {"u"});
  auto comp = computed(rows, cols, {"f"}, {"u"});
  // The literal cases correct one argument at a time, from the left. The first is wrong in all
  // four and must name the row node; the last is wrong only in its column variable. This fixes the
  // order of the checks.
  struct Case {
    SubMatrixHandle block;
    std::uint32_t rn;
    std::string rv;
    std::uint32_t cn;
    std::string cv;
    std::string message;
  } cases[] = {
      {comp, 0, "f", 2, "u",
       "add_entry: this is a computed block (its values come from its recipe at assembly time); literal entries "
       "cannot be added"},
      {lit, 7, "x", 9, "y", "add_entry: row node 7 not in row_support"},
      {lit, 0, "x", 9, "y", "add_entry: row var 'x' not in dual_vars"},
      {lit, 0, "f", 9, "y", "add_entry: col node 9 not in col_support"},
      {lit, 0, "f", 2, "y", "add_entry: col var 'y' not in primal_vars"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(error_of([&] { add(k.block, k.rn, k.rv, k.cn, k.cv, 1.0); }), k.message);
    // A refused entry must leave nothing behind, whichever check stopped it.
    EXPECT_EQ(k.block.read()->entry_count(), 0u);
  }
  // A computed block still has a shape, 2 × 2 here, but holds no entries: it reads as zeros and
  // takes no entry memory.
  EXPECT_EQ(comp.read()->dense(), std::vector<double>(4, 0.0));
  EXPECT_EQ(comp.read()->memory_bytes(), 0u);
}

TEST(MatrixBlock, FromCooChecksItsShapeLengthsAndIndices) {
  auto c = registry(6);
  // Supports are made anew for each call, so the sealing checked below was done by that very call
  // and not left over from an earlier one.
  auto make = [&](Coo coo) {
    auto rows = cloud(c, {0, 1, 2});
    auto cols = cloud(c, {3, 4, 5});
    std::string message = error_of([&] {
      SubMatrix::from_coo(rows, cols, {"f"}, {"u", "v"}, kNodesThenVars, BlockSymmetry::none(), std::move(coo));
    });
    // The calls through this helper all end in a refusal, so this shows that from_coo seals the
    // supports even when it throws.
    EXPECT_TRUE(rows.read()->sealed() && cols.read()->sealed()) << message;
    return message;
  };
  // The implied shape is 3 nodes × 1 dual variable by 3 nodes × 2 primal variables, hence 3 × 6. A
  // shape mismatch is reported even though the entry lists are empty.
  EXPECT_EQ(make({3, 4, {}, {}, {}}), "from_coo: COO is 3\u00d74 but the support/vars imply 3\u00d76");
  EXPECT_EQ(make({3, 6, {0, 1}, {0}, {1.0, 2.0}}),
            "from_coo: rows, cols and values have lengths 2, 1 and 2; they must be equal");
  // Entries are counted from 0 in the message, and row 3 is the first index past a block of 3
  // rows.
  EXPECT_EQ(make({3, 6, {0, 3}, {0, 0}, {1.0, 2.0}}), "from_coo: entry 1 at (3, 0) lies outside the 3\u00d76 block");
  // The first offending entry is named, even when a later one is found first on another thread.
  Coo many{3, 6, std::vector<std::uint64_t>(5000, 1), std::vector<std::uint64_t>(5000, 2),
           std::vector<double>(5000, 1.0)};
  // Both entries lie outside the 6 columns: column 6 by one, column 9 by more. The message must
  // name entry 700, the lower position, although 4000 is spoiled first here.
  many.cols[4000] = 6;
  many.cols[700] = 9;
  EXPECT_EQ(make(many), "from_coo: entry 700 at (1, 9) lies outside the 3\u00d76 block");

  auto rows = cloud(c, {0, 1, 2});
  // Both entries fall on row 2, column 0. They stay separate in storage and add up only when read:
  // 1.5 + 2.5 = 4.
  auto b = SubMatrix::from_coo(rows, rows, {"f"}, {"u"}, kNodesThenVars, BlockSymmetry::none(),
                               {3, 3, {2, 2}, {0, 0}, {1.5, 2.5}});
  EXPECT_EQ(b.entry_count(), 2u);
  EXPECT_EQ(b.get(2, "f", 0, "u"), 4.0);
}

TEST(MatrixBlock, MulDenseMergesEntriesAndAppliesTheFactor) {
  auto c = registry(5);
  auto rows = cloud(c, {0, 1, 2});
  auto cols = cloud(c, {3, 4});
  // With VarsThenNodes the columns are 3:u, 4:u, 3:v, 4:v, so node 4's v is column 3 and is
  // multiplied by x[3] = 5.
  auto b = literal(rows, cols, {"f"}, {"u", "v"}, BlockSymmetry::none(), kVarsThenNodes);
  add(b, 0, "f", 4, "v", 1.5);
  add(b, 2, "f", 3, "u", -2.0);
  add(b, 0, "f", 3, "u", 4.0);
  add(b, 0, "f", 4, "v", 0.25);
  b.write()->set_factor(-3.0);
  auto r = b.read();
  const std::vector<double> x = {1.0, 2.0, 3.0, 5.0};
  // Row 0 gives (4 × 1 + 1.75 × 5) × -3 = -38.25 and row 2 gives -2 × 1 × -3 = 6. These values and
  // the partial sums are exact in binary, so the order of merging and scaling cannot make the two
  // sides differ.
  EXPECT_EQ(r->mul_dense(x), dense_product(r->dense(), 3, x));
  // Row 1 has no entries; the comparison accepts a zero of either sign.
  EXPECT_EQ(r->mul_dense(x)[1], 0.0);
  EXPECT_EQ(error_of([&] { r->mul_dense(std::vector<double>(3, 1.0)); }),
            "mul_dense: x has length 3 but sub-matrix has 4 columns");
}

TEST(MatrixBlock, NegationCopiesTheBlockWithItsFactorSignFlipped) {
  auto c = registry(3);
  auto s = cloud(c, {0, 1});
  auto b = literal(s, s, {"f"}, {"u"}, BlockSymmetry::half(6));
  add(b, 0, "f", 1, "u", 3.0);
  b.write()->set_physics({PhysicsCategory::Thermal});
  auto neg = SubMatrixHandle::make(b.read()->negated());
  {
    // This read access lives in its own scope and has ended before the copy is written to below.
    auto n = neg.read();
    EXPECT_EQ(n->factor(), -1.0);
    EXPECT_EQ(n->negated().factor(), 1.0);
    // The support is shared by handle, not duplicated, so the copy refers to the same node list as
    // its original.
    EXPECT_TRUE(n->row_support().same(s));
    EXPECT_EQ(n->symmetry(), BlockSymmetry::half(6));
    EXPECT_EQ(n->physics(), std::vector<PhysicsCategory>{PhysicsCategory::Thermal});
    // The stored value stays 3; only the factor carries the sign, which is why get() returns -3.
    EXPECT_EQ(n->coo().values, std::vector<double>{3.0});
    EXPECT_EQ(n->get(0, "f", 1, "u"), -3.0);
  }
  // The copy owns its entries: adding one to it must leave the original with its single entry.
  add(neg, 1, "f", 1, "u", 1.0);
  EXPECT_EQ(b.read()->entry_count(), 1u);

  // Zero and NaN show whether the sign itself is flipped. Computing 0 - f would give +0.0 for a
  // zero factor, and a comparison by value cannot see the sign of either.
  for (double f : {0.0, std::nan("")}) {
    auto z = literal(s, s, {"f"}, {"u"});
    z.write()->set_factor(f);
    const double g = z.read()->negated().factor();
    EXPECT_TRUE(std::signbit(g));
    EXPECT_EQ(std::isnan(f), std::isnan(g));
  }
  auto comp = computed(s, s, {"f"}, {"u"});
  // A computed block has no stored values to negate, so its factor must carry the sign until the
  // recipe is assembled.
  const SubMatrix nc = comp.read()->negated();
  EXPECT_TRUE(nc.is_computed());
  EXPECT_EQ(nc.factor(), -1.0);
}

TEST(MatrixBlock, PatternPairsFollowTheStoredEntries) {
  // The entries hold local indices that rows and cols translate: (1, 2) becomes (20, 9). Pairs
  // keep the storage order and the repeat, so pair k belongs to entry k.
  Coo coo{2, 3, {1, 0, 1}, {2, 2, 2}, {1.0, 2.0, 3.0}};
  const Ids rows = {10, 20}, cols = {7, 8, 9};
  const std::vector<pym::PatternPair> expected = {{20, 9}, {10, 9}, {20, 9}};
  EXPECT_EQ(pym::literal_block_pattern_pairs(coo, rows, cols), expected);
  EXPECT_TRUE(pym::literal_block_pattern_pairs(Coo{2, 3, {}, {}, {}}, rows, cols).empty());
}

// ---- numbering -------------------------------------------------------------------------

TEST(MatrixArithmetic, DivisorRefusalSaysWhyAndNamesTheOperation) {
  using Kind = pym::DivisorRefusal::Kind;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double divisor;
    Kind kind;
    const char* message;
  };
  // Zeros of both signs share one kind and one text. The infinities keep their sign in the
  // message, while NaN is printed without one.
  const Case refused[] = {
      {0.0, Kind::Zero, "matrix division by zero"},
      {-0.0, Kind::Zero, "matrix division by zero"},
      {inf, Kind::NonFinite, "matrix division by inf: every value of the result would be non-finite"},
      {-inf, Kind::NonFinite, "matrix division by -inf: every value of the result would be non-finite"},
      {std::nan(""), Kind::NonFinite, "matrix division by NaN: every value of the result would be non-finite"},
  };
  for (const Case& c : refused) {
    const auto r = pym::divisor_refusal("matrix", c.divisor);
    // Stops the test here on an empty result, since the next lines dereference it.
    ASSERT_TRUE(r) << c.message;
    EXPECT_EQ(r->kind, c.kind) << c.message;
    EXPECT_EQ(r->message, c.message);
  }
  // The first argument is the word that opens the message, so matrices and single blocks can share
  // the check.
  EXPECT_EQ(pym::divisor_refusal("sub_matrix", 0.0)->message, "sub_matrix division by zero");
  // Anything finite and nonzero divides, however small or large.
  for (double ok : {1.0, -2.5, std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::max()})
    EXPECT_FALSE(pym::divisor_refusal("matrix", ok)) << ok;
}

// The text of the overflow f throws, or an empty text.
template <class F>
std::string scaling_overflow(F&& f) {
  // Only pym::Overflow is turned into text; another exception leaves this helper and fails the
  // test that called it.
  try {
    f();
  } catch (const pym::Overflow& e) {
    return e.text();
  }
  // Reached when f returned normally, so a test that expects a message fails against the empty
  // text.
  return std::string();
}

TEST(MatrixArithmetic, ScalingPastTheLargestDoubleIsRefusedNamingTheOperationAndTheValue) {
  auto c = registry(3);
  auto pts = cloud(c, {0, 1, 2});
  auto lit = literal(pts, pts, {"f"}, {"u"});
  add(lit, 1, "f", 1, "u", 4.0);
  auto comp = computed(pts, pts, {"f"}, {"u"});
  // The computed block comes first, so the literal block is number 1 in the message below and is
  // found at blocks()[1].
  const Matrix m = matrix_of({comp, lit});
  // 4 × 1e308 is beyond the largest double, about 1.8e308. The message gives the entry and the
  // scalar as well as the inf they would produce.
  EXPECT_EQ(scaling_overflow([&] { pym::matrix_scale(m, 1e308); }),
            "matrix scaling by 1e308: the entry of block 1 at row (node 1, 'f'), column (node 1, 'u') would be inf "
            "(4 \u00d7 1e308), past the largest double");
  // A computed block's values wait for assembly; its factors stay apart until neither can take the scalar.
  const Matrix big = pym::matrix_div_scalar(pym::matrix_scale(matrix_of({comp}), 1e300), -1e-10);
  // The product 1e300 × -1e10 = -1e310 would not fit in one double, so the second scalar is kept
  // in post_factor instead of being merged into factor.
  EXPECT_EQ(big.blocks()[0].read()->factor(), 1e300);
  EXPECT_EQ(big.blocks()[0].read()->post_factor(), 1.0 / -1e-10);
  // Dividing by 1e-300 multiplies by about 1e300. That would take factor to 1e600 and post_factor
  // to -1e310, so neither can absorb it and the scaling is refused.
  EXPECT_EQ(scaling_overflow([&] { pym::matrix_div_scalar(big, 1e-300); }),
            "matrix division by 1e-300: the factor of block 0 would be -inf (1e300 \u00d7 -10000000000 / 1e-300), "
            "past the largest double");
  // The same check on a single block: there is no block number to name, so the text says "the
  // block".
  EXPECT_EQ(scaling_overflow([&] { pym::sub_matrix_scaled(lit, -1e308); }),
            "sub_matrix scaling by -1e308: the entry of the block at row (node 1, 'f'), column (node 1, 'u') would be "
            "-inf (4 \u00d7 -1e308), past the largest double");
  // Up to the largest double, and a scalar that is not finite itself, the factor is set as given.
  EXPECT_EQ(pym::matrix_scale(m, 4e307).blocks()[1].read()->dense()[4], 1.6e308);
  // An infinite scalar is passed on rather than refused: the inf was given by the caller and did
  // not arise from finite values.
  EXPECT_TRUE(std::isinf(pym::sub_matrix_scaled(lit, std::numeric_limits<double>::infinity()).read()->factor()));
  // Scaling returns a new block, so the refused and the accepted calls above alike have left the
  // original's factor at 1.
  EXPECT_EQ(lit.read()->factor(), 1.0);
}

TEST(MatrixArithmetic, ScalingChecksTheSumAtEachPositionAndTheAssembledValues) {
  auto c = registry(3);
  auto pts = cloud(c, {0, 1, 2});
  auto lit = literal(pts, pts, {"f"}, {"u"});
  // The two entries at (2, 0) are finite and cancel to 0, while those at (1, 1) add up to 1.6e308.
  // The entries of the two positions alternate, so the sums have to be gathered by position and
  // not from neighbouring entries.
  add(lit, 2, "f", 0, "u", 1.0);
  add(lit, 1, "f", 1, "u", 0.8e308);
  add(lit, 2, "f", 0, "u", -1.0);
  add(lit, 1, "f", 1, "u", 0.8e308);
  // Each entry stays finite scaled; their sum at (1, 1) does not.
  EXPECT_EQ(scaling_overflow([&] { pym::sub_matrix_scaled(lit, 1.2); }),
            "sub_matrix scaling by 1.2: the sum of the 2 entries of the block at row (node 1, 'f'), column (node 1, "
            "'u') would be inf (1.6e308 \u00d7 1.2), past the largest double");
  // Dividing by -0.5 doubles and flips: each entry becomes -1.6e308, still finite, but their sum
  // would be -3.2e308.
  EXPECT_EQ(scaling_overflow([&] { pym::sub_matrix_divided(lit, -0.5); }),
            "sub_matrix division by -0.5: the sum of the 2 entries of the block at row (node 1, 'f'), column (node "
            "1, 'u') would be -inf (1.6e308 / -0.5), past the largest double");
  // 1.6e308 × 1.1 = 1.76e308 still fits. Index 4 is row 1, column 1 of the 3 × 3 dense array.
  EXPECT_DOUBLE_EQ(pym::sub_matrix_scaled(lit, 1.1).read()->dense()[4], 1.6e308 * 1.1);
  // The assembled values carried over are checked on their own, blocks or none.
  Matrix m = matrix_of({lit});
  pym::finalize(m);
  // This matrix gets an assembled state but no blocks, so the refusal below can only come from the
  // check on the assembled values.
  Matrix lumped_like;
  // A copy, because install() takes its argument by move and m's own state is used again further
  // down.
  pym::MatrixCsr csr = *m.csr();
  lumped_like.install(std::move(csr));
  EXPECT_EQ(scaling_overflow([&] { pym::matrix_scale(lumped_like, 1.2); }),
            "matrix scaling by 1.2: the assembled value at row (node 1, 'f'), column (node 1, 'u') would be inf "
            "(1.6e308 \u00d7 1.2), past the largest double");
  // matrix_dense() refuses a matrix that is not assembled, so this also shows that scaling carries
  // the assembled values over without another finalize().
  EXPECT_DOUBLE_EQ(pym::matrix_dense(pym::matrix_scale(m, 1.1))[4], 1.6e308 * 1.1);
  EXPECT_TRUE(std::isinf(pym::matrix_dense(pym::matrix_scale(m, std::numeric_limits<double>::infinity()))[4]));
}

TEST(MatrixNumbering, NameTableAndIndependentSides) {
  auto c = registry(4);
  auto a = cloud(c, {0, 1});
  auto b = cloud(c, {2, 3});
  Matrix m = matrix_of({literal(a, a, {"q"}, {"T"}), literal(b, a, {"f_x"}, {"u_x", "T"})});
  const Names names = m.field_names();
  // Names enter the table at their first appearance, block by block and dual before primal. The
  // second block's T is already there and adds no entry.
  EXPECT_EQ(names, (Names{"q", "T", "f_x", "u_x"}));
  EXPECT_FALSE(m.is_symmetric());
  const auto t = pym::dof_tables(m, names);
  // Rows and columns are numbered separately, each DOF at its first appearance, since no block
  // here declares a symmetry that ties the two sides.
  EXPECT_EQ(text(t.rows, names), (std::vector<std::string>{"0:q", "1:q", "2:f_x", "3:f_x"}));
  // The second block's columns are u_x and T on nodes 0 and 1. Its T columns were numbered by the
  // first block, so only the two u_x columns are appended.
  EXPECT_EQ(text(t.cols, names), (std::vector<std::string>{"0:T", "1:T", "0:u_x", "1:u_x"}));
  EXPECT_EQ(pym::dof_var(t.cols[0]), 1u);
  // Numbering one side alone must give the same order as numbering both together.
  EXPECT_EQ(pym::dof_table_one_side(m, pym::MatrixSide::Cols, names), t.cols);

  // With no blocks there is nothing that breaks symmetry, and the tables are empty even with an
  // empty name table.
  Matrix empty;
  EXPECT_TRUE(empty.is_symmetric());
  EXPECT_TRUE(empty.field_names().empty());
  const auto e = pym::dof_tables(empty, {});
  EXPECT_TRUE(e.rows.empty() && e.cols.empty());
}

TEST(MatrixNumbering, FullBlockFacesEachRowWithItsColumn) {
  auto c = registry(2);
  // The support lists node 1 first, so the expected order shows that numbering follows the support
  // and not the node ids.
  auto s = cloud(c, {1, 0});
  Matrix m = matrix_of({literal(s, s, {"q"}, {"T"}, BlockSymmetry::full())});
  const auto t = pym::dof_tables(m, m.field_names());
  EXPECT_EQ(text(t.rows, m), (std::vector<std::string>{"1:q", "0:q"}));
  EXPECT_EQ(text(t.cols, m), (std::vector<std::string>{"1:T", "0:T"}));
}

// Stiffness K (Full) over nodes 0-2 and a Dirichlet pair tying nodes 0 and 2 to multipliers 3 and 4.
struct ConstrainedFixture {
  // Members are initialised in declaration order, and each one below uses those above it: the
  // registry, then the supports, then the block K. Moving a declaration can make a support or
  // block use a member that does not exist yet.
  CoordsHandle c = registry(5);
  SubMeshHandle field = cloud(c, {0, 1, 2});
  SubMeshHandle constrained = cloud(c, {0, 2});
  SubMeshHandle multipliers = cloud(c, {3, 4});
  SubMatrixHandle k = literal(field, field, {"f"}, {"u"}, BlockSymmetry::full());
  // Filled in the constructor body, because a single literal_block() call yields both members of
  // the pair.
  SubMatrixHandle p, q;
  ConstrainedFixture() {
    // Nodes are matched by position, multiplier 3 with node 0 and 4 with node 2. Block p has rows
    // "imposed" on the multipliers and columns "u" on the constrained nodes; q has rows "f" on the
    // constrained nodes and columns "lambda" on the multipliers.
    auto [bp, bq] = pym::literal_block(multipliers, constrained, "u", "f", "lambda", "imposed", 1.0);
    p = SubMatrixHandle::make(std::move(bp));
    q = SubMatrixHandle::make(std::move(bq));
    // The diagonal is 2, 3, 4. With the two -1 entries below, K holds 5 entries and is symmetric
    // in its values as well as by declaration.
    for (std::uint32_t i = 0; i < 3; ++i) add(k, i, "f", i, "u", 2.0 + i);
    add(k, 0, "f", 1, "u", -1.0);
    add(k, 1, "f", 0, "u", -1.0);
  }
};

TEST(MatrixNumbering, ConstraintPairAndStiffnessAreConjugateThroughout) {
  ConstrainedFixture f;
  Matrix m = matrix_of({f.k, f.p, f.q});
  EXPECT_TRUE(m.is_symmetric());
  const Names names = m.field_names();
  const auto t = pym::dof_tables(m, names);
  // Row i and column i are conjugate: "f" faces "u" on nodes 0 to 2, and "imposed" faces "lambda"
  // on nodes 3 and 4.
  EXPECT_EQ(text(t.rows, names), (std::vector<std::string>{"0:f", "1:f", "2:f", "3:imposed", "4:imposed"}));
  EXPECT_EQ(text(t.cols, names), (std::vector<std::string>{"0:u", "1:u", "2:u", "3:lambda", "4:lambda"}));

  // Without q, the Half block p has no partner, and one unpaired block is enough to make the whole
  // matrix non-symmetric.
  EXPECT_FALSE(matrix_of({f.k, f.p}).is_symmetric());
  // No block carries a physics tag yet, so the filter yields an empty matrix rather than an error.
  Matrix sliced = Matrix::filter(matrix_of({f.k, f.p, f.q}), PhysicsCategory::Constraint);
  EXPECT_EQ(sliced.size(), 0u);
  // The tag is written through the handle after m was built and is still seen when m is filtered.
  // Only p gets it, so the slice holds half a pair and is not symmetric.
  f.p.write()->set_physics({PhysicsCategory::Constraint});
  EXPECT_FALSE(Matrix::filter(m, PhysicsCategory::Constraint).is_symmetric());
}

TEST(MatrixNumbering, HalfBlocksTakeTheFirstFreePartner) {
  auto c = registry(3);
  auto s = cloud(c, {0, 1, 2});
  // Two Half blocks pair up when their ids are an even number and the next odd one, here 8 and 9.
  auto half = [&](std::uint64_t id, const char* row, const char* col) {
    return literal(s, s, {row}, {col}, BlockSymmetry::half(id));
  };
  // B (2m), P (2m+1), D (2m+1), E (2m): B takes P, D takes B, E takes D; D and E repeat B and P.
  Matrix ok = matrix_of({half(8, "a", "b"), half(9, "c", "d"), half(9, "c", "d"), half(8, "a", "b")});
  EXPECT_TRUE(ok.is_symmetric());
  const auto t = pym::dof_tables(ok, ok.field_names());
  EXPECT_EQ(text(t.rows, ok), (std::vector<std::string>{"0:a", "1:a", "2:a", "0:c", "1:c", "2:c"}));
  // The rows of one block face the columns of its partner, so a, taken from B, stands opposite d
  // from P, and c opposite B's own column b. That is why d comes first although B's b appears
  // first in the blocks.
  EXPECT_EQ(text(t.cols, ok), (std::vector<std::string>{"0:d", "1:d", "2:d", "0:b", "1:b", "2:b"}));

  // A D with a DOF that P lacks faces B's columns, which are already paired.
  Matrix bad = matrix_of({half(8, "a", "b"), half(9, "c", "d"), half(9, "e", "d"), half(8, "a", "b")});
  // Numbering B and P has paired row c with column b. The third block, with row e, also takes B as
  // its partner and so asks for e to face b, which is no longer free.
  EXPECT_EQ(error_of([&] { pym::dof_tables(bad, bad.field_names()); }),
            "Matrix: node 0 \u00b7 e and node 0 \u00b7 b are declared conjugate, but one of them is already paired "
            "with another DOF — two blocks disagree on what faces what");

  // A lone Half block, or two of one id, leave the groups unbalanced: numbered side by side.
  auto unbalanced = [](const Matrix& m) {
    EXPECT_FALSE(m.is_symmetric());
    // Three columns, one per node: the numbering still succeeds, and in the second matrix the
    // repeated block adds no DOF.
    EXPECT_EQ(pym::dof_tables(m, m.field_names()).cols.size(), 3u);
  };
  unbalanced(matrix_of({half(4, "a", "b")}));
  unbalanced(matrix_of({half(4, "a", "b"), half(4, "a", "b")}));
}

TEST(MatrixNumbering, SymmetricBlocksMustFaceSquareShapes) {
  auto c = registry(5);
  auto three = cloud(c, {0, 1, 2});
  auto two = cloud(c, {3, 4});
  const std::string tail =
      " column DOF(s); a block declaring symmetry must be square, and the two members of a pair must be each "
      "other's transpose";
  Matrix full = matrix_of({literal(three, two, {"f"}, {"u"}, BlockSymmetry::full())});
  EXPECT_EQ(error_of([&] { pym::finalize(full); }), "Matrix: a Full block faces 3 row DOF(s) with 2" + tail);
  // A numbering error must leave the matrix unassembled, not half built.
  EXPECT_FALSE(full.is_assembled());

  // P: 3 × 2; its partner Q: 3 × 3 instead of 2 × 3.
  Matrix pair = matrix_of({literal(three, two, {"f"}, {"u"}, BlockSymmetry::half(2)),
                           literal(three, three, {"g"}, {"v"}, BlockSymmetry::half(3))});
  // P's 3 rows match Q's 3 columns. The mismatch lies in the other direction, where Q's 3 rows
  // would have to face P's 2 columns.
  EXPECT_EQ(error_of([&] { pym::finalize(pair); }), "Matrix: a Half pair faces 3 row DOF(s) with 2" + tail);
  EXPECT_FALSE(pair.is_assembled());
}

TEST(MatrixNumbering, PermutationOrdersNodesAndKeepsEachNodesVariables) {
  const std::size_t n = 1500;  // 3000 keys: the permutation sort runs on the pool
  auto c = registry(n);
  Ids ids(n);
  for (std::uint32_t i = 0; i < n; ++i) ids[i] = i;
  // Node i is numbered (i * 7) mod n: a scramble, not a mere reversal.
  std::vector<std::uint32_t> perm(n);
  // 7 and 1500 share no factor, so each number from 0 to 1499 is used exactly once: node 215 gets
  // 1505 mod 1500 = 5.
  for (std::uint32_t i = 0; i < n; ++i) perm[i] = static_cast<std::uint32_t>((std::uint64_t{i} * 7) % n);
  c.write()->set_permutation(perm);
  auto s = cloud(c, ids);

  // The four combinations must agree on one rule: nodes in permuted order, and within a node the
  // variables in the block's order.
  for (auto ordering : {kNodesThenVars, kVarsThenNodes}) {
    for (auto sym : {BlockSymmetry::none(), BlockSymmetry::full()}) {
      Matrix m = matrix_of({literal(s, s, {"f_x", "f_y"}, {"u_x", "u_y"}, sym, ordering)});
      const Names names = m.field_names();
      const auto t = pym::dof_tables(m, names);
      // Reference: the block's keys stably sorted by permuted node.
      auto expect = m.blocks()[0].read()->block_row_keys(names);
      // The sort must be stable, because it compares nodes only. Under both orderings f_x of a
      // node precedes f_y in the block's keys, and stability is what keeps it so.
      std::stable_sort(expect.begin(), expect.end(),
                       [&](DofKey x, DofKey y) { return perm[pym::dof_node(x)] < perm[pym::dof_node(y)]; });
      EXPECT_EQ(t.rows, expect);
      // Checked before the loop, which indexes the columns by row position.
      ASSERT_EQ(t.cols.size(), t.rows.size());
      for (std::size_t i = 0; i < t.rows.size(); ++i) {
        ASSERT_EQ(pym::dof_node(t.cols[i]), pym::dof_node(t.rows[i]));
      }
      // The first two rows both belong to node 0, whose permuted number is 0. Under VarsThenNodes
      // these two keys are 1500 places apart in the block and have to be brought together.
      EXPECT_EQ(names[pym::dof_var(t.rows[0])], "f_x");
      EXPECT_EQ(names[pym::dof_var(t.rows[1])], "f_y");
    }
  }
  // A plain reversal reverses the nodes, each keeping f_x before f_y.
  std::vector<std::uint32_t> rev(n);
  // Node 0 becomes 1499 and node 2 becomes 1497, so of the three nodes used below node 2 comes
  // first.
  for (std::uint32_t i = 0; i < n; ++i) rev[i] = static_cast<std::uint32_t>(n - 1 - i);
  c.write()->set_permutation(rev);
  Matrix m = matrix_of({literal(cloud(c, {0, 1, 2}), cloud(c, {0, 1, 2}), {"a", "b"}, {"a", "b"})});
  EXPECT_EQ(text(pym::dof_tables(m, m.field_names()).rows, m),
            (std::vector<std::string>{"2:a", "2:b", "1:a", "1:b", "0:a", "0:b"}));
}

TEST(MatrixNumbering, SparseNodeIdsUseHashedSets) {
  auto c = registry(200000);
  // Three nodes spread over a range of 200000 ids. Node 199999 is also in the other support, so
  // its DOFs must be recognised as repeats in the second block.
  auto s = cloud(c, {199999, 3, 150000});
  auto t = cloud(c, {7, 199999});
  Matrix m = matrix_of({literal(s, t, {"f"}, {"u", "v"}), literal(t, s, {"f"}, {"u"})});
  const auto tables = pym::dof_tables(m, m.field_names());
  // The second block has rows on nodes 7 and 199999; 199999:f is already numbered, so only 7:f is
  // added.
  EXPECT_EQ(text(tables.rows, m), (std::vector<std::string>{"199999:f", "3:f", "150000:f", "7:f"}));
  EXPECT_EQ(text(tables.cols, m),
            (std::vector<std::string>{"7:u", "7:v", "199999:u", "199999:v", "3:u", "150000:u"}));

  // The lookup answers the same positions in both of its forms.
  const Names names = m.field_names();
  // Five-digit and six-digit node ids for a table of six columns: a table indexed directly by node
  // would be almost empty, and build() chooses the sparse form.
  const auto sparse = pym::DofLookup::build(tables.cols, names.size());
  EXPECT_FALSE(sparse.is_dense());
  pym::DofTable compact;
  // Nodes run from 39 down to 0 without a gap, each with one variable: position 0 is (39, 0),
  // position 1 is (38, 1), position 39 is (0, 0).
  for (std::uint32_t i = 0; i < 40; ++i) compact.push_back(pym::dof_key(39 - i, i % 3));
  const auto dense = pym::DofLookup::build(compact, 3);
  EXPECT_TRUE(dense.is_dense());
  // Looking up the key stored at position j must return j, in the sparse form here and in the
  // dense form on the next line.
  for (std::size_t j = 0; j < tables.cols.size(); ++j) EXPECT_EQ(sparse.at(tables.cols[j]), j);
  for (std::size_t j = 0; j < compact.size(); ++j) EXPECT_EQ(dense.at(compact[j]), j);
  // Node 8 lies between ids the table does hold, but is not one of them.
  EXPECT_FALSE(sparse.find(pym::dof_key(8, 0)).has_value());
  // Node 0 was stored at i = 39 with variable 39 % 3 = 0, so the node is known but variable 2 is
  // absent there.
  EXPECT_FALSE(dense.find(pym::dof_key(0, 2)).has_value());
  // Variable 7 lies past the three variables the lookup was built for; it must count as absent and
  // not reach into another node's slots.
  EXPECT_FALSE(dense.find(pym::dof_key(0, 7)).has_value());
  EXPECT_TRUE(pym::DofLookup::build({}, 0).is_dense());

  // A table holding one variable of three: the others are absent at every node.
  const pym::DofTable one_var = {pym::dof_key(5, 1), pym::dof_key(2, 1), pym::dof_key(9, 1)};
  const auto narrow = pym::DofLookup::build(one_var, 3);
  EXPECT_TRUE(narrow.is_dense());
  for (std::size_t j = 0; j < one_var.size(); ++j) EXPECT_EQ(narrow.at(one_var[j]), j);
  // Variables 0 and 2 are in range but unused, while 3 is the first index past the range. All of
  // them must be absent at a node that does have variable 1.
  for (std::uint32_t v : {0u, 2u, 3u}) EXPECT_FALSE(narrow.find(pym::dof_key(5, v)).has_value());
  // Node 10 lies just past the largest stored node, 9, while node 3 on the next line is a gap
  // inside the range.
  EXPECT_FALSE(narrow.find(pym::dof_key(10, 1)).has_value());
  EXPECT_FALSE(narrow.find(pym::dof_key(3, 1)).has_value());
}

TEST(MatrixNumbering, SupportsOnDifferentRegistriesAreRefused) {
  // Both registries have the same size and the supports list the same ids, so the blocks can be
  // told apart only by which registry they belong to.
  auto c1 = registry(3);
  auto c2 = registry(3);
  auto a = cloud(c1, {0, 1});
  auto b = cloud(c2, {0, 1});
  const std::string tail =
      " support on another Coords than block 0's row support — node ids of two registries cannot share one DOF "
      "numbering";
  Matrix cross = matrix_of({literal(a, a, {"f"}, {"u"}), literal(a, b, {"f"}, {"u"})});
  EXPECT_EQ(error_of([&] { pym::finalize(cross); }), "Matrix: block 1 has its column" + tail);
  EXPECT_FALSE(cross.is_assembled());
  Matrix rows = matrix_of({literal(a, a, {"f"}, {"u"}), literal(b, a, {"f"}, {"u"})});
  EXPECT_EQ(error_of([&] { pym::matrix_row_dofs(rows); }), "Matrix: block 1 has its row" + tail);
  // Only the columns are asked for, and they all lie on one registry, but the row supports are
  // checked as well and the same refusal comes out.
  EXPECT_EQ(error_of([&] { pym::dof_table_one_side(rows, pym::MatrixSide::Cols, rows.field_names()); }),
            "Matrix: block 1 has its row" + tail);
}

// ---- container -------------------------------------------------------------------------

TEST(MatrixContainer, ExtendUniqueAppendsEachHandleOnce) {
  auto c = registry(2);
  auto s = cloud(c, {0, 1});
  std::vector<SubMatrixHandle> blocks;
  // The twelve blocks have equal content, so only the identity of the handle can tell them apart;
  // a comparison by content would drop blocks that must stay.
  for (int i = 0; i < 12; ++i) blocks.push_back(literal(s, s, {"f"}, {"u"}));
  auto ids = [](const Matrix& m) {
    std::vector<const void*> out;
    for (const auto& h : m.blocks()) out.push_back(h.identity());
    return out;
  };
  // 8 held + 9 listed = 17 handles (hashed path); the same lists again with 8 + 8 (linear scan).
  for (std::size_t held : {8u, 7u}) {
    // Whichever path is taken, the result is the held blocks followed by 9, 10, 11, 8, each at its
    // first appearance in the list.
    Matrix m;
    for (std::size_t i = 0; i < held; ++i) m.add_sub(blocks[i]);
    // The list mixes blocks already held (3, 0, 5) with new ones, and 9 and 10 appear twice in it.
    std::vector<SubMatrixHandle> more = {blocks[3], blocks[9], blocks[9], blocks[10], blocks[0], blocks[11],
                                         blocks[10], blocks[8], blocks[5]};
    // Drops the trailing block 5, which the matrix holds anyway, so the list shrinks to 8 without
    // changing the expected result.
    if (held == 7) more.pop_back();
    m.extend_unique(more);
    std::vector<const void*> expected;
    for (std::size_t i = 0; i < held; ++i) expected.push_back(blocks[i].identity());
    for (int i : {9, 10, 11, 8}) expected.push_back(blocks[i].identity());
    EXPECT_EQ(ids(m), expected) << held;
  }
  Matrix two = matrix_of({blocks[0], blocks[1]});
  // The block is already held, so the union adds nothing.
  EXPECT_EQ(Matrix::union_sub(two, blocks[1]).size(), 2u);
  EXPECT_EQ(ids(Matrix::union_sub(two, blocks[2])),
            (std::vector<const void*>{blocks[0].identity(), blocks[1].identity(), blocks[2].identity()}));
}

TEST(MatrixContainer, SelectFilterAndDifference) {
  auto c = registry(2);
  auto s = cloud(c, {0, 1});
  auto a = literal(s, s, {"f"}, {"u"});
  auto b = literal(s, s, {"f"}, {"u"});
  add(a, 0, "f", 0, "u", 5.0);
  add(b, 0, "f", 0, "u", 2.0);
  b.write()->set_physics({PhysicsCategory::Mechanical, PhysicsCategory::Constraint});
  Matrix m = matrix_of({a, b});
  // A selection may repeat and reorder blocks, and it hands out the same handles rather than
  // copies.
  const std::size_t picks[] = {1, 1, 0};
  Matrix picked = Matrix::select(m, picks);
  ASSERT_EQ(picked.size(), 3u);
  EXPECT_TRUE(picked.blocks()[0].same(b) && picked.blocks()[1].same(b) && picked.blocks()[2].same(a));
  const std::size_t past[] = {0, 2};
  EXPECT_EQ(error_of([&] { Matrix::select(m, past); }), "index 2 out of bounds (len=2)");

  Matrix tagged = Matrix::filter(m, PhysicsCategory::Constraint);
  ASSERT_EQ(tagged.size(), 1u);
  EXPECT_TRUE(tagged.blocks()[0].same(b));
  // A category that no block carries gives an empty matrix, not an error.
  EXPECT_EQ(Matrix::filter(m, PhysicsCategory::Thermal).size(), 0u);

  // Both operands are copied into new blocks and the second gets the factor -1, so the value at
  // (0, 0) is 5 - 2 = 3.
  Matrix d = Matrix::difference_of_blocks(a, b);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_FALSE(d.blocks()[0].same(a) || d.blocks()[1].same(b));
  EXPECT_EQ(d.blocks()[1].read()->factor(), -1.0);
  EXPECT_FALSE(d.is_assembled());
  EXPECT_EQ(pym::matrix_get(d, 0, "f", 0, "u"), 3.0);
  // Adding to the original must not change the difference, which owns its entries; the value stays
  // 3.
  add(a, 0, "f", 0, "u", 1.0);
  EXPECT_EQ(pym::matrix_get(d, 0, "f", 0, "u"), 3.0);

  // Block a now holds two entries and b one. At 24 bytes each that makes 72, before any assembled
  // state is counted.
  EXPECT_EQ(m.entry_count(), 3u);
  EXPECT_EQ(m.memory_bytes(), 72u);
  pym::finalize(m);
  // 3 block entries; 1 stored position over 2 rows and 2 columns: a column index, a value,
  // 3 offsets, 2 row keys, 2 column keys.
  EXPECT_EQ(m.memory_bytes(), 72u + 8 * (1 + 1 + 3 + 2 + 2));

  Matrix pair = finalized_pair(a, a);
  EXPECT_EQ(pair.size(), 1u);
  EXPECT_TRUE(pair.is_assembled());
}

TEST(MatrixContainer, NewValuesEmptyTheSolverCache) {
  // Two unrelated types, so the test can ask the cache for a type other than the one it holds.
  struct Factors {
    int id;
  };
  struct Other {};
  auto c = registry(2);
  auto s = cloud(c, {0, 1});
  auto a = literal(s, s, {"f"}, {"u"});
  add(a, 0, "f", 0, "u", 1.0);
  Matrix m = matrix_of({a});
  // Captures m by reference and refills its slot, so that each step below starts from a full
  // cache.
  auto store = [&] { m.store_cached(std::make_shared<const Factors>(Factors{7})); };

  // Finalizing installs values: whatever the slot held goes.
  store();
  pym::finalize(m);
  EXPECT_TRUE(m.cache_empty());

  store();
  ASSERT_NE(m.cached<const Factors>(), nullptr);
  EXPECT_EQ(m.cached<const Factors>()->id, 7);
  // Asking for another type gives null but does not empty the slot, as the next check confirms.
  EXPECT_EQ(m.cached<const Other>(), nullptr);
  EXPECT_FALSE(m.cache_empty());
  // A second finalize builds nothing and keeps the slot.
  const double* values = m.csr()->values.data();
  pym::finalize(m);
  EXPECT_EQ(m.csr()->values.data(), values);
  EXPECT_NE(m.cached<const Factors>(), nullptr);

  // An entry added through a block view empties it, although the assembled snapshot stays.
  add(a, 1, "f", 1, "u", 1.0);
  EXPECT_EQ(m.cached<const Factors>(), nullptr);
  EXPECT_TRUE(m.cache_empty());
  EXPECT_TRUE(m.is_assembled());

  // Installing a new assembled state (the assembler's path) empties it.
  store();
  // The installed values equal the current ones; installing empties the slot all the same.
  pym::MatrixCsr copy = *m.csr();
  m.install(std::move(copy));
  EXPECT_TRUE(m.cache_empty());

  // Appending a block drops both.
  store();
  // The block appended is one the matrix already holds, and that too counts as a change.
  m.add_sub(a);
  EXPECT_TRUE(m.cache_empty());
  EXPECT_FALSE(m.is_assembled());

  // The slot moves with the matrix.
  store();
  Matrix moved = std::move(m);
  EXPECT_NE(moved.cached<const Factors>(), nullptr);
}

TEST(MatrixContainer, BlocksSharedAcrossThreadsStayConsistent) {
  // One thread adds entries through a block view while another numbers, finalizes and reads
  // matrices holding that block and a constraint pair over the same supports in both roles.
  ConstrainedFixture f;
  // Atomic, because the writer sets it while the main thread reads it without a lock.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) add(f.k, static_cast<std::uint32_t>(i % 3), "f", 1, "u", 1.0);
    stop = true;
  });
  std::size_t rounds = 0;
  // The second condition guarantees one full round even if the writer finishes before the loop is
  // first tested.
  while (!stop || rounds == 0) {
    Matrix m = matrix_of({f.k, f.p, f.q});
    m.store_cached(std::make_shared<const int>(1));
    // Entries may arrive in K while it is being read, so the tests below look only at what the
    // writer cannot change.
    pym::finalize(m);
    // The shape follows from supports and variables, not from entries: 3 field nodes and 2
    // multipliers. EXPECT matters in this loop, since an ASSERT would return before join(), and
    // destroying a thread that has not been joined ends the program.
    EXPECT_EQ(m.csr()->n_rows(), 5u);
    // This entry belongs to block p, which the writer never touches.
    EXPECT_EQ(pym::matrix_get(m, 3, "imposed", 0, "u"), 1.0);
    (void)m.cache_empty();
    (void)pym::matrix_dump_text(matrix_of({f.q, f.p}), {});
    ++rounds;
  }
  writer.join();
  // The 5 entries from the fixture and the 2000 from the writer: none may be lost while the other
  // thread reads.
  EXPECT_EQ(f.k.read()->entry_count(), 2005u);
}

// ---- finalisation ----------------------------------------------------------------------

TEST(MatrixFinalize, EmptyMatrixHasNoRowsAndOneOffset) {
  Matrix m;
  pym::finalize(m);
  ASSERT_TRUE(m.is_assembled());
  EXPECT_EQ(m.csr()->n_rows(), 0u);
  EXPECT_EQ(m.csr()->n_cols, 0u);
  // There is one more offset than rows, so even a matrix without rows has the single offset 0.
  EXPECT_EQ(*m.csr()->row_offsets, std::vector<std::uint64_t>{0});
  EXPECT_TRUE(m.csr()->values.empty());
}

TEST(MatrixFinalize, RepeatsAddUpWithTheirFactors) {
  auto c = registry(3);
  auto s = cloud(c, {0, 1, 2});
  auto a = literal(s, s, {"f"}, {"u"});
  auto b = literal(s, s, {"f"}, {"u"});
  add(a, 1, "f", 2, "u", 1.0);
  add(a, 1, "f", 2, "u", 2.0);
  add(a, 1, "f", 0, "u", 0.0);  // an explicit zero is stored
  add(b, 1, "f", 2, "u", 10.0);
  b.write()->set_factor(2.0);
  Matrix m = matrix_of({a, b});
  pym::finalize(m);
  const auto& csr = *m.csr();
  // Only row 1 holds entries, so rows 0 and 2 are empty ranges: 0 to 0 and 2 to 2.
  EXPECT_EQ(*csr.row_offsets, (std::vector<std::uint64_t>{0, 0, 2, 2}));
  EXPECT_EQ(*csr.col_indices, (std::vector<std::uint64_t>{0, 2}));
  // The second value is 1 + 2 + 2 × 10 = 23: each block's factor is applied before the blocks are
  // added together.
  EXPECT_EQ(csr.values, (std::vector<double>{0.0, 23.0}));

  // A negated copy subtracts what its original adds; the position stays stored.
  Matrix zero = matrix_of({a, SubMatrixHandle::make(a.read()->negated())});
  pym::finalize(zero);
  // Position (1, 2) gives 3 - 3 = 0. Both positions remain in the structure, since what is stored
  // depends on the entries and not on the values they add up to.
  EXPECT_EQ(zero.csr()->values, (std::vector<double>{0.0, 0.0}));
}

TEST(MatrixFinalize, ColumnsComeOutSortedWithRepeatsInOrder) {
  auto c = registry(30);
  Ids ids(30);
  for (std::uint32_t i = 0; i < 30; ++i) ids[i] = i;
  auto s = cloud(c, ids);
  auto a = literal(s, s, {"f"}, {"u"});
  // Runs from 24 down to 0: the test compares before it decrements, so the unsigned counter ends
  // the loop at 0 instead of wrapping inside it. Row 3 is thus filled in descending column order.
  for (std::uint32_t j = 25; j-- > 0;) add(a, 3, "f", j, "u", static_cast<double>(j));
  add(a, 4, "f", 2, "u", 1.0);
  add(a, 4, "f", 1, "u", 1.0);
  Matrix m = matrix_of({a});
  pym::finalize(m);
  const auto& csr = *m.csr();
  const auto& off = *csr.row_offsets;
  // Cuts row 3 out of the arrays: the entries of row r lie from off[r] up to, but not including,
  // off[r + 1].
  std::vector<std::uint64_t> row3(csr.col_indices->begin() + off[3], csr.col_indices->begin() + off[4]);
  std::vector<std::uint64_t> sorted(25);
  for (std::uint64_t j = 0; j < 25; ++j) sorted[j] = j;
  EXPECT_EQ(row3, sorted);
  // The values must have moved with their columns: column 24 was added first and now comes last,
  // still with the value 24.
  EXPECT_EQ(csr.values[off[3] + 24], 24.0);
  EXPECT_EQ(std::vector<std::uint64_t>(csr.col_indices->begin() + off[4], csr.col_indices->begin() + off[5]),
            (std::vector<std::uint64_t>{1, 2}));
}

TEST(MatrixFinalize, RowSortMatchesAStableSortOnManyRows) {
  // Rows of 0 to 60 pairs (insertion and merge sorts), enough entries to split rows across tasks;
  // values record the insertion order so that stability shows.
  std::mt19937 rng(42);
  std::vector<std::uint64_t> offsets = {0};
  std::vector<pym::RowEntry> entries;
  for (int r = 0; r < 400; ++r) {
    const int len = static_cast<int>(rng() % 61);
    // There are only 12 possible columns, so a row with more than 12 entries must repeat one. The
    // value is the entry's position in the whole list.
    for (int k = 0; k < len; ++k) entries.push_back({rng() % 12, static_cast<double>(entries.size())});
    offsets.push_back(entries.size());
  }
  // Guards the premise of the test: with fewer entries the sort might not be divided among tasks
  // at all.
  ASSERT_GT(entries.size(), 4095u);
  auto expected = entries;
  for (std::size_t r = 0; r + 1 < offsets.size(); ++r) {
    // The reference sorts each row on its own and compares columns only, which leaves equal
    // columns in insertion order.
    std::stable_sort(expected.begin() + offsets[r], expected.begin() + offsets[r + 1],
                     [](const pym::RowEntry& x, const pym::RowEntry& y) { return x.col < y.col; });
  }
  pym::sort_row_entries(entries, offsets);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    ASSERT_EQ(entries[k].col, expected[k].col) << k;
    // For equal columns the value is the only thing that differs, so this is the check that
    // catches an unstable sort.
    ASSERT_EQ(entries[k].value, expected[k].value) << k;
  }
  // A slice that does not start at position 0 sorts only its own rows.
  std::vector<pym::RowEntry> part = {{9, 0}, {3, 1}, {1, 2}, {0, 3}};
  // These offsets describe one row that covers positions 1 and 2. The columns 9 before it and 0
  // after it would both move if the whole array were sorted.
  const std::uint64_t mid[] = {1, 3};
  pym::sort_row_entries(part, mid);
  EXPECT_EQ(part[0].col, 9u);
  EXPECT_EQ(part[1].col, 1u);
  EXPECT_EQ(part[2].col, 3u);
  EXPECT_EQ(part[3].col, 0u);
}

TEST(MatrixFinalize, CompressionMatchesAMapOfSums) {
  std::mt19937 rng(7);
  std::vector<pym::Triplet> triplets;
  std::map<std::pair<std::uint64_t, std::uint64_t>, double> sums;
  for (int k = 0; k < 20000; ++k) {
    // Rows stop at 899 although 1000 are requested below, so the last 100 rows are empty and must
    // still get offsets. With 45000 possible positions and 20000 draws, repeats are to be
    // expected.
    const std::uint64_t r = rng() % 900, col = rng() % 50;
    const double v = static_cast<double>(static_cast<int>(rng() % 1000) - 500) / 8.0;  // exact sums
    // The values are multiples of 1/8 from -62.5 to 62.375, so their sums do not depend on the
    // order of addition and can be compared exactly.
    triplets.push_back({r, col, v});
    sums[{r, col}] += v;
  }
  const auto rows = pym::compress_triplets(1000, triplets);
  ASSERT_EQ(rows.row_offsets.size(), 1001u);
  ASSERT_EQ(rows.values.size(), sums.size());
  std::size_t k = 0;
  // The map iterates by row and then by column, the order the compressed rows must have, so the
  // k-th sum belongs to the k-th stored value.
  for (const auto& [pos, v] : sums) {
    // Position k must lie inside the range that the offsets give for its row, which ties the
    // offsets to the entries.
    ASSERT_GE(k, rows.row_offsets[pos.first]);
    ASSERT_LT(k, rows.row_offsets[pos.first + 1]);
    ASSERT_EQ(rows.col_indices[k], pos.second);
    ASSERT_EQ(rows.values[k], v);
    ++k;
  }
  // An empty text means that no rule of the format is broken.
  EXPECT_EQ(pym::csr_format_violation(1000, 50, rows.row_offsets, rows.col_indices, rows.values.size()), "");
}

TEST(MatrixFinalize, ComputedBlocksAreRefused) {
  auto c = registry(2);
  auto s = cloud(c, {0, 1});
  auto lit = literal(s, s, {"f"}, {"u"});
  add(lit, 0, "f", 0, "u", 1.0);
  // One computed block among literal ones is enough to refuse the whole matrix.
  Matrix m = matrix_of({lit, computed(s, s, {"f"}, {"u"})});
  EXPECT_EQ(error_of([&] { pym::finalize(m); }),
            "Matrix::finalize: this matrix carries a computed block; assemble it with m.assemble() (or build it "
            "assembled with stiffness(model, materials)), which scatters the kernel into the global CSR — "
            "finalize() cannot (it must not reach into the model/kernel)");
  EXPECT_FALSE(m.is_assembled());
}

// ---- queries ---------------------------------------------------------------------------

TEST(MatrixQueries, GetFromTheAssembledStateOrFromTheBlocks) {
  ConstrainedFixture f;
  auto extra = literal(f.field, f.field, {"f"}, {"u"});
  add(extra, 0, "f", 0, "u", 0.5);
  Matrix m = matrix_of({f.k, f.p, f.q, extra});
  // Unassembled: the blocks' sum, starting from +0.0.
  EXPECT_EQ(pym::matrix_get(m, 0, "f", 0, "u"), 2.5);
  // No block has an entry here. Each block on its own may return -0.0, but adding that to a start
  // of +0.0 gives +0.0.
  const double none = pym::matrix_get(m, 0, "f", 2, "u");
  EXPECT_EQ(none, 0.0);
  EXPECT_FALSE(std::signbit(none));
  EXPECT_EQ(pym::matrix_get(m, 3, "imposed", 0, "u"), 1.0);

  pym::finalize(m);
  EXPECT_EQ(pym::matrix_get(m, 0, "f", 0, "u"), 2.5);
  // This entry comes from block q, which ties row 2:f to column 4:lambda.
  EXPECT_EQ(pym::matrix_get(m, 2, "f", 4, "lambda"), 1.0);
  EXPECT_EQ(pym::matrix_get(m, 0, "f", 2, "u"), 0.0);
  // A variable name the matrix does not know reads as zero, not as an error. On the next line both
  // the node and the name exist, but not together.
  EXPECT_EQ(pym::matrix_get(m, 0, "nope", 0, "u"), 0.0);
  EXPECT_EQ(pym::matrix_get(m, 1, "imposed", 0, "u"), 0.0);

  // The assembled state is a snapshot: a later entry shows only once re-numbered.
  add(extra, 1, "f", 1, "u", 9.0);
  // The block now holds the added 9, but the value still comes from the assembled state: K's
  // diagonal 3.
  EXPECT_EQ(pym::matrix_get(m, 1, "f", 1, "u"), 3.0);
  // The matrix is already assembled, so this call changes nothing, and the new entry stays out.
  pym::finalize(m);
  EXPECT_EQ(pym::matrix_get(m, 1, "f", 1, "u"), 3.0);
  // A new matrix over the same handles has no assembled state yet, so it picks up the entry: 3 + 9
  // = 12.
  Matrix fresh = matrix_of({f.k, f.p, f.q, extra});
  pym::finalize(fresh);
  EXPECT_EQ(pym::matrix_get(fresh, 1, "f", 1, "u"), 12.0);
}

TEST(MatrixQueries, DofListsAreTheSameBeforeAndAfterFinalize) {
  ConstrainedFixture f;
  Matrix m = matrix_of({f.k, f.q, f.p});
  // Taken before finalize(), so these lists are worked out from the blocks; the check below shows
  // that asking for them does not assemble the matrix.
  const auto rows = pym::matrix_row_dofs(m);
  const auto cols = pym::matrix_col_dofs(m);
  EXPECT_FALSE(m.is_assembled());
  pym::finalize(m);
  EXPECT_EQ(pym::matrix_row_dofs(m), rows);
  EXPECT_EQ(pym::matrix_col_dofs(m), cols);
  EXPECT_EQ(text(rows), (std::vector<std::string>{"0:f", "1:f", "2:f", "3:imposed", "4:imposed"}));
  EXPECT_EQ(text(cols), (std::vector<std::string>{"0:u", "1:u", "2:u", "3:lambda", "4:lambda"}));
  // Row i faces column i: (n, f) with (n, u), (m, imposed) with (m, lambda).
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].node, cols[i].node);
    // Row and column i must name conjugate variables as well as the same node.
    EXPECT_EQ(rows[i].var == "f" ? "u" : "lambda", cols[i].var);
  }
}

TEST(MatrixQueries, DenseProductsAndRowSums) {
  ConstrainedFixture f;
  Matrix m = matrix_of({f.k, f.p, f.q});
  pym::finalize(m);
  const std::size_t n = m.csr()->n_rows();
  ASSERT_EQ(n, 5u);
  const auto a = pym::matrix_dense(m);
  // Rows and columns run over nodes 0 to 4. K fills the upper left 3 × 3 part, q the ones at (0,
  // 3) and (2, 4), and p their mirror images at (3, 0) and (4, 2).
  const std::vector<double> expected = {
      2, -1, 0, 1, 0,   //
      -1, 3, 0, 0, 0,   //
      0, 0, 4, 0, 1,    //
      1, 0, 0, 0, 0,    //
      0, 0, 1, 0, 0,
  };
  EXPECT_EQ(a, expected);
  const std::vector<double> x = {1.0, -2.0, 0.5, 4.0, 3.0};
  // Row 0 works out as 2 × 1 + (-1) × (-2) + 1 × 4 = 8.
  EXPECT_EQ(pym::matrix_mul_dense(m, x), dense_product(a, n, x));
  EXPECT_EQ(pym::matrix_row_sums(m), (std::vector<double>{2.0, 2.0, 5.0, 1.0, 1.0}));
  EXPECT_EQ(error_of([&] { pym::matrix_mul_dense(m, std::vector<double>(4, 1.0)); }),
            "mul_dense: x has length 4 but matrix has 5 columns");

  // A row without entries: -0.0 in both the product and the row sums.
  auto c = registry(2);
  auto s = cloud(c, {0, 1});
  auto b = literal(s, s, {"f"}, {"u"});
  // Only row 0 receives an entry, so row 1 is the empty one tested below.
  add(b, 0, "f", 1, "u", 1.0);
  Matrix sparse = matrix_of({b});
  pym::finalize(sparse);
  EXPECT_TRUE(std::signbit(pym::matrix_mul_dense(sparse, std::vector<double>{1.0, 1.0})[1]));
  EXPECT_TRUE(std::signbit(pym::matrix_row_sums(sparse)[1]));
}

// Readers of blocks made from entry lists (a repeated position that add_entry would have refused)
// refuse the values finite entries sum past the largest double, naming the reader and the
// position; a position holding an entry that is not finite keeps it as given.
TEST(MatrixQueries, ReadersRefuseSumsPastTheLargestDouble) {
  auto c = registry(3);
  auto s = cloud(c, {0, 1, 2});
  const double big = 1e308, inf = std::numeric_limits<double>::infinity();
  // The three values go to (1, 2), (1, 2) and (0, 0), so the first two decide what the repeated
  // position adds up to.
  auto block = [&](std::vector<double> values) {
    return SubMatrix::from_coo(s, s, {"f"}, {"u"}, kNodesThenVars, BlockSymmetry::none(),
                               Coo{3, 3, {1, 1, 0}, {2, 2, 0}, std::move(values)});
  };
  const SubMatrix b = block({big, big, 1.0});
  const std::string at = "at row (node 1, 'f'), column (node 2, 'u') would be inf, past the largest double";
  // Each 1e308 is finite, but their sum of 2e308 is not representable; the reader names itself at
  // the start of the message.
  EXPECT_EQ(scaling_overflow([&] { b.dense(); }), "dense: the sum of the 2 entries " + at);
  EXPECT_EQ(scaling_overflow([&] { b.get(1, "f", 2, "u"); }), "get: the sum of the 2 entries " + at);
  EXPECT_EQ(scaling_overflow([&] { b.mul_dense(std::vector<double>{1.0, 1.0, 1.0}); }),
            "mul_dense: the product at row (node 1, 'f') would be inf, past the largest double");
  Matrix m = matrix_of({SubMatrixHandle::make(block({big, big, 1.0}))});
  EXPECT_EQ(scaling_overflow([&] { pym::finalize(m); }), "finalize: the sum of the 2 entries of block 0 " + at);
  EXPECT_FALSE(m.is_assembled());
  // Given values pass through.
  const SubMatrix given = block({big, inf, 1.0});
  // Index 5 is row 1, column 2. One of the entries there is inf already, so the infinite sum is a
  // given value and not an overflow.
  EXPECT_TRUE(std::isinf(given.dense()[5]));
  EXPECT_TRUE(std::isinf(given.get(1, "f", 2, "u")));
  EXPECT_TRUE(std::isinf(given.mul_dense(std::vector<double>{1.0, 1.0, 1.0})[1]));
  // The entries would overflow on their own, but x holds NaN in that column. The product is
  // therefore returned as NaN instead of being refused.
  EXPECT_TRUE(std::isnan(block({big, big, 1.0}).mul_dense(std::vector<double>{1.0, 1.0, std::nan("")})[1]));
  Matrix kept = matrix_of({SubMatrixHandle::make(block({big, inf, 1.0}))});
  pym::finalize(kept);
  EXPECT_TRUE(std::isinf(pym::matrix_dense(kept)[5]));

  // Assembled rows: products and row sums.
  auto wide = literal(s, s, {"f"}, {"u"});
  // The two large values stand at different positions of one row. Each is accepted by itself, and
  // only a sum along the row exceeds the range.
  add(wide, 0, "f", 0, "u", big);
  add(wide, 0, "f", 1, "u", big);
  add(wide, 1, "f", 1, "u", 1.0);
  Matrix w = matrix_of({wide});
  pym::finalize(w);
  EXPECT_EQ(scaling_overflow([&] { pym::matrix_mul_dense(w, std::vector<double>{1.0, 1.0, 1.0}); }),
            "mul_dense: the product at row (node 0, 'f') would be inf, past the largest double");
  EXPECT_EQ(scaling_overflow([&] { pym::matrix_row_sums(w); }),
            "lump: the sum of row (node 0, 'f') would be inf, past the largest double");
  // With opposite signs the two terms cancel to 0, so large entries alone do not cause a refusal;
  // the result does.
  EXPECT_EQ(pym::matrix_mul_dense(w, std::vector<double>{1.0, -1.0, 0.0})[0], 0.0);
  // The inf comes from x, so it is passed through as given.
  EXPECT_TRUE(std::isinf(pym::matrix_mul_dense(w, std::vector<double>{inf, 0.0, 0.0})[0]));
}

TEST(MatrixQueries, AssembledOnlyQueriesRefuseAnUnassembledMatrix) {
  ConstrainedFixture f;
  Matrix m = matrix_of({f.k});
  pym::finalize(m);
  // Adding a block has dropped the assembled state, so each query below must refuse rather than
  // answer from the earlier, smaller matrix.
  m.add_sub(f.p);  // finalized, then one more block
  const std::vector<std::function<void()>> calls = {
      [&] { pym::matrix_dense(m); },
      [&] { pym::matrix_mul_dense(m, std::vector<double>(3, 0.0)); },
      [&] { pym::matrix_row_sums(m); },
      [&] { pym::matrix_to_csr(m); },
  };
  for (const auto& call : calls) EXPECT_EQ(error_of(call), kNotFinalized);
}

TEST(MatrixQueries, ToCsrHandsOutTheTransposeLayout) {
  ConstrainedFixture f;
  Matrix m = matrix_of({f.k, f.p, f.q});
  pym::finalize(m);
  // Despite the function's name, the result is laid out by column: offsets per column and a row
  // index for each value.
  const auto csc = pym::matrix_to_csr(m);
  const auto a = pym::matrix_dense(m);
  // Checked with ASSERT because the loop reads col_offsets[j + 1] for each column.
  ASSERT_EQ(csc.col_offsets.size(), csc.n_cols + 1);
  std::vector<double> rebuilt(a.size(), 0.0);
  for (std::uint64_t j = 0; j < csc.n_cols; ++j) {
    for (std::uint64_t k = csc.col_offsets[j]; k < csc.col_offsets[j + 1]; ++k) {
      // The first entry of a column has no predecessor to compare with; from the second on, row
      // indices must strictly increase, which also rules out repeats.
      if (k > csc.col_offsets[j]) {
        EXPECT_LT(csc.row_indices[k - 1], csc.row_indices[k]);
      }
      // Writes each value to its place in a row-major array, so that comparing with matrix_dense()
      // checks positions and values together.
      rebuilt[csc.row_indices[k] * csc.n_cols + j] = csc.values[k];
    }
  }
  EXPECT_EQ(rebuilt, a);
}

TEST(MatrixQueries, FormatCheckNamesTheBrokenRule) {
  using V = std::vector<std::uint64_t>;
  // Where a case breaks more than one rule, the text fixes which check comes first: offsets {0, 2,
  // 1} decrease and also end short of the 2 entries, and the last offset is reported. In the valid
  // final case row 1 starts at column 0 after row 0 ended at column 2, since columns need to
  // increase only within a row.
  struct Case {
    std::uint64_t rows, cols;
    V offsets, indices;
    std::uint64_t n_values;
    std::string why;
  } cases[] = {
      {2, 3, {0, 1}, {0}, 1, "the row offsets hold 2 value(s), expected 3 (one more than the rows)"},
      {1, 3, {0, 2}, {0}, 2, "there are 1 column index(es) for 2 value(s)"},
      {1, 3, {1, 2}, {0}, 1, "the first row offset is 1, expected 0"},
      {2, 3, {0, 2, 1}, {0, 1}, 2, "the last row offset is 1 but there are 2 entries"},
      {3, 3, {0, 2, 1, 2}, {0, 1}, 2, "the row offsets decrease at row 1 (2 then 1)"},
      {1, 3, {0, 2}, {0, 3}, 2, "column index 3 in row 0 is not below the column count 3"},
      {1, 3, {0, 2}, {1, 1}, 2, "the column indices of row 0 are not strictly increasing (1 then 1)"},
      {2, 3, {0, 1, 2}, {2, 0}, 2, ""},
  };
  for (const auto& k : cases) EXPECT_EQ(pym::csr_format_violation(k.rows, k.cols, k.offsets, k.indices, k.n_values), k.why);
}

TEST(MatrixQueries, DumpTextShowsTheTableOrTheNumberingError) {
  auto c = registry(3);
  auto s = cloud(c, {0, 1});
  auto a = literal(s, s, {"q"}, {"T"}, BlockSymmetry::full());
  add(a, 0, "q", 0, "T", 2.0);
  add(a, 1, "q", 0, "T", -1.0);
  Matrix m = matrix_of({a});
  const pym::DumpOptions opt{1, 20, 12};
  // The tag is read from the handle, so the expected text does not depend on its value. The word
  // "symmetric" reflects the declared Full symmetry and not the numbers: (1, 0) holds -1 while (0,
  // 1) holds 0.
  const std::string summary = "Matrix: 1 sub-matrix(es) [" + a.identity_tag() + "], 2 row(s) \u00d7 2 col(s), symmetric, ~";
  EXPECT_EQ(pym::matrix_summary(m), summary + "48 B");
  const std::string table = "       (0,T)  (1,T)\n(0,q)    2.0    0.0\n(1,q)   -1.0    0.0\n";
  EXPECT_EQ(pym::matrix_dump_text(m, opt), summary + "48 B\n" + table);
  // Dumping has to number the DOFs and read the values, but must not leave the matrix assembled.
  EXPECT_FALSE(m.is_assembled());
  pym::finalize(m);
  // Assembly adds 88 bytes to the 48 of the entries: 2 column indices, 2 values, 3 offsets, 2 row
  // keys and 2 column keys, at 8 bytes each.
  EXPECT_EQ(pym::matrix_dump_text(m, opt), summary + "136 B\n" + table);

  // Half blocks that cannot be paired: the summary shows 0 × 0 and the dump the message.
  auto lone = literal(s, s, {"q"}, {"T"}, BlockSymmetry::half(2));
  auto bad = literal(cloud(c, {0, 1, 2}), s, {"q"}, {"T"}, BlockSymmetry::half(3));
  Matrix broken = matrix_of({lone, bad});
  // The numbering error is written into the text instead of being thrown. The ids 2 and 3 do
  // match, so the matrix counts as symmetric; what fails is the 3 rows of one block against the 2
  // columns of the other.
  const std::string text = pym::matrix_dump_text(broken, opt);
  EXPECT_NE(text.find(", 0 row(s) \u00d7 0 col(s), symmetric, ~0 B\n<Matrix: a Half pair faces 3 row DOF(s) with "
                      "2 column DOF(s)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.back(), '>');

  // Memory sizes switch to one decimal in kB from 1024 bytes on.
  auto big = literal(s, s, {"q"}, {"T"});
  // 100 entries at one position are all kept: 2400 bytes, and 2400 / 1024 is about 2.3.
  for (int k = 0; k < 100; ++k) add(big, 0, "q", 1, "T", 1.0);
  EXPECT_NE(pym::matrix_summary(matrix_of({big})).find(", ~2.3 kB"), std::string::npos);
}

// ---- literal pairs ---------------------------------------------------------------------

std::uint64_t fnv1a(const std::vector<unsigned char>& bytes) {
  // The 64-bit FNV offset basis, which is also the hash of an empty input.
  std::uint64_t h = 14695981039346656037ull;
  // FNV-1a applies the XOR before the multiplication. The product wraps modulo 2^64, which is well
  // defined for unsigned integers and part of the hash.
  for (unsigned char byte : bytes) h = (h ^ byte) * 1099511628211ull;
  return h;
}

// FNV-1a over the byte sequence the pair keys are defined on, written out independently.
std::uint64_t reference_key(const Ids& a, const Ids& b, const Names& names, double v) {
  std::vector<unsigned char> bytes;
  for (const Ids* list : {&a, &b}) {
    for (std::uint32_t id : *list) {
      // Ids go in as four bytes, lowest first, by shifting, so the result does not depend on the
      // machine's byte order: 258 gives 2, 1, 0, 0.
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>((id >> (8 * i)) & 0xff));
    }
  }
  // Names follow one another without lengths or separators, in the order they are given to
  // literal_block().
  for (const auto& n : names) bytes.insert(bytes.end(), n.begin(), n.end());
  // The value enters by its bit pattern, so two numbers that compare equal can still give
  // different keys.
  const auto bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<unsigned char>((bits >> (8 * i)) & 0xff));
  return fnv1a(bytes);
}

TEST(MatrixLiteralPairs, BlocksHoldOneEntryPerNodePair) {
  auto c = registry(8);
  const Ids ia = {5, 6, 7}, ib = {0, 1, 2};
  auto a = cloud(c, ia);
  auto b = cloud(c, ib);
  // The i-th node of one support is tied to the i-th of the other: 5 with 0, 6 with 1, 7 with 2.
  // Block q is the transpose of p with "q" and "lambda_T" as its names.
  auto [p, q] = pym::literal_block(a, b, "T", "q", "lambda_T", "imposed_T", 1.0);
  const std::vector<pym::BlockEntry> pe = {
      {5, "imposed_T", 0, "T", 1.0}, {6, "imposed_T", 1, "T", 1.0}, {7, "imposed_T", 2, "T", 1.0}};
  const std::vector<pym::BlockEntry> qe = {
      {0, "q", 5, "lambda_T", 1.0}, {1, "q", 6, "lambda_T", 1.0}, {2, "q", 7, "lambda_T", 1.0}};
  EXPECT_EQ(p.entries(), pe);
  EXPECT_EQ(q.entries(), qe);
  EXPECT_EQ(p.ordering(), kNodesThenVars);
  EXPECT_EQ(p.factor(), 1.0);
  EXPECT_TRUE(p.physics().empty());

  const std::uint64_t h = reference_key(ia, ib, {"T", "q", "lambda_T", "imposed_T"}, 1.0);
  // Clearing the lowest bit gives p the even id and setting it gives q the next odd one, which is
  // how the two find each other as partners.
  EXPECT_EQ(p.symmetry(), BlockSymmetry::half(h & ~std::uint64_t{1}));
  EXPECT_EQ(q.symmetry(), BlockSymmetry::half(h | 1));

  // Moves the block into its handle, so the checks on p and q have to stand above this point.
  auto hp = SubMatrixHandle::make(std::move(p));
  auto hq = SubMatrixHandle::make(std::move(q));
  EXPECT_TRUE(matrix_of({hp, hq}).is_symmetric());
  EXPECT_FALSE(matrix_of({hp}).is_symmetric());

  // Supports of 3 and 2 nodes: two pairs; empty supports: no entry, still paired.
  auto [p2, q2] = pym::literal_block(a, cloud(c, {0, 1}), "T", "q", "l", "i", 2.0);
  // The pairs stop at the shorter support, min(3, 2) = 2, yet p2 keeps all 3 rows of its support;
  // the last one is simply empty.
  EXPECT_EQ(p2.entry_count(), 2u);
  EXPECT_EQ(q2.entry_count(), 2u);
  EXPECT_EQ(p2.n_rows(), 3u);
  auto none = SubMeshHandle::make(SubMesh::from_connectivity(c, ElementType::POI1, {}));
  auto [p0, q0] = pym::literal_block(none, none, "T", "q", "l", "i", 1.0);
  EXPECT_EQ(p0.entry_count() + q0.entry_count(), 0u);
  // Pairing depends on the ids and not on entries, so two empty blocks still make a symmetric
  // matrix.
  EXPECT_TRUE(matrix_of({SubMatrixHandle::make(std::move(p0)), SubMatrixHandle::make(std::move(q0))}).is_symmetric());
}

TEST(MatrixLiteralPairs, KeysDependOnEveryInput) {
  ASSERT_EQ(fnv1a({'a'}), 0xaf63dc4c8601ec8cull);  // the published test vector of the oracle
  auto c = registry(6);
  // Returns the id of the first block of the pair, which always has its lowest bit cleared; the
  // reference hash below is masked to match.
  auto key = [&](const Ids& ia, const Ids& ib, const Names& n, double v) {
    return pym::literal_block(cloud(c, ia), cloud(c, ib), n[0], n[1], n[2], n[3], v).first.symmetry().pair_id;
  };
  const Ids a = {3, 4}, b = {0, 1};
  const Names n = {"u", "f", "l", "i"};
  const std::uint64_t base = key(a, b, n, 1.0);
  // The supports are built anew on each call, so equal keys show that the id comes from the
  // contents and not from the handles.
  EXPECT_EQ(base, key(a, b, n, 1.0));
  EXPECT_EQ(base, reference_key(a, b, n, 1.0) & ~std::uint64_t{1});
  // Each variant changes one aspect: a node id, the roles of the two supports, the order of the
  // nodes, the order of the names, one name, or the sign of the value.
  const std::uint64_t variants[] = {
      key({3, 5}, b, n, 1.0),
      key(b, a, n, 1.0),
      key({4, 3}, b, n, 1.0),
      key(a, b, {"f", "u", "l", "i"}, 1.0),
      key(a, b, {"u", "f", "l", "j"}, 1.0),
      key(a, b, n, -1.0),
  };
  for (std::uint64_t k : variants) EXPECT_NE(k, base);
  // 0.0 == -0.0 holds, but their bit patterns differ in the sign bit, and the key is built from
  // the bits.
  EXPECT_NE(key(a, b, n, 0.0), key(a, b, n, -0.0));
}

}  // namespace
