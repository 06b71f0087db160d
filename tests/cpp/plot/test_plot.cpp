// Mesh pictures: projection, clipping, outline chains, view basis, skins, edges, sweeps, compact SVG.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mesh_fixtures.hpp"
#include "plot/draw_scene.hpp"
#include "plot/geometry_plot.hpp"
#include "plot/image_file.hpp"
#include "plot/projection.hpp"
#include "plot/raster_canvas.hpp"
#include "plot/revolve.hpp"
#include "plot/svg_canvas.hpp"
#include "test_support.hpp"

namespace pym {
namespace {

using mesh_testing::Block;
using mesh_testing::Ids;
using mesh_testing::registry;
using mesh_testing::zone;
using K = ScenePrimitive::Kind;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// With this basis a projected point keeps its x and y and its depth is plain z, so the expected
// values can be read straight off the scene coordinates.
ViewBasis identity_view() { return ViewBasis{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}}; }

BoundingBox box_of(Point3 lo, Point3 hi) {
  BoundingBox b;
  b.add(lo);
  b.add(hi);
  return b;
}

// Depth is the mean z of a primitive's points: the segment from z 0 to 2 gets 1, the polygon with
// z 3, 1 and 5 gets 9 / 3 = 3. Primitives without points get 0. An outline is pulled nearer than
// its face by a bias that depends on the scene box.
TEST(PlotProjection, DepthKeysAndBias) {
  const ViewBasis v = identity_view();
  const Scene scene = {
      ScenePrimitive::point(Rgb{1, 2, 3}, {0, 0, 0}),
      ScenePrimitive::segment(Rgb{}, {0, 0, 0}, {0, 0, 2}),
      ScenePrimitive::polygon(Rgb{}, true, {}),
      ScenePrimitive::outline({}),
      ScenePrimitive::polygon(Rgb{}, false, {{1, 2, 3}, {3, 2, 1}, {2, 2, 5}}),
      ScenePrimitive::outline({{1, 2, 3}, {3, 2, 1}, {2, 2, 5}}),
  };
  struct Case {
    BoundingBox box;
    double bias;
  };
  // The expected biases fit a thousandth of the box diagonal with a floor of 0.001: a 3 by 4 box
  // has diagonal 5 and gives 0.005, a 0.3 by 0.4 box would give 0.0005 and is held at 0.001, and
  // an empty box gets the floor too.
  for (const Case& c : {Case{box_of({0, 0, 0}, {3, 4, 0}), 0.005}, Case{box_of({0, 0, 0}, {0.3, 0.4, 0}), 0.001},
                        Case{BoundingBox{}, 0.001}}) {
    std::vector<ProjectedPrimitive> out;
    project_primitives(scene, v, c.box, out);
    // Asserted, not just expected, because the lines below index the output by scene position:
    // project_primitives must keep one output per input, in the same order, even for primitives
    // with no points.
    ASSERT_EQ(out.size(), scene.size());
    EXPECT_EQ(out[0].depth, 0.0);
    EXPECT_EQ(out[0].points[0], (Point2{0, 0}));
    EXPECT_EQ(out[0].color, (Rgb{1, 2, 3}));
    EXPECT_EQ(out[1].depth, 1.0);
    EXPECT_EQ(out[2].depth, 0.0);
    EXPECT_TRUE(out[2].points.empty());
    EXPECT_TRUE(out[2].outlined);
    EXPECT_NEAR(out[3].depth, -c.bias, 1e-15);
    EXPECT_DOUBLE_EQ(out[4].depth, 3.0);
    // The polygon and the outline share the same three points, so the bias is all that separates
    // their depths. The tolerance covers the rounding of subtracting a small number from 3.
    EXPECT_NEAR(out[4].depth - out[5].depth, c.bias, 1e-12);
    EXPECT_EQ(out[5].kind, K::Outline);
    // the face comes first in the drawing order, its outline right after
    const auto order = back_to_front(std::span(out).subspan(4));
    // The indices count from the start of the subspan, so 0 is the polygon and 1 its outline. The
    // larger depth is drawn first. Without the bias the two depths would tie and only the input
    // order would keep the outline on top.
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1}));
  }
}

// Larger depths come first, equal depths keep their input order, and NaN depths go to the end. For
// n = 5 the depths are NaN, 1, 0, NaN, 0 and the order is 1, 2, 4, 0, 3. The larger size matters
// because a sort that isn't stable can still keep ties in order on a very short range.
TEST(PlotProjection, StableOrderNanLast) {
  for (std::size_t n : {5u, 50u}) {
    std::vector<ProjectedPrimitive> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i].depth = i % 3 == 0 ? kNan : double(i % 2);
    const auto order = back_to_front(p);
    // The expected order is built in three passes over the indices, one for depth 1, one for depth
    // 0 and one for NaN. Each pass runs upward, which is what makes the result the stable order.
    std::vector<std::size_t> want;
    for (std::size_t i = 0; i < n; ++i)
      if (i % 3 && i % 2) want.push_back(i);
    for (std::size_t i = 0; i < n; ++i)
      if (i % 3 && !(i % 2)) want.push_back(i);
    for (std::size_t i = 0; i < n; ++i)
      if (!(i % 3)) want.push_back(i);
    EXPECT_EQ(order, want) << n;
  }
}

// Yaw turns the view around z and pitch raises the eye. At yaw 0 and pitch 0 the eye looks along
// -x with y to the right and z up. The right vector is (-sin yaw, cos yaw, 0) until the view is
// straight down.
TEST(PlotProjection, ViewBasis) {
  struct Case {
    double yaw, pitch;
    Point3 right, up, forward;
  };
  // Each component of the unit vector along (1, 1, 1) is s. The default angles look down that
  // diagonal, so forward is (-s, -s, -s) and the three axes appear equally foreshortened.
  const double s = 1 / std::sqrt(3.0);
  const double y = 30 * 0.017453292519943295;
  // The last two cases pin the pole. At pitch 90 the yaw of 77 is ignored and x points right with
  // y up, while at 89.9 the yaw still counts, so right stays (-sin 30, cos 30, 0).
  for (const Case& c : {Case{0, 0, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}},
                        Case{PlotRequest::kDefaultYaw, PlotRequest::kDefaultPitch, {-std::sqrt(0.5), std::sqrt(0.5), 0},
                             {-s / std::sqrt(2.0), -s / std::sqrt(2.0), std::sqrt(2.0 / 3.0)}, {-s, -s, -s}},
                        Case{77, 90, {1, 0, 0}, {0, 1, 0}, {0, 0, -1}},
                        Case{30, 89.9, {-std::sin(y), std::cos(y), 0}, {}, {}}}) {
    PlotRequest r;
    r.yaw = c.yaw;
    r.pitch = c.pitch;
    Point3 centre{1, 2, 3};
    const ViewBasis b = view_basis(r, centre);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(b.right[k], c.right[k], 1e-12) << c.yaw << " " << c.pitch;
      // The 89.9 case leaves up and forward as empty braces, which means zeros, so they must not
      // be compared. The exact comparison works because the pitch is the same literal in both
      // places.
      if (c.pitch == 89.9) continue;
      EXPECT_NEAR(b.up[k], c.up[k], 1e-12) << c.yaw << " " << c.pitch;
      EXPECT_NEAR(b.forward[k], c.forward[k], 1e-12) << c.yaw << " " << c.pitch;
    }
    EXPECT_EQ(b.centre, (Point3{1, 2, 3}));
  }
  // A target in the request replaces the centre passed in, and view_basis also writes it back to
  // the caller's variable. That is why centre is a named, non-const variable here and why it is
  // checked after the call.
  PlotRequest r;
  r.target = Point3{4, 5, 6};
  Point3 centre{1, 2, 3};
  EXPECT_EQ(view_basis(r, centre).centre, (Point3{4, 5, 6}));
  EXPECT_EQ(centre, (Point3{4, 5, 6}));
}

// A square view symmetric about the origin, shared by the clipping tests. Its sides are at -1 and
// 1, so the clipped coordinates come out exact in binary and can be compared with EXPECT_EQ.
const ViewRect kRect{-1, 1, -1, 1};

// The border counts as inside. The segment from (-2, 0) to (2, 0) enters a quarter of the way
// along and leaves at three quarters, giving -1 and 1. One that meets the view in a single corner
// is still visible and comes back with two equal ends. The direction from a to b is kept.
TEST(PlotClipping, Segments) {
  struct Case {
    Point2 a, b;
    bool visible;
    Point2 ca, cb;
  };
  for (const Case& c : {Case{{-2, 0}, {2, 0}, true, {-1, 0}, {1, 0}}, Case{{0, 0}, {0.5, 0.5}, true, {0, 0}, {0.5, 0.5}},
                        Case{{-2, 1}, {2, 1}, true, {-1, 1}, {1, 1}},      // on the border
                        Case{{-2, 1.5}, {2, 1.5}, false, {}, {}},         // parallel, outside
                        Case{{2, -2}, {2, 2}, false, {}, {}},
                        Case{{-3, 0}, {0, 3}, false, {}, {}},             // misses the corner
                        Case{{0, -2}, {2, 0}, true, {1, -1}, {1, -1}}}) { // touches the corner
    const auto r = clip_segment_to_view(kRect, c.a, c.b);
    ASSERT_EQ(r.has_value(), c.visible);
    if (!r) continue;
    EXPECT_EQ((*r)[0], c.ca);
    EXPECT_EQ((*r)[1], c.cb);
  }
}

// Clipping keeps the vertex order and, when the first vertex is inside, starts from it. A polygon
// fully outside gives an empty list. For one that covers the whole view just the count of four
// corners is checked, so the starting corner is left open.
TEST(PlotClipping, Polygons) {
  const std::vector<Point2> inside = {{0, 0}, {0.5, 0}, {0.5, 0.5}};
  EXPECT_EQ(clip_polygon_to_view(kRect, inside), inside);
  const std::vector<Point2> half = {{0, -0.5}, {2, -0.5}, {2, 0.5}, {0, 0.5}};
  EXPECT_EQ(clip_polygon_to_view(kRect, half), (std::vector<Point2>{{0, -0.5}, {1, -0.5}, {1, 0.5}, {0, 0.5}}));
  const std::vector<Point2> away = {{2, 2}, {3, 2}, {3, 3}};
  EXPECT_TRUE(clip_polygon_to_view(kRect, away).empty());
  const std::vector<Point2> cover = {{-5, -5}, {5, -5}, {5, 5}, {-5, 5}};
  EXPECT_EQ(clip_polygon_to_view(kRect, cover).size(), 4u);
}

// The outline is walked edge by edge, and a chain goes on as long as the path stays in view. Parts
// of the view border are not added, unlike in polygon clipping, so no false edge is drawn where a
// face is cut off. A lone point has no edge and gives no chain.
TEST(PlotClipping, OutlineChains) {
  using Chains = std::vector<std::vector<Point2>>;
  EXPECT_TRUE(outline_chains(std::vector<Point2>{{0, 0}}, kRect).empty());
  const std::vector<Point2> tri = {{0, 0}, {0.5, 0}, {0, 0.5}};
  // A polygon fully in view gives one closed chain, with the first point repeated at the end.
  EXPECT_EQ(outline_chains(tri, kRect), (Chains{{{0, 0}, {0.5, 0}, {0, 0.5}, {0, 0}}}));
  // a square sticking out on the right: one chain around the inside part, joined at v0
  const std::vector<Point2> out_right = {{0, -0.5}, {2, -0.5}, {2, 0.5}, {0, 0.5}};
  // The walk starts at v0 with the piece to (1, -0.5) and comes back later from (1, 0.5) through
  // v3 to v0. The later piece is put in front of the first one, so the stroke has no break at v0.
  EXPECT_EQ(outline_chains(out_right, kRect), (Chains{{{1, 0.5}, {0, 0.5}, {0, -0.5}, {1, -0.5}}}));
  // v0 outside: two chains, never joined
  const std::vector<Point2> v0_out = {{2, -0.5}, {2, 0.5}, {0, 0.5}, {0, -0.5}};
  // The same square with its vertices listed from another start. The visible part is met in one
  // run, from (1, 0.5) around to (1, -0.5), so a single chain with the same points is expected.
  EXPECT_EQ(outline_chains(v0_out, kRect), (Chains{{{1, 0.5}, {0, 0.5}, {0, -0.5}, {1, -0.5}}}));
  // a band crossing the view: two separate chains
  const std::vector<Point2> band = {{-2, -0.5}, {2, -0.5}, {2, 0.5}, {-2, 0.5}};
  EXPECT_EQ(outline_chains(band, kRect), (Chains{{{-1, -0.5}, {1, -0.5}}, {{1, 0.5}, {-1, 0.5}}}));
}

TEST(PlotPrimitives, OuterFacesAndEdges) {
  // two TET4 sharing the face 1 2 3
  const Ids tets = {0, 1, 2, 3, 1, 2, 3, 4};
  // A face used by two cells is interior and is dropped from both: 4 + 4 - 2 = 6. The shared face
  // is matched by its nodes.
  const auto outer = outer_faces(ElementType::TET4, tets);
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(outer->size(), 6u);
  // No value means that the type has no volume faces to skin, which differs from a volume type
  // with nothing to show. HEX8 with three ids, fewer than one cell needs, gives an empty list
  // instead.
  for (ElementType t : {ElementType::POI1, ElementType::SEG3, ElementType::TRI6, ElementType::QUA9})
    EXPECT_FALSE(outer_faces(t, Ids(9, 0)).has_value());
  EXPECT_TRUE(outer_faces(ElementType::HEX8, Ids{0, 1, 2}).value().empty());
  // A block of three cells along each direction shows nine faces on each of its six sides, and its
  // interior faces cancel in pairs.
  const Block b(ElementType::HEX8, 3, 3, 3);
  const auto skin = outer_faces(ElementType::HEX8, b.cells.read()->connectivity());
  EXPECT_EQ(skin->size(), 6u * 9);

  using E = std::vector<std::array<std::uint8_t, 2>>;
  EXPECT_EQ(drawing_edges(ElementType::POI1), E{});
  // Edges with a middle node are split there so that curved edges can be followed: SEG3 goes 0 to
  // 2 to 1. The same rule turns the 12 edges of HEX20 into 24 pieces, while the linear PENTA6
  // keeps its 9.
  EXPECT_EQ(drawing_edges(ElementType::SEG3), (E{{0, 2}, {2, 1}}));
  EXPECT_EQ(drawing_edges(ElementType::TRI3), (E{{0, 1}, {1, 2}, {2, 0}}));
  EXPECT_EQ(drawing_edges(ElementType::TRI6), (E{{0, 3}, {3, 1}, {1, 4}, {4, 2}, {2, 5}, {5, 0}}));
  EXPECT_EQ(drawing_edges(ElementType::HEX20).size(), 24u);
  EXPECT_EQ(drawing_edges(ElementType::PENTA6).size(), 9u);
}

TEST(PlotPrimitives, SubmeshScenes) {
  // Six nodes, numbered from 0 in steps of three coordinates. Node 4 is (1, 1, 1) and closes the
  // second tetrahedron, and node 5 is (2, 0, 0), used by the point cells below.
  const CoordsHandle c = registry(3, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1, 2, 0, 0});
  const SubMeshHandle tets = zone(c, ElementType::TET4, {0, 1, 2, 3, 1, 2, 3, 4});
  const Scene faces = submesh_primitives_with_colors(*tets.read(), std::nullopt);
  ASSERT_EQ(faces.size(), 6u);
  for (const auto& p : faces) {
    EXPECT_EQ(p.kind, K::Polygon);
    EXPECT_TRUE(p.outlined);
    EXPECT_EQ(p.points.size(), 3u);
    EXPECT_EQ(p.color, (Rgb{180, 200, 230}));
  }
  // Shared edges are drawn once: two tetrahedra have 6 edges each and the common triangle has 3,
  // so 12 - 3 = 9 remain.
  EXPECT_EQ(submesh_wireframe_primitives(*tets.read()).size(), 9u);

  const SubMeshHandle points = zone(c, ElementType::POI1, {0, 5});
  const Rgb colors[] = {{1, 1, 1}, {2, 2, 2}};
  // Colours are given one per cell, in cell order. Cell 1 is node 5, so the second dot must have
  // both the second colour and the position (2, 0, 0). A shorter list is refused with an error
  // that names both counts.
  const Scene dots = submesh_primitives_with_colors(*points.read(), std::span<const Rgb>(colors));
  ASSERT_EQ(dots.size(), 2u);
  EXPECT_EQ(dots[1].color, (Rgb{2, 2, 2}));
  EXPECT_EQ(dots[1].points[0], (Point3{2, 0, 0}));
  EXPECT_EQ(testing::error_of([&] { submesh_primitives_with_colors(*points.read(), std::span<const Rgb>(colors, 1)); }),
            "submesh_primitives_with_colors: got 1 colors for 2 cells");

  // a 2-D registry: z is 0; a QUA8 face through its corners only
  const CoordsHandle flat = registry(2, {0, 0, 2, 0, 2, 2, 0, 2, 1, 0, 2, 1, 1, 2, 0, 1});
  const SubMeshHandle q8 = zone(flat, ElementType::QUA8, {0, 1, 2, 3, 4, 5, 6, 7});
  const Scene quad = submesh_primitives_with_colors(*q8.read(), std::nullopt);
  ASSERT_EQ(quad.size(), 1u);
  EXPECT_EQ(quad[0].points, (std::vector<Point3>{{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}}));
  // The face above uses just the four corners, but the wireframe goes through the middle nodes, so
  // the four sides give eight segments.
  EXPECT_EQ(submesh_wireframe_primitives(*q8.read()).size(), 8u);
  const SubMeshHandle empty = zone(flat, ElementType::HEX8, {});
  // Zero colours match zero cells, so an empty submesh with an empty colour list passes the count
  // check and gives an empty scene.
  EXPECT_TRUE(submesh_primitives_with_colors(*empty.read(), std::span<const Rgb>()).empty());
}

// NaN is skipped coordinate by coordinate, not node by node. The second node has a NaN z, yet its
// x and y still widen the box to (1, 2, 0).
TEST(PlotPrimitives, BoundingBoxIgnoresNan) {
  const CoordsHandle c = registry(3, {0, 0, 0, 1, 2, kNan});
  const SubMeshHandle s = zone(c, ElementType::SEG2, {0, 1});
  const BoundingBox b = submesh_bounding_box(*s.read());
  EXPECT_EQ(b.min, (Point3{0, 0, 0}));
  EXPECT_EQ(b.max, (Point3{1, 2, 0}));
  const CoordsHandle d = registry(3, {1, 1, 1, 2, 2, 2});
  const SubMeshHandle far = zone(d, ElementType::SEG2, {0, 1});
  Mesh m;
  EXPECT_TRUE(mesh_bounding_box(m).empty());
  EXPECT_FALSE(mesh_is_axisymmetric(m));
  // A submesh without cells must leave the mesh box alone. It is added first, so a wrong
  // contribution such as the origin would show up as a minimum below (1, 1, 1).
  m.add_sub(zone(d, ElementType::SEG2, {}));
  m.add_sub(far);
  const BoundingBox mb = mesh_bounding_box(m);
  EXPECT_EQ(mb.min, (Point3{1, 1, 1}));
  EXPECT_EQ(mb.max, (Point3{2, 2, 2}));
}

std::size_t count(const Scene& s, K kind) {
  // count_if returns a signed type, and the cast lets the result be compared with the unsigned
  // counts of the table without a sign mismatch.
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [&](const auto& p) { return p.kind == kind; }));
}

// In a section, x is the distance from the axis. Each free edge sweeps out one face per step. An
// edge lying on the axis sweeps nothing, and an edge with one end on it sweeps triangles instead
// of quads.
TEST(PlotRevolve, Counts) {
  const Rgb c{9, 9, 9};
  auto quad = [&](double x0) {
    return ScenePrimitive::polygon(c, true, {{x0, 0, 0}, {x0 + 1, 0, 0}, {x0 + 1, 1, 0}, {x0, 1, 0}});
  };
  struct Case {
    Scene section;
    double angle;
    // The polygons field leaves out triangles, which have their own field, so the total compared
    // below is the sum of the two. For the square touching the axis that is 36 quads from the
    // outer side plus 72 triangles from the top and bottom.
    std::size_t polygons, triangles, segments, outlines;
  };
  // For lines, each segment is copied at every angle and each distinct end off the axis traces an
  // arc. Two joined segments over 90 degrees have 10 positions and 9 steps: 2 * 10 copies plus 3 *
  // 9 arc pieces, the common end counted once. The outline over 45 degrees gives three per step
  // for 5 steps, plus one at each end.
  const std::vector<Case> cases = {
      {{quad(1)}, 360, 4 * 36, 0, 0, 0},
      {{quad(0)}, 360, 36, 2 * 36, 0, 0},             // one edge on the axis
      {{quad(1), quad(2)}, 360, 6 * 36, 0, 0, 0},      // the shared edge is not swept
      {{quad(1)}, 90, 4 * 9 + 2, 0, 0, 0},             // caps at both ends
      {{ScenePrimitive::point(c, {1, 0, 0})}, 360, 0, 0, 0, 0},
      {{ScenePrimitive::segment(c, {0, 0, 0}, {1, 0, 0})}, 360, 0, 0, 36 + 36, 0},
      {{ScenePrimitive::segment(c, {1, 0, 0}, {2, 0, 0}), ScenePrimitive::segment(c, {2, 0, 0}, {3, 0, 0})},
       90, 0, 0, 2 * 10 + 3 * 9, 0},
      {{ScenePrimitive::outline({{1, 0, 0}, {2, 0, 0}, {2, 1, 0}})}, 45, 0, 0, 0, 3 * 5 + 2},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    const Scene out = revolve_primitives(k.section, k.angle, revolve_segments(k.angle));
    std::size_t tri = 0;
    for (const auto& p : out)
      if (p.kind == K::Polygon && p.points.size() == 3) ++tri;
    EXPECT_EQ(count(out, K::Polygon), k.polygons + k.triangles) << i;
    EXPECT_EQ(tri, k.triangles) << i;
    EXPECT_EQ(count(out, K::Segment), k.segments) << i;
    EXPECT_EQ(count(out, K::Outline), k.outlines) << i;
  }
  // points: n copies for a full sweep, n + 1 for a partial one
  const Scene pt = {ScenePrimitive::point(c, {1, 0, 0})};
  // In a full sweep the last position would fall on the first, so it is left out: 36 steps give 36
  // points. A partial sweep keeps both ends, so 9 steps give 10.
  EXPECT_EQ(revolve_primitives(pt, 360, 36).size(), 36u);
  EXPECT_EQ(revolve_primitives(pt, 90, 9).size(), 10u);
  EXPECT_TRUE(revolve_primitives({}, 360, 36).empty());
  // the last ring closes on the first
  const Scene ring = revolve_primitives(std::vector{quad(1)}, 360, 36);
  // Index 35 is the last step of the first swept edge, and its corner 2 lies on the closing
  // position. After a full turn it must be back at (2, 0), up to rounding in the sine and cosine.
  EXPECT_NEAR(ring[35].points[2][0], 2.0, 1e-12);
  EXPECT_NEAR(ring[35].points[2][1], 0.0, 1e-12);
}

// One segment per 10 degrees, with the half steps tested here going up (45 gives 5, 25 gives 3)
// and a floor of three, so even a tiny angle gets 3. Zero is refused and 360 is accepted. The
// message writes small numbers in full, without an exponent.
TEST(PlotRequest, Segments) {
  for (auto [angle, n] : std::vector<std::pair<double, std::uint64_t>>{
           {360, 36}, {90, 9}, {45, 5}, {35, 4}, {25, 3}, {10, 3}, {1e-300, 3}})
    EXPECT_EQ(revolve_spec(angle).segments, n) << angle;
  for (auto [angle, text] : std::vector<std::pair<double, const char*>>{
           {720, "720"}, {720.5, "720.5"}, {-1e-7, "-0.0000001"}, {0, "0"}, {kNan, "NaN"},
           {-std::numeric_limits<double>::infinity(), "-inf"}})
    EXPECT_EQ(testing::error_of([&] { revolve_spec(angle); }),
              std::string("revolve: the swept angle must lie in ]0, 360] degrees, got ") + text);
}

// The extension is what follows the last dot of the file name, compared without regard to case.
// Dots in a directory name don't count, and a name that merely starts with a dot, such as .png,
// has no extension.
TEST(PlotFiles, OutputFormat) {
  for (auto [path, format] : std::vector<std::pair<const char*, PlotFileFormat>>{
           {"plot.PNG", PlotFileFormat::Png}, {"a.b/plot.Svg", PlotFileFormat::Svg},
           {"PLOT.SVGZ", PlotFileFormat::Svgz}, {"..png", PlotFileFormat::Png}})
    EXPECT_EQ(plot_output_format(path), format) << path;
  const std::string none = "viz output path has no extension (expected .png, .svg or .svgz)";
  for (const char* path : {"plot", ".png", "", "dir.x/plot", "a/.."})
    EXPECT_EQ(testing::error_of([&] { plot_output_format(path); }), none) << path;
  // A trailing dot is an extension of length zero, so it is reported as unsupported and not as
  // missing. The message quotes the extension in lower case, and for plot.svg.gz just the last
  // part.
  for (auto [path, ext] : std::vector<std::pair<const char*, const char*>>{
           {"plot.", ""}, {"plot.JPeG", "jpeg"}, {"plot.svg.gz", "gz"}})
    EXPECT_EQ(testing::error_of([&] { plot_output_format(path); }),
              std::string("unsupported viz extension: \"") + ext + "\" (expected .png, .svg or .svgz)");
}

// Fill none and opacity 1 are dropped, strokes without a width get 1, and then the more frequent
// of the widths 1 and 2 moves to the root, where the elements inherit it. In the third case the
// bare stroke counts as width 1, which makes three against three, and the tie goes to 2.
TEST(PlotFiles, CompactSvg) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::vector<Case>{
           // every stroke of width 1: no width left, the root carries 1
           {"<svg a><polyline fill=\"none\" opacity=\"1\" stroke=\"#000000\" stroke-width=\"1\" points=\"1,2\"/>"
            "<rect fill=\"#FFFFFF\" opacity=\"1\"/></svg>",
            "<svg fill=\"none\" stroke-width=\"1\" a><polyline stroke=\"#000000\" points=\"1,2\"/>"
            "<rect fill=\"#FFFFFF\"/></svg>"},
           // a stroke without a width gets 1, which then goes again
           {"<svg ><line stroke=\"#FF0000\"/></svg>", "<svg fill=\"none\" stroke-width=\"1\" ><line stroke=\"#FF0000\"/></svg>"},
           // three of width 2 and three of width 1: 2 wins
           {"<svg ><p stroke=\"#1\" stroke-width=\"2\"/><p stroke=\"#1\" stroke-width=\"2\"/><p stroke=\"#1\" "
            "stroke-width=\"2\"/><p stroke=\"#1\"/><p stroke=\"#1\" stroke-width=\"1\"/><p stroke=\"#1\" stroke-width=\"1\"/>",
            "<svg fill=\"none\" stroke-width=\"2\" ><p stroke=\"#1\"/><p stroke=\"#1\"/><p stroke=\"#1\"/><p stroke=\"#1\" "
            "stroke-width=\"1\"/><p stroke=\"#1\" stroke-width=\"1\"/><p stroke=\"#1\" stroke-width=\"1\"/>"},
           // no width at all: 2; other widths and opacities stay
           {"<svg ><p stroke-width=\"3\" opacity=\"0.5\"/></svg>",
            "<svg fill=\"none\" stroke-width=\"2\" ><p stroke-width=\"3\" opacity=\"0.5\"/></svg>"},
           // no root: unchanged after the other steps
           {"<g opacity=\"1\">x", "<g>x"},
       })
    EXPECT_EQ(compact_svg(c.in), c.out);
  // Pins the length of the text put at the start of the root element, counting the space after the
  // last attribute.
  EXPECT_EQ(std::string_view("<svg fill=\"none\" stroke-width=\"1\" ").size(), 34u);
}

TEST(PlotFiles, GzipHeader) {
  const std::string z = gzip("hello");
  // The expected header holds zero bytes, so its length is passed explicitly; without it the
  // string would end at the first zero. All ten bytes are fixed, so the header can't vary between
  // runs.
  EXPECT_EQ(z.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
}

TEST(PlotScene, RasterAndSvgAgree) {
  // one square at the top view: the same pixels filled on both back ends
  const CoordsHandle c = registry(2, {0, 0, 1, 0, 1, 1, 0, 1});
  const SubMeshHandle q = zone(c, ElementType::QUA4, {0, 1, 2, 3});
  PlotRequest r;
  r.yaw = 0;
  r.pitch = 90;
  r.show_axes = false;
  RasterCanvas raster(800, 600);
  // The raster starts on white so that the last pixel check can tell untouched background from the
  // black outline and the face colour.
  raster.fill_rect(raster.whole(), Rgb{255, 255, 255});
  draw_submesh_faces(*q.read(), raster, raster.whole(), r);
  SvgCanvas svg(800, 600);
  draw_submesh_faces(*q.read(), svg, svg.whole(), r);
  const std::string doc = svg.finish();
  // the square spans 1.1 * sqrt(2) view units over the 590 rows of the chart
  const double half = 0.5 * 590 / (1.1 * std::sqrt(2.0));
  const int lo = static_cast<int>(std::round(300 - half)), hi = static_cast<int>(std::round(300 + half));
  // SVG y grows downward, so the first corner (0, 0) of the square lands at the bottom left,
  // 210,490. Only the start of the point list is matched.
  EXPECT_NE(doc.find("points=\"" + std::to_string(400 - (hi - lo) / 2) + "," + std::to_string(hi)), std::string::npos) << doc;
  EXPECT_EQ(raster.pixel(400, 300), 0xB4C8E6u);
  // The raster must show the black outline on the same column and row as the SVG coordinates, and
  // background two rows above the top side, clear of the stroke.
  EXPECT_EQ(raster.pixel(400 - (hi - lo) / 2, 300), 0u);
  EXPECT_EQ(raster.pixel(400, lo), 0u);
  EXPECT_EQ(raster.pixel(400, lo - 2), 0xFFFFFFu);
  // an empty scene draws nothing, a sweep asked or not
  r.revolve = RevolveSpec{};
  // There is no check after this call: the test passes if a sweep of an empty scene returns
  // without throwing.
  draw_scene(raster, raster.whole(), r, {});
}

}  // namespace
}  // namespace pym

namespace pym {
namespace {

// Runs the same operations on a short and a longer list, because the two are stored differently
// and moving each one takes its own path.
TEST(PlotPrimitives, PointListsInlineAndOnTheHeap) {
  PointList small = {{1, 2, 3}, {4, 5, 6}};
  PointList big;
  for (int i = 0; i < 7; ++i) big.push_back({double(i), 0, 0});
  EXPECT_EQ(small.size(), 2u);
  EXPECT_EQ(big.size(), 7u);
  EXPECT_EQ(big[6], (Point3{6, 0, 0}));
  // The copy is made before the move, so it gives the moved list something independent to be
  // compared with and shows that copies don't share storage with the source.
  const PointList copy = big;
  PointList moved = std::move(big);
  // The standard library generally leaves a moved-from object in an unspecified state, but here
  // emptiness is part of what PointList promises, and this line holds it to that.
  EXPECT_TRUE(big.empty());  // NOLINT: a moved-from list is empty
  EXPECT_EQ(moved, std::vector<Point3>(copy.begin(), copy.end()));
  PointList back = std::move(small);
  EXPECT_EQ(back, (std::vector<Point3>{{1, 2, 3}, {4, 5, 6}}));
}

}  // namespace
}  // namespace pym
