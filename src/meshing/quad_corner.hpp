// The largest corner a quadrangle made by pairing two triangles may have, shared by the pairing of
// triangulate_surface and by merge_triangles, and the corner measure both judge it by.
#pragma once
#include <algorithm>
#include <cmath>

#include "meshing/predicates.hpp"

namespace pym {

// 170°: a pair of triangles along a nearly straight run of nodes would make a quadrangle whose
// corner there is all but flat (its scaled Jacobian near 0).
inline constexpr double kMaxQuadCorner = 170.0 / 180.0 * 3.14159265358979323846;

// The corner at `at` between the directions to `to1` and `to2` (radians): the arc cosine of the
// cosine clamped to [−1, 1].
inline double corner_angle(const Point2& at, const Point2& to1, const Point2& to2) {
  const double ux = to1[0] - at[0], uy = to1[1] - at[1], vx = to2[0] - at[0], vy = to2[1] - at[1];
  const double c = (ux * vx + uy * vy) / (std::hypot(ux, uy) * std::hypot(vx, vy));
  return std::acos(std::clamp(c, -1.0, 1.0));
}

// Whether every corner of the quadrangle a, b, c, d is at most kMaxQuadCorner (false on a NaN).
inline bool quad_corners_within_bound(const Point2& a, const Point2& b, const Point2& c, const Point2& d) {
  return corner_angle(a, d, b) <= kMaxQuadCorner && corner_angle(b, a, c) <= kMaxQuadCorner &&
         corner_angle(c, b, d) <= kMaxQuadCorner && corner_angle(d, c, a) <= kMaxQuadCorner;
}

}  // namespace pym
