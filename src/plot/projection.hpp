// From world primitives to the view plane: projection with depth keys, the back-to-front order,
// and clipping to the visible rectangle.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "plot/scene_primitive.hpp"
#include "plot/view_basis.hpp"

namespace pym {

using Point2 = std::array<double, 2>;

struct ProjectedPrimitive {
  ScenePrimitive::Kind kind = ScenePrimitive::Kind::Point;
  Rgb color{0, 0, 0};
  bool outlined = false;
  double depth = 0.0;  // larger is farther
  SmallPoints<Point2, 4> points;
};

// (right, up, forward) . (p - centre) for every point.
std::vector<Point3> to_view_coords(std::span<const Point3> points, const ViewBasis& view);
// One projected primitive per input, in order; outlines are biased towards the viewer by
// 0.001 * max(box diagonal, 1) (0.001 for an empty box), node marks by that and the largest depth
// extent of a member, so that they lie over the members they join.
void project_primitives(std::span<const ScenePrimitive> scene, const ViewBasis& view, const BoundingBox& box,
                        std::vector<ProjectedPrimitive>& out);

// The drawing order: indices by depth, farthest first, stable, NaN depths last.
std::vector<std::size_t> back_to_front(std::span<const ProjectedPrimitive> projected);

struct ViewRect {
  double x_lo, x_hi, y_lo, y_hi;
  bool contains(const Point2& p) const { return p[0] >= x_lo && p[0] <= x_hi && p[1] >= y_lo && p[1] <= y_hi; }
};

// Liang-Barsky: the visible part of a segment, or none.
std::optional<std::array<Point2, 2>> clip_segment_to_view(const ViewRect& r, const Point2& a, const Point2& b);
// Sutherland-Hodgman: the visible part of a closed polygon (possibly empty).
std::vector<Point2> clip_polygon_to_view(const ViewRect& r, std::span<const Point2> polygon);
// The visible boundary of a closed polygon as open chains of at least two points.
std::vector<std::vector<Point2>> outline_chains(std::span<const Point2> polygon, const ViewRect& r);

}  // namespace pym
