// Exact triangle and segment intersection tests and the facet crossing search.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/parallel.hpp"
#include "meshing/tetrahedralization/intersect.hpp"

using namespace pym;
using namespace pym::mesh_ops::internal::tet;

namespace {

using Facet = std::array<std::uint32_t, 3>;

// Facets name their corners by index into points, so two facets share a node only when the indices
// are equal; two nodes at the same position still count as different.
struct Surface {
  std::vector<Point3> points;
  std::vector<Facet> facets;
};

// A closed latitude-longitude sphere of radius 1, wound outward.
Surface uv_sphere(int rings, int sectors) {
  Surface s;
  s.points.push_back({0, 0, 1});
  for (int r = 1; r < rings; ++r)
    for (int k = 0; k < sectors; ++k) {
      // r runs from 1 to rings - 1, so th stays strictly between 0 and pi and no ring collapses
      // onto a pole.
      const double th = M_PI * r / rings, ph = 2 * M_PI * k / sectors;
      s.points.push_back({std::sin(th) * std::cos(ph), std::sin(th) * std::sin(ph), std::cos(th)});
    }
  s.points.push_back({0, 0, -1});
  // Node 0 is the north pole, so ring r starts at 1 + (r - 1) * sectors. The modulo closes the
  // ring: with 14 sectors, at(1, 13) is 14 and at(1, 14) is 1 again. Rings count from 1.
  const auto at = [&](int r, int k) { return static_cast<std::uint32_t>(1 + (r - 1) * sectors + (k % sectors)); };
  const auto south = static_cast<std::uint32_t>(s.points.size() - 1);
  for (int k = 0; k < sectors; ++k) s.facets.push_back({0, at(1, k), at(1, k + 1)});
  for (int r = 1; r + 1 < rings; ++r)
    for (int k = 0; k < sectors; ++k) {
      // Both halves of the quadrangle use the diagonal from at(r, k) to at(r + 1, k + 1), so they
      // share an edge by index and the surface stays closed.
      s.facets.push_back({at(r, k), at(r + 1, k), at(r + 1, k + 1)});
      s.facets.push_back({at(r, k), at(r + 1, k + 1), at(r, k + 1)});
    }
  // The ring nodes come in the reverse order of the north cap, which keeps the winding outward at
  // the south pole.
  for (int k = 0; k < sectors; ++k) s.facets.push_back({south, at(rings - 1, k + 1), at(rings - 1, k)});
  return s;
}

// Reference answer for the search: tries the pairs with i < j in ascending order and returns the
// first that meets, so the result is the pair with the lowest i and, for that i, the lowest j.
// Facets sharing two or three nodes match neither condition and are passed over.
std::optional<std::pair<std::uint32_t, std::uint32_t>> brute_force(const Surface& s) {
  for (std::uint32_t i = 0; i < s.facets.size(); ++i)
    for (std::uint32_t j = i + 1; j < s.facets.size(); ++j) {
      const Facet &a = s.facets[i], &b = s.facets[j];
      // ka and kb are the positions of the last matching corner, so they identify the shared node
      // only when shares is 1. The other two corners, (ka + 1) % 3 and (ka + 2) % 3, then span the
      // opposite edge.
      int shares = 0, ka = 0, kb = 0;
      for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 3; ++y)
          if (a[x] == b[y]) {
            ++shares;
            ka = x;
            kb = y;
          }
      const Triangle ta{s.points[a[0]], s.points[a[1]], s.points[a[2]]};
      const Triangle tb{s.points[b[0]], s.points[b[1]], s.points[b[2]]};
      // Sharing one node, they meet beyond it when an opposite edge meets the other facet.
      if (shares == 1 && (segment_meets_triangle(s.points[a[(ka + 1) % 3]], s.points[a[(ka + 2) % 3]], tb) ||
                          segment_meets_triangle(s.points[b[(kb + 1) % 3]], s.points[b[(kb + 2) % 3]], ta)))
        return std::pair{i, j};
      // Only for facets without a common node: a shared corner alone would already make
      // triangles_meet true.
      if (shares == 0 && triangles_meet(ta, tb)) return std::pair{i, j};
    }
  return std::nullopt;
}

}  // namespace

TEST(Intersect, SegmentsOfThePlane) {
  struct Case {
    const char* name;
    Point2 a, b, c, d;
    bool meet;
  };
  const Case cases[] = {
      {"crossing", {0, 0}, {2, 2}, {0, 2}, {2, 0}, true},
      {"touching at an end", {0, 0}, {1, 1}, {1, 1}, {2, 0}, true},
      {"end on the other's interior", {0, 0}, {2, 0}, {1, 0}, {1, 5}, true},
      {"collinear overlapping", {0, 0}, {2, 0}, {1, 0}, {3, 0}, true},
      {"collinear disjoint", {0, 0}, {1, 0}, {2, 0}, {3, 0}, false},
      {"parallel", {0, 0}, {2, 0}, {0, 1}, {2, 1}, false},
      {"apart", {0, 0}, {1, 1}, {3, 0}, {2, 1.5}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(segments_meet_2d(c.a, c.b, c.c, c.d), c.meet) << c.name;
    // The answer must not depend on which segment comes first.
    EXPECT_EQ(segments_meet_2d(c.c, c.d, c.a, c.b), c.meet) << c.name;
  }
}

TEST(Intersect, SegmentsAndTriangles) {
  const Point3 t0{0, 0, 0}, t1{4, 0, 0}, t2{0, 4, 0};
  const Triangle t{t0, t1, t2};
  struct Case {
    const char* name;
    Point3 p, q;
    bool meet;
  };
  // The slanted edge of t lies on x + y = 4, so (3, 3) with sum 6 is outside, while the segment at
  // y = 1 enters at x = 0 and leaves at x = 3 with both ends outside.
  const Case cases[] = {
      {"piercing", {1, 1, -1}, {1, 1, 1}, true},
      {"ending on an edge", {2, 0, 3}, {2, 0, 0}, true},
      {"ending at a corner", {0, 0, 0}, {-1, -1, 5}, true},
      {"line outside the triangle", {3, 3, -1}, {3, 3, 1}, false},
      {"one side", {1, 1, 0.5}, {1, 1, 2}, false},
      {"in the plane, across, no end inside", {-1, 1, 0}, {5, 1, 0}, true},
      {"in the plane, an end inside", {1, 1, 0}, {9, 9, 0}, true},
      {"in the plane, outside", {5, 5, 0}, {9, 1, 0}, false},
      {"in the plane, along an edge beyond it", {5, 0, 0}, {9, 0, 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(segment_meets_triangle(c.p, c.q, t), c.meet) << c.name;
    // Reversing the segment and the triangle's winding together flips the orientation signs, which
    // must not change the answer.
    EXPECT_EQ(segment_meets_triangle(c.q, c.p, Triangle{t0, t2, t1}), c.meet) << c.name;
  }
}

TEST(Intersect, TrianglePairs) {
  struct Case {
    const char* name;
    std::array<Point3, 3> s, t;
    bool meet;
  };
  const double h = std::sqrt(3.0) / 2;
  // Triangles are given by position alone, so touching counts as meeting, even along a common
  // edge. In the coplanar star no corner lies in the other triangle; only the edges cross.
  const Case cases[] = {
      {"a vertex inside the other", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {{{0.2, 0.2, 0}, {0.2, 0.2, 1}, {1, 1, 1}}}, true},
      {"crossing through the interiors", {{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}}, {{{0.5, 0.5, -1}, {0.5, 0.5, 1}, {-3, -3, 0.5}}}, true},
      {"sharing an edge's points", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {{{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}}, true},
      {"parallel planes", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {{{0, 0, 1}, {1, 0, 1}, {0, 1, 1}}}, false},
      {"one side of the other's plane", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {{{5, 5, -1}, {5, 5, 1}, {6, 5, 0}}}, false},
      {"coplanar star", {{{0, 1, 0}, {-h, -0.5, 0}, {h, -0.5, 0}}}, {{{0, -1, 0}, {h, 0.5, 0}, {-h, 0.5, 0}}}, true},
      {"coplanar, one inside the other", {{{0, 0, 0}, {9, 0, 0}, {0, 9, 0}}}, {{{1, 1, 0}, {2, 1, 0}, {1, 2, 0}}}, true},
      {"coplanar, corner on an edge", {{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}}, {{{1, 1, 0}, {3, 3, 0}, {1, 4, 0}}}, true},
      {"coplanar, apart", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {{{1, 1, 0}, {2, 1, 0}, {1, 2, 0}}}, false},
      {"planes cross beside the triangles", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, {{{3, 0, -1}, {3, 0, 1}, {3, 1, 0}}}, false},
  };
  for (const Case& c : cases) {
    const Triangle s{c.s[0], c.s[1], c.s[2]}, t{c.t[0], c.t[1], c.t[2]};
    EXPECT_EQ(triangles_meet(s, t), c.meet) << c.name;
    EXPECT_EQ(triangles_meet(t, s), c.meet) << c.name;
    // Swapping two corners turns the normal of s around, and the verdict has to stay the same.
    EXPECT_EQ(triangles_meet(Triangle{c.s[1], c.s[0], c.s[2]}, t), c.meet) << c.name;
  }
}

TEST(Intersect, FacetsSharingOneNodeCrossBeyondIt) {
  // Two fans around node 0: the second facet's far edge passes through the first, or only
  // touches it at the shared node.
  const std::vector<Point3> p{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0.5, 0.5, -1}, {0.5, 0.5, 1}, {-1, -1, 1}, {-1, 0, 1}};
  // The edge from node 3 to node 4 pierces the first facet at (0.5, 0.5, 0), inside since 0.5 +
  // 0.5 < 2.
  EXPECT_EQ(find_crossing_facets(p, std::vector<Facet>{{0, 1, 2}, {0, 3, 4}}), (std::pair<std::uint32_t, std::uint32_t>{0, 1}));
  // Nodes 5 and 6 both lie at z = 1, so this facet reaches the plane of the first at node 0 only.
  EXPECT_FALSE(find_crossing_facets(p, std::vector<Facet>{{0, 1, 2}, {0, 5, 6}}).has_value());
}

TEST(Intersect, CrossingSearchMatchesBruteForceOnAnyThreadCount) {
  const Surface sphere = uv_sphere(10, 14);
  // Neighbouring facets of the sound sphere touch at shared nodes and edges, which must not be
  // reported as crossings.
  EXPECT_FALSE(find_crossing_facets(sphere.points, sphere.facets).has_value());
  EXPECT_FALSE(find_crossing_facets(sphere.points, std::vector<Facet>{}).has_value());

  std::mt19937_64 rng(112);
  std::uniform_real_distribution<double> u(-1.2, 1.2);
  std::uniform_int_distribution<std::size_t> pick(0, sphere.points.size() - 1);
  int crossed = 0;
  for (int fold = 0; fold < 30; ++fold) {
    Surface s = sphere;
    // Fold: a few nodes pushed through the surface, some onto another facet's plane.
    for (int k = 0; k < 1 + fold % 3; ++k) s.points[pick(rng)] = {u(rng), u(rng), u(rng)};
    // Facets around the two nodes now touch in space without sharing an index, so they go through
    // the triangles_meet branch of brute_force.
    if (fold % 5 == 0) s.points[pick(rng)] = s.points[pick(rng)];  // two nodes at one place
    // Shuffling changes which crossing pair has the lowest indices, so the expected pair is
    // computed after it.
    std::shuffle(s.facets.begin(), s.facets.end(), rng);
    const auto expected = brute_force(s);
    crossed += expected.has_value();
    // The exact pair is compared, not just whether one exists: a search that stops at whichever
    // crossing a thread finds first would fail here.
    EXPECT_EQ(find_crossing_facets(s.points, s.facets), expected) << fold;
    for (std::size_t threads : {1u, 3u, 8u}) {
      par::ThreadLimit limit(threads);
      EXPECT_EQ(find_crossing_facets(s.points, s.facets), expected) << fold << " on " << threads;
    }
  }
  // Guards against an empty comparison: at least 21 of the 30 folds must really cross, or both
  // sides could agree merely by finding nothing.
  EXPECT_GT(crossed, 20);
}
