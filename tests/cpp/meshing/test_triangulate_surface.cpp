// The constrained Delaunay triangulation of contours: the Delaunay property after construction
// and refinement (exact in-circle on the jittered points), the reasons refinement may leave a bad
// triangle, quadrangle pairing, and results that do not depend on the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "base/parallel.hpp"
#include "containers/mesh.hpp"
#include "atoms/coords.hpp"
#include "meshing/predicates.hpp"
#include "meshing/triangulate_surface/cdt_mesh.hpp"
#include "meshing/triangulate_surface/pair_quads.hpp"
#include "meshing/triangulate_surface/refine.hpp"
#include "meshing/triangulate_surface/triangulate_surface.hpp"
#include "meshing/validity.hpp"

namespace {

using namespace pym;
using namespace pym::mesh_ops;
using namespace pym::mesh_ops::internal;

// The in-circle determinant of d against the circle through a, b, c, exactly (its sign).
double incircle_sign(const Point2& a, const Point2& b, const Point2& c, const Point2& d) {
  const Expansion adx = Expansion::difference(a[0], d[0]), ady = Expansion::difference(a[1], d[1]);
  const Expansion bdx = Expansion::difference(b[0], d[0]), bdy = Expansion::difference(b[1], d[1]);
  const Expansion cdx = Expansion::difference(c[0], d[0]), cdy = Expansion::difference(c[1], d[1]);
  const Expansion zero{0.0};
  const Expansion bc = expansion_det2(bdx, cdy, cdx, bdy);
  const Expansion ca = expansion_det2(cdx, ady, adx, cdy);
  const Expansion ab = expansion_det2(adx, bdy, bdx, ady);
  return expansion_sum(expansion_sum(expansion_product(expansion_norm2(adx, ady, zero), bc),
                                     expansion_product(expansion_norm2(bdx, bdy, zero), ca)),
                       expansion_product(expansion_norm2(cdx, cdy, zero), ab))
      .estimate();
}

// Contours as point lists with their loops: a comb (outer, non-convex) with a square hole.
struct Contour {
  std::vector<Point2> points;
  std::vector<cdt::LoopSpan> loops;
  void add_loop(const std::vector<Point2>& corners, int pieces) {
    const std::size_t start = points.size();
    for (std::size_t i = 0; i < corners.size(); ++i) {
      const Point2& a = corners[i];
      const Point2& b = corners[(i + 1) % corners.size()];
      for (int k = 0; k < pieces; ++k)
        points.push_back({a[0] + (b[0] - a[0]) * k / pieces, a[1] + (b[1] - a[1]) * k / pieces});
    }
    loops.push_back({start, points.size() - start});
  }
};

Contour comb_with_hole() {
  Contour c;
  c.add_loop({{0, 0}, {5, 0}, {5, 3}, {4.5, 3}, {4.5, 1}, {3.5, 1}, {3.5, 3}, {3, 3}, {3, 1}, {2, 1}, {2, 3}, {1.5, 3},
              {1.5, 1}, {0.5, 1}, {0.5, 3}, {0, 3}},
             3);
  c.add_loop({{2.5, 0.2}, {2.5, 0.6}, {4.0, 0.6}, {4.0, 0.2}}, 2);  // clockwise
  return c;
}

Contour disc(int n) {
  Contour c;
  std::vector<Point2> ring;
  for (int i = 0; i < n; ++i) {
    const double t = 2 * std::numbers::pi * i / n;
    ring.push_back({std::cos(t), std::sin(t)});
  }
  c.add_loop(ring, 1);
  return c;
}

// Every unconstrained edge between two interior triangles whose union is strictly convex (on the
// true points, where flips are allowed) is locally Delaunay on the jittered points.
void expect_locally_delaunay(const cdt::CdtMesh& m) {
  std::size_t checked = 0;
  for (std::size_t s = 0; s < m.slots(); ++s) {
    const auto& t = m.triangles[s];
    if (t.removed || !m.interior[s]) continue;
    for (int k = 0; k < 3; ++k) {
      if (t.constrained[k] || !m.live(t.nbr[k]) || !m.interior[t.nbr[k]]) continue;
      const auto& u = m.triangles[t.nbr[k]];
      const std::uint32_t p = t.v[k], q = t.v[(k + 1) % 3], r = t.v[(k + 2) % 3];
      const int e = u.edge(q, p);
      ASSERT_LT(e, 3) << "links";
      const std::uint32_t o = u.v[(e + 2) % 3];
      const auto& P = m.points;
      if (!(orient2d(P[r], P[p], P[o]) > 0 && orient2d(P[r], P[o], P[q]) > 0)) continue;
      const auto& J = m.jittered;
      EXPECT_LE(incircle_sign(J[p], J[q], J[r], J[o]), 0.0) << "slot " << s << " edge " << k;
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
}

TEST(Cdt, ConstructionAndRefinementAreLocallyDelaunay) {
  for (const Contour& c : {comb_with_hole(), disc(40)}) {
    cdt::CdtMesh m = cdt::build(c.points, c.loops, CancelCheck{});
    // every contour segment is an edge, constrained, with the domain on its left
    for (const auto& l : c.loops)
      for (std::size_t k = 0; k < l.count; ++k) {
        const auto a = static_cast<std::uint32_t>(l.start + k), b = static_cast<std::uint32_t>(l.start + (k + 1) % l.count);
        const auto ab = m.find_edge(a, b), ba = m.find_edge(b, a);
        ASSERT_GE(ab, 0);
        EXPECT_TRUE(m.triangles[ab].constrained[m.triangles[ab].edge(a, b)]);
        EXPECT_TRUE(m.interior[ab]);
        if (ba >= 0) {  // outside the hull, the other side went with the super-triangle
          EXPECT_TRUE(m.triangles[ba].constrained[m.triangles[ba].edge(b, a)]);
          EXPECT_FALSE(m.interior[ba]);
        }
      }
    expect_locally_delaunay(m);
    const double h = 0.15;
    cdt::refine_surface_triangulation(m, h, CancelCheck{});
    expect_locally_delaunay(m);
    const std::size_t refined = m.points.size();

    // A triangle refinement leaves bad has a reason: its circumcentre is degenerate, outside, on
    // a contour segment's diametral circle, or near a point; or it is small enough to be left.
    const auto& P = m.points;
    std::size_t bad = 0;
    for (std::size_t s = 0; s < m.slots(); ++s) {
      const auto& t = m.triangles[s];
      if (t.removed || !m.interior[s]) continue;
      const Point2 p0 = P[t.v[0]], p1 = P[t.v[1]], p2 = P[t.v[2]];
      const double l[3] = {std::hypot(p1[0] - p0[0], p1[1] - p0[1]), std::hypot(p2[0] - p1[0], p2[1] - p1[1]),
                           std::hypot(p0[0] - p2[0], p0[1] - p2[1])};
      const double longest = std::max({l[0], l[1], l[2]}), shortest = std::min({l[0], l[1], l[2]});
      const double angle = cdt::min_angle(p0, p1, p2);
      const bool too_long = longest > h;
      const bool too_sharp = angle < 20.0 * std::numbers::pi / 180 && shortest >= 0.01 * h;
      if (!too_long && !too_sharp) continue;
      ++bad;
      const double D = 2 * (p0[0] * (p1[1] - p2[1]) + p1[0] * (p2[1] - p0[1]) + p2[0] * (p0[1] - p1[1]));
      const double n0 = p0[0] * p0[0] + p0[1] * p0[1], n1 = p1[0] * p1[0] + p1[1] * p1[1],
                   n2 = p2[0] * p2[0] + p2[1] * p2[1];
      const Point2 C{(n0 * (p1[1] - p2[1]) + n1 * (p2[1] - p0[1]) + n2 * (p0[1] - p1[1])) / D,
                     (n0 * (p2[0] - p1[0]) + n1 * (p0[0] - p2[0]) + n2 * (p1[0] - p0[0])) / D};
      const Point2 d = cdt::jitter(m.points.size(), m.jitter_eps);
      const std::size_t o = cdt::locate_triangle(m, s, C, {C[0] + d[0], C[1] + d[1]});
      const auto& ot = m.triangles[o];
      const bool outside = !m.interior[o] || cdt::orient(P[ot.v[0]], P[ot.v[1]], C) < 0 ||
                           cdt::orient(P[ot.v[1]], P[ot.v[2]], C) < 0 || cdt::orient(P[ot.v[2]], P[ot.v[0]], C) < 0;
      cdt::Encroachment e;
      for (const std::int64_t x : {std::int64_t(s), std::int64_t(t.nbr[0]), std::int64_t(t.nbr[1]),
                                   std::int64_t(t.nbr[2]), std::int64_t(o), std::int64_t(ot.nbr[0]),
                                   std::int64_t(ot.nbr[1]), std::int64_t(ot.nbr[2])})
        cdt::most_encroached_segment(m, C, x, e);
      double near = std::numeric_limits<double>::infinity();
      for (const std::int64_t x : {std::int64_t(o), std::int64_t(ot.nbr[0]), std::int64_t(ot.nbr[1]), std::int64_t(ot.nbr[2])})
        if (m.live(x))
          for (std::uint32_t v : m.triangles[x].v) near = std::min(near, std::hypot(C[0] - P[v][0], C[1] - P[v][1]));
      const bool close = near < 0.5 * std::hypot(C[0] - p0[0], C[1] - p0[1]);
      const bool degenerate = std::fabs(cdt::orient(p0, p1, p2)) < 1e-24 || !std::isfinite(C[0]);
      EXPECT_TRUE(outside || e.found || close || degenerate) << "slot " << s;
    }
    EXPECT_LT(bad, m.slots());
    cdt::refine_surface_triangulation(m, h, CancelCheck{});  // nothing left to do
    EXPECT_EQ(m.points.size(), refined);
  }
}

TEST(Cdt, ConstructionRefusesAZeroExtentAndReportsCancellation) {
  const std::vector<Point2> same(4, Point2{1.0, 1.0});
  const cdt::LoopSpan loop{0, 4};
  try {
    (void)cdt::build(same, std::span(&loop, 1), CancelCheck{});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "triangulate_surface: contour is degenerate (zero extent)");
  }
  const Contour c = disc(12);
  int calls = 0;
  const CancelCheck stop([](void* n) {
    if (++*static_cast<int*>(n) == 5) throw Error::interrupted();
  }, &calls);
  EXPECT_THROW((void)cdt::build(c.points, c.loops, stop), Error);
  EXPECT_EQ(calls, 5);
}

TEST(Cdt, JitterBreaksEvenlySpacedRows) {
  // Points of one row, with indices in arithmetic progression: their jittered copies are never
  // collinear, in any direction of the row.
  for (const Point2 step : {Point2{1.0, 0.0}, Point2{1.0, 1.0}, Point2{0.0, 1.0}}) {
    std::size_t zero = 0;
    for (std::size_t i = 0; i + 6 < 3000; ++i) {
      Point2 q[3];
      for (int k = 0; k < 3; ++k) {
        const std::size_t index = i + 3 * k;
        const Point2 d = cdt::jitter(index, 1e-3);
        q[k] = {index * step[0] + d[0], index * step[1] + d[1]};
      }
      if (cdt::orient(q[0], q[1], q[2]) == 0.0) ++zero;
    }
    EXPECT_EQ(zero, 0u);
  }
  for (std::size_t i : {0u, 1u, 77u, 1000000u}) {
    const Point2 d = cdt::jitter(i, 2.0);
    EXPECT_TRUE(d[0] >= -1.0 && d[0] < 1.0 && d[1] >= -1.0 && d[1] < 1.0 && d[0] != d[1]);
  }
}

// improve_min_angle as plainly described: passes over the live interior slots in slot order, each
// edge judged on the triangle as it stands, flipped when the smaller minimum angle of the pair
// gains more than 1e-6.
void improve_plainly(cdt::CdtMesh& m, int max_passes) {
  const auto& P = m.points;
  for (int pass = 0; pass < max_passes; ++pass) {
    bool flipped = false;
    for (std::size_t s = 0; s < m.slots(); ++s) {
      if (m.triangles[s].removed || !m.interior[s]) continue;
      for (int k = 0; k < 3; ++k) {
        const auto& t = m.triangles[s];
        const std::int32_t un = t.nbr[k];
        if (t.constrained[k] || !m.live(un) || !m.interior[un]) continue;
        const std::uint32_t a = t.v[k], b = t.v[(k + 1) % 3], c = t.v[(k + 2) % 3];
        const auto& u = m.triangles[un];
        const int e = u.edge(b, a);
        if (e == 3) continue;
        const std::uint32_t d = u.v[(e + 2) % 3];
        if (!(orient2d(P[c], P[a], P[d]) > 0 && orient2d(P[c], P[d], P[b]) > 0)) continue;
        const double before = std::min(cdt::min_angle(P[a], P[b], P[c]), cdt::min_angle(P[b], P[a], P[d]));
        const double after = std::min(cdt::min_angle(P[c], P[a], P[d]), cdt::min_angle(P[c], P[d], P[b]));
        if (after > before + 1e-6) {
          cdt::flip_edge(m, s, k);
          flipped = true;
        }
      }
    }
    if (!flipped) break;
  }
}

// An n × n grid of unit squares, each cut into two triangles by the same diagonal: every pair
// across a diagonal is co-circular, with angles of 45° and 90°.
cdt::CdtMesh square_grid(int n) {
  cdt::CdtMesh m;
  const auto at = [&](int i, int j) { return static_cast<std::uint32_t>(j * (n + 1) + i); };
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) m.add_point({double(i), double(j)}, i == 0 || j == 0 || i == n || j == n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      for (const std::array<std::uint32_t, 3> v : {std::array{at(i, j), at(i + 1, j), at(i + 1, j + 1)},
                                                   std::array{at(i, j), at(i + 1, j + 1), at(i, j + 1)}}) {
        const std::size_t s = m.take_slot();
        m.write(s, v, {-1, -1, -1}, {0, 0, 0});
        m.interior[s] = 1;
      }
  cdt::rebuild_adjacency(m);
  m.track_corners = false;
  return m;
}

TEST(Cdt, ImproveMinAngleFlipsAsThePlainPasses) {
  // Meshes whose inner points are then moved at random by up to a share of the size (a move
  // that would fold a triangle is not made): refined ones, from nearly equilateral triangles,
  // where most pairs are decided without their corners, to sharp ones, where many pairs flip;
  // and a grid of co-circular pairs with right angles, where a flip gains little either way.
  const auto refined = [](const Contour& c) {
    cdt::CdtMesh m = cdt::build(c.points, c.loops, CancelCheck{});
    cdt::refine_surface_triangulation(m, 0.15, CancelCheck{});
    return std::pair{m, 0.15};
  };
  const std::vector<std::pair<cdt::CdtMesh, double>> meshes{refined(comb_with_hole()), refined(disc(40)),
                                                          {square_grid(24), 1.0}};
  for (const double share : {0.02, 0.1, 0.25, 0.45}) {
    for (const auto& [mesh, h] : meshes) {
      cdt::CdtMesh m = mesh;
      std::mt19937_64 rng(7);
      std::uniform_real_distribution<double> step(-share * h, share * h);
      std::vector<std::vector<std::size_t>> around(m.points.size());
      for (std::size_t s = 0; s < m.slots(); ++s)
        if (!m.triangles[s].removed)
          for (std::uint32_t v : m.triangles[s].v) around[v].push_back(s);
      for (std::size_t i = 0; i < m.points.size(); ++i) {
        if (m.contour_flags[i]) continue;
        const Point2 was = m.points[i];
        m.points[i] = {was[0] + step(rng), was[1] + step(rng)};
        for (std::size_t s : around[i]) {
          const auto& v = m.triangles[s].v;
          if (!(orient2d(m.points[v[0]], m.points[v[1]], m.points[v[2]]) > 0)) m.points[i] = was;
        }
      }
      cdt::CdtMesh plain = m;
      for (const int passes : {6, 4}) {
        cdt::improve_min_angle(m, passes);
        improve_plainly(plain, passes);
        ASSERT_EQ(m.slots(), plain.slots());
        for (std::size_t s = 0; s < m.slots(); ++s) {
          EXPECT_EQ(m.triangles[s].v, plain.triangles[s].v) << "share " << share << " slot " << s;
          EXPECT_EQ(m.triangles[s].nbr, plain.triangles[s].nbr) << "share " << share << " slot " << s;
        }
      }
    }
  }
}

TEST(PairTriangles, UnitSquareAndNonConvexPairs) {
  const std::vector<Point2> square{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const std::vector<std::uint32_t> two{0, 1, 2, 0, 2, 3};
  const QuadPairing q = pair_triangles_into_quads(square, two);
  EXPECT_EQ(q.quads, (std::vector<std::uint32_t>{1, 2, 3, 0}));
  EXPECT_TRUE(q.triangles.empty());
  const std::vector<Point2> dart{{0, 0}, {2, 0}, {0.5, 0.5}, {0, 2}};  // reflex at 2
  const QuadPairing d = pair_triangles_into_quads(dart, two);
  EXPECT_TRUE(d.quads.empty());
  EXPECT_EQ(d.triangles, two);
  EXPECT_TRUE(pair_triangles_into_quads(square, {}).quads.empty());
}

TEST(ClipCavity, ChainsOfMPointsGiveMMinusTwoTriangles) {
  const std::vector<Point2> p{{0, 0}, {1, -1}, {2, -0.2}, {3, -1}, {4, 0}};
  const std::vector<std::uint32_t> chain{0, 1, 2, 3, 4};
  const auto tris = cdt::clip_cavity_polygon(chain, p, p);
  ASSERT_EQ(tris.size(), 3u);
  for (const auto& t : tris) EXPECT_GT(cdt::orient(p[t[0]], p[t[1]], p[t[2]]), 0);
  EXPECT_TRUE(cdt::clip_cavity_polygon(std::vector<std::uint32_t>{0, 1}, p, p).empty());
}

std::pair<std::vector<std::vector<std::uint32_t>>, std::vector<double>> fill(ElementType type) {
  const CoordsHandle c = CoordsHandle::make(Coords::create(2));
  const int n = 64;
  std::vector<double> xy;
  for (int i = 0; i < n; ++i) {
    const double t = 2 * std::numbers::pi * i / n;
    xy.push_back(std::cos(t));
    xy.push_back(std::sin(t));
  }
  const auto r = c.write()->add_nodes(xy);
  std::vector<std::uint32_t> segs;
  for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(n); ++i) {
    segs.push_back(r.first + i);
    segs.push_back(r.first + (i + 1) % n);
  }
  Mesh contour;
  contour.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(c, ElementType::SEG2, segs)));
  const Mesh out = triangulate_surface(contour, type, {.size = 0.08}, CancelCheck{});
  std::vector<std::vector<std::uint32_t>> conn;
  for (const auto& h : out.subs()) {
    const auto sub = h.read();
    conn.emplace_back(sub->connectivity().begin(), sub->connectivity().end());
  }
  const auto pos = c.read()->active_positions();
  return {conn, std::vector<double>(pos.begin(), pos.end())};
}

TEST(TriangulateSurface, ResultsDoNotDependOnTheThreadCount) {
  for (ElementType type : {ElementType::TRI3, ElementType::QUA4}) {
    decltype(fill(type)) one;
    {
      par::ThreadLimit limit(1);
      one = fill(type);
    }
    EXPECT_GT(one.first.front().size(), 300u);
    for (std::size_t threads : {2u, 8u}) {
      par::ThreadLimit limit(threads);
      const auto r = fill(type);
      EXPECT_EQ(r.first, one.first) << threads;
      EXPECT_EQ(r.second, one.second) << threads;
    }
  }
}

// The quick screen of the result check may only pass triangles the shared rule passes: around
// the smallest sine it allows at an obtuse corner, turned either way, with corners repeated, and
// on random near-flat triangles; it passes plainly good ones.
TEST(TriangulateSurface, QuickTriangleScreenPassesOnlyValidTriangles) {
  const std::uint32_t tri[3] = {0, 1, 2};
  const auto agree = [&](const std::vector<Point2>& p) {
    const bool quick = surely_valid_triangle(p, tri);
    if (quick) {
      EXPECT_FALSE(cell_fault(p, tri).has_value()) << p[0][0] << " " << p[2][0] << " " << p[2][1];
    }
    return quick;
  };
  // An apex above the middle of a unit base, at heights giving sines around kMinCornerSine.
  for (const double sine : {0.5e-4, 0.99e-4, 1e-4, 1.01e-4, 1.4e-4, 1.42e-4, 2e-4, 1e-2}) {
    const double height = std::tan(std::asin(sine) / 2) / 2;
    for (const double scale : {1.0, 1e-3, 1e3})
      for (const Point2 origin : {Point2{0.0, 0.0}, Point2{0.3, -0.7}}) {
        const auto at = [&](double x, double y) { return Point2{origin[0] + scale * x, origin[1] + scale * y}; };
        const bool valid = agree({at(0, 0), at(1, 0), at(0.5, height)});
        EXPECT_EQ(valid, sine >= 1.42e-4) << sine;
        EXPECT_FALSE(agree({at(0, 0), at(0.5, height), at(1, 0)}));  // clockwise
      }
  }
  EXPECT_FALSE(agree({{0, 0}, {0, 0}, {0, 1}}));
  EXPECT_FALSE(agree({{0, 0}, {1, 0}, {2, 0}}));
  EXPECT_TRUE(agree({{0, 0}, {1, 0}, {0.5, 0.8}}));
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0), lift(-3e-4, 3e-4);
  for (int k = 0; k < 20000; ++k) {
    const Point2 a{u(rng), u(rng)}, b{u(rng), u(rng)};
    const double t = 0.5 + 0.5 * u(rng), off = lift(rng);
    agree({a, b, {a[0] + t * (b[0] - a[0]) - off * (b[1] - a[1]), a[1] + t * (b[1] - a[1]) + off * (b[0] - a[0])}});
  }
}

}  // namespace
