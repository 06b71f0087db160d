/*
 * Builds one row of quadrangles along a front ring, in passes over the ring positions that each
 * rely on the one before. Angles and sizes give each position a sector count, from 1 (a row end)
 * to 4. Positions with 2 or more sectors throw raw points into the unmeshed side, and each row end
 * then joins two raw points of its neighbours into one. The joined classes become the final
 * points, from which the new ring and the cells are read off. The result is returned whole or, if
 * a check fails, replaced by a list of ring positions; the front and the points are not modified.
 */
#include "ops/mesh/paving/row.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "base/error.hpp"
#include "ops/mesh/planar.hpp"

namespace pym::paving::internal {
namespace {

constexpr double kHalfPi = 1.5707963267948966;
// About 207°: a neighbour opening wider than this keeps a position from being a row end.
constexpr double kWideAngle = 3.6128315516282616;  // 1.15π
constexpr double kSqrt2 = 1.4142135623730951;

using Failure = std::vector<std::uint64_t>;

Point2 sub(const Point2& a, const Point2& b) { return {a[0] - b[0], a[1] - b[1]}; }
double norm(const Point2& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1]); }

// Sector count from the angle: the nearest quarter turn, ends below 2 (and NaN) as 1, at most 4.
int sectors(double theta) {
  // Halves separate the counts: 134° is 1.49 quarter turns and gives 1, while 136° is 1.51 and
  // gives 2.
  const double r = std::round(theta / kHalfPi);
  if (!(r >= 2.0)) return 1;
  return r > 4.0 ? 4 : static_cast<int>(r);
}

// Classes of raw points; the root of a class is its smallest member.
class Classes {
 public:
  std::uint32_t add() {
    parent_.push_back(static_cast<std::uint32_t>(parent_.size()));
    return parent_.back();
  }
  // Finds the root first, then points every node on the way straight at it, so later lookups are
  // short.
  std::uint32_t find(std::uint32_t x) {
    std::uint32_t root = x;
    while (parent_[root] != root) root = parent_[root];
    while (parent_[x] != root) x = std::exchange(parent_[x], root);
    return root;
  }
  void join(std::uint32_t a, std::uint32_t b) {
    a = find(a);
    b = find(b);
    // The smaller root wins. The pass that numbers the final points needs this: it goes through
    // the raw points in order and makes a point where it meets a root, which must therefore be the
    // first member of its class.
    if (a < b) parent_[b] = a; else if (b < a) parent_[a] = b;
  }
  std::size_t size() const { return parent_.size(); }

 private:
  std::vector<std::uint32_t> parent_;
};

}  // namespace

std::variant<Row, std::vector<std::uint64_t>> generate_row(const FrontStore& front, std::uint32_t head,
                                                            std::span<const Point2> points,
                                                            const PositionLength& row_height,
                                                            const PositionLength& target_size) {
  std::vector<std::uint32_t> entries = front.walk(head);
  // A ring cannot have more positions than the front has slots, so a longer walk is cut to that
  // length.
  if (entries.size() > front.entries.size()) entries.resize(front.entries.size());
  const std::size_t n = entries.size();
  if (n < 3) return Failure{};
  const std::vector<std::uint32_t> node = front.loop_nodes(entries);
  const std::vector<Point2> P = node_positions(points, node);
  const auto prev = [n](std::size_t i) { return (i + n - 1) % n; };
  const auto next = [n](std::size_t i) { return (i + 1) % n; };

  // Angle of the unmeshed region and sector count at each position.
  std::vector<double> theta(n);
  std::vector<int> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The angle is measured counter-clockwise from the edge to the next node round to the edge to
    // the previous one, which is the left side of the ring. For prev (0,0), node (1,0), next (1,1)
    // it is atan2(1, 0) = 90°. A reflex corner comes out negative and is moved up by 2π.
    const Point2 e = sub(P[prev(i)], P[i]), f = sub(P[next(i)], P[i]);
    double t = std::atan2(f[0] * e[1] - f[1] * e[0], f[0] * e[0] + f[1] * e[1]);
    if (t < 0.0) t += 2.0 * std::numbers::pi;
    theta[i] = t;
    s[i] = sectors(t);
  }
  // Sizes, and one more sector where the ring edges are long for the target.
  for (std::size_t i = 0; i < n; ++i) {
    const double w = target_size(i), h = row_height(i);
    // Written as negations so that NaN is refused too. The braces make a one-element list holding
    // i, not a list of i elements.
    if (!(w > 0.0) || !(h > 0.0)) return Failure{i};
    const double mean = (norm(sub(P[next(i)], P[i])) + norm(sub(P[i], P[prev(i)]))) * 0.5;
    // With a target of 1, a straight position (2 sectors) whose two edges average 1.5 gets 3
    // sectors and so an extra cell.
    if (mean > 1.45 * w && s[i] < 4) ++s[i];
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] == 1 && (theta[prev(i)] > kWideAngle || theta[next(i)] > kWideAngle)) s[i] = 2;
  }
  // Leaves no two neighbouring row ends, since an end needs points made by both its neighbours.
  // The pass works in place, so a raised position lets the next one stay an end: four square
  // corners 1,1,1,1 become 2,1,2,1.
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] == 1 && s[prev(i)] == 1) s[i] = 2;
  }

  // Raw new points: Q_{s−1}, D_{s−2}, Q_{s−2}, …, D_1, Q_1 around each non-end position.
  // A position's list is the run of raw points it made: raw indices first[i] … first[i + 1] − 1.
  std::vector<Point2> raw;
  std::vector<std::uint32_t> first(n + 1);
  Classes classes;
  const auto add_raw = [&](const Point2& p) {
    raw.push_back(p);
    classes.add();
  };
  for (std::size_t i = 0; i < n; ++i) {
    first[i] = static_cast<std::uint32_t>(raw.size());
    const int si = s[i];
    if (si < 2) continue;
    const double h = row_height(i);
    const Point2 edge = sub(P[next(i)], P[i]);
    const double len = norm(edge);
    if (len == 0.0) return Failure{i};
    const Point2 u{edge[0] / len, edge[1] / len};
    // Stretches a diagonal point so that it lies where the perpendiculars at the tips of its two
    // neighbouring rays meet. For 270° in 3 sectors the half sector is 45° and the factor is √2;
    // the cap of 2 stops narrow cases from shooting far out.
    double c = std::fabs(1.0 / std::cos(theta[i] / (2.0 * si)));
    if (!(c <= 2.0)) c = 2.0;  // and NaN
    const auto at = [&](double phi, double scale) {
      const double rx = u[0] * std::cos(phi) - u[1] * std::sin(phi);
      const double ry = u[0] * std::sin(phi) + u[1] * std::cos(phi);
      return Point2{P[i][0] + scale * rx, P[i][1] + scale * ry};
    };
    // Angles run from the previous edge's side down to the next edge's side, so the points come
    // out in ring direction. Position i makes 2·si − 3 of them: 1, 3 or 5 for 2, 3 or 4 sectors.
    for (int k = si - 1; k >= 1; --k) {
      add_raw(at(k * theta[i] / si, h));
      if (k > 1) add_raw(at((k - 1 + 0.5) * theta[i] / si, h * c));
    }
  }
  first[n] = static_cast<std::uint32_t>(raw.size());
  const auto none_made = [&](std::size_t i) { return first[i] == first[i + 1]; };
  const auto first_made = [&](std::size_t i) { return first[i]; };
  // Valid only where none_made is false; for an empty run it would name a point of another
  // position.
  const auto last_made = [&](std::size_t i) { return first[i + 1] - 1; };

  // Row ends join the last point of the previous position with the first of the next, placed on
  // the bisector.
  std::vector<char> has_override(raw.size(), 0);
  std::vector<Point2> override_at(raw.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] != 1) continue;
    if (none_made(prev(i)) || none_made(next(i))) return Failure{i};
    const std::uint32_t a = last_made(prev(i)), b = first_made(next(i));
    classes.join(a, b);
    // The sum of the two edge vectors reaches the fourth corner of their parallelogram. The factor
    // t pulls the point back towards a square of side row_height, but not below 0.6: with
    // perpendicular edges of length 2 and height 1, the ratio 0.5 is raised to 0.6.
    const Point2 v{(P[prev(i)][0] - P[i][0]) + (P[next(i)][0] - P[i][0]),
                   (P[prev(i)][1] - P[i][1]) + (P[next(i)][1] - P[i][1])};
    const double v2 = v[0] * v[0] + v[1] * v[1];
    double t = 1.0;
    if (v2 > 0.0) t = std::min(1.0, std::max(0.6, row_height(i) * kSqrt2 / std::sqrt(v2)));
    const Point2 o{P[i][0] + t * v[0], P[i][1] + t * v[1]};
    for (const std::uint32_t r : {a, b}) {
      has_override[r] = 1;
      override_at[r] = o;
    }
  }

  // Final points: one per class, in the order of the classes' first raw points.
  struct Sum {
    // A position with a single raw point between two row ends links both their classes, so one
    // class can collect several placements. They are averaged, and the raw positions count only in
    // classes without any placement.
    double ox = 0, oy = 0, rx = 0, ry = 0;
    std::size_t overrides = 0, members = 0;
  };
  std::vector<Sum> sums(raw.size());
  std::vector<std::uint32_t> root_of(raw.size());
  for (std::uint32_t r = 0; r < raw.size(); ++r) {
    root_of[r] = classes.find(r);
    Sum& m = sums[root_of[r]];
    m.rx += raw[r][0];
    m.ry += raw[r][1];
    ++m.members;
    if (has_override[r]) {
      m.ox += override_at[r][0];
      m.oy += override_at[r][1];
      ++m.overrides;
    }
  }
  Row row;
  std::vector<std::uint32_t> final_of(raw.size());
  for (std::uint32_t r = 0; r < raw.size(); ++r) {
    if (root_of[r] != r) continue;
    const Sum& m = sums[r];
    // Filled for roots only, hence the detour through root_of in final_point.
    final_of[r] = static_cast<std::uint32_t>(row.new_points.size());
    if (m.overrides > 0) {
      row.new_points.push_back({m.ox / static_cast<double>(m.overrides), m.oy / static_cast<double>(m.overrides)});
    } else {
      row.new_points.push_back({m.rx / static_cast<double>(m.members), m.ry / static_cast<double>(m.members)});
    }
  }
  const auto final_point = [&](std::uint32_t r) { return final_of[root_of[r]]; };

  // The new ring.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::uint32_t r = first[i]; r < first[i + 1]; ++r) {
      const std::uint32_t f = final_point(r);
      // Row ends add no points, so the two raw points they joined follow each other here and would
      // repeat the same final point. The loop after this one removes the same repeat across the
      // ring's start.
      if (row.ring.empty() || row.ring.back() != f) row.ring.push_back(f);
    }
  }
  while (row.ring.size() >= 2 && row.ring.back() == row.ring.front()) row.ring.pop_back();

  // Cells.
  const auto existing = [&](std::size_t i) { return RowCorner{0, node[i]}; };
  const auto fresh = [&](std::uint32_t r) { return RowCorner{1, final_point(r)}; };
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t L = first[i];
    if (s[i] == 1) {
      // This one cell covers both ring edges at the row end, so neither neighbour may lay a cell
      // on them.
      row.cells.push_back({existing(prev(i)), existing(i), existing(next(i)), fresh(first_made(next(i)))});
      row.origins.push_back(i);
      continue;
    }
    // A position with s sectors gets s − 2 corner cells, each a diagonal point between two rays.
    // With 3 sectors that is one cell, from raw points L + 2, L + 1 and L, in that order to run
    // counter-clockwise.
    for (std::size_t j = 0; j + 3 <= static_cast<std::size_t>(s[i]); ++j) {
      const auto k = static_cast<std::uint32_t>(2 * j);
      row.cells.push_back({existing(i), fresh(L + k + 2), fresh(L + k + 1), fresh(L + k)});
      row.origins.push_back(i);
    }
    // The cell on the edge from i to the next position is left out when that position is a row
    // end, whose own cell already has this edge.
    if (s[next(i)] != 1) {
      row.cells.push_back({existing(i), existing(next(i)), fresh(first_made(next(i))), fresh(last_made(i))});
      row.origins.push_back(i);
    }
  }

  // Every cell strictly convex.
  const auto position = [&](const RowCorner& c) { return c.kind == 0 ? points[c.value] : row.new_points[c.value]; };
  Failure failed;
  for (std::size_t k = 0; k < row.cells.size(); ++k) {
    const auto& c = row.cells[k];
    if (!quad_is_convex(position(c[0]), position(c[1]), position(c[2]), position(c[3]))) failed.push_back(row.origins[k]);
  }
  if (!failed.empty()) {
    // A position can emit up to three cells (two corner cells and an edge cell with 4 sectors), so
    // it may be listed more than once.
    std::sort(failed.begin(), failed.end());
    failed.erase(std::unique(failed.begin(), failed.end()), failed.end());
    return failed;
  }
  return row;
}

}  // namespace pym::paving::internal
