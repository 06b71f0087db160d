/*
 * Finds the first cell of a 2-D mesh that breaks the validity rule and turns it into a readable
 * message. cell_fault classifies one cell, first_invalid_cell runs it over the lists and stops at
 * the first fault, and describe_cell_defect looks that cell up again by its indices to name its
 * nodes and place. check_cells_valid chains these steps, so a description is built only when there
 * is a fault to report.
 */
#include "meshing/validity.hpp"

#include <cmath>

#include "base/error.hpp"
#include "base/format.hpp"

namespace pym {

std::optional<std::pair<CellFault, std::size_t>> cell_fault(std::span<const Point2> points,
                                                            std::span<const std::uint32_t> cell) {
  const std::size_t n = cell.size();
  // Coincident corners are looked for first because they also give a zero orientation and would
  // otherwise be reported as flat or straight. The comparison is exact and covers consecutive
  // corners only.
  for (std::size_t k = 0; k < n; ++k) {
    const Point2& a = points[cell[k]];
    const Point2& b = points[cell[k + 1 == n ? 0 : k + 1]];
    if (a[0] == b[0] && a[1] == b[1]) return std::pair{CellFault::Coincident, k};
  }
  // The value n stands for "none found yet" in both first_ indices, as no corner has that index.
  std::size_t positive = 0, zero = 0, first_negative = n, first_zero = n;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t before = k == 0 ? n - 1 : k - 1, after = k + 1 == n ? 0 : k + 1;  // no division
    const double v = orient2d(points[cell[before]], points[cell[k]], points[cell[after]]);
    if (std::isnan(v)) return std::pair{CellFault::Undefined, k};
    if (v > 0.0) {
      ++positive;
    } else if (v == 0.0) {
      ++zero;
      if (first_zero == n) first_zero = k;
    } else if (first_negative == n) {
      first_negative = k;
    }
  }
  // Every corner turns left here, yet one may still be almost straight. The orientation divided by
  // both side lengths is the sine of the corner. For (0,0), (2,0), (1,0.00001) it is about 2e-5 at
  // the last corner, below the limit, so that corner is Straight; the other two have small sines
  // as well but are acute and skipped.
  if (positive == n) {
    for (std::size_t k = 0; k < n; ++k) {
      const Point2& a = points[cell[k == 0 ? n - 1 : k - 1]];
      const Point2& b = points[cell[k]];
      const Point2& c = points[cell[k + 1 == n ? 0 : k + 1]];
      // Only an obtuse corner counts: an acute one of small sine is a sharp corner, not a flat one.
      const double dot = (a[0] - b[0]) * (c[0] - b[0]) + (a[1] - b[1]) * (c[1] - b[1]);
      if (!(dot < 0.0)) continue;
      const double v = orient2d(a, b, c);
      const double la = std::hypot(a[0] - b[0], a[1] - b[1]), lc = std::hypot(c[0] - b[0], c[1] - b[1]);
      if (v / la / lc < kMinCornerSine) return std::pair{CellFault::Straight, k};
    }
    return std::nullopt;
  }
  if (zero == n) return std::pair{CellFault::Flat, std::size_t{0}};
  // The order of these tests decides the fault. A triangle's corners share one sign, so one that
  // is neither positive nor flat is clockwise. The quadrangle (0,0), (4,0), (1,1), (0,4) has three
  // positive corners and -8 at corner 2, so it goes on to Reflex; a negative corner takes
  // precedence over a zero one.
  if (n == 3 || positive == 0) return std::pair{CellFault::Inverted, first_negative < n ? first_negative : first_zero};
  if (first_negative < n) return std::pair{CellFault::Reflex, first_negative};
  return std::pair{CellFault::Straight, first_zero};
}

std::optional<CellDefect> first_invalid_cell(std::span<const Point2> points, std::span<const CellList> lists) {
  for (std::size_t l = 0; l < lists.size(); ++l) {
    const std::size_t m = lists[l].corners;
    // With zero corners the loop condition below would hold for every c and never end.
    if (m == 0) continue;
    for (std::size_t c = 0; (c + 1) * m <= lists[l].nodes.size(); ++c)
      if (const auto f = cell_fault(points, lists[l].nodes.subspan(c * m, m)))
        return CellDefect{l, c, f->second, f->first};
  }
  return std::nullopt;
}

std::string format_point(std::span<const double> xyz) {
  std::string s = "(";
  for (std::size_t k = 0; k < xyz.size(); ++k) {
    if (k) s += ", ";
    append_shortest(s, xyz[k]);
  }
  return s + ")";
}

// The defect must come from the same points and lists, since its indices are used here unchecked.
std::string describe_cell_defect(const CellDefect& d, std::span<const Point2> points, std::span<const CellList> lists,
                                 const PlaceNames& names) {
  const CellList& list = lists[d.list];
  const auto cell = list.nodes.subspan(d.cell * list.corners, list.corners);
  const auto node = [&](std::uint32_t i) { return names.node ? names.node(i) : "node " + std::to_string(i); };
  const auto at = [&](std::uint32_t i) {
    // A vector, because the caller's function may map the plane point to coordinates of another
    // dimension, such as three in space.
    const std::vector<double> p = names.at ? names.at(points[i]) : std::vector<double>{points[i][0], points[i][1]};
    return format_point(p);
  };
  const bool triangle = list.corners == 3;
  std::string s = triangle ? "triangle " : list.corners == 4 ? "quadrangle " : "cell ";
  s += std::to_string(d.cell) + " (";
  for (std::size_t k = 0; k < cell.size(); ++k) s += (k ? ", " : "") + node(cell[k]);
  s += ") ";
  const std::uint32_t here = cell[d.corner];
  switch (d.fault) {
    case CellFault::Coincident:
      // The fault is recorded at the first corner of the pair, and the modulo wraps the second:
      // corner 3 of a quadrangle pairs with corner 0.
      s += "has two corners at the same point, " + node(here) + " and " + node(cell[(d.corner + 1) % cell.size()]);
      break;
    case CellFault::Inverted:
      s += "is turned inside out (clockwise)";
      break;
    case CellFault::Flat:
      s += "is flat: its corners are collinear";
      break;
    case CellFault::Reflex:
      s += "is not convex: a reflex corner";
      break;
    case CellFault::Straight:
      // A triangle gets this fault only from the sine test, as an exactly straight one is Flat; a
      // quadrangle can also get it from a corner of exactly 180°.
      s += triangle ? "is nearly flat: a corner within 0.006° of 180°" : "is not strictly convex: a corner at or within 0.006° of 180°";
      break;
    case CellFault::Undefined:
      s += "has a corner of undefined orientation";
      break;
  }
  return s + " at " + node(here) + " " + at(here);
}

void check_cells_valid(std::span<const Point2> points, std::span<const CellList> lists, const std::string& operation,
                       const PlaceNames& names) {
  if (const auto d = first_invalid_cell(points, lists))
    fail(operation + ": a cell came out flat, inside out or not strictly convex, which no finite-element code can "
                     "integrate: " + describe_cell_defect(*d, points, lists, names));
}

}  // namespace pym
