// Cell quality measures, the 2-3 flip and edge removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>

#include "meshing/tetrahedralization/fill.hpp"
#include "meshing/tetrahedralization/flips.hpp"
#include "meshing/tetrahedralization/smooth.hpp"
#include "tet_checks.hpp"
#include "test_support.hpp"

using namespace pym;
using namespace pym::mesh_ops::internal::tet;
using pym::testing::error_of;

namespace {

std::vector<Point3> five(const Point3& e) { return {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, e}; }

// Cells (a, b, c, d) and (b, c, d, e) sharing face bcd, linked both ways.
TetMesh two_cells(const Point3& e) {
  TetMesh m;
  m.points = five(e);
  const auto c0 = m.alloc_cell({0, 1, 2, 3});
  const auto c1 = m.alloc_cell({1, 2, 3, 4});
  m.cells[c0].neighbors[0] = c1;
  m.cells[c1].neighbors[3] = c0;
  return m;
}

std::vector<TetCell> cells_of(const TetMesh& m) { return m.cells; }
bool same(const std::vector<TetCell>& a, const std::vector<TetCell>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].vertices != b[i].vertices || a[i].neighbors != b[i].neighbors || a[i].dead != b[i].dead) return false;
  return true;
}

double volume6(const TetMesh& m) {
  double v = 0;
  for (const auto& c : m.cells)
    if (!c.dead) v += m.cell_orient(c.vertices);
  return v;
}

const EnvelopeTables kNoEnvelope{std::span<const Tri>{}};

}  // namespace

TEST(CellQuality, RegularFlatAndRepeated) {
  const double s = 1 / std::sqrt(2.0);
  const std::vector<Point3> p{{1, 0, -s}, {-1, 0, -s}, {0, 1, s}, {0, -1, s}, {0.5, 0.5, 0}, {0, 0, 0}};
  Quad regular{0, 1, 2, 3};
  EXPECT_NEAR(min_dihedral_angle(p, regular), std::acos(1.0 / 3.0) * 180 / M_PI, 1e-12);
  EXPECT_NEAR(mean_ratio_quality(p, regular), 1.0, 1e-14);
  std::swap(regular[0], regular[1]);  // orientation does not matter
  EXPECT_NEAR(mean_ratio_quality(p, regular), 1.0, 1e-14);
  EXPECT_EQ(min_dihedral_angle(p, {0, 1, 2, 2}), 0.0);
  EXPECT_EQ(mean_ratio_quality(p, {0, 0, 0, 0}), 0.0);
  const std::vector<Point3> flat{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  EXPECT_EQ(mean_ratio_quality(flat, {0, 1, 2, 3}), 0.0);
  EXPECT_NEAR(min_dihedral_angle(flat, {0, 1, 2, 3}), 0.0, 1e-12);
  // A sliver: four nearly coplanar points of a square, lifted a little.
  const std::vector<Point3> sliver{{0, 0, 0}, {1, 1, 0}, {1, 0, 0.01}, {0, 1, 0.01}};
  EXPECT_LT(min_dihedral_angle(sliver, {0, 1, 2, 3}), 2.0);
  EXPECT_LT(mean_ratio_quality(sliver, {0, 1, 2, 3}), 0.1);
}

TEST(Flip23, ThroughTheSharedFaceOnly) {
  TetMesh m = two_cells({1.2, 1.2, 1.2});
  const auto hull = cells_of(m);
  EXPECT_FALSE(flip_2_3(m, 0, 1).done);  // a hull face
  EXPECT_TRUE(same(cells_of(m), hull));
  const auto r = flip_2_3(m, 0, 0);
  ASSERT_TRUE(r.done);
  ASSERT_EQ(r.cells.size(), 3u);
  EXPECT_EQ(error_of([&] { m.validate(); }), "");
  for (const auto c : r.cells) EXPECT_TRUE(m.cells[c].holds(0) && m.cells[c].holds(4));
  EXPECT_NEAR(volume6(m), 1.0 + m.cell_orient(1, 2, 3, 4), 1e-12);

  // The segment ae misses face bcd: one new cell would be inverted.
  TetMesh bent = two_cells({-0.16, 0.88, 0.82});
  const auto before = cells_of(bent);
  EXPECT_FALSE(flip_2_3(bent, 0, 0).done);
  EXPECT_TRUE(same(cells_of(bent), before));
  bent.cells[0].dead = true;
  EXPECT_THROW((void)flip_2_3(bent, 0, 0), Panic);
}

TEST(RemoveEdge, ThreeCellsToTwoAndRefusals) {
  TetMesh m = two_cells({1.2, 1.2, 1.2});
  ASSERT_TRUE(flip_2_3(m, 0, 0).done);
  // Not an edge: nothing happens.
  const auto three = cells_of(m);
  EXPECT_FALSE(remove_edge(m, 1, 1, kNoEnvelope, 8, std::nullopt).done);
  EXPECT_FALSE(remove_edge(m, 0, 0, kNoEnvelope, 0, std::nullopt).done);
  EXPECT_TRUE(same(cells_of(m), three));
  // A floor no re-fill can beat.
  EXPECT_FALSE(remove_edge(m, 0, 4, kNoEnvelope, 8, 179.0).done);
  EXPECT_TRUE(same(cells_of(m), three));
  // A floor at the current worst angle, where the two cells are worse: refused.
  double worst3 = 1e9;
  for (const auto& c : m.cells)
    if (!c.dead) worst3 = std::min(worst3, min_dihedral_angle(m.points, c.vertices));
  const double worst2 = std::min(min_dihedral_angle(m.points, {0, 1, 2, 3}), min_dihedral_angle(m.points, {1, 2, 3, 4}));
  if (worst2 <= worst3) {
    EXPECT_FALSE(remove_edge(m, 0, 4, kNoEnvelope, 8, worst3).done);
  }
  const auto r = remove_edge(m, 4, 0, kNoEnvelope, 0, std::nullopt);
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.cells.size(), 2u);
  EXPECT_EQ(error_of([&] { m.validate(); }), "");
  EXPECT_FALSE(m.has_edge(0, 4));
  EXPECT_TRUE(m.has_edge(1, 2));
}

TEST(FailedEdges, KnownUntilAVertexReadMovesOrChangesItsCells) {
  TetMesh m = two_cells({1.2, 1.2, 1.2});
  ASSERT_TRUE(flip_2_3(m, 0, 0).done);
  const auto shell = m.edge_shell(0, 4);
  ASSERT_TRUE(shell);
  FailedEdges failed;
  const auto no_floor = [](std::span<const std::uint32_t>) { return 0.0; };
  EXPECT_FALSE(failed.known(m, 0, 4, 8, no_floor));
  EdgeRemovalOutcome failure;
  failure.tried = failure.reached = shell->cells;
  failed.remember(m, 0, 4, 8, failure);
  EXPECT_TRUE(failed.known(m, 4, 0, 8, no_floor));
  EXPECT_FALSE(failed.known(m, 0, 4, 4, no_floor));  // another cell limit
  EXPECT_FALSE(failed.known(m, 1, 2, 8, no_floor));
  // A vertex read moves, then comes back.
  const Point3 at = m.points[2];
  m.points[2][0] += 1e-9;
  EXPECT_FALSE(failed.known(m, 0, 4, 8, no_floor));
  m.points[2] = at;
  EXPECT_TRUE(failed.known(m, 0, 4, 8, no_floor));
  // The cells around the edge change (three back to two): not known, whatever the count.
  ASSERT_TRUE(remove_edge(m, 0, 4, kNoEnvelope, 8, std::nullopt).done);
  EXPECT_FALSE(failed.known(m, 0, 4, 8, no_floor));
}

// Every removal FailedEdges calls known must fail when made, after the points move and cells
// change around it; on a jittered thin slab, where most removals fail for want of an apex. Cell
// limits from where nearly every shell's growth passes it to where many stop below it.
class KnownRemovals : public ::testing::TestWithParam<std::size_t> {};

TEST_P(KnownRemovals, FailWhenMade) {
  const std::size_t limit = GetParam();
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> jitter(-0.15, 0.15);
  std::vector<Point3> pts;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 5; ++j)
      for (int k = 0; k < 2; ++k) pts.push_back({i + jitter(rng), j + jitter(rng), 0.2 * k + 0.1 * jitter(rng)});
  TetMesh m = TetMesh::bowyer_watson(pts, CancelCheck{});
  const auto floor = [&](std::span<const std::uint32_t> shell) {
    double q = std::numeric_limits<double>::infinity();
    for (const std::uint32_t c : shell)
      if (m.live(c)) q = std::fmin(q, min_dihedral_angle(m.points, m.cells[c].vertices));
    return q;
  };
  const auto edges = [&] {
    std::vector<std::array<std::uint32_t, 2>> out;
    for (const TetCell& c : m.cells)
      if (!c.dead)
        for (int i = 0; i < 4; ++i)
          for (int j = i + 1; j < 4; ++j)
            out.push_back({std::min(c.vertices[i], c.vertices[j]), std::max(c.vertices[i], c.vertices[j])});
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  // The removal of ab as removal_pass makes it, on a copy.
  const auto removal = [&](std::uint32_t a, std::uint32_t b) {
    TetMesh copy = m;
    const auto shell = copy.edge_shell(a, b);
    if (!shell) return EdgeRemovalOutcome{};
    return remove_edge(copy, *shell, a, b, kNoEnvelope, limit, floor(shell->cells));
  };
  FailedEdges failed;
  std::size_t by_face = 0;
  for (const auto& [a, b] : edges()) {
    const EdgeRemovalOutcome r = removal(a, b);
    if (r.done) continue;
    failed.remember(m, a, b, limit, r);
    by_face += r.unreached.has_value();
  }
  ASSERT_GT(by_face, 20u);
  std::uniform_int_distribution<std::uint32_t> pick(0, static_cast<std::uint32_t>(pts.size() - 1));
  std::size_t known = 0, gone = 0;
  for (int round = 0; round < 40; ++round) {
    if (round % 2 == 1) {
      // Cells change: an edge somewhere goes without a floor.
      auto all = edges();
      std::shuffle(all.begin(), all.end(), rng);
      for (const auto& [a, b] : all)
        if (remove_edge(m, a, b, kNoEnvelope, 8, std::nullopt).done) break;
    } else {
      // A point moves, its cells kept right side out.
      const std::uint32_t v = pick(rng);
      const Point3 at = m.points[v];
      m.points[v] = {at[0] + jitter(rng), at[1] + jitter(rng), at[2] + 0.1 * jitter(rng)};
      for (const TetCell& c : m.cells)
        if (!c.dead && !(m.cell_orient(c.vertices) > 0)) m.points[v] = at;
    }
    ASSERT_EQ(error_of([&] { m.validate(); }), "");
    // From either end: the shell then comes in another order.
    for (const auto& [u, w] : edges())
      for (const auto& [a, b] : {std::pair{u, w}, std::pair{w, u}}) {
        const bool fails = !removal(a, b).done;
        gone += !fails;
        if (!failed.known(m, a, b, limit, floor)) continue;
        ++known;
        EXPECT_TRUE(fails) << "edge " << a << "-" << b << " in round " << round;
      }
  }
  EXPECT_GT(known, 100u);
  EXPECT_GT(gone, 0u);
}

INSTANTIATE_TEST_SUITE_P(FailedEdges, KnownRemovals, ::testing::Values(std::size_t{8}, std::size_t{10}, std::size_t{12}));

TEST(RemoveEdge, FlatHullPairsSwapTheirDiagonalUnlessAFacetHoldsIt) {
  std::vector<Point3> cube;
  for (int i = 0; i < 8; ++i) cube.push_back({double(i & 1), double((i >> 1) & 1), double((i >> 2) & 1)});
  cube.push_back({0.5, 0.45, 0.55});  // one inner point breaks the symmetry
  const TetMesh base = TetMesh::bowyer_watson(cube, CancelCheck{});
  // The hull diagonals: hull-face edges of length √2.
  std::vector<std::array<std::uint32_t, 2>> diagonals;
  for (std::uint32_t c = 0; c < base.cells.size(); ++c) {
    if (base.cells[c].dead) continue;
    for (int f = 0; f < 4; ++f) {
      if (base.cells[c].neighbors[f] != NO_CELL) continue;
      const Tri t = base.face_vertices(c, f);
      for (int e = 0; e < 3; ++e) {
        const Point3 &p = cube[t[e]], &q = cube[t[(e + 1) % 3]];
        const double l2 = (p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) + (p[2] - q[2]) * (p[2] - q[2]);
        if (l2 == 2.0) diagonals.push_back({std::min(t[e], t[(e + 1) % 3]), std::max(t[e], t[(e + 1) % 3])});
      }
    }
  }
  std::sort(diagonals.begin(), diagonals.end());
  diagonals.erase(std::unique(diagonals.begin(), diagonals.end()), diagonals.end());
  ASSERT_EQ(diagonals.size(), 6u);
  int swapped = 0;
  for (const auto& [a, b] : diagonals) {
    TetMesh m = base;
    const auto r = remove_edge(m, a, b, kNoEnvelope, 8, std::nullopt);
    if (!r.done) continue;
    ++swapped;
    EXPECT_EQ(error_of([&] { m.validate(); }), "");
    EXPECT_FALSE(m.has_edge(a, b));
    EXPECT_NEAR(volume6(m), 6.0, 1e-12);
    // With the face (a, b, u) an envelope facet, the same edge stays.
    TetMesh kept = base;
    const auto shell = kept.edge_shell(a, b);
    const std::vector<Tri> facets{{a, b, shell->link.front()}};
    const EnvelopeTables tables(facets);
    const auto before = cells_of(kept);
    EXPECT_FALSE(remove_edge(kept, a, b, tables, 8, std::nullopt).done);
    EXPECT_TRUE(same(cells_of(kept), before));
  }
  EXPECT_GT(swapped, 0);
}

TEST(CavityEnvelopeFacets, OnlyFacetsOfTheMeshInsideTheRegion) {
  TetMesh m = two_cells({1.2, 1.2, 1.2});
  const std::vector<Tri> facets{{0, 2, 1}, {0, 1, 4}, {2, 3, 4}, {5, 6, 7}, {0, 2, 1}};
  const EnvelopeTables tables(facets);
  // 014 has its vertices in the region but is no face of the mesh; 567 lies outside.
  EXPECT_EQ(cavity_envelope_facets(m, std::vector<std::uint32_t>{0, 1}, tables), (std::vector<Tri>{{0, 2, 1}, {2, 3, 4}}));
  EXPECT_EQ(cavity_envelope_facets(m, std::vector<std::uint32_t>{0}, tables), (std::vector<Tri>{{0, 2, 1}}));
  EXPECT_TRUE(cavity_envelope_facets(m, std::vector<std::uint32_t>{0}, kNoEnvelope).empty());
}

// A facet whose three vertices the region holds but which is a face of an outside cell only is
// not the region's: listing it made every re-fill of the region fail.
TEST(CavityEnvelopeFacets, AFacetOfAnOutsideCellDoesNotBlockTheRegion) {
  constexpr std::uint32_t n = 60;
  const TetMesh base = pym::mesh_ops::internal::tet::testing::random_delaunay(7, n);
  int tried = 0, removed = 0;
  for (std::uint32_t a = 0; a < n; ++a)
    for (std::uint32_t b = a + 1; b < n; ++b) {
      TetMesh m = base;
      const auto shell = m.edge_shell(a, b);
      if (!shell || !shell->closed) continue;
      std::vector<std::uint32_t> region = shell->cells, v;
      std::sort(region.begin(), region.end());
      for (const auto c : region) v.insert(v.end(), m.cells[c].vertices.begin(), m.cells[c].vertices.end());
      std::sort(v.begin(), v.end());
      const auto in_v = [&](std::uint32_t x) { return std::binary_search(v.begin(), v.end(), x); };
      // A face of a cell beyond the shell spanned by the shell's vertices.
      std::optional<Tri> outside;
      for (std::uint32_t c = 0; c < m.cells.size() && !outside; ++c) {
        if (m.cells[c].dead || std::binary_search(region.begin(), region.end(), c)) continue;
        for (int f = 0; f < 4 && !outside; ++f) {
          const Tri t = m.face_vertices(c, f);
          if (!in_v(t[0]) || !in_v(t[1]) || !in_v(t[2])) continue;
          const auto on = cells_on_face(m, t[0], t[1], t[2]);
          if (std::none_of(on.begin(), on.end(), [&](const auto& h) { return std::binary_search(region.begin(), region.end(), h.first); }))
            outside = t;
        }
      }
      if (!outside) continue;
      ++tried;
      const std::vector<Tri> facets{*outside};
      const EnvelopeTables tables(facets);
      EXPECT_TRUE(cavity_envelope_facets(m, region, tables).empty());
      TetMesh plain = base;
      const bool done = remove_edge(m, a, b, tables, 0, std::nullopt).done;
      EXPECT_EQ(done, remove_edge(plain, a, b, kNoEnvelope, 0, std::nullopt).done) << a << "-" << b;
      removed += done;
    }
  EXPECT_GT(tried, 0);
  EXPECT_GT(removed, 0);
}
