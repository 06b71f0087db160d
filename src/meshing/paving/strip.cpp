#include "meshing/paving/strip.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>
#include <utility>

#include "meshing/planar.hpp"
#include "meshing/predicates.hpp"
#include "meshing/quad_corner.hpp"

namespace pym::paving::internal {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// A strip more than this many sizes across takes two rows (√2: the ratio between one row's
// height and two rows' is the same either side).
constexpr double kWidest = 1.4142135623730951;
// The worst corner a cell of the row may have, as its departure from the ideal corner over that of
// a quadrangle corner at 45° or 135° (or a triangle corner at 30° or 120°): 4/3, quadrangle corners
// within 30° to 150°, triangle corners from 20°.
constexpr double kWorstShape = 4.0 / 3.0;
// The rungs stay within this many nodes of an even spread of the short side's nodes along the
// long side: the cost and the memory grow with the length of the sides, not its square.
constexpr std::uint64_t kBand = 8;
// What a triangle costs beyond its shape: as much as a quadrangle at the 45° bound.
constexpr double kTriangleCost = 1.0;
// The ends of a one-loop strip: edges whose two corners add up to less than this (a straight
// strip's ends 180°, the edges next to them 270°).
constexpr double kEndCorners = 1.25 * std::numbers::pi;

// The interior corner at q of a counter-clockwise loop, in (0, 2π).
double interior_corner(const Point2& p, const Point2& q, const Point2& r) {
  const double ex = r[0] - q[0], ey = r[1] - q[1], fx = p[0] - q[0], fy = p[1] - q[1];
  const double a = std::atan2(ex * fy - ey * fx, ex * fx + ey * fy);
  return a < 0 ? a + 2 * std::numbers::pi : a;
}

double distance(const Point2& a, const Point2& b) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

// The two sides of a strip as node ids, from one end rung to the other: `a` with the domain on
// its left, `b` beside it running the same way (the domain on its right). The rungs a[0]–b[0]
// and a.back()–b.back() close the strip: contour edges, or one rung twice round an annulus.
struct Sides {
  std::vector<std::uint32_t> a, b;
};

// The sides of a one-loop strip between its two end edges, when there are exactly two and they do
// not meet.
std::optional<Sides> loop_sides(const std::vector<Point2>& p) {
  const std::size_t n = p.size();
  if (n < 4) return std::nullopt;
  std::vector<double> corner(n);
  for (std::size_t k = 0; k < n; ++k) corner[k] = interior_corner(p[(k + n - 1) % n], p[k], p[(k + 1) % n]);
  std::vector<std::size_t> ends;
  for (std::size_t k = 0; k < n; ++k) {
    const double c0 = corner[k], c1 = corner[(k + 1) % n];
    if (c0 < std::numbers::pi && c1 < std::numbers::pi && c0 + c1 < kEndCorners) {
      ends.push_back(k);
      if (ends.size() > 2) return std::nullopt;
    }
  }
  if (ends.size() != 2) return std::nullopt;
  const std::size_t e = ends[0], f = ends[1];  // edges e → e + 1 and f → f + 1, e < f
  if (f == e + 1 || (e == 0 && f == n - 1)) return std::nullopt;
  Sides s;
  for (std::size_t k = e + 1; k <= f; ++k) s.a.push_back(static_cast<std::uint32_t>(k));
  for (std::size_t k = e + n; k >= f + 1; --k) s.b.push_back(static_cast<std::uint32_t>(k % n));
  return s;
}

// The sides of an annulus: the outer loop from its first node round to it again, and the hole the
// same way round from its node nearest that one (the first of equals in its order).
Sides annulus_sides(const std::vector<Point2>& outer, const std::vector<Point2>& hole) {
  const auto n = static_cast<std::uint32_t>(outer.size()), m = static_cast<std::uint32_t>(hole.size());
  std::vector<std::uint32_t> reversed;  // the hole counter-clockwise, as working ids
  for (std::uint32_t k = m; k-- > 0;) reversed.push_back(n + k);
  std::size_t start = 0;
  double nearest = kInf;
  for (std::size_t k = 0; k < reversed.size(); ++k) {
    const double d = rank_rounded(distance(outer[0], hole[reversed[k] - n]));
    if (d < nearest) {
      nearest = d;
      start = k;
    }
  }
  Sides s;
  for (std::uint32_t k = 0; k <= n; ++k) s.a.push_back(k % n);
  for (std::size_t k = 0; k <= m; ++k) s.b.push_back(reversed[(start + k) % m]);
  return s;
}

// How far a cell strays from the ideal corner, as kWorstShape counts it; +∞ unless every corner
// turns counter-clockwise.
double shape_departure(std::span<const Point2> c) {
  const std::size_t n = c.size();
  double worst = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const Point2 &p = c[(k + n - 1) % n], &q = c[k], &r = c[(k + 1) % n];
    if (!(orient2d(p, q, r) > 0)) return kInf;
    const double a = corner_angle(q, p, r);
    constexpr double kRight = std::numbers::pi / 2, kThird = std::numbers::pi / 3;
    const double d = n == 4      ? std::abs(a - kRight) / (kRight / 2)
                     : a < kThird ? (kThird - a) / (kThird / 2)
                                  : (a - kThird) / kThird;
    worst = std::max(worst, d);
  }
  return worst;
}

// The cheapest row of cells between the two sides: each step along them lays a quadrangle (one
// edge of each side), a triangle (one edge of one side) or a quadrangle of two edges of one side
// and a node of the other. A cell costs its shape departure to the fourth power (the worst cells
// weigh most), plus kTriangleCost for a triangle; a cell out of the bounds cannot be laid.
class Ladder {
 public:
  Ladder(const std::vector<Point2>& points, const Sides& sides, double h, bool all_quad)
      : p_(points),
        a_(sides.a),
        b_(sides.b),
        ea_(a_.size() - 1),
        eb_(b_.size() - 1),
        widest_(kWidest * h),
        all_quad_(all_quad) {}

  std::optional<StripRow> lay(const CancelCheck& check) {
    const std::size_t width = 2 * kBand + 1;
    steps_.assign((ea_ + 1) * width, kNone);
    for (auto& row : cost_) row.assign(width, kInf);
    for (std::size_t i = 0; i <= ea_; ++i) {
      if (i % 512 == 0) check();
      std::vector<double>& row = cost_[i % 3];
      std::fill(row.begin(), row.end(), kInf);
      bool any = false;
      for (std::size_t j = low(i); j <= high(i); ++j) {
        double best = i == 0 && j == 0 ? 0.0 : kInf;
        Step from = kNone;
        const auto consider = [&](Step s, std::size_t i0, std::size_t j0) {
          const double before = cost(i0, j0);
          if (before == kInf) return;
          const double c = before + cell_cost(s, i, j);
          if (c < best) {
            best = c;
            from = s;
          }
        };
        if (i >= 1 && j >= 1) consider(kQuad, i - 1, j - 1);
        if (i >= 1) consider(kTriA, i - 1, j);
        if (j >= 1) consider(kTriB, i, j - 1);
        if (i >= 2) consider(kQuadA, i - 2, j);
        if (j >= 2) consider(kQuadB, i, j - 2);
        row[j - low(i)] = best;
        steps_[i * width + (j - low(i))] = from;
        any = any || best < kInf;
      }
      if (!any) return std::nullopt;
    }
    if (cost(ea_, eb_) == kInf) return std::nullopt;
    return back_from_end();
  }

 private:
  enum Step : std::uint8_t { kNone, kQuad, kTriA, kTriB, kQuadA, kQuadB };

  // The rungs of side a's node i reach side b's nodes low(i) to high(i).
  std::size_t centre(std::size_t i) const { return (2 * i * eb_ + ea_) / (2 * ea_); }
  std::size_t low(std::size_t i) const { return centre(i) > kBand ? centre(i) - kBand : 0; }
  std::size_t high(std::size_t i) const { return std::min(eb_, centre(i) + kBand); }

  double cost(std::size_t i, std::size_t j) const {
    if (j < low(i) || j > high(i)) return kInf;
    return cost_[i % 3][j - low(i)];
  }

  // The cell the step into rung (i, j) lays, counter-clockwise, and how many of its corners lie
  // on side a (the first ones).
  std::pair<std::array<std::uint32_t, 4>, std::size_t> cell(Step s, std::size_t i, std::size_t j) const {
    switch (s) {
      case kQuad: return {{a_[i - 1], a_[i], b_[j], b_[j - 1]}, 2};
      case kTriA: return {{a_[i - 1], a_[i], b_[j], 0}, 2};
      case kTriB: return {{a_[i], b_[j], b_[j - 1], 0}, 1};
      case kQuadA: return {{a_[i - 2], a_[i - 1], a_[i], b_[j]}, 3};
      case kQuadB: return {{a_[i], b_[j], b_[j - 1], b_[j - 2]}, 1};
      case kNone: break;
    }
    return {{0, 0, 0, 0}, 0};
  }

  double cell_cost(Step s, std::size_t i, std::size_t j) const {
    const bool triangle = s == kTriA || s == kTriB;
    if (triangle && all_quad_) return kInf;
    const auto [ids, on_a] = cell(s, i, j);
    const std::size_t n = triangle ? 3 : 4;
    std::array<Point2, 4> c{};
    for (std::size_t k = 0; k < n; ++k) c[k] = p_[ids[k]];
    const double shape = shape_departure(std::span<const Point2>(c.data(), n));
    if (!(shape <= kWorstShape)) return kInf;
    // Its width across: twice its area over the length of its two sides' edges.
    double along = 0;
    for (std::size_t k = 0; k + 1 < on_a; ++k) along += distance(c[k], c[k + 1]);
    for (std::size_t k = on_a; k + 1 < n; ++k) along += distance(c[k], c[k + 1]);
    const double area = polygon_signed_area(std::span<const Point2>(c.data(), n));
    if (!(2 * area <= widest_ * along)) return kInf;
    const double s2 = shape * shape;
    return rank_rounded(s2 * s2) + (triangle ? kTriangleCost : 0.0);
  }

  StripRow back_from_end() const {
    const std::size_t width = 2 * kBand + 1;
    StripRow row;
    std::size_t i = ea_, j = eb_;
    while (i > 0 || j > 0) {
      const auto s = static_cast<Step>(steps_[i * width + (j - low(i))]);
      const auto [ids, on_a] = cell(s, i, j);
      if (s == kTriA || s == kTriB)
        row.triangles.push_back({ids[0], ids[1], ids[2]});
      else
        row.quads.push_back(ids);
      switch (s) {
        case kQuad: --i, --j; break;
        case kTriA: --i; break;
        case kTriB: --j; break;
        case kQuadA: i -= 2; break;
        case kQuadB: j -= 2; break;
        case kNone: PYM_ASSERT(false, "strip_row: a rung without a step"); break;
      }
    }
    std::reverse(row.quads.begin(), row.quads.end());
    std::reverse(row.triangles.begin(), row.triangles.end());
    return row;
  }

  const std::vector<Point2>& p_;
  const std::vector<std::uint32_t>& a_;
  const std::vector<std::uint32_t>& b_;
  const std::size_t ea_, eb_;  // edges along each side
  const double widest_;
  const bool all_quad_;
  std::vector<std::uint8_t> steps_;        // per rung within the band, the step into it
  std::array<std::vector<double>, 3> cost_;  // the last three rows' least costs
};

double loop_length(const std::vector<Point2>& p) {
  double l = 0;
  for (std::size_t k = 0; k < p.size(); ++k) l += distance(p[k], p[(k + 1) % p.size()]);
  return l;
}

}  // namespace

std::optional<StripRow> strip_row(const mesh_ops::ContourDomain& domain, double h, bool all_quad,
                                  const CancelCheck& check) {
  if (domain.holes.size() > 1) return std::nullopt;
  const std::vector<Point2>& outer = domain.outer.points;
  // A strip of width w and length L has an area of w L within a perimeter of 2 (w + L).
  double area = polygon_signed_area(outer), perimeter = loop_length(outer);
  for (const mesh_ops::ContourLoop& hole : domain.holes) {
    area += polygon_signed_area(hole.points);
    perimeter += loop_length(hole.points);
  }
  if (!(2 * area <= kWidest * h * perimeter)) return std::nullopt;
  std::vector<Point2> points = outer;
  std::optional<Sides> sides;
  if (domain.holes.empty()) {
    sides = loop_sides(outer);
  } else {
    const std::vector<Point2>& hole = domain.holes[0].points;
    if (outer.size() < 3 || hole.size() < 3) return std::nullopt;
    points.insert(points.end(), hole.begin(), hole.end());
    sides = annulus_sides(outer, hole);
  }
  if (!sides) return std::nullopt;
  return Ladder(points, *sides, h, all_quad).lay(check);
}

}  // namespace pym::paving::internal
