// The 2-D cell validity rule: every corner turns strictly counter-clockwise, and none is (nearly)
// straight.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "meshing/validity.hpp"
#include "test_support.hpp"

namespace {

using namespace pym;
using Ids = std::vector<std::uint32_t>;

// Numbers the points 0, 1, 2 … into one cell in the order given, so the corner in the returned
// pair is also the position of the faulty point in the list.
std::optional<std::pair<CellFault, std::size_t>> fault(std::vector<Point2> p) {
  Ids cell;
  for (std::uint32_t k = 0; k < p.size(); ++k) cell.push_back(k);
  return cell_fault(p, cell);
}

TEST(CellValidity, FaultsOfSingleCells) {
  using F = CellFault;
  struct Case {
    std::vector<Point2> points;
    std::optional<std::pair<F, std::size_t>> expected;
  };
  // At corner 1 of (0, 0), (1, 0), (2, 1e-3), (1, 1) the edges (1, 0) and (1, 1e-3) turn by about
  // 1e-3, ten times the 1e-4 limit, so the cell passes; with 1e-6 the turn is below the limit and
  // the corner is Straight. Inverted and Flat concern the cell as a whole and are expected at
  // corner 0.
  const std::vector<Case> cases{
      {{{0, 0}, {1, 0}, {0, 1}}, std::nullopt},
      {{{0, 0}, {0, 1}, {1, 0}}, std::pair{F::Inverted, 0}},
      {{{0, 0}, {1, 0}, {2, 0}}, std::pair{F::Flat, 0}},
      {{{0, 0}, {1, 0}, {1, 0}}, std::pair{F::Coincident, 1}},
      {{{0, 0}, {2, 0}, {1, 1e-6}}, std::pair{F::Straight, 2}},                       // collinear up to 1e-6
      {{{0, 0}, {1, 0}, {0.5, 1e6}}, std::nullopt},                                    // a needle is no flat cell
      {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, std::nullopt},
      {{{0, 0}, {0, 1}, {1, 1}, {1, 0}}, std::pair{F::Inverted, 0}},
      {{{0, 0}, {2, 0}, {0.5, 0.5}, {0, 2}}, std::pair{F::Reflex, 2}},                // a dart
      {{{0, 0}, {1, 0}, {2, 0}, {1, 1}}, std::pair{F::Straight, 1}},                  // a 180° corner
      {{{0, 0}, {1, 0}, {2, 1e-6}, {1, 1}}, std::pair{F::Straight, 1}},               // within 1e-4 of it
      {{{0, 0}, {1, 0}, {2, 1e-3}, {1, 1}}, std::nullopt},                            // a corner of 179.94°
      {{{0, 0}, {1, 0}, {1e4, 1e4 + 1}, {0, 1}}, std::nullopt},                       // a sharp corner is no flat one
      {{{0, 0}, {1, 0}, {2, 0}, {3, 0}}, std::pair{F::Flat, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(fault(c.points), c.expected) << c.points[2][0] << " " << c.points[2][1];
}

TEST(CellValidity, FirstInvalidCellOfMixedListsAndItsMessage) {
  const std::vector<Point2> p{{0, 0}, {1, 0}, {2, 0}, {1, 1}, {0, 1}};
  const Ids tris{0, 1, 3, 0, 3, 4};
  // The first quadrangle is the unit square; the second has nodes 0, 1 and 2 on y = 0, which makes
  // its corner 1 a 180° one.
  const Ids quads{0, 1, 3, 4, 0, 1, 2, 3};
  const CellList lists[] = {{tris, 3}, {quads, 4}};
  const auto d = first_invalid_cell(p, lists);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->list, 1u);
  // Cell numbers restart in each list: two valid triangles come first, yet the second quadrangle
  // is cell 1.
  EXPECT_EQ(d->cell, 1u);
  EXPECT_EQ(d->corner, 1u);
  EXPECT_EQ(d->fault, CellFault::Straight);
  EXPECT_EQ(describe_cell_defect(*d, p, lists),
            "quadrangle 1 (node 0, node 1, node 2, node 3) is not strictly convex: a corner at or within 0.006° of "
            "180° at node 1 (1, 0)");
  PlaceNames names;
  // The two callbacks replace the raw id and position in the message: node 1 at (1, 0) is printed
  // as node 101 at (2, 0, 7.5).
  names.node = [](std::uint32_t i) { return "node " + std::to_string(100 + i); };
  names.at = [](const Point2& q) { return std::vector<double>{q[0] * 2, q[1] * 2, 7.5}; };
  EXPECT_EQ(pym::testing::error_of([&] { check_cells_valid(p, lists, "mesher", names); }),
            "mesher: a cell came out flat, inside out or not strictly convex, which no finite-element code can "
            "integrate: quadrangle 1 (node 100, node 101, node 102, node 103) is not strictly convex: a corner at or "
            "within 0.006° of 180° at node 101 (2, 0, 7.5)");
  const CellList good[] = {{tris, 3}};
  EXPECT_FALSE(first_invalid_cell(p, good).has_value());
}

}  // namespace
