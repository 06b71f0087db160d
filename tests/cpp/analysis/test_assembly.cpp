/*
 * Builds small finite element meshes, assembles stiffness matrices and nodal force vectors on
 * them, and compares the results with closed forms, a second code path or a rerun at another
 * thread count. A typical test goes from a mesh helper through a sub-model and a uniform material
 * to colored(), then reads entries by node and variable name. The coloring tests check the groups
 * that let cells be added in parallel, and the pattern tests check when a stored sparsity pattern
 * is reused or replaced. Refusal tests compare error texts through error_of, so rewording a
 * message in the library breaks them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "assembly_kernels.hpp"
#include "model_fixtures.hpp"
#include "base/parallel.hpp"
#include "models/cell_geometry.hpp"
#include "models/drivers.hpp"
#include "ops/coloring.hpp"
#include "ops/matrix/arithmetic.hpp"
#include "ops/matrix/finalize.hpp"
#include "ops/matrix/pattern.hpp"
#include "ops/matrix/queries.hpp"
#include "analysis/assemble.hpp"
#include "analysis/scatter.hpp"

namespace {

using namespace pym;
using namespace model_fixtures;
using assembly_kernels::Elastic;
using assembly_kernels::Laplace;
using assembly_kernels::stiffness_matrix;
using assembly_kernels::uniform_material;

// ---- meshes ----------------------------------------------------------------------------

struct Grid {
  CoordsHandle coords;
  SubMeshHandle cells;
  SubSpaceHandle space;
  // Point submesh made from the nodes of cells; the tests pass it as the row and column support of
  // their blocks.
  SubMeshHandle support;
};

// Space and support both come from the same submesh, so the nodes of the cells have rows to land
// in. Tests of missing nodes or mismatched spaces build a separate support or space instead.
Grid grid_of(const CoordsHandle& coords, ElementType type, Ids conn) {
  Grid g;
  g.coords = coords;
  g.cells = submesh(coords, type, std::move(conn));
  g.space = space_on(g.cells);
  g.support = g.cells.read()->to_poi1();
  return g;
}

// A unit square of nx × ny squares, each cut into two triangles; node positions jittered by
// `jitter` (seeded) and cells listed in a shuffled order when `shuffle`.
Grid square(std::size_t nx, std::size_t ny, double jitter = 0.0, bool shuffle = false) {
  // The fixed seed gives the same mesh on each run of one build. Jitter must not be negative,
  // because the distribution needs its lower bound to be at most its upper one.
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> u(-jitter, jitter);
  std::vector<double> xy;
  for (std::size_t j = 0; j <= ny; ++j)
    for (std::size_t i = 0; i <= nx; ++i) {
      // Boundary nodes stay put, so the domain remains the unit square: its area is 1 and the
      // right edge sits at exactly x = 1.0, which the nodal force tests rely on. The offset is a
      // fraction of the grid step: jitter 0.2 with nx = 5 moves a node by at most 0.04 in x.
      const bool inner = i > 0 && i < nx && j > 0 && j < ny;
      xy.push_back(double(i) / nx + (inner ? u(rng) / nx : 0.0));
      xy.push_back(double(j) / ny + (inner ? u(rng) / ny : 0.0));
    }
  std::vector<std::array<std::uint32_t, 3>> tris;
  // Row by row numbering that must match the order in which xy was filled, with i running fastest.
  // For nx = 2, id(1, 1) = 1 * 3 + 1 = 4.
  auto id = [&](std::size_t i, std::size_t j) { return static_cast<std::uint32_t>(j * (nx + 1) + i); };
  for (std::size_t j = 0; j < ny; ++j)
    for (std::size_t i = 0; i < nx; ++i) {
      // Both triangles share the diagonal from id(i, j) to id(i + 1, j + 1) and run
      // counterclockwise. In square(2, 1) the first square gives (0, 1, 4) and (0, 4, 3).
      tris.push_back({id(i, j), id(i + 1, j), id(i + 1, j + 1)});
      tris.push_back({id(i, j), id(i + 1, j + 1), id(i, j + 1)});
    }
  // Whole triangles change places, while the node order inside a triangle and the node numbers
  // stay as they were. This makes the cell order unrelated to the node order, which is a harder
  // input for the coloring.
  if (shuffle) std::shuffle(tris.begin(), tris.end(), rng);
  Ids conn;
  for (const auto& t : tris) conn.insert(conn.end(), t.begin(), t.end());
  return grid_of(registry(2, xy), ElementType::TRI3, std::move(conn));
}

// A unit cube of n³ cubes, each cut into six tetrahedra.
Grid cube(std::size_t n) {
  // Coordinates are filled with x fastest, then y, then z; the id lambda below must follow the
  // same order.
  std::vector<double> xyz;
  for (std::size_t k = 0; k <= n; ++k)
    for (std::size_t j = 0; j <= n; ++j)
      for (std::size_t i = 0; i <= n; ++i) {
        xyz.push_back(double(i) / n);
        xyz.push_back(double(j) / n);
        xyz.push_back(double(k) / n);
      }
  // For n = 2, id(1, 2, 1) = (1 * 3 + 2) * 3 + 1 = 16. The rigid rotation test inverts this
  // formula to get node positions back, so the two must change together.
  auto id = [&](std::size_t i, std::size_t j, std::size_t k) {
    return static_cast<std::uint32_t>((k * (n + 1) + j) * (n + 1) + i);
  };
  Ids conn;
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t i = 0; i < n; ++i) {
        // Corners 0 to 3 go round the lower face and 4 to 7 sit above them in the same order, so 0
        // and 6 are opposite ends of a space diagonal.
        const std::uint32_t v[8] = {id(i, j, k),         id(i + 1, j, k),         id(i + 1, j + 1, k),
                                    id(i, j + 1, k),     id(i, j, k + 1),         id(i + 1, j, k + 1),
                                    id(i + 1, j + 1, k + 1), id(i, j + 1, k + 1)};
        // The six tetrahedra share the diagonal 0–6, and their other two corners walk round the
        // cube: 1-2, 2-3, 3-7, 7-4, 4-5, 5-1. Opposite faces are cut along parallel diagonals (0-2
        // below, 4-6 above), so neighbouring cubes agree on their common face and the mesh
        // conforms.
        const int tets[6][4] = {{0, 1, 2, 6}, {0, 2, 3, 6}, {0, 3, 7, 6}, {0, 7, 4, 6}, {0, 4, 5, 6}, {0, 5, 1, 6}};
        for (const auto& t : tets) {
          // Positive orientation is not needed: weights are |det J|.
          for (int a : t) conn.push_back(v[a]);
        }
      }
  return grid_of(registry(3, xyz), ElementType::TET4, std::move(conn));
}

// ---- matrix helpers --------------------------------------------------------------------

using Position = std::tuple<std::uint32_t, std::string, std::uint32_t, std::string>;

// The stored entries of an assembled matrix by (row node, row variable, column node, column
// variable).
std::map<Position, double> entries_of(const Matrix& m) {
  const MatrixCsr* csr = m.csr();
  // The fatal ASSERT macros need a function returning void, so a null csr is recorded as a failure
  // here and the function then leaves with an empty map.
  EXPECT_NE(csr, nullptr);
  std::map<Position, double> out;
  if (csr == nullptr) return out;
  const auto& names = *csr->names;
  // There is one more offset than rows. Writing r + 1 < size() instead of r < size() - 1 also
  // keeps an empty offset vector from wrapping round to a huge unsigned bound.
  for (std::size_t r = 0; r + 1 < csr->row_offsets->size(); ++r) {
    const DofKey rk = (*csr->row_dofs)[r];
    for (std::uint64_t k = (*csr->row_offsets)[r]; k < (*csr->row_offsets)[r + 1]; ++k) {
      const DofKey ck = (*csr->col_dofs)[(*csr->col_indices)[k]];
      // Keys hold variable names rather than indices, so matrices that number their DOFs
      // differently can be compared. Adding with += sums a position stored twice instead of hiding
      // one of its values.
      out[{dof_node(rk), names[dof_var(rk)], dof_node(ck), names[dof_var(ck)]}] += csr->values[k];
    }
  }
  return out;
}

// Walks both ordered maps in step. The size check comes first because the loop tests just ia, and
// ib would otherwise run past its end. A tol of 0.0 asks for equal values. An ASSERT that fails
// here ends this helper, not the test that called it.
void expect_same_entries(const std::map<Position, double>& a, const std::map<Position, double>& b, double tol) {
  ASSERT_EQ(a.size(), b.size());
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    ASSERT_EQ(ia->first, ib->first);
    EXPECT_NEAR(ia->second, ib->second, tol) << std::get<0>(ia->first) << " " << std::get<2>(ia->first);
  }
}

// Comparing bit patterns is stricter than comparing doubles: 0.0 and -0.0 differ, and a NaN equals
// a NaN with the same bits.
std::vector<std::uint64_t> bits_of(const std::vector<double>& v) {
  std::vector<std::uint64_t> out;
  for (double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
  return out;
}

// The stiffness of `sub` assembled through the coloured path.
Matrix colored(const SubModelHandle& sub, const SubElementFieldHandle& material) {
  // stiffness_matrix only lays out the blocks; the values appear with assemble(), which fills m in
  // place.
  Matrix m = stiffness_matrix(sub, material);
  assemble(m);
  return m;
}

// The same through the triplet driver, finalized.
Matrix triplets(const SubModelHandle& sub, const SubElementFieldHandle& material) {
  // Serves as the independent reference for colored(): the kernel results are stored as block
  // entries first and merged by finalize(), with no coloring asked for here.
  std::vector<SubMatrix> blocks = sub.read()->record().build_stiffness_blocks(material);
  Matrix m;
  // Moves the blocks out one by one, so the vector must not be read after this loop.
  for (SubMatrix& b : blocks) m.add_sub(SubMatrixHandle::make(std::move(b)));
  finalize(m);
  return m;
}

// ---- cell geometry -----------------------------------------------------------------------

struct GeometryCase {
  // Also becomes the test name after cleaning, so two cases must still differ once their
  // punctuation has turned into underscores.
  const char* name;
  std::uint8_t dim;
  bool axisymmetric;
  std::vector<double> xyz;
  ElementType type;
  Interpolation interpolation;
  double half_length;   // NaN: not asked
  // One ratio serves all Gauss points of a case, which limits the table to cells whose weight
  // scale is the same at each of them.
  double weight_ratio;  // weight at g over the rule weight w(g)
  bool singular;
};

class CellGeometryCases : public ::testing::TestWithParam<GeometryCase> {};

// Builds a single cell from the case, reads its geometry at all Gauss points, then asks for
// gradients at point 0. A collapsed cell must still answer with weight 0 and fail just in the step
// that inverts the Jacobian.
TEST_P(CellGeometryCases, WeightsHalfLengthsAndSingularity) {
  const GeometryCase& c = GetParam();
  CoordsHandle coords;
  if (c.axisymmetric) {
    coords = CoordsHandle::make(Coords::axisymmetric());
    auto w = coords.write();
    const auto r = w->add_nodes(c.xyz);
    Ids ids;
    // The ids run from r.first up to but not including r.end.
    for (std::uint32_t i = r.first; i < r.end; ++i) ids.push_back(i);
    w->decref_all(ids);
  } else {
    coords = registry(c.dim, c.xyz);
  }
  // xyz is one flat list with dim values per node: {0, 0, 3, 4} with dim 2 is two nodes.
  const std::size_t npc = c.xyz.size() / c.dim;
  Ids conn(npc);
  for (std::size_t i = 0; i < npc; ++i) conn[i] = static_cast<std::uint32_t>(i);
  auto cells = submesh(coords, c.type, conn);
  auto space =
      SubSpaceHandle::make(SubFiniteElementSpace::create(cells, c.interpolation, Quadrature::GAUSS));
  const GaussTables tables = space.read()->gauss_tables();
  auto lock = coords.read();
  const auto& sconn = cells.unlocked().connectivity();
  CellGeometry geo(tables, *lock, sconn, 0);
  for (std::size_t g = 0; g < tables.n_gauss; ++g) {
    EXPECT_NEAR(geo.integration_weight(g), c.weight_ratio * tables.w[g], 1e-12) << c.name;
  }
  if (!std::isnan(c.half_length)) {
    EXPECT_DOUBLE_EQ(geo.half_length(), c.half_length) << c.name;
  }
  double grad[MAX_CELL_DOFS];
  // 7.0 is a marker that a gradient computation would overwrite; it lets the singular case show
  // that a failed call leaves the output as it was.
  std::fill(std::begin(grad), std::end(grad), 7.0);
  const std::string err = error_of([&] { geo.shape_gradients(0, grad); });
  if (c.singular) {
    EXPECT_EQ(err, "inverse_small: singular matrix") << c.name;
    EXPECT_EQ(grad[0], 7.0) << "left unchanged";
  } else {
    EXPECT_EQ(err, "") << c.name;
  }
}

// NaN is unequal to every number including itself, so the test detects it with isnan rather than
// by comparison.
const double kNaN = std::nan("");
// Worked ratios: a triangle with legs 2 has det J = 4, and its absolute value is used, so the
// clockwise one also gives 4. A segment is mapped from a reference length of 2, so (3, 4) gives 5
// / 2 = 2.5 and the offset (2, 4, 4) gives 6 / 2 = 3. The ring multiplies its half length 0.5 by
// the circumference 2π * 2. Only the half length of a segment in 1-D carries a sign here.
INSTANTIATE_TEST_SUITE_P(
    Table, CellGeometryCases,
    ::testing::Values(
        GeometryCase{"ccw triangle", 2, false, {0, 0, 2, 0, 0, 2}, ElementType::TRI3, Interpolation::LAGRANGE1, kNaN,
                     4.0, false},
        GeometryCase{"clockwise triangle", 2, false, {0, 0, 0, 2, 2, 0}, ElementType::TRI3,
                     Interpolation::LAGRANGE1, kNaN, 4.0, false},
        GeometryCase{"collapsed triangle", 2, false, {1, 1, 1, 1, 1, 1}, ElementType::TRI3,
                     Interpolation::LAGRANGE1, kNaN, 0.0, true},
        GeometryCase{"hermite 0→2", 1, false, {0, 2}, ElementType::SEG2, Interpolation::HERMITE3, 1.0, 1.0, false},
        GeometryCase{"hermite 2→0", 1, false, {2, 0}, ElementType::SEG2, Interpolation::HERMITE3, -1.0, 1.0, false},
        GeometryCase{"hermite 2-D", 2, false, {0, 0, 3, 4}, ElementType::SEG2, Interpolation::HERMITE3, 2.5, 2.5,
                     false},
        GeometryCase{"3-D segment of length 6", 3, false, {1, 1, 1, 3, 5, 5}, ElementType::SEG2,
                     Interpolation::LAGRANGE1, 3.0, 3.0, false},
        GeometryCase{"ring at r0 = 2", 2, true, {2, 0, 2, 1}, ElementType::SEG2, Interpolation::LAGRANGE1, 0.5,
                     0.5 * 2.0 * CellGeometry::kTwoPi, false}),
    [](const auto& info) {
      // A gtest name may hold just letters, digits and underscores. The arrow is three bytes in
      // UTF-8, so "hermite 0→2" becomes hermite_0___2, still distinct from hermite_2___0.
      std::string s = info.param.name;
      for (char& ch : s)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return s;
    });

// Checks two promises of the cell geometry: which shape values get scaled, and when node positions
// are read.
TEST(CellGeometry, ShapeValuesHermiteScaledLagrangeTabulatedAndCoordsReadOnce) {
  // HERMITE3 slopes scale with the signed half length; Lagrange values are the tables.
  for (const double x1 : {2.0, -2.0}) {
    auto coords = registry(1, {0.0, x1});
    auto cells = submesh(coords, ElementType::SEG2, {0, 1});
    auto space = SubSpaceHandle::make(SubFiniteElementSpace::create(cells, Interpolation::HERMITE3, Quadrature::GAUSS));
    const GaussTables t = space.read()->gauss_tables();
    auto lock = coords.read();
    CellGeometry geo(t, *lock, cells.unlocked().connectivity(), 0);
    double scratch[MAX_CELL_DOFS];
    const auto v = geo.shape_values(0, scratch);
    // Two nodes with a value and a slope each give four functions.
    ASSERT_EQ(v.size(), 4u);
    const double h = x1 / 2.0;
    // Odd k are the slope functions. With x1 = -2 the half length is -1, so their sign flips while
    // the even ones equal the table.
    for (std::size_t k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(v[k], k % 2 ? t.field_n[0][k] * h : t.field_n[0][k]);
  }
  Plate p;
  const GaussTables t = p.space.read()->gauss_tables();
  auto coords = p.coords.write();  // single-threaded test: the context reads through it below
  CellGeometry geo(t, *coords, p.cells.unlocked().connectivity(), 0);
  double scratch[MAX_CELL_DOFS] = {};
  // The same address, not just the same numbers: Lagrange values come straight from the table,
  // without a copy into scratch.
  EXPECT_EQ(geo.shape_values(0, scratch).data(), t.n[0].data());
  // The order of these checks matters: shape values must not trigger the loading of node
  // positions, and the first integration weight must.
  EXPECT_FALSE(geo.node_coords_loaded());
  const double w = geo.integration_weight(0);
  EXPECT_TRUE(geo.node_coords_loaded());
  const double moved[2] = {0.0, 5.0};
  coords->set_position(2, moved);
  // Exact equality is right here, because the weight has to come from the positions gathered
  // before the move rather than from a new computation on the moved node.
  EXPECT_EQ(geo.integration_weight(0), w) << "node positions gathered once per cell";
  EXPECT_NE(geo.node_position(2)[1], 1.0) << "node_position reads the Coords in place";
}

// ---- colouring ---------------------------------------------------------------------------

TEST(Coloring, FirstFitGroups) {
  // A strip: each cell shares a node with the next.
  CellColoring c = color_cells(4, 2, std::vector<std::uint32_t>{0, 1, 1, 2, 2, 3, 3, 4});
  // Cell 1 shares node 1 with cell 0 and takes group 1; cell 2 shares a node just with cell 1 and
  // goes back to group 0; cell 3 meets cell 2 and takes group 1. Group g is cells[offsets[g]] up
  // to cells[offsets[g + 1]].
  EXPECT_EQ(c.offsets, (std::vector<std::size_t>{0, 2, 4}));
  EXPECT_EQ(c.cells, (std::vector<std::size_t>{0, 2, 1, 3}));
  // The two cells have no node in common, so one group holds both.
  c = color_cells(2, 2, std::vector<std::uint32_t>{0, 1, 5, 6});
  EXPECT_EQ(c.class_count(), 1u);
  // No cells means no group at all, rather than one empty group.
  EXPECT_EQ(color_cells(0, 3, {}).class_count(), 0u);
  // Cells without nodes cannot conflict, so the three of them land in one group in ascending
  // order.
  c = color_cells(3, 0, {});
  EXPECT_EQ(c.cells, (std::vector<std::size_t>{0, 1, 2}));
  // All cells around one node: one group each.
  EXPECT_EQ(color_cells(3, 2, std::vector<std::uint32_t>{0, 1, 0, 2, 0, 3}).class_count(), 3u);
}

// The plain first-fit rule, cell by cell against every earlier cell.
std::vector<std::uint32_t> first_fit_colors(std::size_t n, std::size_t d, const std::vector<std::uint32_t>& conn) {
  // Compares each cell with its predecessors node by node, so the cost grows with the square of n.
  // That is fine for a few hundred cells and keeps the reference simple enough to trust by
  // reading.
  std::vector<std::uint32_t> color(n);
  for (std::size_t g = 0; g < n; ++g) {
    std::set<std::uint32_t> taken;
    for (std::size_t e = 0; e < g; ++e)
      for (std::size_t a = 0; a < d; ++a)
        for (std::size_t b = 0; b < d; ++b)
          if (conn[g * d + a] == conn[e * d + b]) taken.insert(color[e]);
    // Takes the smallest free number: with 0 and 2 taken, the cell gets 1.
    std::uint32_t pick = 0;
    while (taken.count(pick)) ++pick;
    color[g] = pick;
  }
  return color;
}

TEST(Coloring, SameGroupsAsPlainFirstFit) {
  // Random triangles over few nodes (many colours), and fans of 70 and 150 cells around one node
  // (more than 64 colours); each on compact and on sparse node ids.
  std::mt19937 rng(7);
  // Each case is a cell count and its flat connectivity, three nodes per cell.
  std::vector<std::pair<std::size_t, std::vector<std::uint32_t>>> cases;
  std::vector<std::uint32_t> random_cells(3 * 400);
  // 1200 node references on 121 ids put about ten cells on a node. A triangle may name the same
  // node twice, which the coloring has to accept.
  for (auto& id : random_cells) id = std::uniform_int_distribution<std::uint32_t>(0, 120)(rng);
  cases.emplace_back(400, random_cells);
  for (std::uint32_t fan : {70u, 150u}) {
    std::vector<std::uint32_t> conn;
    // Cell k is (0, k + 1, next rim node), and the modulo closes the fan: for fan = 70 the last
    // cell is (0, 70, 1). Node 0 is in each of them, so the fan needs as many groups as it has
    // cells.
    for (std::uint32_t k = 0; k < fan; ++k) conn.insert(conn.end(), {0u, k + 1, (k + 1) % fan + 1});
    cases.emplace_back(fan, conn);
  }
  // The same cells on sparse, large node ids (ranked before colouring).
  for (std::size_t k = 0, n = cases.size(); k < n; ++k) {
    // The binding holds a copy, so the compact case stays unchanged and the emplace_back below may
    // reallocate the vector. n was fixed before the loop, so the cases added here are not visited
    // again.
    auto [cells, conn] = cases[k];
    // The mapping is one to one, so cells share nodes exactly as before and the expected colors do
    // not change. With id 150 it gives 4187850, well inside 32 bits.
    for (auto& id : conn) id = 3000000u + 7919u * id;
    cases.emplace_back(cells, conn);
  }
  for (const auto& [n, conn] : cases) {
    const CellColoring c = color_cells(n, 3, conn);
    const std::vector<std::uint32_t> want = first_fit_colors(n, 3, conn);
    std::vector<std::uint32_t> got(n);
    // Turns the lists of cells per group back into one color per cell, the form that
    // first_fit_colors returns.
    for (std::size_t k = 0; k < c.class_count(); ++k)
      for (std::size_t i = c.offsets[k]; i < c.offsets[k + 1]; ++i) got[c.cells[i]] = static_cast<std::uint32_t>(k);
    EXPECT_EQ(got, want) << n << " cells";
  }
}

// Colors a jittered, shuffled mesh through a normal assembly and then checks the result directly:
// no empty group, ascending cells, no shared node inside a group, each cell present once.
TEST(Coloring, ValidOnARandomMeshAndBuiltOnce) {
  Grid g = square(23, 17, 0.3, true);
  auto sub = SubModel::make<Laplace>(g.space, g.support);
  auto k = uniform_material(g.space, {"k"}, {1.0});
  colored(sub, k);
  // The assembly above left the coloring on the space. It is kept to be compared by identity after
  // a second assembly.
  const auto first = g.space.read()->coloring().load();
  ASSERT_NE(first, nullptr);
  const auto conn = g.cells.read()->connectivity();
  std::vector<int> seen(g.space.read()->cell_count(), 0);
  for (std::size_t group = 0; group < first->class_count(); ++group) {
    ASSERT_LT(first->offsets[group], first->offsets[group + 1]) << "no empty group";
    std::set<std::uint32_t> nodes;
    for (std::size_t i = first->offsets[group]; i < first->offsets[group + 1]; ++i) {
      const std::size_t cell = first->cells[i];
      if (i > first->offsets[group]) {
        // Cells inside a group must ascend strictly, so this also rules out a cell listed twice in
        // a row.
        EXPECT_LT(first->cells[i - 1], cell);
      }
      ++seen[cell];
      // insert reports false when the node is already in the set, meaning that two cells of one
      // group touch it. Such cells could write to the same matrix row at the same time.
      for (std::size_t a = 0; a < 3; ++a) EXPECT_TRUE(nodes.insert(conn[3 * cell + a]).second);
    }
  }
  // Catches a cell left out (0) as well as a cell put in two groups (2).
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
  colored(sub, k);
  EXPECT_EQ(g.space.read()->coloring().load(), first) << "computed once";
}

// ---- assembled values ------------------------------------------------------------------

TEST(Assembly, ClosedFormTri3AndTet4Laplace) {
  {
    // The shape gradients are (-1, -1), (1, 0) and (0, 1) and the area is 1/2. With k = 2 the
    // factor k * area is 1, so the entries are plain dot products: 2 for node 0 with itself, -1
    // for nodes 0 and 1.
    Grid g = grid_of(registry(2, {0, 0, 1, 0, 0, 1}), ElementType::TRI3, {0, 1, 2});
    auto sub = SubModel::make<Laplace>(g.space, g.support);
    const Matrix m = colored(sub, uniform_material(g.space, {"k"}, {2.0}));
    const double want[3][3] = {{2, -1, -1}, {-1, 1, 0}, {-1, 0, 1}};  // k/2 · …
    for (std::uint32_t a = 0; a < 3; ++a)
      for (std::uint32_t b = 0; b < 3; ++b) EXPECT_NEAR(matrix_get(m, a, "q", b, "T"), want[a][b], 1e-14);
  }
  {
    // Same idea in 3-D: the volume is 1/6, so k = 6 makes the factor 1, and the gradient (-1, -1,
    // -1) of node 0 gives 3 on the diagonal.
    Grid g = grid_of(registry(3, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}), ElementType::TET4, {0, 1, 2, 3});
    auto sub = SubModel::make<Laplace>(g.space, g.support);
    const Matrix m = colored(sub, uniform_material(g.space, {"k"}, {6.0}));
    const double want[4][4] = {{3, -1, -1, -1}, {-1, 1, 0, 0}, {-1, 0, 1, 0}, {-1, 0, 0, 1}};  // k/6 · …
    for (std::uint32_t a = 0; a < 4; ++a)
      for (std::uint32_t b = 0; b < 4; ++b) EXPECT_NEAR(matrix_get(m, a, "q", b, "T"), want[a][b], 1e-14);
  }
}

TEST(Assembly, PlaneStrainTriangleMatchesTheConstantStrainFormula) {
  const double x[3] = {0.1, 1.3, 0.4}, y[3] = {0.2, 0.5, 1.6};
  Grid g = grid_of(registry(2, {x[0], y[0], x[1], y[1], x[2], y[2]}), ElementType::TRI3, {0, 1, 2});
  const double E = 210.0, nu = 0.3;
  auto sub = SubModel::make<Elastic>(g.space, g.support, 2);
  // Here nu is listed before E, while other tests list E first, so the kernel has to find the
  // components by name and not by position.
  const Matrix m = colored(sub, uniform_material(g.space, {"nu", "E"}, {nu, E}));
  // K = A Bᵀ D B with b_i = y_j − y_k, c_i = x_k − x_j.
  const double area = 0.5 * ((x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]));
  // Rows are the strains xx, yy and the engineering shear xy; columns alternate between the x and
  // y displacement of nodes 0, 1 and 2. The area used below is 0.5 * (1.2 * 1.4 - 0.3 * 0.3) =
  // 0.795, positive because the nodes run counterclockwise.
  double B[3][6] = {};
  for (int i = 0; i < 3; ++i) {
    // j and k are the two following nodes in cyclic order: for i = 1 they are 2 and 0. Swapping
    // them would flip the sign of both b and c.
    const int j = (i + 1) % 3, k = (i + 2) % 3;
    const double b = (y[j] - y[k]) / (2 * area), c = (x[k] - x[j]) / (2 * area);
    B[0][2 * i] = b;
    B[1][2 * i + 1] = c;
    B[2][2 * i] = c;
    B[2][2 * i + 1] = b;
  }
  // Common factor of the plane strain law, 210 / (1.3 * 0.4) ≈ 403.8 here. The shear term f * (1 -
  // 2 * nu) / 2 reduces to E / (2 * (1 + nu)) ≈ 80.8. It divides by zero at nu = 0.5.
  const double f = E / ((1 + nu) * (1 - 2 * nu));
  const double D[3][3] = {{f * (1 - nu), f * nu, 0}, {f * nu, f * (1 - nu), 0}, {0, 0, f * (1 - 2 * nu) / 2}};
  const char* var[2][2] = {{"f_x", "f_y"}, {"u_x", "u_y"}};
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 6; ++c) {
      double k = 0.0;
      for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) k += B[p][r] * D[p][q] * B[q][c];
      // Row r splits into a node and an axis: r = 3 is node 1, f_y. The tolerance grows with E
      // because the entries do.
      EXPECT_NEAR(matrix_get(m, r / 2, var[0][r % 2], c / 2, var[1][c % 2]), area * k, 1e-9 * E);
    }
}

TEST(Assembly, ColoredPathEqualsTripletDriverAndCompactEqualsFull) {
  Grid g = square(9, 7, 0.25, true);
  // One field serves both models: k for Laplace, E and nu for Elastic.
  auto mat = uniform_material(g.space, {"E", "nu", "k"}, {3.0, 0.25, 1.5});
  for (auto sub : {SubModel::make<Laplace>(g.space, g.support), SubModel::make<Elastic>(g.space, g.support, 2)}) {
    const Matrix a = colored(sub, mat);
    const Matrix b = triplets(sub, mat);
    // A small tolerance, since floating point sums depend on the order of the additions and the
    // two paths need not add the cells in the same one.
    expect_same_entries(entries_of(a), entries_of(b), 1e-13);
  }
  // Vector blocks: node-major numbering gets compact slot tables, variable-major full ones.
  auto compact = SubModel::make<Elastic>(g.space, g.support, 2, DofOrdering::NodesThenVars);
  auto full = SubModel::make<Elastic>(g.space, g.support, 2, DofOrdering::VarsThenNodes);
  const Matrix mc = stiffness_matrix(compact, mat), mf = stiffness_matrix(full, mat);
  EXPECT_EQ(build_pattern(mc).slots[0].form, BlockSlots::Form::Compact);
  EXPECT_EQ(build_pattern(mf).slots[0].form, BlockSlots::Form::Full);
  // Zero tolerance: the slot form and the DOF numbering may change where a value is stored, but
  // not the value. The comparison works across the two numberings because entries_of keys by node
  // and name.
  expect_same_entries(entries_of(colored(compact, mat)), entries_of(colored(full, mat)), 0.0);
}

TEST(Assembly, BitwiseTheSameForOneAndManyThreads) {
  Grid g = cube(7);
  auto mat = uniform_material(g.space, {"E", "nu", "k"}, {3.0, 0.25, 1.5});
  for (auto sub : {SubModel::make<Laplace>(g.space, g.support), SubModel::make<Elastic>(g.space, g.support, 3)}) {
    std::vector<double> one, many;
    {
      // The braces bound the life of the limit, so the single-thread setting does not reach the
      // second run.
      par::ThreadLimit limit(1);
      // The values are copied before the temporary matrix dies at the end of this statement;
      // keeping the pointer from csr() instead would leave it dangling.
      one = colored(sub, mat).csr()->values;
    }
    {
      par::ThreadLimit limit(8);
      many = colored(sub, mat).csr()->values;
    }
    // The second run finds the coloring that the first one left on the space. The next test covers
    // the case where each run has to compute its own.
    EXPECT_EQ(bits_of(one), bits_of(many));
    // The rows of a Laplace matrix sum to zero.
    const Matrix m = colored(sub, mat);
    // Shape gradients sum to zero, so a constant field gives no flux. For Elastic the same sum is
    // the force under the displacement (1, 1, 1), a translation, which must vanish too.
    for (double s : matrix_row_sums(m)) EXPECT_NEAR(s, 0.0, 1e-12);
  }
}

TEST(Assembly, FirstAssemblyOnAFreshSpaceTheSameBitsForOneAndManyThreads) {
  // A fresh space has no colouring yet: the first assembly colours beside its pattern and blocks.
  std::vector<std::vector<double>> values;
  for (const int threads : {1, 8}) {
    // Made inside the loop on purpose: a grid shared by both runs would bring its coloring along,
    // and the second run would no longer be a first assembly.
    Grid g = cube(7);
    auto mat = uniform_material(g.space, {"E", "nu"}, {3.0, 0.25});
    auto sub = SubModel::make<Elastic>(g.space, g.support, 3);
    par::ThreadLimit limit(threads);
    values.push_back(colored(sub, mat).csr()->values);
  }
  EXPECT_EQ(bits_of(values[0]), bits_of(values[1]));
}

TEST(Assembly, BlocksEvaluatedInSeveralBatchesKeepRigidMotionsFree) {
  // 3-D elasticity on 63,888 tetrahedra: 144 values per cell, more than one batch of element
  // blocks. A block added at another cell's slots would load a rigid rotation.
  const std::size_t n = 22;
  // 6 * 22³ gives the 63,888 cells, and 4 nodes with 3 axes give 12 * 12 = 144 values for each.
  Grid g = cube(n);
  auto mat = uniform_material(g.space, {"E", "nu"}, {3.0, 0.25});
  auto sub = SubModel::make<Elastic>(g.space, g.support, 3);
  std::vector<double> one;
  {
    par::ThreadLimit limit(1);
    one = colored(sub, mat).csr()->values;
  }
  const Matrix m = colored(sub, mat);
  const MatrixCsr& csr = *m.csr();
  EXPECT_EQ(bits_of(one), bits_of(csr.values));
  // Inverse of the numbering in cube(), returning one coordinate of a node. With n = 22, node 24
  // splits into i = 24 % 23 = 1, j = 24 / 23 % 23 = 1 and k = 24 / 529 = 0, so its position is
  // (1/22, 1/22, 0).
  auto at = [&](std::uint32_t node, std::size_t axis) {
    const std::size_t ijk[3] = {node % (n + 1), node / (n + 1) % (n + 1), node / ((n + 1) * (n + 1))};
    return double(ijk[axis]) / n;
  };
  for (std::size_t axis = 0; axis < 3; ++axis) {
    // The rotation about `axis`: u_a = -x_b, u_b = x_a for the two other axes a, b.
    const std::size_t a = (axis + 1) % 3, b = (axis + 2) % 3;
    // The axis is read from the last letter of the variable name, so the columns must be named
    // with a final x, y or z. For axis 0 the field is u_y = -z, u_z = y, u_x = 0.
    auto u = [&](DofKey key) {
      const char var = (*csr.names)[dof_var(key)].back();
      const std::size_t c = static_cast<std::size_t>(var - 'x');
      return c == a ? -at(dof_node(key), b) : c == b ? at(dof_node(key), a) : 0.0;
    };
    // Each row of the product is the nodal force under the rotation. A linearized rotation has no
    // strain, so even the largest of these forces should be rounding noise.
    double worst = 0.0;
    for (std::size_t r = 0; r < csr.n_rows(); ++r) {
      double s = 0.0;
      for (std::uint64_t k = (*csr.row_offsets)[r]; k < (*csr.row_offsets)[r + 1]; ++k)
        s += csr.values[k] * u((*csr.col_dofs)[(*csr.col_indices)[k]]);
      worst = std::max(worst, std::abs(s));
    }
    EXPECT_LT(worst, 1e-12) << "rotation about axis " << axis;
  }
}

TEST(Assembly, TripletDriverEntriesInCellOrderAndRefusals) {
  // Two SEG2 cells sharing node 1: 8 triplets, the shared diagonal adds up.
  Grid g = grid_of(registry(1, {0.0, 1.0, 3.0}), ElementType::SEG2, {0, 1, 1, 2});
  auto sub = SubModel::make<Laplace>(g.space, g.support);
  auto k = uniform_material(g.space, {"k"}, {1.0});
  const auto blocks = sub.read()->record().build_stiffness_blocks(k);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].entry_count(), 8u);
  // A segment contributes k / length on its diagonal; the lengths are 1 and 2, so node 1 gets 1 +
  // 0.5.
  EXPECT_DOUBLE_EQ(blocks[0].get(1, "q", 1, "T"), 1.0 + 0.5);
  // Every cell writes its 2 × 2 block row by row: cell 0 gives rows 0, 0, 1, 1 and cell 1 gives 1,
  // 1, 2, 2. Repeated positions stay separate triplets at this stage.
  EXPECT_EQ(blocks[0].coo().rows, (std::vector<std::uint64_t>{0, 0, 1, 1, 1, 1, 2, 2}));

  // A cell node missing from the row support, before any kernel runs.
  auto partial = points(g.coords, {0, 1});
  auto bad = SubModel::make<Laplace>(g.space, partial);
  EXPECT_EQ(error_of([&] { bad.read()->record().build_stiffness_blocks(k); }),
            "element_block_triplets: node 2 not in row support");
  EXPECT_FALSE(partial.read()->sealed()) << "no block made";
  // Two spaces on different submeshes.
  Grid other = grid_of(g.coords, ElementType::SEG2, {0, 1, 1, 2});
  // The connectivity of the two spaces is equal, but the submesh handles are not, and sharing is
  // judged by the handle.
  BlockSpec two = BlockSpec::single({g.space, other.space}, {"q"}, {"T"}, g.support);
  EXPECT_EQ(error_of([&] { element_block_triplets_per_cell(two, k, [](auto, auto) {}); }),
            "element_block_triplets_per_cell: all FE subspaces of a block must share one submesh");
  BlockSpec none = BlockSpec::single({}, {"q"}, {"T"}, g.support);
  EXPECT_EQ(error_of([&] { element_block_triplets_per_cell(none, k, [](auto, auto) {}); }),
            "element_block_triplets_per_cell: no FE subspace");
  // A kernel error fails the whole call.
  BlockSpec one = BlockSpec::single({g.space}, {"q"}, {"T"}, g.support);
  // The kernel succeeds for cell 0 and fails for cell 1, so the error has to come out although
  // part of the work was done.
  EXPECT_EQ(error_of([&] {
              element_block_triplets_per_cell(one, k, [](std::span<const CellGeometry> c, std::span<double>) {
                if (c[0].cell() == 1) fail("bad cell");
              });
            }),
            "bad cell");
}

// ---- patterns ----------------------------------------------------------------------------

TEST(Pattern, LiteralRepeatsAndLimits) {
  auto coords = registry(2, {0, 0, 1, 0, 2, 0});
  auto s = points(coords, {0, 1, 2});
  // A literal block holds the entries it is given, duplicates included; merging is left to the
  // pattern and the scatter.
  SubMatrix b = SubMatrix::literal(s, s, {"q"}, {"T"}, DofOrdering::NodesThenVars, BlockSymmetry::none());
  b.add_entry(0, "q", 1, "T", 1.0);
  b.add_entry(0, "q", 1, "T", 2.0);
  b.add_entry(2, "q", 2, "T", 4.0);
  Matrix m;
  m.add_sub(SubMatrixHandle::make(std::move(b)));
  m.add_sub(SubMatrixHandle::make(
      SubMatrix::literal(s, s, {"q"}, {"T"}, DofOrdering::NodesThenVars, BlockSymmetry::none())));
  const AssemblyPattern p = build_pattern(m);
  // Three entries fall on two positions, (0, 1) twice and (2, 2) once.
  EXPECT_EQ(p.nnz(), 2u);
  ASSERT_EQ(p.slots[0].literal.size(), 3u);
  // There is one slot per entry, not per position, so the repeated entry points twice at the same
  // stored value and the scatter adds 1 + 2 = 3 there.
  EXPECT_EQ(p.slots[0].literal[0], p.slots[0].literal[1]);
  // A block without entries keeps its place in slots, so that block and slot indices stay aligned.
  EXPECT_TRUE(p.slots[1].literal.empty());
  assemble(m);
  EXPECT_DOUBLE_EQ(matrix_get(m, 0, "q", 1, "T"), 3.0);

  // The largest 32-bit value is still allowed as an entry count; one more is refused. The DOF
  // limit below is one lower: 4294967294 passes and 4294967295 fails.
  EXPECT_EQ(error_of([] { check_slot_limit(4294967295ull); }), "");
  EXPECT_EQ(error_of([] { check_slot_limit(4294967296ull); }),
            "build_pattern: 4294967296 stored entries exceed the 4294967295 a 32-bit slot index can name — this "
            "problem is past what an assembled matrix holds");
  EXPECT_EQ(error_of([] { check_dof_limit(4294967294ull, "row"); }), "");
  EXPECT_NE(error_of([] { check_dof_limit(4294967295ull, "column"); }).find("4294967295 column DOFs exceed"),
            std::string::npos);
}

TEST(Pattern, TheBesideStepIsToldTheEntryCountOnceAndItsFailureEndsTheBuild) {
  Grid g = square(3, 2);
  const Matrix m =
      stiffness_matrix(SubModel::make<Laplace>(g.space, g.support), uniform_material(g.space, {"k"}, {1.0}));
  // Run with one and with eight threads, because the extra step may run beside the build and its
  // error must reach the caller in both settings.
  for (const int threads : {1, 8}) {
    par::ThreadLimit limit(threads);
    std::vector<std::uint64_t> told;
    const AssemblyPattern p = build_pattern(m, [&](std::uint64_t nnz) { told.push_back(nnz); });
    // Comparing the whole vector checks two things at once: the count is right, and the callback
    // ran once and not more.
    EXPECT_EQ(told, std::vector<std::uint64_t>{p.nnz()});
    EXPECT_EQ(error_of([&] { build_pattern(m, [](std::uint64_t) { fail("no room for the values"); }); }),
              "no room for the values");
  }
}

TEST(Pattern, CellPatternsRefuseMissingNodesAndNonConformingSides) {
  Grid g = square(2, 1);
  auto partial = points(g.coords, {0, 1, 2, 3, 4});
  // The mesh has six nodes and the column support stops at node 4. The row side is complete, so
  // the message must name the column side.
  EXPECT_EQ(error_of([&] { cell_pattern_single(g.space, g.support, partial, 1, 1, DofOrdering::NodesThenVars); }),
            "coupling block: node 5 is not in the column support");
  // A support listing a node twice: cells use its first position.
  auto twice = points(g.coords, {5, 0, 1, 2, 3, 4, 0});
  CellPattern cp;
  ASSERT_EQ(error_of([&] { cp = cell_pattern_single(g.space, twice, twice, 1, 1, DofOrdering::NodesThenVars); }), "");
  // The first cell starts with node 0, which stands at positions 1 and 6 of the support; the first
  // one wins.
  EXPECT_EQ(cp.row_positions[0], 1u);
  // The repeated node still counts, so the pattern has seven rows for six distinct nodes.
  EXPECT_EQ(cp.n_row_nodes, 7u);
  auto a = space_on(submesh(g.coords, ElementType::SEG2, {0, 1, 1, 2, 3, 4, 4, 5}));
  auto b = SubSpaceHandle::make(SubFiniteElementSpace::create(
      submesh(g.coords, ElementType::SEG3, {0, 1, 2, 3, 4, 5, 0, 2, 4}), Interpolation::LAGRANGE2, Quadrature::GAUSS));
  // Four two-node segments face three three-node segments. The sides are matched cell by cell, so
  // unequal counts are refused.
  EXPECT_EQ(error_of([&] { cell_pattern_coupling(a, b, g.support, g.support, 1, 1, DofOrdering::NodesThenVars); }),
            "coupling block: the two sides of an interface must be conforming — 4 cell(s) facing 3");
}

// A record whose stiffness is a computed block plus a literal block whose entries a test sets.
class WithLiteral final : public Physics, public Domain {
 public:
  // lit is shared with the test, which edits the vector between assemblies to change the shape of
  // the literal block without making a new model.
  WithLiteral(SubSpaceHandle space, SubMeshHandle support, std::shared_ptr<std::vector<std::pair<int, double>>> lit)
      : Physics(kHeatConductionKind), laplace_(space, support), support_(support), lit_(std::move(lit)) {}
  std::vector<std::string> primal_vars() const override { return {"T"}; }
  std::vector<std::string> dual_vars() const override { return {"q"}; }
  std::span<const PhysicsCategory> physics() const override { return laplace_.physics(); }
  const Domain* domain() const override { return this; }
  // Ignores the kind, so stiffness and mass ask for the same layout, which is what lets the tests
  // share one pattern between kinds. The computed block comes first and the literal one second,
  // hence "literal block 1" in the scatter error further down.
  std::vector<BlockPlan> build_blocks(BlockKind, const std::optional<SubElementFieldHandle>&) const override {
    SubMatrix b = SubMatrix::literal(support_, support_, {"q"}, {"T"}, DofOrdering::NodesThenVars,
                                     BlockSymmetry::none());
    // Entries go on the diagonal of the named node. The vector is read anew on each call.
    for (const auto& [node, v] : *lit_) b.add_entry(node, "q", node, "T", v);
    std::vector<SubMatrix> blocks;
    blocks.push_back(std::move(b));
    return {BlockPlan::computed(*laplace_.stiffness_layout()), BlockPlan::literal(std::move(blocks))};
  }
  std::string describe() const override { return "WithLiteral"; }
  SubSpaceHandle fespace() const override { return laplace_.fespace(); }
  std::vector<std::string> material_components() const override { return {"k"}; }
  // Forwarded to the wrapped Laplace record, so the computed block holds ordinary conduction
  // values.
  ElementKernel element_kernel(BlockKind kind, const SubElementField& m, const SubElementField* s) const override {
    return laplace_.element_kernel(kind, m, s);
  }
  void element_matrix(const ElementArgs& a, std::span<double> out) const override { laplace_.element_matrix(a, out); }

 private:
  Laplace laplace_;
  SubMeshHandle support_;
  std::shared_ptr<std::vector<std::pair<int, double>>> lit_;
};

// A stand-in for the model assembly: the blocks of every sub-model, the model's pattern, the
// scatter.
struct ModelAssembly {
  Matrix matrix;
  std::shared_ptr<const AssemblyPattern> pattern;
};
// Collects the blocks in plan order, then gets the pattern from the model and scatters the values
// into it. The pattern is asked for last because it is matched against the finished list of
// blocks.
ModelAssembly assemble_model(const Model& model, const SubElementFieldHandle& material) {
  ModelAssembly out;
  for (const SubModelHandle& h : model.subs()) {
    // Kept in a named variable so that the read access lasts while the plans of the record are
    // being walked.
    auto s = h.read();
    for (BlockPlan& plan : s->record().build_blocks(BlockKind::Stiffness, material)) {
      if (plan.form == BlockPlan::Form::Literal) {
        for (SubMatrix& b : plan.blocks) out.matrix.add_sub(SubMatrixHandle::make(std::move(b)));
        continue;
      }
      // The recipe tells the scatter how to compute the values later: which record supplies the
      // kernel, on which spaces and with what material. No value is computed at this point.
      ComputedRecipe r;
      r.source = block_source(h);
      r.fespaces = plan.spec.fespaces;
      r.material = material;
      out.matrix.add_sub(SubMatrixHandle::make(SubMatrix::computed(plan.spec.support, plan.spec.support,
                                                                   plan.spec.dual_vars, plan.spec.primal_vars,
                                                                   plan.spec.ordering, plan.spec.symmetry, r)));
    }
  }
  // The model may answer with a pattern it already holds, or store a new one when the block shapes
  // differ.
  out.pattern = model_pattern(model, BlockKind::Stiffness, out.matrix);
  out.matrix.install(csr_from_pattern(*out.pattern, scatter_parallel(out.matrix, *out.pattern)));
  return out;
}

TEST(Pattern, KindsOfOneLayoutShareTheirPattern) {
  Grid g = square(3, 3);
  auto lit = std::make_shared<std::vector<std::pair<int, double>>>(std::vector<std::pair<int, double>>{{0, 5.0}});
  auto sub = SubModel::make<WithLiteral>(g.space, g.support, lit);
  Model model = Model::from_subs(std::vector<SubModelHandle>{sub});
  auto k = uniform_material(g.space, {"k"}, {1.0});
  const ModelAssembly a = assemble_model(model, k);
  // Asking for the mass pattern with the matrix of the stiffness assembly must return the same
  // object, not an equal copy; the next line checks that it was also stored for that kind.
  EXPECT_EQ(model_pattern(model, BlockKind::Mass, a.matrix), a.pattern);
  EXPECT_EQ(model.pattern(BlockKind::Mass), a.pattern);
  // Blocks of another shape do not take it.
  lit->push_back({1, 2.0});
  const ModelAssembly b = assemble_model(model, k);
  EXPECT_NE(b.pattern, a.pattern);
  // The new shape was assembled as stiffness, so the pattern stored for mass is still the old one.
  EXPECT_EQ(model.pattern(BlockKind::Mass), a.pattern);
}

TEST(Pattern, AModelKeepsOnePatternUntilALiteralBlockChangesShape) {
  Grid g = square(3, 3);
  auto lit = std::make_shared<std::vector<std::pair<int, double>>>(std::vector<std::pair<int, double>>{{0, 5.0}});
  auto sub = SubModel::make<WithLiteral>(g.space, g.support, lit);
  Model model = Model::from_subs(std::vector<SubModelHandle>{sub});
  auto k = uniform_material(g.space, {"k"}, {1.0});
  // Rebuilds the matrix from the same two blocks with a pattern of its own and asks for equal
  // entries. A wrongly reused pattern would put values in the wrong place, and this is where it
  // would show.
  auto check = [&](const ModelAssembly& a) {
    Matrix fresh = Matrix::select(a.matrix, std::vector<std::size_t>{0, 1});
    assemble(fresh);
    expect_same_entries(entries_of(a.matrix), entries_of(fresh), 0.0);
  };
  const ModelAssembly first = assemble_model(model, k);
  const ModelAssembly second = assemble_model(model, k);
  // Compares pointers: the second assembly must reuse the object and not build an equal one.
  EXPECT_EQ(first.pattern, second.pattern) << "one pattern for two assemblies";
  check(second);
  // Another count.
  lit->push_back({1, 2.0});
  const ModelAssembly third = assemble_model(model, k);
  EXPECT_NE(third.pattern, second.pattern);
  check(third);
  // The same count at other positions.
  (*lit)[1] = {7, 2.0};
  // Both vectors have two entries, so a check on the count alone would accept the old pattern.
  // Moving an entry from node 1 to node 7 must be noticed by its position.
  const ModelAssembly fourth = assemble_model(model, k);
  EXPECT_NE(fourth.pattern, third.pattern);
  check(fourth);
  EXPECT_EQ(model.pattern(BlockKind::Stiffness), fourth.pattern);
  // A stale pattern met by the scatter directly: a literal block with another count is refused.
  lit->push_back({3, 1.0});
  const ModelAssembly grown = assemble_model(model, k);
  // grown has three literal entries, while the fourth pattern was made for two. The shared pointer
  // keeps that pattern usable here although the model has since moved on to another.
  EXPECT_EQ(error_of([&] { scatter_parallel(grown.matrix, *fourth.pattern); }),
            "scatter_parallel: literal block 1 holds 3 entries where its pattern has 2 slots");
}

// ---- scatter errors ----------------------------------------------------------------------

TEST(Scatter, RefusalsAndCache) {
  Grid g = square(2, 2);
  auto sub = SubModel::make<Laplace>(g.space, g.support);
  auto k = uniform_material(g.space, {"k"}, {1.0});
  // No material.
  Matrix m = stiffness_matrix(sub, k);
  {
    SubMatrix b = m.blocks()[0].read()->clone();
    // A copy of the recipe, so dropping the material here does not touch the block inside m, which
    // later checks still use.
    ComputedRecipe r = *b.recipe();
    r.material.reset();
    Matrix bare;
    bare.add_sub(SubMatrixHandle::make(SubMatrix::computed(g.support, g.support, {"q"}, {"T"},
                                                           DofOrdering::NodesThenVars, BlockSymmetry::full(), r)));
    EXPECT_EQ(error_of([&] { assemble(bare); }), "HeatConduction: a computed matrix block needs material data");
    EXPECT_FALSE(bare.is_assembled());
  }
  // No element kernel (a constraint).
  {
    auto c = dirichlet_on(g.coords, {0}, {1});
    // Borrows a valid recipe and swaps just its source, so the lack of an element kernel is the
    // one thing that can be refused.
    ComputedRecipe r = *m.blocks()[0].read()->recipe();
    r.source = block_source(c);
    Matrix bare;
    bare.add_sub(SubMatrixHandle::make(SubMatrix::computed(g.support, g.support, {"q"}, {"T"},
                                                           DofOrdering::NodesThenVars, BlockSymmetry::full(), r)));
    EXPECT_EQ(error_of([&] { assemble(bare); }), "Dirichlet: a computed matrix block needs an element kernel");
  }
  // Kind mismatches between blocks and a stored pattern.
  Matrix lit;
  lit.add_sub(SubMatrixHandle::make(
      SubMatrix::literal(g.support, g.support, {"q"}, {"T"}, DofOrdering::NodesThenVars, BlockSymmetry::full())));
  // Both patterns come from blocks on the same support with the same variables, so the mismatch
  // lies in the block kind alone.
  const AssemblyPattern computed_pattern = build_pattern(m);
  const AssemblyPattern literal_pattern = build_pattern(lit);
  EXPECT_EQ(error_of([&] { scatter_parallel(lit, computed_pattern); }),
            "scatter_parallel: pattern/block kind mismatch (literal block)");
  EXPECT_EQ(error_of([&] { scatter_parallel(m, literal_pattern); }),
            "scatter_parallel: pattern/block kind mismatch (computed block)");
  // Assembling empties the solver cache; twice gives the same values and numbering.
  assemble(m);
  // Any object will do as cache content; it is there to show that the next assemble() throws it
  // out.
  m.store_cached(std::make_shared<int>(1));
  // A copy of the numbers, needed because the second assembly may replace the storage they came
  // from.
  const auto values = m.csr()->values;
  const auto rows = m.csr()->row_dofs;
  assemble(m);
  EXPECT_TRUE(m.cache_empty());
  EXPECT_EQ(bits_of(m.csr()->values), bits_of(values));
  EXPECT_EQ(*m.csr()->row_dofs, *rows);
  // A block scaled by a factor.
  SubMatrix scaled = m.blocks()[0].read()->clone();
  scaled.set_factor(-2.0);
  Matrix ms;
  ms.add_sub(SubMatrixHandle::make(std::move(scaled)));
  assemble(ms);
  // Exact equality holds because scaling by -2 changes just the sign and the exponent of a double,
  // whether it is applied to the parts or to their sum.
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(ms.csr()->values[i], -2.0 * values[i]);
  // Two factors are applied one after the other.
  SubMatrix twice = m.blocks()[0].read()->clone();
  // -0.5 * 4.0 = -2.0, and both factors are powers of two, so the result matches the single factor
  // bit for bit.
  twice.set_factor(-0.5, 4.0);
  Matrix mt;
  mt.add_sub(SubMatrixHandle::make(std::move(twice)));
  assemble(mt);
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(mt.csr()->values[i], -2.0 * values[i]);
  // Scaled past the largest double, or by a NaN: the factor is named, not the material.
  auto scaled_by = [&](double f) {
    SubMatrix b = m.blocks()[0].read()->clone();
    b.set_factor(f);
    Matrix out;
    out.add_sub(SubMatrixHandle::make(std::move(b)));
    return out;
  };
  // The centre node of this grid has 4 on its diagonal, and 4e308 lies past the largest double of
  // about 1.8e308, so a finite factor is enough to overflow.
  Matrix big = scaled_by(1e308);
  EXPECT_THROW(assemble(big), Overflow);
  // Assembling the same matrix again must fail again: the first failure leaves nothing behind that
  // would make the second call pass.
  EXPECT_TRUE(error_of([&] { assemble(big); })
                  .ends_with("its block 0 is scaled by 1e308, which takes the values past the largest double; scale "
                             "it less"));
  Matrix nan = scaled_by(std::nan(""));
  const std::string text = error_of([&] { assemble(nan); });
  EXPECT_TRUE(text.starts_with("assemble: the assembled Stiffness matrix at row (node ")) << text;
  EXPECT_TRUE(text.ends_with(") is not finite (NaN): its block 0 is scaled by NaN")) << text;
  // Neither failed attempt may leave an installed matrix.
  EXPECT_FALSE(big.is_assembled() || nan.is_assembled());
}

TEST(Scatter, AFirstAssemblyReportsAFailingKernelAndInstallsNothing) {
  // The second triangle is flat: its kernel fails, in the blocks evaluated beside the pattern and
  // again in the scatter, which reports it.
  Grid g = grid_of(registry(2, {0.0, 0.0, 1.0, 0.0, 2.0, 0.0, 0.0, 1.0}), ElementType::TRI3, {0, 1, 3, 0, 1, 2});
  Matrix m = stiffness_matrix(SubModel::make<Laplace>(g.space, g.support), uniform_material(g.space, {"k"}, {1.0}));
  // Nodes 0, 1 and 2 lie on the line y = 0, so cell 1 has no area. Cell 0 is a proper triangle and
  // comes first, which shows that one bad cell is enough to stop the assembly.
  EXPECT_EQ(error_of([&] { assemble(m); }),
            "folded cell: the Jacobian determinant of cell 1 (nodes 0, 1, 2) of a TRI3 submesh of 2 cell(s) vanishes at "
            "Gauss point 0");
  EXPECT_EQ(m.csr(), nullptr);
}

TEST(Scatter, FailingCellsAndDeadNodes) {
  Grid g = square(3, 3);
  auto k = uniform_material(g.space, {"k"}, {1.0});
  std::vector<double> values(1000, 0.0);
  const std::vector<SubElementFieldHandle> zones = {k};
  const std::vector<SubSpaceHandle> spaces = {g.space};
  int later = 0;
  // Computed up front so that the kernel below can tell which group a cell belongs to.
  const auto colors = space_coloring(g.space.unlocked(), g.cells.unlocked().connectivity());
  const auto coloring = [&] { return colors; };
  EXPECT_EQ(error_of([&] {
              element_block_colored(
                  spaces, 1, 1, zones,
                  [&](std::span<const CellGeometry> c, std::span<double>) {
                    const auto col = coloring();
                    // The first cell of group 1 fails, and the first cell of group 2 is counted.
                    // Since groups run one after another, the count must stay at 0.
                    if (col && c[0].cell() == col->cells[col->offsets[1]]) fail("bad cell");
                    if (col && c[0].cell() == col->cells[col->offsets[2]]) ++later;
                  },
                  [](std::size_t, std::span<const double>) {});
            }),
            "bad cell");
  EXPECT_EQ(later, 0) << "later groups never run";
  // The kernel and the adder are empty functions here, which is fine because the refusal comes
  // before either is called.
  EXPECT_EQ(error_of([] { element_block_colored({}, 1, 1, {}, {}, {}); }), "element_block_colored: no FE subspace");
  // Two spaces over two submesh handles fail even with equal connectivity.
  Ids same_cells;
  {
    // Copies the connectivity inside its own scope, so the read access is over before the new
    // submesh is made on the same coordinates.
    const auto cells = g.cells.read();
    same_cells.assign(cells->connectivity().begin(), cells->connectivity().end());
  }
  const std::vector<SubSpaceHandle> two = {g.space, space_on(submesh(g.coords, ElementType::TRI3, same_cells))};
  auto nothing = [](std::span<const CellGeometry>, std::span<double>) {};
  EXPECT_EQ(error_of([&] { element_block_colored(two, 1, 1, zones, nothing, {}); }),
            "element_block_colored: all FE subspaces of a block must share one submesh");
  EXPECT_EQ(error_of([&] { scatter_to_nodes(two, g.support, {"f"}, {}, nothing); }),
            "scatter_to_nodes: all FE subspaces must share one submesh");
  // A collected node, before any kernel runs.
  {
    // Drops the references of node 5 by hand and collects it, while the cells still name it. This
    // comes after the other checks because the grid is unusable afterwards.
    auto w = g.coords.write();
    while (w->refcount(5) > 0) w->decref(5);
    w->gc();
  }
  int calls = 0;
  auto counting = [&](std::span<const CellGeometry>, std::span<double>) { ++calls; };
  EXPECT_EQ(error_of([&] { element_block_colored(spaces, 1, 1, zones, counting, {}); }),
            "node 5 not found or collected");
  EXPECT_EQ(error_of([&] { scatter_to_nodes(spaces, g.support, {"f"}, {}, counting); }),
            "node 5 not found or collected");
  // Node positions have to be checked before the first kernel call, so neither driver may have
  // reached the kernel.
  EXPECT_EQ(calls, 0);
}

// ---- coupling blocks ---------------------------------------------------------------------

// A coupling kernel whose entry (i, j) of cell c is 100·c + 10·i + j, on both sides' geometries.
class Interface final : public Physics, public Domain {
 public:
  explicit Interface(SubSpaceHandle space) : Physics(kInterfaceTransferKind), space_(std::move(space)) {}
  std::vector<std::string> primal_vars() const override { return {"T"}; }
  std::vector<std::string> dual_vars() const override { return {"q"}; }
  std::span<const PhysicsCategory> physics() const override { return assembly_kernels::kThermal; }
  const Domain* domain() const override { return this; }
  std::string describe() const override { return "Interface"; }
  SubSpaceHandle fespace() const override { return space_; }
  std::vector<std::string> material_components() const override { return {"k"}; }
  ElementKernel element_kernel(BlockKind kind, const SubElementField& m, const SubElementField* s) const override {
    return standard_element_kernel(*this, kind, m, s);
  }
  // cells[0] is the row side and cells[1] the column side; the two must carry the same cell
  // number. The block is stored row by row with m columns, so cell 1 with i = 1 and j = 0 writes
  // 110 to out[2] when m is 2.
  void coupling_element(const ElementArgs& a, std::span<double> out) const override {
    EXPECT_EQ(a.cells.size(), 2u);
    EXPECT_EQ(a.cells[0].cell(), a.cells[1].cell());
    const std::size_t m = a.cells[1].nodes_per_cell();
    for (std::size_t i = 0; i < a.cells[0].nodes_per_cell(); ++i)
      for (std::size_t j = 0; j < m; ++j) out[i * m + j] = 100.0 * a.cells[0].cell() + 10.0 * i + j;
  }

 private:
  SubSpaceHandle space_;
};

TEST(Coupling, ValuesPerCellAddedFromOneThread) {
  // Nodes 0 to 2 form the lower line and 3 to 6 the upper one. Node 6 is used just by the longer
  // side built for the refusal below.
  auto coords = registry(2, {0, 0, 1, 0, 2, 0, 0, 1, 1, 1, 2, 1, 3, 1});
  auto a = space_on(submesh(coords, ElementType::SEG2, {0, 1, 1, 2}));
  auto b = space_on(submesh(coords, ElementType::SEG2, {3, 4, 4, 5}));
  auto ra = points(coords, {0, 1, 2});
  auto rb = points(coords, {3, 4, 5});
  auto sub = SubModel::make<Interface>(a);
  ComputedRecipe r;
  r.source = block_source(sub);
  r.fespaces = {a};
  // Giving column spaces as well as row spaces is what makes this a coupling recipe between two
  // sides.
  r.col_fespaces = {b};
  r.material = uniform_material(a, {"k"}, {1.0});
  Matrix m;
  m.add_sub(SubMatrixHandle::make(
      SubMatrix::computed(ra, rb, {"q"}, {"T"}, DofOrdering::NodesThenVars, BlockSymmetry::none(), r)));
  assemble(m);
  // Both cells touch the node pair (1, 4): cell 0 adds 11 with i = j = 1 and cell 1 adds 100 with
  // i = j = 0, so 111 is expected there.
  const Ids an = {0, 1, 1, 2}, bn = {3, 4, 4, 5};
  std::map<std::pair<std::uint32_t, std::uint32_t>, double> want;
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < 2; ++i)
      for (std::size_t j = 0; j < 2; ++j) want[{an[2 * c + i], bn[2 * c + j]}] += 100.0 * c + 10.0 * i + j;
  for (const auto& [pos, v] : want) EXPECT_EQ(matrix_get(m, pos.first, "q", pos.second, "T"), v);
  // Seven positions, including (0, 3), whose value is 0: an entry is kept because a cell reaches
  // it, not because it is nonzero.
  EXPECT_EQ(entries_of(m).size(), want.size());

  // Sides of 2 and 3 cells; an empty side list; a collected node on the column side.
  auto c3 = space_on(submesh(coords, ElementType::SEG2, {3, 4, 4, 5, 5, 6}));
  const std::vector<SubSpaceHandle> rows = {a}, three = {c3}, cols = {b};
  auto nothing = [](std::span<const CellGeometry>, std::span<double>) {};
  EXPECT_EQ(error_of([&] { coupling_block_values_per_cell(rows, three, 1, 1, {}, nothing); }),
            "coupling block: the two sides of an interface must be conforming — 2 cell(s) facing 3");
  EXPECT_EQ(error_of([&] { coupling_block_values_per_cell(rows, {}, 1, 1, {}, nothing); }),
            "coupling_block_values_per_cell: no column FE subspace");
  {
    // Node 5 belongs to the column side alone, so the check must look at both sides and not just
    // the rows. It is collected last because the earlier refusals need the mesh intact.
    auto w = coords.write();
    while (w->refcount(5) > 0) w->decref(5);
    w->gc();
  }
  EXPECT_EQ(error_of([&] { coupling_block_values_per_cell(rows, cols, 1, 1, {}, nothing); }),
            "node 5 not found or collected");
}

// ---- scatter to nodes --------------------------------------------------------------------

TEST(ScatterToNodes, ConstantSourceGivesTheIntegralOfEachShapeFunction) {
  Grid g = square(4, 3, 0.2, true);
  const std::vector<SubSpaceHandle> spaces = {g.space};
  // Adds into out over the Gauss points, so it depends on the block being zero when a cell starts.
  auto source = [](std::span<const CellGeometry> cells, std::span<double> out) {
    const CellGeometry& c = cells[0];
    double scratch[MAX_CELL_DOFS];
    for (std::size_t q = 0; q < c.n_gauss(); ++q) {
      const auto n = c.shape_values(q, scratch);
      for (std::size_t a = 0; a < c.nodes_per_cell(); ++a) out[a] += n[a] * c.integration_weight(q);
    }
  };
  const SubNodeField f = scatter_to_nodes(spaces, g.support, {"s"}, {}, source);
  // Reference: ∫N_a over a triangle is area / 3.
  std::map<std::uint32_t, double> want;
  {
    const auto cells = g.cells.read();
    const auto coords = g.coords.read();
    const auto conn = cells->connectivity();
    for (std::size_t e = 0; e < conn.size() / 3; ++e) {
      const auto a = coords->position(conn[3 * e]), b = coords->position(conn[3 * e + 1]),
                 c = coords->position(conn[3 * e + 2]);
      const double area = 0.5 * std::fabs((b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]));
      // A node shared by several triangles collects a third of the area of each.
      for (int k = 0; k < 3; ++k) want[conn[3 * e + k]] += area / 3.0;
    }
  }
  const auto nodes = f.support_nodes();
  double total = 0.0;
  for (std::size_t r = 0; r < nodes.size(); ++r) {
    EXPECT_NEAR(f.get(r, 0), want[nodes[r]], 1e-14);
    total += f.get(r, 0);
  }
  // The shape functions sum to one at each point, so the nodal values add up to the area. That is
  // 1 because the jitter leaves the boundary alone.
  EXPECT_NEAR(total, 1.0, 1e-13);
  // The same bits for one and many threads.
  std::vector<double> one, many;
  {
    par::ThreadLimit limit(1);
    const SubNodeField z = scatter_to_nodes(spaces, g.support, {"s"}, {}, source);
    // Copied out because z ends with this scope.
    one.assign(z.values().begin(), z.values().end());
  }
  {
    par::ThreadLimit limit(8);
    const SubNodeField z = scatter_to_nodes(spaces, g.support, {"s"}, {}, source);
    many.assign(z.values().begin(), z.values().end());
  }
  EXPECT_EQ(bits_of(one), bits_of(many));
}

TEST(ScatterToNodes, UniformTensionGivesBalancedInternalForces) {
  Grid g = square(5, 4, 0.2, true);
  auto sub = elasticity(g.space, g.support);
  const Names sigma = {"sigma_xx", "sigma_xy", "sigma_yy"};
  // Unit tension along x with no shear and no yy stress, so the top and bottom edges carry no
  // load.
  auto state = uniform_material(g.space, sigma, {1.0, 0.0, 0.0});
  const std::vector<SubSpaceHandle> spaces = {g.space};
  const std::vector<SubElementFieldHandle> zones = {state};
  // Positions of the stress components in state, in the order of sigma above.
  const std::vector<std::uint32_t> indices = {0, 1, 2};
  const SubNodeField f = scatter_to_nodes(
      spaces, g.support, {"f_x", "f_y"}, zones, [&](std::span<const CellGeometry> cells, std::span<double> out) {
        // args holds a pointer to the field, so state has to outlive the scatter; it is declared
        // outside the lambda.
        ForceArgs args{cells, &state.unlocked(), indices, nullptr, {}};
        sub.unlocked().record().internal_forces(args, out);
      });
  double fx = 0.0, fy = 0.0, right = 0.0;
  const auto nodes = f.support_nodes();
  auto coords = g.coords.read();
  for (std::size_t r = 0; r < nodes.size(); ++r) {
    fx += f.get(r, 0);
    fy += f.get(r, 1);
    const double x = coords->position(nodes[r])[0];
    // An exact comparison is fine: the right edge is computed as nx / nx and is not jittered.
    if (x == 1.0) right += f.get(r, 0);
    // Takes in the top and bottom edge nodes too. They are free of x force because sigma_xy is 0
    // there.
    if (x > 0.0 && x < 1.0) {
      EXPECT_NEAR(f.get(r, 0), 0.0, 1e-13) << "interior nodes are in balance";
    }
  }
  // The gradients of the shape functions sum to zero in a cell, so the forces cancel whatever the
  // mesh looks like.
  EXPECT_NEAR(fx, 0.0, 1e-13);
  EXPECT_NEAR(fy, 0.0, 1e-13);
  // Stress 1 times edge length 1.
  EXPECT_NEAR(right, 1.0, 1e-13);
}

TEST(ScatterToNodes, HoopStressPushesRadialComponentsOnly) {
  auto coords = CoordsHandle::make(Coords::axisymmetric());
  {
    auto w = coords.write();
    // Four corners given as (r, z) pairs: r runs from 1 to 2 and z from 0 to 1, so the section has
    // area 1 and stays off the axis.
    const auto r = w->add_nodes(std::vector<double>{1, 0, 2, 0, 2, 1, 1, 1});
    Ids ids;
    for (std::uint32_t i = r.first; i < r.end; ++i) ids.push_back(i);
    w->decref_all(ids);
  }
  Grid g = grid_of(coords, ElementType::QUA4, {0, 1, 2, 3});
  auto sub = elasticity(g.space, g.support);
  // sigma_zz is the stress around the axis here. The other components are 0, so the whole force
  // comes from the N / r term of the hoop strain.
  auto state = uniform_material(g.space, {"sigma_xx", "sigma_xy", "sigma_yy", "sigma_zz"}, {0, 0, 0, 3.0});
  const std::vector<SubSpaceHandle> spaces = {g.space};
  const std::vector<SubElementFieldHandle> zones = {state};
  const std::vector<std::uint32_t> indices = {0, 1, 2, 3};
  const SubNodeField f = scatter_to_nodes(
      spaces, g.support, {"f_x", "f_y"}, zones, [&](std::span<const CellGeometry> cells, std::span<double> out) {
        sub.unlocked().record().internal_forces(ForceArgs{cells, &state.unlocked(), indices, nullptr, {}}, out);
      });
  double total = 0.0;
  for (std::size_t r = 0; r < 4; ++r) {
    // An exact 0, since there is no axial or shear stress that could contribute to f_y.
    EXPECT_EQ(f.get(r, 1), 0.0);
    total += f.get(r, 0);
  }
  // Σ_a ∫ N_a σθθ / r · 2πr dA = 2π σθθ · area.
  EXPECT_NEAR(total, CellGeometry::kTwoPi * 3.0, 1e-12);
}

TEST(ScatterToNodes, Refusals) {
  Grid g = square(2, 2);
  const std::vector<SubSpaceHandle> spaces = {g.space};
  int calls = 0;
  auto counting = [&](std::span<const CellGeometry>, std::span<double>) { ++calls; };
  EXPECT_EQ(error_of([&] { scatter_to_nodes({}, g.support, {"f"}, {}, counting); }),
            "scatter_to_nodes: no FE subspace");
  // The mesh has nine nodes and this support lists three, so some cell node has no row.
  EXPECT_EQ(error_of([&] { scatter_to_nodes(spaces, points(g.coords, {0, 1, 2}), {"f"}, {}, counting); }),
            "scatter_to_nodes: support does not cover a cell node");
  // Both refusals so far must come before the kernel is run on any cell.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(error_of([&] { scatter_to_nodes(spaces, g.support, {"f", "f"}, {}, counting); }),
            "duplicate component name: f");
  // A failing cell: no zone.
  EXPECT_EQ(error_of([&] {
              // The zone list is empty, so an error from the kernel has to be passed on without a
              // material field to refer to.
              scatter_to_nodes(spaces, g.support, {"f"}, {}, [](std::span<const CellGeometry> c, std::span<double>) {
                if (c[0].cell() == 3) fail("bad cell");
              });
            }),
            "bad cell");
  // Unused support nodes keep 0; a space without cells gives zeros.
  auto wide = points(g.coords, {0, 1, 2, 3, 4, 5, 6, 7, 8});
  const SubNodeField f = scatter_to_nodes(spaces, wide, {"f"}, {}, [](auto, std::span<double> out) { out[0] = 1.0; });
  EXPECT_EQ(f.node_count(), 9u);
  // An empty connectivity is valid input and gives a space with no cells.
  auto empty = space_on(submesh(g.coords, ElementType::TRI3, {}));
  const std::vector<SubSpaceHandle> none = {empty};
  const SubNodeField z = scatter_to_nodes(none, wide, {"f", "g"}, {}, counting);
  EXPECT_TRUE(std::all_of(z.values().begin(), z.values().end(), [](double v) { return v == 0.0; }));
  // Nine support nodes with two components each; the size follows from the support and the names,
  // not from the cells.
  EXPECT_EQ(z.values().size(), 18u);
}

}  // namespace
