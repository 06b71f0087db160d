// Planar geometry helpers of the 2-D meshers: quadrangle shape and convexity, segment crossing,
// polygon simplicity and the smallest corner orientation of a cell. Decisions rest on the exact orient2d.
#pragma once
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>

#include "meshing/predicates.hpp"

namespace pym {

// Shape quality of a quadrangle P0..P3: 1 for a square, in (0, 1] when strictly convex and
// counter-clockwise, 0 when an edge has zero length, negative at a reflex corner or when clockwise.
double quad_quality(const Point2& p0, const Point2& p1, const Point2& p2, const Point2& p3);
// True when every corner turns strictly counter-clockwise; false at a NaN corner.
bool quad_is_convex(const Point2& p0, const Point2& p1, const Point2& p2, const Point2& p3);
// True when the closed segments [a, b] and [c, d] share at least one point.
bool segments_intersect(const Point2& a, const Point2& b, const Point2& c, const Point2& d);
// True when no two non-adjacent edges of the closed polygon share a point (edge i runs from point i
// to point i + 1 mod n); a polygon of three points or fewer is simple.
bool polygon_is_simple(std::span<const Point2> points);
// Half the shoelace sum of the closed polygon: positive when counter-clockwise.
double polygon_signed_area(std::span<const Point2> points);
// The smallest orient2d(previous, corner, next) over the corners of a cell, in cell order; +∞ for
// a cell without corners, −∞ when a corner's orientation is NaN (such a cell counts as inverted).
double min_corner_orientation(std::span<const Point2> points, std::span<const std::uint32_t> cell);

// A length or score rounded to 20 significant bits (half away from zero), for choices by a computed
// measure: values that differ only by the rounding of the input (a contour far from the origin, or
// its points a few ulps apart) compare equal, and the tie goes to the caller's index order. Zero,
// infinity and NaN are kept, and so is a value that would round to infinity.
inline double rank_rounded(double d) {
  if (!std::isfinite(d) || d == 0) return d;
  constexpr std::uint64_t kDropped = (std::uint64_t{1} << 33) - 1;  // the 33 lowest of 52 fraction bits
  const double r = std::bit_cast<double>((std::bit_cast<std::uint64_t>(d) + (kDropped >> 1) + 1) & ~kDropped);
  return std::isfinite(r) ? r : d;
}

}  // namespace pym
