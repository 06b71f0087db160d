#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "meshing/paving/mend.hpp"
#include "meshing/planar.hpp"
#include "meshing/validity.hpp"

namespace {

using pym::Point2;
using pym::paving::Quad;
using pym::paving::Tri;

double area(std::span<const Point2> p, const std::vector<Quad>& quads, const std::vector<Tri>& tris) {
  double sum = 0;
  for (const Quad& q : quads) sum += pym::polygon_signed_area(std::vector<Point2>{p[q[0]], p[q[1]], p[q[2]], p[q[3]]});
  for (const Tri& t : tris) sum += pym::polygon_signed_area(std::vector<Point2>{p[t[0]], p[t[1]], p[t[2]]});
  return sum;
}

// No corner turned clockwise, flat or within 1e-4 (sine) of 180°.
bool all_sound(std::span<const Point2> p, const std::vector<Quad>& quads, const std::vector<Tri>& tris) {
  const auto sound = [&](std::span<const std::uint32_t> cell) {
    const std::size_t n = cell.size();
    for (std::size_t k = 0; k < n; ++k) {
      const Point2& a = p[cell[(k + n - 1) % n]];
      const Point2& b = p[cell[k]];
      const Point2& c = p[cell[(k + 1) % n]];
      const double o = pym::orient2d(a, b, c);
      const double dot = (a[0] - b[0]) * (c[0] - b[0]) + (a[1] - b[1]) * (c[1] - b[1]);
      if (!(o > 0)) return false;
      if (dot < 0 && o / std::hypot(a[0] - b[0], a[1] - b[1]) / std::hypot(c[0] - b[0], c[1] - b[1]) < 1e-4)
        return false;
    }
    return true;
  };
  for (const Quad& q : quads)
    if (!sound(q)) return false;
  for (const Tri& t : tris)
    if (!sound(t)) return false;
  return true;
}

}  // namespace

TEST(MendCells, SoundCellsAreLeftAsTheyAre) {
  const std::vector<Point2> p{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {2, 0}};
  std::vector<Quad> quads{{0, 1, 2, 3}};
  std::vector<Tri> tris{{1, 4, 2}};
  EXPECT_EQ(pym::paving::internal::mend_unsound_cells(p, quads, tris), 0u);
  EXPECT_EQ(quads, (std::vector<Quad>{{0, 1, 2, 3}}));
  EXPECT_EQ(tris, (std::vector<Tri>{{1, 4, 2}}));
}

TEST(MendCells, ACapTriangleIsFlippedWithItsNeighbour) {
  // Node 1 a hair inside the segment 0–2: triangle (0, 1, 2) turns counter-clockwise but is flat.
  const std::vector<Point2> p{{0, 0}, {1, -1e-12}, {2, 0}, {1, 1}};
  std::vector<Quad> quads;
  std::vector<Tri> tris{{0, 1, 2}, {0, 2, 3}};
  const double before = area(p, quads, tris);
  EXPECT_EQ(pym::paving::internal::mend_unsound_cells(p, quads, tris), 1u);
  EXPECT_TRUE(all_sound(p, quads, tris));
  EXPECT_EQ(tris.size(), 2u);
  EXPECT_DOUBLE_EQ(area(p, quads, tris), before);
  for (const Tri& t : tris) EXPECT_NE(std::find(t.begin(), t.end(), 1u), t.end());  // node 1 got an inside edge
}

TEST(MendCells, AQuadrangleWithAStraightCornerIsSplit) {
  // Corner 1 at 180° to within rounding: the quadrangle is a triangle with a node on its side.
  const std::vector<Point2> p{{0, 0}, {0.5, 1e-13}, {1, 0}, {0.5, 1}};
  std::vector<Quad> quads{{0, 1, 2, 3}};
  std::vector<Tri> tris;
  EXPECT_EQ(pym::paving::internal::mend_unsound_cells(p, quads, tris), 1u);
  EXPECT_TRUE(quads.empty());
  EXPECT_EQ(tris.size(), 2u);
  EXPECT_TRUE(all_sound(p, quads, tris));
}

TEST(MendCells, ASliverOfNearlyCollinearNodesIsReCut) {
  // A quadrangle of four nearly collinear nodes along x = 0, between a quadrangle on its left whose
  // side 1–4 runs along the sliver and cells on its right, with which its outline is not simple.
  const std::vector<Point2> p{{-1, -1}, {0, -1}, {1e-13, -1.0 / 3}, {-1e-13, 1.0 / 3}, {0, 1}, {-1, 1},
                              {1, -1},  {1, 0},  {1, 1}};
  std::vector<Quad> quads{{1, 2, 3, 4}, {0, 1, 4, 5}, {1, 6, 7, 2}, {2, 7, 8, 3}};
  std::vector<Tri> tris{{3, 8, 4}};
  const double before = area(p, quads, tris);
  EXPECT_GE(pym::paving::internal::mend_unsound_cells(p, quads, tris), 1u);
  EXPECT_TRUE(all_sound(p, quads, tris));
  EXPECT_DOUBLE_EQ(area(p, quads, tris), before);
}
