// Inside/outside classification of recovered cells, and the corridor queries of recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <set>

#include "meshing/tetrahedralization/classify.hpp"
#include "meshing/tetrahedralization/fill.hpp"
#include "meshing/tetrahedralization/intersect.hpp"
#include "meshing/tetrahedralization/recovery.hpp"
#include "meshing/tetrahedralization/surface.hpp"
#include "test_support.hpp"
#include "tet_checks.hpp"

using namespace pym;
using namespace pym::mesh_ops::internal::tet;
using pym::testing::error_of;
using pym::testing::StopAt;

namespace {

// Checks cell classification, corridor queries, edge repair, hull re-cutting and whole-boundary
// recovery on tetrahedral meshes. The inputs are seeded random clouds, small hand-made point sets
// and closed surfaces built by the helpers, and the meshes come from TetMesh::bowyer_watson, so a
// run repeats exactly. Results are compared with a brute-force answer over the live cells, with an
// exact error text, or with what must survive a repair: validity, volume and point count. Cell
// lists are built by scanning slots upward, and their ascending order lets whole vectors be
// compared directly.
TetMesh random_mesh(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Point3> pts(n);
  for (auto& p : pts) p = {u(rng), u(rng), u(rng)};
  return TetMesh::bowyer_watson(pts, CancelCheck{});
}

// The live cells whose centroid lies within r of c.
std::vector<std::uint32_t> ball(const TetMesh& m, const Point3& c, double r) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < m.cells.size(); ++i) {
    if (m.cells[i].dead) continue;
    // The centroid is the mean of the four vertices, so each one adds a quarter of its
    // coordinates.
    Point3 g{};
    for (const auto v : m.cells[i].vertices)
      for (int a = 0; a < 3; ++a) g[a] += 0.25 * m.points[v][a];
    const double d2 = (g[0] - c[0]) * (g[0] - c[0]) + (g[1] - c[1]) * (g[1] - c[1]) + (g[2] - c[2]) * (g[2] - c[2]);
    if (d2 <= r * r) out.push_back(i);
  }
  return out;
}

Envelope envelope_of(const TetMesh& m, std::vector<Tri> facets) {
  Envelope e;
  // The envelope takes all mesh points, so facet indices are mesh vertex ids without any
  // renumbering. The volume is not set here, unlike in surface().
  e.points = m.points;
  e.facets = std::move(facets);
  return e;
}

std::vector<std::uint32_t> flagged(const std::vector<std::uint8_t>& flags) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < flags.size(); ++i)
    if (flags[i]) out.push_back(i);
  return out;
}

}  // namespace

TEST(Classify, RegionsCavitiesAndRefusals) {
  TetMesh m = random_mesh(800, 121);
  std::vector<std::uint32_t> live;
  for (std::uint32_t i = 0; i < m.cells.size(); ++i)
    if (!m.cells[i].dead) live.push_back(i);
  const auto core = ball(m, {0.5, 0.5, 0.5}, 0.15);
  std::vector<std::uint32_t> shell;  // every cell but the core: a box with a cavity
  // set_difference needs both ranges sorted; live and core were each filled by an upward scan over
  // the slots.
  std::set_difference(live.begin(), live.end(), core.begin(), core.end(), std::back_inserter(shell));
  ASSERT_GT(core.size(), 10u);

  struct Case {
    const char* name;
    std::vector<std::uint32_t> region;
  };
  for (const Case& c : {Case{"whole mesh", live}, Case{"a ball", ball(m, {0.4, 0.5, 0.6}, 0.3)}, Case{"a box with a cavity", shell}}) {
    SCOPED_TRACE(c.name);
    // A region's own boundary faces serve as the envelope, so classification has to give back
    // exactly that region. For the shell, the faces around the core point into the hole, which is
    // the winding a cavity needs.
    const Envelope e = envelope_of(m, m.region_boundary_faces(c.region));
    const auto flags = classify_cells(m, e, e.facet_keys(), CancelCheck{});
    // There is one flag for each slot, dead ones included, so a cell id indexes the flags
    // directly.
    EXPECT_EQ(flags.size(), m.cells.size());
    EXPECT_EQ(flagged(flags), c.region);
  }

  struct Refusal {
    const char* name;
    std::vector<Tri> facets;
    std::string message;
  };
  // Here the hull says the cells around the core are inside, while the core's outward faces say
  // the same cells are outside. That contradiction is what the refusal reports.
  std::vector<Tri> nested = m.region_boundary_faces(live);  // the hull, then the core wound outward
  const auto core_faces = m.region_boundary_faces(core);
  nested.insert(nested.end(), core_faces.begin(), core_faces.end());
  std::vector<Tri> inward = m.region_boundary_faces(live);
  // Swapping two corners reverses the winding and keeps the vertex set, so each facet is still
  // found in the mesh but faces the other way.
  for (Tri& f : inward) std::swap(f[1], f[2]);
  std::vector<Tri> extra = m.region_boundary_faces(core);
  std::uint32_t far = 0;  // a vertex that shares no cell with the first facet
  while (m.has_edge(far, extra[0][0]) || far == extra[0][0]) ++far;
  extra.push_back({extra[0][0], extra[0][1], far});
  // The message lists the corners in the order the facet gives them, not sorted.
  const std::string missing = "triangulate_volume: envelope facet (" + std::to_string(extra[0][0]) + ", " +
                              std::to_string(extra[0][1]) + ", " + std::to_string(far) +
                              ") is missing from the mesh after recovery (internal error)";
  for (const Refusal& r : {Refusal{"nested shells both outward", nested,
                                   "triangulate_volume: the envelope's shells disagree on which side is inside — a "
                                   "cavity's normals must point into the hole (see invert())"},
                           Refusal{"the hull wound inward", inward, "triangulate_volume: no tetrahedron lies inside the envelope"},
                           Refusal{"a facet that is no face", extra, missing}}) {
    const Envelope e = envelope_of(m, r.facets);
    EXPECT_EQ(error_of([&] { (void)classify_cells(m, e, e.facet_keys(), CancelCheck{}); }), r.message) << r.name;
  }

  // An interrupt stops the facet loop and the floods alike.
  const Envelope e = envelope_of(m, m.region_boundary_faces(shell));
  // The last count exceeds the number of facets, so a check made once per facet cannot reach it
  // and the stop must come in later work.
  for (const int n : {1, 50, static_cast<int>(e.facets.size()) + 20}) {
    StopAt stop{n};
    try {
      (void)classify_cells(m, e, e.facet_keys(), stop.check());
      // Reached when the call finished without throwing, which means that the stop was never
      // noticed.
      FAIL() << n;
    } catch (const Error& err) {
      EXPECT_EQ(err.kind(), Error::Kind::Interrupted);
    }
  }
}

TEST(Recovery, EdgeCorridorMatchesEveryCellTheSegmentMeets) {
  TetMesh m = random_mesh(400, 143);
  std::mt19937 rng(5);
  for (int k = 0; k < 30; ++k) {
    const auto a = static_cast<std::uint32_t>(rng() % m.points.size());
    const auto b = static_cast<std::uint32_t>(rng() % m.points.size());
    // A pair drawn twice the same has no segment, so fewer than 30 pairs may be tested.
    if (a == b) continue;
    std::vector<std::uint32_t> expected;
    for (std::uint32_t c = 0; c < m.cells.size(); ++c) {
      if (m.cells[c].dead) continue;
      // Touching an end is enough to count. A cell holding neither end cannot have one inside it,
      // since both ends are mesh vertices, so the segment can meet it only by meeting one of its
      // faces.
      bool meets = m.cells[c].holds(a) || m.cells[c].holds(b);
      for (int f = 0; f < 4 && !meets; ++f) {
        const Tri t = m.face_vertices(c, f);
        meets = segment_meets_triangle(m.points[a], m.points[b], Triangle{m.points[t[0]], m.points[t[1]], m.points[t[2]]});
      }
      if (meets) expected.push_back(c);
    }
    EXPECT_EQ(edge_corridor(m, a, b), expected) << a << " " << b;
    // A segment that is already an edge touches just cells that hold a or b, so the corridor must
    // equal the union of the two stars.
    if (m.has_edge(a, b)) {
      auto stars = m.star(a);
      const auto sb = m.star(b);
      stars.insert(stars.end(), sb.begin(), sb.end());
      std::sort(stars.begin(), stars.end());
      // Cells around the edge hold both ends and appear in both stars. unique drops adjacent
      // repeats only, hence the sort before it.
      stars.erase(std::unique(stars.begin(), stars.end()), stars.end());
      EXPECT_EQ(edge_corridor(m, a, b), stars);
    }
  }
}

TEST(Recovery, CrossesFacetInteriorIsStrict) {
  // The triangle lies in z = 0 with legs of length 4. Segment 3-4 pierces it at (1, 1, 0), inside
  // since 1 + 1 < 4; 6-7 pierces it at (2, 0, 0) on an edge; 8-9 passes through corner (0, 0, 0);
  // 4-10 stays at z = 1.
  const std::vector<Point3> p{{0, 0, 0}, {4, 0, 0}, {0, 4, 0}, {1, 1, -1}, {1, 1, 1}, {1, 1, 0}, {2, 0, -1}, {2, 0, 1},
                              {-1, -1, -1}, {1, 1, 1}, {0, 0, 1}};
  const Tri t{0, 1, 2};
  struct Case {
    const char* name;
    std::uint32_t a, b;
    bool crosses;
  };
  for (const Case& c : {Case{"through the inside", 3, 4, true}, Case{"an end in the plane", 5, 4, false},
                        Case{"through an edge", 6, 7, false}, Case{"through a corner", 8, 9, false},
                        Case{"one side", 4, 10, false}}) {
    EXPECT_EQ(crosses_facet_interior(p, c.a, c.b, t), c.crosses) << c.name;
    // Reversing both the segment and the winding must not change the answer, so callers need not
    // orient either one.
    EXPECT_EQ(crosses_facet_interior(p, c.b, c.a, Tri{0, 2, 1}), c.crosses) << c.name;
  }
}

TEST(Recovery, GrowCavityAddsOneLayer) {
  TetMesh m = random_mesh(200, 9);
  std::uint32_t c = 0;
  while (m.cells[c].dead) ++c;
  const auto one = grow_cavity(m.cells, std::vector<std::uint32_t>{c});
  std::vector<std::uint32_t> expected{c};
  // A neighbour of NO_CELL marks a hull face, across which there is nothing to add.
  for (const auto n : m.cells[c].neighbors)
    if (n != NO_CELL) expected.push_back(n);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(one, expected);
  std::vector<std::uint32_t> live;
  for (std::uint32_t i = 0; i < m.cells.size(); ++i)
    if (!m.cells[i].dead) live.push_back(i);
  EXPECT_EQ(grow_cavity(m.cells, live), live);  // nothing left to add
}

TEST(Recovery, RecoverEdgeRepairsMissingEdgesWithoutPoints) {
  // A flip through a face the segment crosses, unless that face is an envelope facet.
  {
    TetMesh m;
    // The sphere through the first four points has centre (0.5, 0.5, 0.5) and squared radius 0.75.
    // The fifth point is at squared distance 3 × 0.49 = 1.47, outside it, so the Delaunay mesh
    // keeps two cells sharing face 1-2-3, and segment 0-4 crosses that face at (1/3, 1/3, 1/3).
    m.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1.2, 1.2, 1.2}};
    m = TetMesh::bowyer_watson(m.points, CancelCheck{});
    ASSERT_FALSE(m.has_edge(0, 4));
    const std::vector<Tri> wall{{1, 2, 3}};
    const EnvelopeTables walled(wall);
    TetMesh kept = m;
    recover_edge(kept, 0, 4, walled, 16, 512);
    EXPECT_FALSE(kept.has_edge(0, 4));
    // The slot count shows that the refused repair did not grow the cell store either.
    EXPECT_EQ(kept.cells.size(), m.cells.size());
    recover_edge(m, 0, 4, EnvelopeTables(std::span<const Tri>{}), 16, 0);  // no step allowed
    EXPECT_FALSE(m.has_edge(0, 4));
    recover_edge(m, 0, 4, EnvelopeTables(std::span<const Tri>{}), 16, 512);
    EXPECT_TRUE(m.has_edge(0, 4));
    EXPECT_EQ(error_of([&] { m.validate(); }), "");
    // An edge of an envelope facet present in the mesh is never removed.
    const std::vector<Tri> facet{{0, 1, 4}};
    TetMesh guard = m;
    // The flip puts three cells around edge 0-4, so 0-1-4 is now a face. Checking this first
    // ensures the refusal below concerns a facet that is really present.
    ASSERT_FALSE(cells_on_face(guard, 0, 1, 4).empty());
    EXPECT_FALSE(try_remove_edge(guard, 0, 4, EnvelopeTables(facet), 16));
    EXPECT_TRUE(guard.has_edge(0, 4));
  }
  // Missing edges between nearby vertices of a random mesh: repaired, the volume kept.
  TetMesh m = random_mesh(500, 77);
  // cell_orient gives six times a cell's volume. The factor is left in, because the same sum is
  // taken after the repairs and compared relatively.
  const double v0 = [&] {
    double v = 0;
    for (const auto& c : m.cells)
      if (!c.dead) v += m.cell_orient(c.vertices);
    return v;
  }();
  const EnvelopeTables none(std::span<const Tri>{});
  int recovered = 0, tried = 0;
  for (std::uint32_t a = 0; a < 200 && tried < 25; ++a) {
    // The second-nearest vertex not joined to a.
    std::uint32_t best = a;
    double d2 = 1e300;
    for (std::uint32_t b = 0; b < m.points.size(); ++b) {
      // The edge test reads the mesh as the earlier repairs left it, so each choice depends on
      // those before it.
      if (b == a || m.has_edge(a, b)) continue;
      const auto& p = m.points[a];
      const auto& q = m.points[b];
      const double d = (p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) + (p[2] - q[2]) * (p[2] - q[2]);
      if (d < d2) {
        d2 = d;
        best = b;
      }
    }
    if (best == a) continue;
    ++tried;
    recover_edge(m, std::min(a, best), std::max(a, best), none, 16, 512);
    // Each edge is counted right after its own repair and not looked at again, whatever later
    // repairs do to it.
    recovered += m.has_edge(a, best);
    ASSERT_EQ(error_of([&] { m.validate(); }), "");
  }
  double v1 = 0;
  for (const auto& c : m.cells)
    if (!c.dead) v1 += m.cell_orient(c.vertices);
  EXPECT_NEAR(v1, v0, 1e-9 * v0);
  EXPECT_EQ(m.points.size(), 500u);
  // Not every edge has to succeed. The product is divided as integers, so 25 tries need 75 / 4 =
  // 18 recovered edges.
  EXPECT_GE(recovered, tried * 3 / 4);
}

namespace {

// A 1 x 1 x 0.5 box: the bottom a fan of `fan` facets from (0, 0, 0) over the x = 1 and y = 1
// edges, the top a grid x grid face, the sides stitched between their rows of nodes.
std::pair<std::vector<Point3>, std::vector<Tri>> fan_box(std::uint32_t fan, std::uint32_t grid) {
  std::vector<Point3> p{{0, 0, 0}};
  // Each of the two rim sides gets half of the fan. With fan = 24 the rim has 25 nodes and 24
  // facets; an odd fan is rounded down, so 5 gives 4 facets. fan must be at least 2, as half is a
  // divisor below.
  const std::uint32_t half = fan / 2;
  std::vector<std::uint32_t> rim;
  for (std::uint32_t k = 0; k <= half; ++k) {
    rim.push_back(static_cast<std::uint32_t>(p.size()));
    p.push_back({1, double(k) / half, 0});
  }
  // Starts at 1 because the corner (1, 1, 0) is already in the rim as rim[half].
  for (std::uint32_t k = 1; k <= half; ++k) {
    rim.push_back(static_cast<std::uint32_t>(p.size()));
    p.push_back({1 - double(k) / half, 1, 0});
  }
  std::vector<Tri> f;
  // The rim runs counter-clockwise seen from above, so taking rim[k + 1] before rim[k] turns the
  // normal down, out of the box.
  for (std::size_t k = 0; k + 1 < rim.size(); ++k) f.push_back({0, rim[k + 1], rim[k]});
  // Vertex 0 and the rim come first, then the top nodes with j running fastest. For fan_box(24, 6)
  // this is 26 + 7i + j, so top(1, 2) is 35. The push loop below must keep the same order.
  const auto top = [&](std::uint32_t i, std::uint32_t j) { return static_cast<std::uint32_t>(1 + rim.size() + i * (grid + 1) + j); };
  for (std::uint32_t i = 0; i <= grid; ++i)
    for (std::uint32_t j = 0; j <= grid; ++j) p.push_back({double(i) / grid, double(j) / grid, 0.5});
  for (std::uint32_t i = 0; i < grid; ++i)
    for (std::uint32_t j = 0; j < grid; ++j) {
      f.push_back({top(i, j), top(i + 1, j), top(i + 1, j + 1)});
      f.push_back({top(i, j), top(i + 1, j + 1), top(i, j + 1)});
    }
  // The strip between a bottom and a top row, both ordered along coordinate `axis` (sign s).
  const auto side = [&](std::vector<std::uint32_t> bottom, std::vector<std::uint32_t> upper, int axis, double s) {
    // Merges the two rows: each step advances the row whose next node comes first and adds one
    // triangle, so rows of 13 and 7 nodes give 12 + 6 = 18 facets. The sign s makes a falling
    // coordinate compare as a rising one.
    std::size_t i = 0, j = 0;
    while (i + 1 < bottom.size() || j + 1 < upper.size()) {
      // The size tests come before the coordinates are read. When one row is used up the other
      // must advance, and the loop condition ensures that it still can.
      if (i + 1 < bottom.size() && (j + 1 == upper.size() || s * p[bottom[i + 1]][axis] <= s * p[upper[j + 1]][axis])) {
        f.push_back({bottom[i], bottom[i + 1], upper[j]});
        ++i;
      } else {
        f.push_back({bottom[i], upper[j + 1], upper[j]});
        ++j;
      }
    }
  };
  // The four rows follow one another counter-clockwise around the box, seen from above, so one
  // winding in side() faces outward on all of them.
  std::vector<std::uint32_t> row0, row1, row2, row3;
  for (std::uint32_t i = 0; i <= grid; ++i) row0.push_back(top(i, 0));
  for (std::uint32_t j = 0; j <= grid; ++j) row1.push_back(top(grid, j));
  // The counter is unsigned: testing before the decrement visits grid down to 0 and stops without
  // wrapping.
  for (std::uint32_t i = grid + 1; i-- > 0;) row2.push_back(top(i, grid));
  for (std::uint32_t j = grid + 1; j-- > 0;) row3.push_back(top(0, j));
  side({0, rim.front()}, row0, 0, 1);
  side({rim.begin(), rim.begin() + half + 1}, row1, 1, 1);
  // The corner rim[half] ends the previous side and starts this one, so both strips share its
  // vertical edge and no gap is left.
  side({rim.begin() + half, rim.end()}, row2, 0, -1);
  side({rim.back(), 0}, row3, 1, -1);
  // For fan_box(24, 6) there are 26 + 49 = 75 points and 24 + 72 + 7 + 18 + 18 + 7 = 146 facets,
  // which is 2 × 75 - 4, as a closed surface without holes requires.
  return {p, f};
}

}  // namespace

TEST(Recovery, RecoverEdgeEndsARepeatingRunWhereTheWholeBudgetWould) {
  // On a flat fan the repairs of some edges swap two flat pairs back and forth for good; one call
  // with a step budget must leave the mesh as that many one-step calls do.
  const auto [points, facets] = fan_box(24, 6);
  const EnvelopeTables tables(facets);
  std::vector<EdgeKey> edges;
  // The smaller id goes first, so the two facets sharing an edge give the same key and unique can
  // drop one.
  for (const Tri& f : facets)
    for (int k = 0; k < 3; ++k) edges.push_back({std::min(f[k], f[(k + 1) % 3]), std::max(f[k], f[(k + 1) % 3])});
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  // In a run alternating between two states, an odd and an even budget end in different ones, so
  // ending such a run early must still land on the right state.
  for (const std::size_t budget : {std::size_t{29}, std::size_t{64}}) {
    TetMesh whole = TetMesh::bowyer_watson(points, CancelCheck{});
    TetMesh single = whole;
    // Each mesh keeps its own record of failed removals across all edges, so the records carry
    // over in the same way on both sides.
    FailedRemovals failed_whole, failed_single;
    std::size_t long_runs = 0;
    for (const EdgeKey& e : edges) {
      // Asking one mesh is enough, because the assertion below has shown both to be equal after
      // every earlier edge.
      if (whole.has_edge(e[0], e[1])) continue;
      recover_edge(whole, e[0], e[1], tables, 16, budget, &failed_whole);
      std::size_t steps = 0;
      for (; steps < budget && !single.has_edge(e[0], e[1]); ++steps)
        recover_edge(single, e[0], e[1], tables, 16, 1, &failed_single);
      // Counts the edges that used every step. Without at least one, the comparison would say
      // nothing about long repeating runs.
      long_runs += steps == budget;
      ASSERT_TRUE(pym::mesh_ops::internal::tet::testing::same_state(whole, single)) << "edge " << e[0] << "-" << e[1] << ", budget " << budget;
      ASSERT_EQ(failed_whole.size(), failed_single.size());
    }
    EXPECT_GT(long_runs, 0u);
    EXPECT_EQ(error_of([&] { whole.validate(); }), "");
  }
}

TEST(SurfaceRecut, BringsInTheOtherDiagonalOfAFlatHullPair) {
  // A box with one inner point: each side of the hull is two coplanar triangles.
  std::vector<Point3> box;
  // Bits 0, 1 and 2 of i choose x, y and z, so corner 6 is (0, 1, 1.5).
  for (int i = 0; i < 8; ++i) box.push_back({2.0 * (i & 1), 1.0 * ((i >> 1) & 1), 1.5 * ((i >> 2) & 1)});
  box.push_back({0.9, 0.45, 0.8});
  const TetMesh base = TetMesh::bowyer_watson(box, CancelCheck{});
  const EnvelopeTables none(std::span<const Tri>{});
  int recut = 0;
  for (std::uint32_t u = 0; u < 8; ++u)
    for (std::uint32_t w = u + 1; w < 8; ++w) {
      // Face diagonals: the corners differ in exactly two coordinates.
      if (std::popcount(u ^ w) != 2) continue;
      TetMesh m = base;
      if (m.has_edge(u, w)) {
        // Present already: the patch is the two faces at u that hold w, and no change is needed
        // from recover_edge.
        recover_edge(m, u, w, none, 16, 512);
        EXPECT_EQ(m.cells.size(), base.cells.size());
        continue;
      }
      ASSERT_TRUE(surface_recut(m, u, w, none, 16)) << u << " " << w;
      ++recut;
      EXPECT_TRUE(m.has_edge(u, w));
      EXPECT_EQ(error_of([&] { m.validate(); }), "");
      double v = 0;
      for (const auto& c : m.cells)
        if (!c.dead) v += m.cell_orient(c.vertices);
      // The box holds 2 × 1 × 1.5 = 3, and the orientation sum is six times that.
      EXPECT_NEAR(v, 6.0 * 3.0, 1e-12);
      // A patch holding an envelope facet is left alone.
      TetMesh kept = base;
      const auto faces = hull_faces_at(kept, u);
      std::vector<Tri> facets;
      for (const auto& h : faces) {
        const Tri t = kept.face_vertices(h.first, h.second);
        // A zero orientation keeps the hull faces at u whose plane also holds w, which are those
        // on the side that the diagonal would cross.
        if (orient3d(box[t[0]], box[t[1]], box[t[2]], box[w]) == 0) facets.push_back(t);
      }
      ASSERT_FALSE(facets.empty());
      EXPECT_FALSE(surface_recut(kept, u, w, EnvelopeTables(facets), 16));
      EXPECT_FALSE(kept.has_edge(u, w));
    }
  // The box has twelve face diagonals, two on each side. The mesh already holds one of each pair,
  // leaving six to bring in.
  EXPECT_EQ(recut, 6);
  // An edge through the inside of the volume (the long diagonal) has no coplanar hull face.
  TetMesh m = base;
  EXPECT_FALSE(surface_recut(m, 0, 7, none, 16));
  EXPECT_EQ(m.cells.size(), base.cells.size());
}

namespace {

Envelope surface(std::vector<Point3> points, std::vector<Tri> facets) {
  Envelope e;
  e.points = std::move(points);
  e.facets = std::move(facets);
  // signed_volume reads the points and facets, so it must come after both are in place.
  e.volume = e.signed_volume();
  return e;
}

// Corners i = x + 2y + 4z of a box; `flip` picks the other diagonal on every side.
Envelope box(bool flip) {
  std::vector<Point3> p;
  for (int i = 0; i < 8; ++i) p.push_back({2.0 * (i & 1), 1.0 * ((i >> 1) & 1), 1.5 * ((i >> 2) & 1)});
  // Each side lists its corners counter-clockwise seen from outside. Both ways of cutting it below
  // keep that order, so either diagonal gives outward normals; for the bottom they are 0-3 and
  // 2-1.
  const std::uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  std::vector<Tri> f;
  for (const auto& q : quads) {
    if (flip) {
      f.push_back({q[1], q[2], q[3]});
      f.push_back({q[1], q[3], q[0]});
    } else {
      f.push_back({q[0], q[1], q[2]});
      f.push_back({q[0], q[2], q[3]});
    }
  }
  return surface(p, f);
}

// Schönhardt's twisted prism: no tetrahedralization without an added point.
Envelope schoenhardt() {
  std::vector<Point3> p;
  for (int k = 0; k < 3; ++k) {
    const double a = 2 * M_PI * k / 3;
    p.push_back({std::cos(a), std::sin(a), 0});
  }
  for (int k = 0; k < 3; ++k) {
    // The upper triangle is turned by 0.5 radians against the lower one, which makes the three
    // sides non-planar.
    const double a = 2 * M_PI * k / 3 + 0.5;
    p.push_back({std::cos(a), std::sin(a), 1});
  }
  std::vector<Tri> f{{0, 2, 1}, {3, 4, 5}};
  for (std::uint32_t k = 0; k < 3; ++k) {
    const std::uint32_t k1 = (k + 1) % 3;
    // Each side is cut along k to 3 + k1, whose ends are 120 degrees plus the twist apart. This is
    // the longer diagonal and passes nearer the axis, so the side folds into the solid; the other
    // one would bulge outward.
    f.push_back({k, k1, 3 + k1});
    f.push_back({k, 3 + k1, 3 + k});
  }
  return surface(p, f);
}

}  // namespace

TEST(RecoverBoundary, RecoversEnvelopesThenClassifiesTheirVolume) {
  struct Case {
    const char* name;
    Envelope envelope;
  };
  Envelope hollow = box(false);  // a box with a smaller box cut out, wound inward
  {
    const Envelope inner = box(true);
    // The offset is read before the inner points are appended; afterwards it would no longer be
    // the index of the first of them.
    const auto n = static_cast<std::uint32_t>(hollow.points.size());
    // The inner box spans 0.5 to 1.3, 0.3 to 0.7 and 0.4 to 1.0, strictly inside the outer one, so
    // the two shells do not touch.
    for (const Point3& q : inner.points) hollow.points.push_back({0.5 + 0.4 * q[0], 0.3 + 0.4 * q[1], 0.4 + 0.4 * q[2]});
    for (const Tri& f : inner.facets) hollow.facets.push_back({n + f[0], n + f[2], n + f[1]});
    // surface() measured the outer box alone. With the cavity the volume is 3 - 0.4³ × 3 = 2.808,
    // which the classified cells must add up to.
    hollow.volume = hollow.signed_volume();
  }
  const Case cases[] = {{"box", box(false)}, {"box, other diagonals", box(true)}, {"box with a cavity", hollow}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Envelope& e = c.envelope;
    ASSERT_GT(e.volume, 0.0);
    TetMesh m = TetMesh::bowyer_watson(e.points, CancelCheck{});
    const auto missing = recover_boundary(m, e, RecoveryEffort{}, CancelCheck{});
    ASSERT_TRUE(missing.empty()) << missing.size() << " missing, first kind " << missing[0].kind;
    // Recovery here has to work by re-tiling alone, without adding a point.
    EXPECT_EQ(m.points.size(), e.points.size());
    ASSERT_EQ(error_of([&] { m.validate(); }), "");
    for (const Tri& f : e.facets) EXPECT_FALSE(cells_on_face(m, f[0], f[1], f[2]).empty());
    const auto inside = classify_cells(m, e, e.facet_keys(), CancelCheck{});
    double v = 0;
    for (std::uint32_t i = 0; i < m.cells.size(); ++i)
      if (inside[i]) v += m.cell_orient(m.cells[i].vertices) / 6.0;
    EXPECT_NEAR(v, e.volume, 1e-9 * e.volume);
  }

  // Already present (a hull given as the envelope): nothing changes.
  TetMesh m = random_mesh(100, 4);
  std::vector<std::uint32_t> live;
  for (std::uint32_t i = 0; i < m.cells.size(); ++i)
    if (!m.cells[i].dead) live.push_back(i);
  const Envelope hull = surface(m.points, m.region_boundary_faces(live));
  const auto before = m.cells.size();
  // The free list is compared as well as the slot count, since a repair could free or reuse slots
  // without growing the store.
  const auto free_before = m.free_cells;
  EXPECT_TRUE(recover_boundary(m, hull, RecoveryEffort{}, CancelCheck{}).empty());
  EXPECT_EQ(m.cells.size(), before);
  EXPECT_EQ(m.free_cells, free_before);

  // Schönhardt's prism cannot be recovered without a point: what is missing is reported, edges
  // before facets, and the mesh stays valid.
  const Envelope s = schoenhardt();
  ASSERT_GT(s.volume, 0.0);
  for (const RecoveryEffort effort : {RecoveryEffort{}, RecoveryEffort{0, 24, 2}}) {
    TetMesh sm = TetMesh::bowyer_watson(s.points, CancelCheck{});
    const auto left = recover_boundary(sm, s, effort, CancelCheck{});
    ASSERT_FALSE(left.empty());
    EXPECT_TRUE(std::is_sorted(left.begin(), left.end(), [](const SurfaceSplit& x, const SurfaceSplit& y) { return x.kind < y.kind; }));
    for (const auto& split : left)
      if (split.kind == SurfaceSplit::Edge) {
        // A missing edge is reported with its smaller vertex id first.
        EXPECT_LT(split.nodes[0], split.nodes[1]);
      }
    EXPECT_EQ(error_of([&] { sm.validate(); }), "");
  }

  // An interrupt before an edge or a facet is thrown.
  StopAt stop{5};
  // The mesh is built with a check of its own, so the stop counts just the checks made during
  // recovery.
  TetMesh tm = TetMesh::bowyer_watson(box(true).points, CancelCheck{});
  try {
    (void)recover_boundary(tm, box(true), RecoveryEffort{}, stop.check());
    FAIL();
  } catch (const Error& err) {
    EXPECT_EQ(err.kind(), Error::Kind::Interrupted);
  }
  // An interrupt must not leave a replacement half done: the mesh it stops in is still valid.
  EXPECT_EQ(error_of([&] { tm.validate(); }), "");
}
