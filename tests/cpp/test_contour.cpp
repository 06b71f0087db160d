// Contour domains: loops read in walk order, the meshing plane of a 3-D contour, outer loops and
// the holes given to the innermost outer loop holding them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "containers/mesh.hpp"
#include "coords.hpp"
#include "ops/mesh/contour.hpp"
#include "test_support.hpp"

namespace {

using namespace pym;
using namespace pym::mesh_ops;
using Ids = std::vector<std::uint32_t>;
using pym::testing::error_of;

// One registry and one mesh shared by the loops of a test. Each call to loop() appends a separate
// SEG2 submesh, so contour_domains has to join the cells into closed loops itself. The returned
// node ids follow the order of the points, not of the cells, which lets a test predict where a
// walk starts.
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
    if (order.empty())
      for (std::size_t i = 0; i < ids.size(); ++i) order.push_back(i);
    Ids conn;
    // Cell c runs from point c to point c + 1, and the modulo closes the loop. A given order moves
    // whole cells about but leaves their direction alone, so the turning sense still comes from
    // the points.
    for (std::size_t c : order) {
      conn.push_back(ids[c]);
      conn.push_back(ids[(c + 1) % ids.size()]);
    }
    mesh.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(coords, ElementType::SEG2, conn)));
    // The references taken by add_nodes are dropped only after the submesh has been built on the
    // nodes.
    coords.write()->decref_all(ids);
    return ids;
  }
};

// Counter-clockwise from the lower left corner. The clockwise form is the reversed list, so it
// starts at the upper left corner (x, y + s).
std::vector<std::vector<double>> square(double x, double y, double s, bool cw = false) {
  std::vector<std::vector<double>> p{{x, y}, {x + s, y}, {x + s, y + s}, {x, y + s}};
  if (cw) std::reverse(p.begin(), p.end());
  return p;
}

TEST(ContourDomains, LoopsHolesAndIslands) {
  Contour c(2);
  // The cells come as 2-3, 0-1, 3-0, 1-2. A walk from the first node of the first one gives 2, 3,
  // 0, 1, so the first point is (10, 10).
  const Ids outer = c.loop(square(0, 0, 10), {2, 0, 3, 1});  // shuffled cells, read from cell 0's first node
  const Ids hole = c.loop(square(2, 2, 6, true));
  const Ids island = c.loop(square(3, 3, 4));
  // This hole lies inside both counter-clockwise loops, the square of side 10 and the island of
  // side 4.
  const Ids inner_hole = c.loop(square(4, 4, 2, true));
  const ContourDomains d = contour_domains(c.mesh, "op");
  EXPECT_FALSE(d.plane.has_value());
  EXPECT_EQ(d.dim, 2);
  ASSERT_EQ(d.domains.size(), 2u);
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
    // The corners span 1 to 3 in x and 1 to 2 in y, so their mean is (2, 1.5, 0).
    EXPECT_EQ(d.plane->origin, (Point3{2, 1.5, 0}));
    EXPECT_EQ(d.plane->u, (Point3{1, 0, 0}));
    // Reversing the loop flips v while u stays, so the loop is counter-clockwise in its own plane
    // either way.
    EXPECT_EQ(d.plane->v, (Point3{0, cw ? -1.0 : 1.0, 0}));
    ASSERT_EQ(d.domains.size(), 1u);  // one loop is always an outer loop
    EXPECT_EQ(d.domains[0].outer.points[0], (Point2{-1, -0.5}));  // (1, 1) or, reversed, (1, 2)
    // The lift is origin + 0.5 u + 0.25 v: x = 2 + 0.5, and y = 1.5 + 0.25 or, with v flipped, 1.5
    // - 0.25.
    EXPECT_EQ(lift_from_plane(d.plane, {0.5, 0.25}), (std::vector<double>{2.5, cw ? 1.25 : 1.75, 0}));
  }
}

TEST(ContourDomains, Refusals) {
  // A fresh contour per case keeps node ids starting at 0. A case that throws nothing yields ""
  // and fails the comparison.
  const auto message = [](auto build) {
    Contour c(2);
    build(c);
    return error_of([&] { (void)contour_domains(c.mesh, "op"); });
  };
  // In 2-D the turning sense is taken as given, so a lone clockwise loop is refused, unlike in
  // 3-D.
  EXPECT_EQ(message([](Contour& c) { c.loop(square(0, 0, 1, true)); }), "op: no counter-clockwise (outer) loop found");
  EXPECT_EQ(message([](Contour& c) {
              c.loop(square(0, 0, 1));
              c.loop(square(5, 5, 1, true));
            }),
            "op: a hole (clockwise) loop is not contained in any outer loop");
  EXPECT_EQ(message([](Contour& c) { c.loop({{0, 0}, {1, 1}, {2, 2}}); }), "op: a boundary loop has zero area");
  EXPECT_EQ(message([](Contour& c) { c.loop({{0, 0}, {1, 0}, {1, std::numeric_limits<double>::quiet_NaN()}}); }),
            "op: contour node 2 has a non-finite coordinate");
  Contour line(3);
  line.loop({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}});
  EXPECT_EQ(error_of([&] { (void)contour_domains(line.mesh, "op"); }), "op: contour points are collinear or degenerate");
  Contour one(1);
  one.loop({{0}, {1}, {2}});
  EXPECT_EQ(error_of([&] { (void)contour_domains(one.mesh, "op"); }), "op: contour must be 2-D or 3-D, got dim=1");
}

}  // namespace
