// Contour domains: loops read in walk order, the meshing plane of a 3-D contour, outer loops and
// the holes given to the innermost outer loop holding them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <limits>
#include <vector>

#include "containers/mesh.hpp"
#include "atoms/coords.hpp"
#include "meshing/contour.hpp"
#include "test_support.hpp"

namespace {

using namespace pym;
using namespace pym::mesh_ops;
using Ids = std::vector<std::uint32_t>;
using pym::testing::error_of;

// Test contour built loop by loop. Each call to loop() appends fresh nodes and one SEG2 submesh,
// so node numbers run on between loops: after a square on nodes 0 to 3 the next loop starts at
// node 4. The expected messages below name nodes by these numbers.
struct Contour {
  CoordsHandle coords;
  Mesh mesh;
  explicit Contour(std::uint8_t dim) : coords(CoordsHandle::make(Coords::create(dim))) {}
  // A loop through new nodes at the given positions; cells listed in the given order.
  Ids loop(const std::vector<std::vector<double>>& pts, std::vector<std::size_t> order = {}) {
    std::vector<double> flat;
    for (const auto& p : pts) flat.insert(flat.end(), p.begin(), p.end());
    const auto r = coords.write()->add_nodes(flat);
    Ids ids;
    for (std::uint32_t i = r.first; i < r.end; ++i) ids.push_back(i);
    // The order is taken by value so that an empty one can be filled here with the plain walk 0,
    // 1, 2 and so on.
    if (order.empty())
      for (std::size_t i = 0; i < ids.size(); ++i) order.push_back(i);
    Ids conn;
    for (std::size_t c : order) {
      conn.push_back(ids[c]);
      // The modulo closes the loop: with four nodes, cell 3 joins node 3 back to node 0.
      conn.push_back(ids[(c + 1) % ids.size()]);
    }
    mesh.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(coords, ElementType::SEG2, conn)));
    // The references are dropped only once the submesh has been built on these nodes, since the
    // tests go on using the mesh and reading node positions.
    coords.write()->decref_all(ids);
    return ids;
  }
};

// Corners run counter-clockwise from the lower left. Reversed, the walk starts at the upper left
// instead, so square(1, 1, 1, true) begins at (1, 2).
std::vector<std::vector<double>> square(double x, double y, double s, bool cw = false) {
  std::vector<std::vector<double>> p{{x, y}, {x + s, y}, {x + s, y + s}, {x, y + s}};
  if (cw) std::reverse(p.begin(), p.end());
  return p;
}

TEST(ContourDomains, LoopsHolesAndIslands) {
  Contour c(2);
  const Ids outer = c.loop(square(0, 0, 10), {2, 0, 3, 1});  // shuffled cells, read from cell 0's first node
  // The four squares nest, spanning 0 to 10, 2 to 8, 3 to 7 and 4 to 6, with alternating winding.
  // The last one lies in both outer loops, so containment alone does not settle its owner.
  const Ids hole = c.loop(square(2, 2, 6, true));
  const Ids island = c.loop(square(3, 3, 4));
  const Ids inner_hole = c.loop(square(4, 4, 2, true));
  const ContourDomains d = contour_domains(c.mesh, "op");
  EXPECT_FALSE(d.plane.has_value());
  EXPECT_EQ(d.dim, 2);
  ASSERT_EQ(d.domains.size(), 2u);
  // The first cell listed joins nodes 2 and 3, so the walk reads 2, 3, 0, 1 and its first point is
  // (10, 10).
  EXPECT_EQ(d.domains[0].outer.nodes, (Ids{outer[2], outer[3], outer[0], outer[1]}));
  EXPECT_EQ(d.domains[0].outer.points[0], (Point2{10, 10}));
  ASSERT_EQ(d.domains[0].holes.size(), 1u);
  EXPECT_EQ(d.domains[0].holes[0].nodes, hole);
  EXPECT_EQ(d.domains[1].outer.nodes, island);
  ASSERT_EQ(d.domains[1].holes.size(), 1u);  // the innermost outer loop holding it
  EXPECT_EQ(d.domains[1].holes[0].nodes, inner_hole);
}

TEST(ContourDomains, PlaneOfA3dLoop) {
  for (bool cw : {false, true}) {
    Contour c(3);
    std::vector<std::vector<double>> pts{{1, 1, 0}, {3, 1, 0}, {3, 2, 0}, {1, 2, 0}};
    if (cw) std::reverse(pts.begin(), pts.end());
    c.loop(pts);
    const ContourDomains d = contour_domains(c.mesh, "op");
    ASSERT_TRUE(d.plane.has_value());
    EXPECT_EQ(d.plane->origin, (Point3{2, 1.5, 0}));
    // Both windings start along +x, from (1, 1) to (3, 1) or from (1, 2) to (3, 2), so u is the
    // same.
    EXPECT_EQ(d.plane->u, (Point3{1, 0, 0}));
    // v follows the winding, so the loop comes out counter-clockwise in plane coordinates either
    // way. Reversed, (1, 2) is 0.5 above the origin and maps to -0.5.
    EXPECT_EQ(d.plane->v, (Point3{0, cw ? -1.0 : 1.0, 0}));
    ASSERT_EQ(d.domains.size(), 1u);  // one loop is always an outer loop
    EXPECT_EQ(d.domains[0].outer.points[0], (Point2{-1, -0.5}));  // (1, 1) or, reversed, (1, 2)
    // Lifting computes origin + 0.5 u + 0.25 v, so y is 1.5 + 0.25 or, with v reversed, 1.5 -
    // 0.25.
    EXPECT_EQ(lift_from_plane(d.plane, {0.5, 0.25}), (std::vector<double>{2.5, cw ? 1.25 : 1.75, 0}));
  }
}

TEST(ContourDomains, Refusals) {
  const auto message = [](auto build) {
    Contour c(2);
    build(c);
    return error_of([&] { (void)contour_domains(c.mesh, "op"); });
  };
  // In 2-D the winding is taken as given, so a lone clockwise loop is refused, while the 3-D test
  // above accepts one by turning the plane.
  EXPECT_EQ(message([](Contour& c) { c.loop(square(0, 0, 1, true)); }), "op: no counter-clockwise (outer) loop found");
  EXPECT_EQ(message([](Contour& c) {
              c.loop(square(0, 0, 1));
              c.loop(square(5, 5, 1, true));
            }),
            "op: a hole (clockwise) loop is not contained in any outer loop");
  EXPECT_EQ(message([](Contour& c) { c.loop({{0, 0}, {1, 1}, {2, 2}}); }), "op: a boundary loop has zero area");
  EXPECT_EQ(message([](Contour& c) { c.loop({{0, 0}, {1, 0}, {1, std::numeric_limits<double>::quiet_NaN()}}); }),
            "op: contour node 2 has a non-finite coordinate");
  // Collinear points in 3-D fix no plane, hence another message than the zero area of the 2-D
  // case.
  Contour line(3);
  line.loop({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}});
  EXPECT_EQ(error_of([&] { (void)contour_domains(line.mesh, "op"); }), "op: contour points are collinear or degenerate");
  Contour one(1);
  one.loop({{0}, {1}, {2}});
  EXPECT_EQ(error_of([&] { (void)contour_domains(one.mesh, "op"); }), "op: contour must be 2-D or 3-D, got dim=1");
}

TEST(ContourDomains, NormalisedFrameScalesAlike) {
  // The same loops scaled and moved give the same plane points; lifting gives the input back.
  std::vector<std::vector<Point2>> seen;
  // At the outer scales a product of two coordinates still fits in a double, about 1e281 at the
  // top, but a product of three would overflow or underflow.
  for (double s : {1e-130, 1e-12, 1.0, 1e12, 1e140}) {
    Contour c(2);
    const std::vector<std::vector<double>> pts{{0.1, 0.2}, {3.3, 0.2}, {3.3, 1.7}, {0.1, 1.7}};
    std::vector<std::vector<double>> scaled;
    for (const auto& p : pts) scaled.push_back({(p[0] + 5.0) * s, (p[1] - 7.0) * s});
    const Ids ids = c.loop(scaled);
    const ContourDomains d = contour_domains(c.mesh, "op", ContourFrame::Normalised);
    ASSERT_EQ(d.domains.size(), 1u);
    seen.push_back(d.domains[0].outer.points);
    // Compared exactly: (0.2 - 0.95) / 1.6 is -15/32, which a double holds without error, and the
    // frame's rounding absorbs the noise of the shift and the scaling.
    EXPECT_EQ(d.domains[0].outer.points[0], (Point2{-1.0, -0.46875}));  // half extent 1.6, centre (1.7, 0.95)
    const std::vector<double> back = lift_from_plane(d, d.domains[0].outer.points[2]);
    EXPECT_NEAR(back[0] / s, 8.3, 1e-12);
    EXPECT_NEAR(back[1] / s, -5.3, 1e-12);
    // Lengths are divided by the half extent, 0.4 / 1.6 = 0.25, and input_length undoes this.
    EXPECT_NEAR(plane_length(d, 0.4 * s), 0.25, 1e-12);
    EXPECT_NEAR(input_length(d, 0.25) / s, 0.4, 1e-12);
    const auto cl = c.coords.read();
    // Mapping an input position again must hit the stored loop point exactly, not just nearly.
    EXPECT_EQ(to_plane(d, cl->position(ids[0]).data()), d.domains[0].outer.points[0]);
  }
  for (const auto& points : seen) EXPECT_EQ(points, seen[0]);
  // Loops closer than the rounding: judged as given, and kept unrounded.
  for (double gap : {1e-14, 1e-3}) {
    Contour c(2);
    c.loop(square(0, 0, 1));
    // A clockwise hole whose lower side runs just above the bottom side of the outer square.
    c.loop({{0.3, gap}, {0.3, 0.5}, {0.6, 0.5}, {0.6, gap}});
    const ContourDomains d = contour_domains(c.mesh, "op", ContourFrame::Normalised);
    // Rounding would merge a gap of 1e-14 with the side below it, so the points stay unrounded
    // there. A gap of 1e-3 survives rounding.
    EXPECT_EQ(d.snapped, gap > 1e-6);
    ASSERT_EQ(d.domains.size(), 1u);
    EXPECT_EQ(d.domains[0].holes.size(), 1u);
    EXPECT_GT(d.domains[0].holes[0].points[0][1], d.domains[0].outer.points[0][1]);
  }
  // The input frame is unchanged.
  Contour c(2);
  c.loop(square(2, 2, 4));
  const ContourDomains d = contour_domains(c.mesh, "op");
  EXPECT_EQ(d.scale, 1.0);
  EXPECT_EQ(d.domains[0].outer.points[0], (Point2{2, 2}));
}

TEST(ContourDomains, CrossingAndOverlappingLoops) {
  const auto message = [](auto build) {
    Contour c(2);
    build(c);
    return error_of([&] { (void)contour_domains(c.mesh, "op"); });
  };
  // The signed area is 0.5, not zero, so the crossing test is what refuses this loop. The lines y
  // = x and x + 2y = 2 meet at x = 2/3.
  EXPECT_EQ(message([](Contour& c) { c.loop({{0, 0}, {2, 0}, {0, 1}, {1, 1}}); }),
            "op: a contour loop crosses itself: segment 1–2 and segment 3–0 meet at (0.6666666666666667, "
            "0.6666666666666667); the loops must be simple and apart from each other");
  // Neighbouring segments may share their common node, but here the second doubles back over the
  // first from (2, 0) to (1, 0).
  EXPECT_EQ(message([](Contour& c) { c.loop({{0, 0}, {2, 0}, {1, 0}, {1, 1}}); }),
            "op: a contour loop crosses itself: segment 0–1 and segment 1–2 meet at (2, 0); the loops must be "
            "simple and apart from each other");
  EXPECT_EQ(message([](Contour& c) {
              c.loop(square(0, 0, 1));
              c.loop(square(0, 0, 1));
            }),
            "op: two contour loops cross or overlap: segment 0–1 and segment 4–5 meet at (0, 0); the loops must be "
            "simple and apart from each other");
  EXPECT_EQ(message([](Contour& c) {
              c.loop(square(0, 0, 4));
              c.loop(square(1, 1, 1));
            }),
            "op: two outer (counter-clockwise) loops overlap: the loop through node 4 lies inside the loop through "
            "node 0, at (1, 1); an outer loop may lie only inside a hole (clockwise loop)");
  // The inner square is cut clockwise from (1, 2), the position reported for node 8.
  EXPECT_EQ(message([](Contour& c) {
              c.loop(square(0, 0, 4));
              c.loop(square(0.5, 0.5, 3, true));
              c.loop(square(1, 1, 1, true));
            }),
            "op: a hole (clockwise) loop lies inside another hole: the loop through node 8 inside the loop through "
            "node 4, at (1, 2); a hole may lie only inside an outer (counter-clockwise) loop");
  // A long loop is checked by neighbours only; its last segment, leaving through the ring, is found.
  Contour c(2);
  std::vector<std::vector<double>> ring;
  // The steps add up to an angle of about 6.2829, so the ring ends just short of its start at (1,
  // 0). The segments to and from (0, 1.5) cut through the disc and leave it near (0.38, 0.92).
  for (int k = 0; k < 20000; ++k) ring.push_back({std::cos(k * 1e-4 * 3.14159), std::sin(k * 1e-4 * 3.14159)});
  ring.push_back({0.0, 1.5});
  c.loop(ring);
  EXPECT_NE(error_of([&] { (void)contour_domains(c.mesh, "op"); }).find("crosses itself"), std::string::npos);
}

}  // namespace
