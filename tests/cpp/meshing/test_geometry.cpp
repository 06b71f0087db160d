// The meshers' geometry kernel: expansions, exact predicates, planar helpers, ear clipping, the
// inverted-cell check, point location and projection. Exactness against rational arithmetic is
// pinned in tests/test_geometry_kernel.py; these tests pin the tabulated cases and the rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/parallel.hpp"
#include "atoms/coords.hpp"
#include "meshing/geom/host_cells.hpp"
#include "meshing/geom/locate.hpp"
#include "meshing/geom/project.hpp"
#include "meshing/planar.hpp"
#include "meshing/predicates.hpp"
#include "meshing/triangulation.hpp"
#include "test_support.hpp"

namespace {

using namespace pym;
using pym::testing::error_of;
using Doubles = std::vector<double>;

// Copies the components out, so that a comparison covers their number and order as well as their
// sum.
Doubles parts(const Expansion& e) { return Doubles(e.begin(), e.end()); }

// Exponent of the lowest set bit of a non-zero finite double.
int lowest_bit(double x) {
  int e = 0;
  // frexp gives x = m · 2^e with m in [0.5, 1), so m · 2^53 is a whole number holding the full
  // mantissa. For x = 6, m = 0.75 and e = 3; the number is 3 · 2^51 with 51 trailing zeros, and 3
  // - 53 + 51 = 1, the exponent of the 2 in 4 + 2.
  const double m = std::frexp(std::fabs(x), &e);
  auto bits = static_cast<std::uint64_t>(std::ldexp(m, 53));
  int tz = 0;
  // Ends only if some bit is set, so zero must not be passed in.
  while ((bits & 1u) == 0) {
    bits >>= 1;
    ++tz;
  }
  return e - 53 + tz;
}

// Ordered by increasing magnitude, non-overlapping, no zero but the lone [0].
::testing::AssertionResult well_formed(const Expansion& e) {
  if (e.size() == 1 && e[0] == 0.0) return ::testing::AssertionSuccess();
  for (std::size_t i = 0; i < e.size(); ++i) {
    // Tested before the overlap, because lowest_bit would loop forever on a zero.
    if (e[i] == 0.0) return ::testing::AssertionFailure() << "zero component at " << i;
    // The highest bit of the smaller component must lie below the lowest bit of the larger. [1, 2]
    // passes, as 0 < 1, but [1, 3] fails, because 3 has its lowest bit at 0 too.
    if (i > 0 && std::ilogb(e[i - 1]) >= lowest_bit(e[i]))
      return ::testing::AssertionFailure() << "components " << i - 1 << " and " << i << " overlap";
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------------------------
// Expansions

TEST(GeometryExpansion, ErrorFreeTransformsAreExact) {
  // 1e-20 is far below the last bit of 1.0, so the rounded sum loses it and y must carry it whole.
  const TwoDoubles s = two_sum(1.0, 1e-20);
  EXPECT_EQ(s.x, 1.0);
  EXPECT_EQ(s.y, 1e-20);
  // With u = 2^-30 the true product 1 - 2^-60 needs more than 53 bits. It rounds to 1.0 and the
  // error term keeps -2^-60.
  const double a = 1.0 + std::ldexp(1.0, -30), b = 1.0 - std::ldexp(1.0, -30);
  const TwoDoubles p = two_product(a, b);
  EXPECT_EQ(p.x, 1.0);
  EXPECT_EQ(p.y, -std::ldexp(1.0, -60));  // (1 + u)(1 − u) = 1 − u²
  const TwoDoubles sp = split(0.1);
  EXPECT_EQ(sp.x + sp.y, 0.1);
  EXPECT_LE(lowest_bit(sp.x), 0);
}

TEST(GeometryExpansion, SumAndProductEdgeCases) {
  // An empty expansion counts as zero, yet two empty ones add to an empty result, while a product
  // with an empty operand gives the lone [0].
  EXPECT_TRUE(expansion_sum(Expansion{}, Expansion{}).empty());
  EXPECT_EQ(parts(expansion_sum(Expansion{}, Expansion{0.0, 3.0})), Doubles({0.0, 3.0}));  // copied unchanged
  EXPECT_EQ(parts(expansion_sum(Expansion{1e-30, 1.0}, Expansion{})), Doubles({1e-30, 1.0}));
  // Full cancellation leaves a single zero component, not an empty list, so the result still has a
  // component to read.
  EXPECT_EQ(parts(expansion_sum(Expansion{1e-30, 1.0}, Expansion{-1e-30, -1.0})), Doubles({0.0}));
  EXPECT_EQ(parts(expansion_product(Expansion{2.0}, Expansion{})), Doubles({0.0}));
  EXPECT_EQ(parts(expansion_product(Expansion{}, Expansion{2.0})), Doubles({0.0}));
  EXPECT_EQ(parts(expansion_product(Expansion{3.0}, Expansion{0.0, 2.0})), Doubles({6.0}));
  EXPECT_EQ(parts(expansion_product(Expansion{3.0}, Expansion{2.0})), Doubles({6.0}));
  // 0.1 · 0.3 does not fit in one double, so two components remain, the rounding error first and
  // the rounded product last.
  const Expansion inexact = expansion_product(Expansion{0.1}, Expansion{0.3});
  ASSERT_EQ(inexact.size(), 2u);
  EXPECT_EQ(inexact[1], 0.1 * 0.3);
  EXPECT_EQ(inexact[0], two_product(0.1, 0.3).y);
  EXPECT_EQ(parts(Expansion::difference(1.0, 0.25)), Doubles({0.75}));
  const Expansion d = Expansion::difference(1.0, 1e-20);
  EXPECT_EQ(parts(d), Doubles({-1e-20, 1.0}));
  EXPECT_EQ(Expansion{}.estimate(), 0.0);
  // The comparison above cannot tell -0.0 from 0.0, so the sign bit is checked separately.
  EXPECT_TRUE(std::signbit(Expansion{}.estimate()));
}

TEST(GeometryExpansion, NaNComponentsAreNeverEliminated) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN dropped along with the zeros would leave the plain number 1.0 and hide the bad input.
  const Expansion s = expansion_sum(Expansion{1.0}, Expansion{nan});
  EXPECT_TRUE(std::isnan(s.estimate()));
  EXPECT_TRUE(std::isnan(scale_expansion(Expansion{nan}, 2.0).estimate()));
}

TEST(GeometryExpansion, CollinearDifferencesGiveTheLoneZero) {
  // None of these decimals is exact in binary, but x equals y in each point, so the three lie
  // exactly on y = x and the determinant must vanish completely.
  const double a[2] = {0.1, 0.1}, b[2] = {0.2, 0.2}, c[2] = {0.3, 0.3};
  EXPECT_EQ(parts(orient2d_exact(a, b, c)), Doubles({0.0}));
  // One unit in the last place above 0.5. The determinant reduces to 12 · (y - 0.5) = 12 · 2^-53 =
  // 3 · 2^-51.
  const double y = 0.5 + std::ldexp(1.0, -53);
  const double p[2] = {0.5, y}, q[2] = {12, 12}, r[2] = {24, 24};
  EXPECT_EQ(orient2d_exact(p, q, r).estimate(), 3 * std::ldexp(1.0, -51));
}

TEST(GeometryExpansion, ResultsStayWellFormedOnNearDegenerateInputs) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int t = 0; t < 300; ++t) {
    // The scale runs from 1e-10 to 1e10 and starts over every 21 rounds.
    const double s = std::pow(10.0, (t % 21) - 10);
    double a[3], b[3], c[3], d[3], e[3];
    for (int k = 0; k < 3; ++k) {
      a[k] = s * u(rng);
      b[k] = s * u(rng);
      // The point lies three eighths of the way from a to b and leaves the line only by rounding.
      // The leading terms then cancel, and the small components decide the result.
      c[k] = a[k] + (b[k] - a[k]) * 0.375;  // nearly collinear with a, b
      d[k] = s * u(rng);
      e[k] = s * u(rng);
    }
    EXPECT_TRUE(well_formed(orient2d_exact(a, b, c)));
    EXPECT_TRUE(well_formed(orient3d_exact(a, b, c, d)));
    EXPECT_TRUE(well_formed(insphere_exact(a, b, c, d, e)));
    EXPECT_TRUE(well_formed(expansion_norm2(Expansion::difference(a[0], b[0]), Expansion::difference(a[1], b[1]),
                                            Expansion::difference(a[2], b[2]))));
  }
}

// ---------------------------------------------------------------------------------------------
// Predicates

TEST(GeometryPredicates, Orient2dTable) {
  // The value is twice the signed area, positive for a counter-clockwise turn: the unit right
  // triangle gives 1.0.
  EXPECT_EQ(orient2d(Point2{0, 0}, Point2{1, 0}, Point2{0, 1}), 1.0);
  EXPECT_EQ(orient2d(Point2{1, 0}, Point2{0, 0}, Point2{0, 1}), -1.0);
  EXPECT_EQ(orient2d(Point2{0.1, 0.1}, Point2{0.2, 0.2}, Point2{0.3, 0.3}), 0.0);
  // The doubles for 0.2 and 0.6 are exactly twice those for 0.1 and 0.3, so the points lie on y =
  // 2x without error.
  EXPECT_EQ(orient2d(Point2{0.1, 0.2}, Point2{0.3, 0.6}, Point2{0.5, 1.0}), 0.0);
  const double y = 0.5 + std::ldexp(1.0, -53);
  // The same points as in the exact test above: 12 · 2^-53, written out in decimal.
  EXPECT_EQ(orient2d(Point2{0.5, y}, Point2{12, 12}, Point2{24, 24}), 1.3322676295501878e-15);
  // Swapping the coordinates of the first point mirrors it across y = x, so the sign turns.
  EXPECT_LT(orient2d(Point2{y, 0.5}, Point2{12, 12}, Point2{24, 24}), 0.0);
  EXPECT_EQ(orient2d(Point2{0.3, 0.7}, Point2{0.3, 0.7}, Point2{5, -2}), 0.0);  // coinciding points
  // detleft exactly 0: −detright without further test.
  EXPECT_EQ(orient2d(Point2{1, 5}, Point2{3, 2}, Point2{1, 1}), -(4.0 * 2.0));
  const Point2 a{0.25, 1.5}, b{3.5, -2}, c{-1, 0.75};
  EXPECT_EQ(std::signbit(orient2d(a, b, c)), std::signbit(orient2d(b, c, a)));
  // Swapping two points must negate the value exactly, or two cells sharing an edge could disagree
  // about a point near it.
  EXPECT_EQ(orient2d(a, b, c), -orient2d(b, a, c));
}

TEST(GeometryPredicates, Orient3dAndInsphereTables) {
  const Point3 o{0, 0, 0}, x{1, 0, 0}, y{0, 1, 0}, z{0, 0, 1};
  // Six times the signed volume, positive when the last point lies on the side the right-hand
  // normal of the first three points to.
  EXPECT_EQ(orient3d(o, x, y, z), 1.0);
  EXPECT_EQ(orient3d(o, y, x, z), -1.0);
  EXPECT_EQ(orient3d(o, x, y, Point3{0, 0, -1}), -1.0);
  // In decimals each point satisfies z = x + y, so the four are coplanar.
  EXPECT_EQ(orient3d(Point3{1.1, 2.3, 3.4}, Point3{0.2, 0.2, 0.4}, Point3{0.5, 2.3, 2.8}, Point3{0.5, 3.7, 4.2}),
            0.0);
  // For this unit corner the value equals r² - |e - m|² with centre m = (0.5, 0.5, 0.5) and r² =
  // 0.75. Here that is 0.75 - 3 · 0.0625 = 0.5625; at (2, 2, 2) it is 0.75 - 6.75 = -6, and at (1,
  // 1, 0), on the sphere, zero.
  EXPECT_EQ(insphere(o, x, y, z, Point3{0.25, 0.25, 0.25}), 0.5625);
  EXPECT_EQ(insphere(o, x, y, z, Point3{0.5, 0.5, 0.5}), 0.75);
  EXPECT_EQ(insphere(o, x, y, z, Point3{2, 2, 2}), -6.0);
  EXPECT_EQ(insphere(o, x, y, z, Point3{1, 1, 0}), 0.0);
  const Point3 e{0.3, 0.2, 0.1};
  // The sign depends on the order of the four vertices, so positive means inside only for a
  // positively oriented tetrahedron.
  EXPECT_EQ(insphere(o, x, y, z, e), -insphere(x, o, y, z, e));
  EXPECT_EQ(insphere(o, x, y, z, e), -insphere(o, x, z, y, e));
}

TEST(GeometryPredicates, NaNCoordinatesGiveNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Comparisons with NaN are false, so a caller testing for > 0 does not take such a cell as
  // valid.
  EXPECT_TRUE(std::isnan(orient3d(Point3{nan, 0, 0}, Point3{1, 0, 0}, Point3{0, 1, 0}, Point3{0, 0, 1})));
  EXPECT_TRUE(std::isnan(insphere(Point3{0, 0, 0}, Point3{1, 0, 0}, Point3{0, 1, 0}, Point3{0, 0, 1},
                                  Point3{nan, 0, 0})));
}

// ---------------------------------------------------------------------------------------------
// Planar helpers

TEST(GeometryPlanar, QuadQualityTable) {
  struct Case {
    Point2 p[4];
    double want;
  };
  const double s = std::sqrt(3.0) / 2;
  // The wanted values agree with the smallest, over the corners, of 2 · cross / (sum of the
  // squared lengths of the two edges). The 2 by 1 rectangle gives 4 / 5. The dart is worst at (1,
  // 0.2), with edges (-1, 0.2) and (-1, 1.8): 2 · (-1.6) / (1.04 + 4.24) = -20/33.
  const Case cases[] = {
      {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 1.0},
      {{{0, 0}, {2, 0}, {2, 1}, {0, 1}}, 0.8},
      {{{0, 0}, {1, 0}, {1.5, s}, {0.5, s}}, s},
      {{{0, 0}, {0, 1}, {1, 1}, {1, 0}}, -1.0},
      {{{0, 0}, {2, 0}, {1, 0.2}, {0, 2}}, -20.0 / 33},
      {{{0, 0}, {0, 0}, {1, 1}, {0, 1}}, 0.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(quad_quality(c.p[0], c.p[1], c.p[2], c.p[3]), c.want, 1e-15) << c.want;
  // Zero separates valid cells from inverted ones, so two coinciding corners must give it exactly.
  EXPECT_EQ(quad_quality(Point2{0, 0}, Point2{0, 0}, Point2{1, 1}, Point2{0, 1}), 0.0);
}

TEST(GeometryPlanar, ConvexityAndCrossings) {
  // Convex here means a strict left turn at each of the four corners, so flat, reflex and NaN
  // corners all fail.
  EXPECT_TRUE(quad_is_convex(Point2{0, 0}, Point2{1, 0}, Point2{1, 1}, Point2{0, 1}));
  EXPECT_FALSE(quad_is_convex(Point2{0, 0}, Point2{0, 1}, Point2{1, 1}, Point2{1, 0}));      // clockwise
  EXPECT_FALSE(quad_is_convex(Point2{0, 0}, Point2{1, 0}, Point2{2, 0}, Point2{0, 1}));      // collinear corner
  EXPECT_FALSE(quad_is_convex(Point2{0, 0}, Point2{2, 0}, Point2{1, 0.2}, Point2{0, 2}));    // dart
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(quad_is_convex(Point2{0, 0}, Point2{1, 0}, Point2{1, nan}, Point2{0, 1}));    // NaN corner

  // Segments are closed: touching at an end or overlapping counts as meeting. Collinear pairs have
  // zero orientations throughout, so only their extents can tell an overlap from a gap.
  struct Case {
    Point2 a, b, c, d;
    bool want;
  };
  const Case cases[] = {
      {{0, 0}, {1, 1}, {0, 1}, {1, 0}, true},    // crossing
      {{0, 0}, {1, 0}, {1, 0}, {2, 3}, true},    // shared end point
      {{0, 0}, {2, 0}, {1, 0}, {1, 5}, true},    // T junction
      {{0, 0}, {2, 0}, {1, 0}, {3, 0}, true},    // collinear overlap
      {{0, 0}, {4, 0}, {1, 0}, {2, 0}, true},    // inside, by the box test of c
      {{0, 0}, {1, 0}, {2, 0}, {3, 0}, false},   // collinear disjoint
      {{0, 0}, {1, 0}, {0, 1}, {1, 1}, false},   // parallel
      {{0, 0}, {1, 0}, {0.5, 0}, {0.5, 0}, true},  // a point on the segment
  };
  for (const Case& c : cases) EXPECT_EQ(segments_intersect(c.a, c.b, c.c, c.d), c.want);
}

TEST(GeometryPlanar, MinCornerOrientation) {
  const std::vector<Point2> p = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}};
  const std::vector<std::uint32_t> ccw = {0, 1, 2}, cw = {0, 2, 1}, flat = {0, 1, 4}, none = {};
  EXPECT_EQ(min_corner_orientation(p, ccw), 1.0);
  EXPECT_EQ(min_corner_orientation(p, cw), -1.0);
  EXPECT_EQ(min_corner_orientation(p, flat), 0.0);
  // The smallest value over no corners is infinity, so an empty cell does not count as inverted.
  EXPECT_EQ(min_corner_orientation(p, none), std::numeric_limits<double>::infinity());
  // Points 2 and 3 are not stored in walk order, so the counter-clockwise unit square reads 0, 1,
  // 3, 2.
  const std::vector<std::uint32_t> square = {0, 1, 3, 2};
  EXPECT_EQ(min_corner_orientation(p, square), 1.0);
  // A NaN corner counts as inverted.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Point2> q = {{0, 0}, {1, 0}, {nan, 1}};
  // A plain minimum could skip NaN, since comparisons with it are false. Negative infinity makes
  // sure the corner is seen.
  EXPECT_EQ(min_corner_orientation(q, ccw), -std::numeric_limits<double>::infinity());
}

// ---------------------------------------------------------------------------------------------
// Ear clipping and the inverted-cell check

using Triangles = std::vector<IndexTriangle>;

TEST(GeometryEarClip, CaseTable) {
  // Clockwise input still yields a counter-clockwise triangle, and its indices refer to the
  // polygon as passed in.
  EXPECT_EQ(ear_clip_2d(std::vector<Point2>{{0, 0}, {0, 1}, {1, 0}}), Triangles({{2, 1, 0}}));
  EXPECT_EQ(ear_clip_2d(std::vector<Point2>{{0, 0}, {1, 0}, {0, 1}}), Triangles({{0, 1, 2}}));
  // The first ear is cut at vertex 0, between its neighbours 3 and 1, which leaves 1, 2, 3. The
  // order of the triangles and of their corners is pinned.
  EXPECT_EQ(ear_clip_2d(std::vector<Point2>{{0, 0}, {1, 0}, {1, 1}, {0, 1}}), Triangles({{3, 0, 1}, {1, 2, 3}}));
  // A reflex corner (vertex 2) is never clipped.
  const std::vector<Point2> arrow = {{0, 0}, {2, 0}, {1, 0.5}, {2, 2}, {0, 2}};
  const Triangles t = ear_clip_2d(arrow);
  // A polygon of n vertices splits into n - 2 triangles, here 5 - 2.
  ASSERT_EQ(t.size(), 3u);
  double area = 0;
  for (const auto& tri : t) {
    const double o = orient2d(arrow[tri[0]], arrow[tri[1]], arrow[tri[2]]);
    // Each triangle must turn strictly left. Together with the area sum below, this rules out
    // flipped triangles that cancel against others.
    EXPECT_GT(o, 0);
    area += o / 2;
  }
  EXPECT_DOUBLE_EQ(area, 3.0);
  // A tiny polygon above the bound is triangulated; 1e-16 is refused whatever its shape.
  const double h = std::sqrt(2e-15);
  EXPECT_EQ(ear_clip_2d(std::vector<Point2>{{0, 0}, {h, 0}, {0, h}}).size(), 1u);
  const double g = std::sqrt(2e-16);
  // The bound is absolute, not relative to the polygon's size: the same right triangle passes with
  // legs of about 4.5e-8 and is refused with legs of about 1.4e-8.
  EXPECT_EQ(error_of([&] { ear_clip_2d(std::vector<Point2>{{0, 0}, {g, 0}, {0, g}}); }),
            "ear_clip_2d: polygon has zero (or near-zero) signed area");
}

TEST(GeometryEarClip, Refusals) {
  EXPECT_EQ(error_of([] { ear_clip_2d(std::vector<Point2>{{0, 0}, {1, 0}}); }),
            "ear_clip_2d: polygon must have ≥ 3 vertices, got 2");
  EXPECT_EQ(error_of([] { ear_clip_2d(std::vector<Point2>{{0, 0}, {1, 1}, {2, 2}}); }),
            "ear_clip_2d: polygon has zero (or near-zero) signed area");
  // A repeated vertex sits on a corner of every candidate ear and blocks it.
  EXPECT_EQ(error_of([] { ear_clip_2d(std::vector<Point2>{{4, 0}, {2, 0}, {3, 3}, {3, 3}}); }),
            "ear_clip_2d: no ear found — polygon is non-simple or degenerate");
}

TEST(GeometryInvertedCheck, CountsAndPointsAtTheWorstCell) {
  const std::vector<Point2> p = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {2, 0}, {3, 0}, {2, 1}, {3, 1}};
  const std::vector<std::uint32_t> good_quads = {0, 1, 2, 3}, good_tris = {4, 5, 6};
  // error_of gives an empty string when nothing is thrown, so this is the passing case.
  EXPECT_EQ(error_of([&] { check_cells_not_inverted(p, good_quads, good_tris, "pave_surface"); }), "");
  // One flat quadrangle (three collinear corners 0, 1, 4): count 1, position the mean of its corners.
  const std::vector<std::uint32_t> flat = {0, 1, 4, 3};
  // The text shared by the three messages below. It opens with the bracket that closes the
  // reported position.
  const std::string tail =
      ") in the meshing plane. Such a cell has a negative Jacobian, which no finite-element code can integrate, so "
      "the mesh is refused rather than handed back: an error you can act on beats a mesh you cannot compute on. The "
      "contour there is likely too coarse or too uneven for the element size asked of it — discretise it closer to "
      "the target size, or ask for a larger one.";
  // The corners (0, 0), (1, 0), (2, 0) and (0, 1) average to (0.75, 0.25).
  EXPECT_EQ(error_of([&] { check_cells_not_inverted(p, flat, good_tris, "grid_surface"); }),
            "grid_surface: 1 cell(s) came out turned inside out or flat, the worst of them near (0.750000, 0.250000" +
                tail);
  // Two clockwise cells of equal value: the quadrangle, met first, is the worst.
  const std::vector<std::uint32_t> cw_quad = {0, 3, 2, 1}, cw_tri = {4, 6, 5};
  // Both cells reach the same worst value, so the scan order decides. A later cell replaces the
  // worst one only if it is strictly lower.
  EXPECT_EQ(error_of([&] { check_cells_not_inverted(p, cw_quad, cw_tri, "pave_surface"); }),
            "pave_surface: 2 cell(s) came out turned inside out or flat, the worst of them near (0.500000, 0.500000" +
                tail);
  // The triangulator scans triangles, quadrangles, then triangles again.
  EXPECT_EQ(error_of([&] { check_triangulation_not_inverted(p, cw_tri, cw_quad, good_tris); }),
            "triangulate_surface: 2 cell(s) came out turned inside out or flat, the worst of them near (2.333333, "
            "0.333333" + tail);
}

// ---------------------------------------------------------------------------------------------
// Location and projection

CoordsHandle coords_of(std::uint8_t dim, const std::vector<double>& xyz) {
  // Nodes are numbered from 0 in the order given. The references from add_nodes are kept here,
  // which matters to the dead-node case further down.
  auto h = CoordsHandle::make(Coords::create(dim));
  h.write()->add_nodes(xyz);
  return h;
}

// Each block becomes one submesh, in list order, and that position is the submesh number the
// results report.
Mesh mesh_of(const CoordsHandle& c, std::vector<std::pair<ElementType, std::vector<std::uint32_t>>> blocks) {
  Mesh m;
  for (auto& [type, conn] : blocks) m.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(c, type, conn)));
  return m;
}

TEST(GeometryLocate, LeastSquaresSolve) {
  const double a[] = {2, 0, 0, 4, 0, 0};  // 3 × 2
  // The third row of the matrix is zero, so its 5 cannot be met by any x. The first two rows alone
  // give 2 / 2 = 1 and 8 / 4 = 2.
  const double b[] = {2, 8, 5};
  double x[2];
  least_squares_solve(a, 3, 2, b, x);
  EXPECT_EQ(x[0], 1.0);
  EXPECT_EQ(x[1], 2.0);
  // The second row is twice the first, so no unique solution exists. The solver then answers with
  // zeros instead of failing or dividing by a zero pivot.
  const double singular[] = {1, 2, 2, 4};
  least_squares_solve(singular, 2, 2, std::span<const double>(b, 2), x);
  EXPECT_EQ(x[0], 0.0);
  EXPECT_EQ(x[1], 0.0);
  least_squares_solve({}, 0, 2, {}, x);
  EXPECT_EQ(x[0], 0.0);
}

TEST(GeometryLocate, GridSizesAndFlatAxes) {
  // 27 unit hexahedra: 3 buckets per axis.
  std::vector<double> xyz;
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) xyz.insert(xyz.end(), {double(i), double(j), double(k)});
  // Matches the insertion order above, where i runs fastest, then j, then k.
  auto id = [](int i, int j, int k) { return static_cast<std::uint32_t>(i + 4 * j + 16 * k); };
  std::vector<std::uint32_t> hex;
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 3; ++i)
        hex.insert(hex.end(), {id(i, j, k), id(i + 1, j, k), id(i + 1, j + 1, k), id(i, j + 1, k), id(i, j, k + 1),
                               id(i + 1, j, k + 1), id(i + 1, j + 1, k + 1), id(i, j + 1, k + 1)});
  const Mesh m = mesh_of(coords_of(3, xyz), {{ElementType::HEX8, hex}});
  const HostCells cells = collect_host_cells(m, [](std::size_t, ElementType) { return true; });
  const BucketGrid<> g = cell_bucket_grid(cells);
  EXPECT_EQ(g.axis(0).count, 3u);
  EXPECT_EQ(g.axis(2).count, 3u);
  EXPECT_EQ(g.cell_count(), 27u);
  // A flat host: one bucket coordinate across, points in its plane still located.
  const Mesh flat = mesh_of(coords_of(3, {0, 0, 1, 1, 0, 1, 0, 1, 1}), {{ElementType::TRI3, {0, 1, 2}}});
  const HostCells fc = collect_host_cells(flat, [](std::size_t, ElementType) { return true; });
  // The triangle lies in the plane z = 1, so its extent along z is zero and leaves nothing to
  // divide into buckets.
  EXPECT_EQ(cell_bucket_grid(fc).axis(2).count, 1u);
  const auto found = locate_points(flat, Doubles{0.25, 0.25, 1.0}, 3, 0.0);
  ASSERT_TRUE(found[0].has_value());
  EXPECT_NEAR(found[0]->xi[0], 0.25, 1e-15);
}

TEST(GeometryLocate, RulesOfLocation) {
  // Two triangles sharing the edge (1,0)-(0,1), a POI1 submesh first.
  const CoordsHandle c = coords_of(2, {0, 0, 1, 0, 0, 1, 1, 1});
  const Mesh m = mesh_of(c, {{ElementType::POI1, {3}}, {ElementType::TRI3, {0, 1, 2, 1, 3, 2}}});
  // Six points as x, y pairs, in the order of the checks below. The unit square ends at x = 1, so
  // the fourth and fifth lie 0.05 and 0.2 outside it, and the last only 1e-7.
  const Doubles pts = {0.2, 0.3, 0.5, 0.5, 0.9, 0.9, 1.05, 0.5, 1.2, 0.5, 1.0 + 1e-7, 0.5};
  const auto r = locate_points(m, pts, 2, 1e-6);
  ASSERT_EQ(r.size(), 6u);
  ASSERT_TRUE(r[0]);
  EXPECT_EQ(r[0]->submesh, 1u);  // POI1 counted in the numbering
  EXPECT_EQ(r[0]->cell, 0u);
  // Linear kinds: shape values are the barycentric coordinates.
  EXPECT_NEAR(r[0]->shape_values[0], 0.5, 1e-15);
  // For (0.2, 0.3) the values are 1 - 0.2 - 0.3 = 0.5, then 0.2 and 0.3, in the order of the
  // cell's nodes.
  EXPECT_NEAR(r[0]->shape_values[1], 0.2, 1e-15);
  EXPECT_EQ(r[0]->nodes, (std::vector<std::uint32_t>{0, 1, 2}));
  ASSERT_TRUE(r[1]);
  EXPECT_EQ(r[1]->cell, 0u);  // on the shared edge: the smaller cell number
  ASSERT_TRUE(r[2]);
  EXPECT_EQ(r[2]->cell, 1u);
  EXPECT_FALSE(r[3]);  // inside the box margin, outside every cell
  EXPECT_FALSE(r[4]);  // beyond the margin
  ASSERT_TRUE(r[5]);   // outside by less than tol in reference coordinates
  EXPECT_EQ(r[5]->cell, 1u);
  // Empty and POI1-only hosts: every point absent.
  EXPECT_FALSE(locate_points(Mesh(), pts, 2, 0.0)[0]);
  EXPECT_FALSE(locate_points(mesh_of(c, {{ElementType::POI1, {0, 1}}}), pts, 2, 0.0)[0]);
  // A point beside a segment is not on it.
  const Mesh seg = mesh_of(c, {{ElementType::SEG2, {0, 1}}});
  // Both points have the same foot on the segment, so the reference coordinate cannot tell them
  // apart and the remaining distance must decide.
  const auto s = locate_points(seg, Doubles{0.5, 0.0, 0.5, 0.01}, 2, 0.0);
  EXPECT_TRUE(s[0]);
  EXPECT_FALSE(s[1]);
  // A dead node fails before any point is located.
  const CoordsHandle dead = coords_of(2, {0, 0, 1, 0, 0, 1});
  const Mesh dm = mesh_of(dead, {{ElementType::TRI3, {0, 1, 2}}});
  {
    // The block ends the write access before locate_points reads the coordinates.
    auto w = dead.write();
    w->decref_all(std::vector<std::uint32_t>{0, 1, 2});
    // Node 0 needs a second release, because the triangle built on it holds a reference besides
    // the one from add_nodes. Only then can gc() collect it.
    w->decref_all(std::vector<std::uint32_t>{0});
    w->gc();
  }
  EXPECT_EQ(error_of([&] { locate_points(dm, Doubles{0.1, 0.1}, 2, 0.0); }), "node 0 not found or collected");
}

TEST(GeometryProject, SpecCases) {
  const CoordsHandle c = coords_of(3, {0, 0, 0, 1, 0, 0, 0, 1, 0});
  const Mesh tri = mesh_of(c, {{ElementType::TRI3, {0, 1, 2}}});
  // One point on each side of the facet: the foot and the normal stay the same, and only the sign
  // of the distance changes.
  for (const double h : {0.5, -2.0}) {
    const auto r = project_points(tri, Doubles{0.25, 0.25, h}, 3);
    EXPECT_EQ(r[0].xi, Doubles({0.25, 0.25}));
    EXPECT_EQ(r[0].point, Doubles({0.25, 0.25, 0.0}));
    EXPECT_EQ(r[0].normal, Doubles({0.0, 0.0, 1.0}));
    EXPECT_EQ(r[0].distance, h);
  }
  // 2-D contour: a point beyond a vertex projects on the segment's end.
  const CoordsHandle c2 = coords_of(2, {0, 0, 1, 0});
  const auto e = project_points(mesh_of(c2, {{ElementType::SEG2, {0, 1}}}), Doubles{2, 1}, 2);
  EXPECT_EQ(e[0].xi, Doubles({1.0}));
  EXPECT_EQ(e[0].point, Doubles({1.0, 0.0}));
  // The normal is the segment's direction (1, 0) turned clockwise.
  EXPECT_EQ(e[0].normal, Doubles({0.0, -1.0}));
  // The distance is measured along the normal, not to the foot: (2, 1) - (1, 0) = (1, 1), and its
  // product with (0, -1) is -1, although the foot is √2 away.
  EXPECT_EQ(e[0].distance, -1.0);
  // Half-way between two parallel facets: the first in the mesh.
  const CoordsHandle cp = coords_of(3, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 1, 0, 2, 0, 1, 2});
  // The upper facet, on nodes 3 to 5, is listed first, so the answer shows that ties follow mesh
  // order and not node numbers or height.
  const Mesh two = mesh_of(cp, {{ElementType::TRI3, {3, 4, 5}}, {ElementType::TRI3, {0, 1, 2}}});
  EXPECT_EQ(project_points(two, Doubles{0.2, 0.2, 1.0}, 3)[0].submesh, 0u);

  EXPECT_EQ(error_of([&] { project_points(mesh_of(c, {{ElementType::POI1, {0}}}), Doubles{0, 0, 0}, 3); }),
            "project_points: submesh 0 is POI1 (topological dim 0) but the surface of a 3-D space must have dim 2");
  EXPECT_EQ(error_of([&] { project_points(mesh_of(c, {{ElementType::SEG2, {0, 1}}}), Doubles{0, 0, 0}, 3); }),
            "project_points: submesh 0 is SEG2 (topological dim 1) but the surface of a 3-D space must have dim 2");
  // A submesh of the right kind but without cells passes the dimension check and is refused for
  // having nothing to project on.
  EXPECT_EQ(error_of([&] { project_points(mesh_of(c, {{ElementType::TRI3, {}}}), Doubles{0, 0, 0}, 3); }),
            "project_points: the surface mesh carries no facet");
  EXPECT_EQ(error_of([&] { project_points(tri, Doubles{0, 0}, 2); }),
            "project_points: point has dim 2 but the surface lives in 3-D");
  EXPECT_EQ(error_of([&] { project_points(Mesh(), Doubles{0, 0}, 2); }), "coords: mesh has no submeshes");
  // Three nodes on the x axis span no area, so the cross product that gives the normal is zero.
  const CoordsHandle cl = coords_of(3, {0, 0, 0, 1, 0, 0, 2, 0, 0});
  EXPECT_EQ(error_of([&] { project_points(mesh_of(cl, {{ElementType::TRI3, {0, 1, 2}}}), Doubles{0, 1, 0}, 3); }),
            "project_points: degenerate facet (zero normal)");
  const CoordsHandle c1 = coords_of(1, {0, 1});
  EXPECT_EQ(error_of([&] { project_points(mesh_of(c1, {{ElementType::POI1, {0}}}), Doubles{0.5}, 1); }),
            "project_points: a surface in a 1-D space has no normal");
}

TEST(GeometryProject, FeetPastTheBorderAreTheClosestPoints) {
  // The clamped free foot of (2, 2, 1) would be (0.5, 0.5, 0) by luck of symmetry; off-symmetric
  // points past a corner or an edge must land on the true closest point.
  const CoordsHandle c = coords_of(3, {0, 0, 0, 1, 0, 0, 0, 1, 0});
  const Mesh tri = mesh_of(c, {{ElementType::TRI3, {0, 1, 2}}});
  struct Case {
    Doubles x, foot;
  };
  // For (3, 0.5) the foot on the line x + y = 1 is (1.75, -0.75), past the end of the edge, so the
  // closest point is the corner (1, 0).
  const Case cases[] = {
      {{3.0, 0.5, 1.0}, {1.0, 0.0, 0.0}},     // past the corner (1, 0, 0)
      {{0.5, -1.0, 2.0}, {0.5, 0.0, 0.0}},    // past the edge y = 0
      {{-0.5, 3.0, 0.0}, {0.0, 1.0, 0.0}},    // past the corner (0, 1, 0)
      {{2.0, 1.0, -1.0}, {1.0, 0.0, 0.0}},    // past the hypotenuse, beyond its end
  };
  for (const Case& k : cases) {
    const auto r = project_points(tri, k.x, 3);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(r[0].point[i], k.foot[i], 1e-14) << k.x[0] << "," << k.x[1];
  }
  // Near a ridge the facet itself was wrong: two faces of a roof, the point above the far one.
  const CoordsHandle roof = coords_of(3, {0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 1, 1, 2, 0, 0, 2, 1, 0});
  const Mesh m = mesh_of(roof, {{ElementType::TRI3, {0, 1, 2, 2, 1, 3}}, {ElementType::TRI3, {1, 4, 3, 3, 4, 5}}});
  // The planes of both faces are equally far from this point, 0.6 / √2. On the first face,
  // however, the closest point is on the ridge at (1, 0.5, 1), 0.6 away, while the foot on the
  // second is (1.3, 0.5, 0.7), inside it. Only distances to the bounded facets pick the right one.
  const auto r = project_points(m, Doubles{1.6, 0.5, 1.0}, 3);
  EXPECT_EQ(r[0].submesh, 1u);
  EXPECT_NEAR(r[0].distance, (1.6 + 1.0 - 2.0) / std::sqrt(2.0), 1e-14);
}

TEST(GeometryParallel, ResultsDoNotDependOnTheThreadCount) {
  // A 2-D host of 16 × 16 squares split in triangles, its border as a contour, 5000 points.
  const int m = 16;
  std::vector<double> xy;
  for (int j = 0; j <= m; ++j)
    for (int i = 0; i <= m; ++i) xy.insert(xy.end(), {double(i) / m, double(j) / m + 0.01 * i});
  auto id = [&](int i, int j) { return static_cast<std::uint32_t>(i + (m + 1) * j); };
  std::vector<std::uint32_t> tris, border;
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < m; ++i)
      tris.insert(tris.end(), {id(i, j), id(i + 1, j), id(i + 1, j + 1), id(i, j), id(i + 1, j + 1), id(i, j + 1)});
  // Each step adds one segment of the bottom side and one of the right side, 32 in all.
  for (int i = 0; i < m; ++i) border.insert(border.end(), {id(i, 0), id(i + 1, 0), id(m, i), id(m, i + 1)});
  const CoordsHandle c = coords_of(2, xy);
  const Mesh host = mesh_of(c, {{ElementType::TRI3, tris}});
  const Mesh contour = mesh_of(c, {{ElementType::SEG2, border}});
  std::mt19937_64 rng(3);
  // The range reaches past the host, which spans 0 to 1 in x and up to 1.16 in y, so points
  // without a cell are compared too.
  std::uniform_real_distribution<double> u(-0.2, 1.4);
  Doubles pts(2 * 5000);
  for (double& v : pts) v = u(rng);
  auto run = [&] {
    std::vector<std::size_t> cells;
    // tris.size() stands for an absent point. It is three times the number of cells, so it cannot
    // be mistaken for a real one.
    for (const auto& l : locate_points(host, pts, 2, 1e-12)) cells.push_back(l ? l->cell : tris.size());
    Doubles feet;
    for (const auto& p : project_points(contour, pts, 2)) {
      feet.insert(feet.end(), p.point.begin(), p.point.end());
      feet.push_back(static_cast<double>(p.cell));
    }
    return std::make_pair(cells, feet);
  };
  const auto many = run();
  // Declared outside the block so that the result outlives the thread limit, which ends with its
  // scope.
  decltype(run()) one;
  {
    par::ThreadLimit limit(1);
    one = run();
  }
  EXPECT_EQ(many.first, one.first);
  // Compared exactly, without a tolerance: the feet must agree to the last bit, and ties between
  // segments must fall the same way.
  EXPECT_EQ(many.second, one.second);
  // Guards against an empty comparison. The host covers 1 / 1.6² of the sampled area, about 0.39,
  // so close to 1950 of the 5000 points should find a cell.
  EXPECT_GT(std::count_if(many.first.begin(), many.first.end(), [&](std::size_t k) { return k < tris.size(); }),
            1000);
}

}  // namespace
