/*
 * Turns world-space primitives into view-plane shapes with one depth key each, decides the order
 * in which to paint them, and trims shapes to the visible rectangle. project_primitives folds the
 * third view coordinate into that key, and back_to_front sorts indices by it without moving the
 * primitives, so nearer shapes are painted over farther ones. The clipping functions work on plane
 * coordinates alone and keep no state between calls. clip_polygon_to_view returns a closed area,
 * which may run along the rectangle's border, whereas outline_chains cuts the original edges one
 * by one and so adds no border edges.
 */
#include "plot/projection.hpp"

#include <algorithm>
#include <cmath>

namespace pym {

namespace {

// The offset from the centre is measured along the three basis vectors, so the third result grows
// along forward and can serve as the depth.
Point3 view_coords(const Point3& p, const ViewBasis& v) {
  const double x = p[0] - v.centre[0], y = p[1] - v.centre[1], z = p[2] - v.centre[2];
  auto dot = [&](const Point3& a) { return a[0] * x + a[1] * y + a[2] * z; };
  return {dot(v.right), dot(v.up), dot(v.forward)};
}

}  // namespace

std::vector<Point3> to_view_coords(std::span<const Point3> points, const ViewBasis& view) {
  std::vector<Point3> out;
  out.reserve(points.size());
  for (const Point3& p : points) out.push_back(view_coords(p, view));
  return out;
}

void project_primitives(std::span<const ScenePrimitive> scene, const ViewBasis& view, const BoundingBox& box,
                        std::vector<ProjectedPrimitive>& out) {
  // The bias follows the scene's size: a diagonal of 50 gives 0.05, while one of 0.2 is raised to
  // 1 and gives 0.001.
  const double bias = box.empty() ? 0.001 : 0.001 * std::max(box.diagonal(), 1.0);
  // out may already hold primitives from earlier calls; the last loop starts here so that their
  // node marks are not shifted again.
  const std::size_t first = out.size();
  double reach = 0.0;  // the deepest member's depth extent
  for (const ScenePrimitive& s : scene) {
    ProjectedPrimitive p;
    p.kind = s.kind;
    p.color = s.color;
    p.outlined = s.outlined;
    p.points.reserve(s.points.size());
    double sum = 0.0, lo = 0.0, hi = 0.0;
    for (const Point3& q : s.points) {
      const Point3 v = view_coords(q, view);
      p.points.push_back({v[0], v[1]});
      // The first point sets both limits, since the initial zeros are not depths of this
      // primitive. The point has already been added, hence the test for a size of 1.
      lo = p.points.size() == 1 ? v[2] : std::min(lo, v[2]);
      hi = p.points.size() == 1 ? v[2] : std::max(hi, v[2]);
      sum += v[2];
    }
    // Marks may come before their members in the scene, so the extent is collected here and
    // applied in a second pass. A member from depth 2 to 6 sorts at its midpoint 4 and gives a
    // reach of 4; a mark at its far end gets 6 - 4 - bias, which is below 4, and is painted after
    // it.
    if (s.kind == ScenePrimitive::Kind::Segment && s.outlined && hi - lo > reach) reach = hi - lo;
    switch (s.kind) {
      case ScenePrimitive::Kind::Point: p.depth = sum; break;
      case ScenePrimitive::Kind::Segment: p.depth = sum * 0.5; break;
      case ScenePrimitive::Kind::Polygon:
        // The floor of 1 gives a polygon without points depth 0 instead of the NaN of 0 / 0.
        p.depth = sum / static_cast<double>(std::max<std::size_t>(s.points.size(), 1));
        break;
      case ScenePrimitive::Kind::Outline:
        p.depth = sum / static_cast<double>(std::max<std::size_t>(s.points.size(), 1)) - bias;
        break;
    }
    out.push_back(std::move(p));
  }
  // A node mark is drawn after every member that reaches it, the nearer half of each included.
  for (std::size_t i = first; i < out.size(); ++i)
    if (out[i].kind == ScenePrimitive::Kind::Point && out[i].outlined) out[i].depth -= reach + bias;
}

std::vector<std::size_t> back_to_front(std::span<const ProjectedPrimitive> projected) {
  const std::size_t n = projected.size();
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // NaN keys go last; the rest by depth, larger first, ties in list order.
  auto before = [&](std::size_t a, std::size_t b) {
    const double da = projected[a].depth, db = projected[b].depth;
    if (std::isnan(da)) return false;
    if (std::isnan(db)) return true;
    return da > db;
  };
  // An entry moves only past strictly nearer ones, so equal depths keep their list order: depths
  // 1, 3, 3 give the indices 1, 2, 0.
  if (n <= 20) {
    for (std::size_t i = 1; i < n; ++i) {
      const std::size_t v = order[i];
      std::size_t j = i;
      for (; j > 0 && before(v, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = v;
    }
    return order;
  }
  // Large scenes: the keys copied next to their index, the index breaking ties (the same order as a
  // stable sort, without touching the primitives while sorting).
  struct Key {
    bool nan;
    double depth;
    std::size_t index;
  };
  std::vector<Key> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double d = projected[i].depth;
    // NaN is replaced by a flag and 0, because comparing NaN keys would break the strict weak
    // ordering std::sort requires.
    keys[i] = {std::isnan(d), std::isnan(d) ? 0.0 : d, i};
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.nan != b.nan) return b.nan;
    if (a.depth != b.depth) return a.depth > b.depth;
    return a.index < b.index;
  });
  for (std::size_t i = 0; i < n; ++i) order[i] = keys[i].index;
  return order;
}

// The segment is a + t * (b - a), and each side of the rectangle narrows the range t0..t1. With x
// from 0 to 10, the segment from (-5, 5) to (15, 5) has dx = 20: the left side raises t0 to 0.25,
// the right side lowers t1 to 0.75, and the result runs from (0, 5) to (10, 5).
std::optional<std::array<Point2, 2>> clip_segment_to_view(const ViewRect& r, const Point2& a, const Point2& b) {
  double t0 = 0.0, t1 = 1.0;
  const double dx = b[0] - a[0], dy = b[1] - a[1];
  // p * t <= q for each half-plane.
  auto narrow = [&](double p, double q) {
    // Parallel to this side, so no t can change the answer: the segment lies wholly on one side,
    // and the border itself counts as visible.
    if (p == 0.0) return q >= 0.0;
    const double t = q / p;
    // A negative p means the segment enters this half-plane as t grows, so t is a lower limit; a
    // positive p means it leaves.
    if (p < 0.0) {
      if (t > t1) return false;
      if (t > t0) t0 = t;
    } else {
      if (t < t0) return false;
      if (t < t1) t1 = t;
    }
    return true;
  };
  if (!(narrow(-dx, a[0] - r.x_lo) && narrow(dx, r.x_hi - a[0]) && narrow(-dy, a[1] - r.y_lo) &&
        narrow(dy, r.y_hi - a[1])))
    return std::nullopt;
  if (!(t0 <= t1)) return std::nullopt;
  return std::array<Point2, 2>{Point2{a[0] + t0 * dx, a[1] + t0 * dy}, Point2{a[0] + t1 * dx, a[1] + t1 * dy}};
}

std::vector<Point2> clip_polygon_to_view(const ViewRect& r, std::span<const Point2> polygon) {
  std::vector<Point2> current(polygon.begin(), polygon.end()), next;
  // Each plane: inside test and intersection of an edge crossing it.
  auto clip = [&](auto inside, auto cross) {
    next.clear();
    const std::size_t n = current.size();
    for (std::size_t i = 0; i < n; ++i) {
      const Point2& cur = current[i];
      // Adding n - 1 makes the last vertex the predecessor of the first, which includes the
      // closing edge.
      const Point2& prev = current[(i + n - 1) % n];
      const bool ci = inside(cur), pi = inside(prev);
      if (ci) {
        if (!pi) next.push_back(cross(prev, cur));
        next.push_back(cur);
      } else if (pi) {
        next.push_back(cross(prev, cur));
      }
    }
    current.swap(next);
  };
  auto at_x = [](double x) {
    return [x](const Point2& p, const Point2& q) {
      // Called just for an edge with one end on each side of the plane, so the divisor is not
      // zero. The clipped coordinate is returned as x itself, free of rounding.
      const double t = (x - p[0]) / (q[0] - p[0]);
      return Point2{x, p[1] + t * (q[1] - p[1])};
    };
  };
  auto at_y = [](double y) {
    return [y](const Point2& p, const Point2& q) {
      const double t = (y - p[1]) / (q[1] - p[1]);
      return Point2{p[0] + t * (q[0] - p[0]), y};
    };
  };
  clip([&](const Point2& p) { return p[0] >= r.x_lo; }, at_x(r.x_lo));
  clip([&](const Point2& p) { return p[0] <= r.x_hi; }, at_x(r.x_hi));
  clip([&](const Point2& p) { return p[1] >= r.y_lo; }, at_y(r.y_lo));
  clip([&](const Point2& p) { return p[1] <= r.y_hi; }, at_y(r.y_hi));
  return current;
}

std::vector<std::vector<Point2>> outline_chains(std::span<const Point2> polygon, const ViewRect& r) {
  std::vector<std::vector<Point2>> chains;
  const std::size_t n = polygon.size();
  if (n <= 1) return chains;
  // A wholly visible outline needs no cutting; repeating the first vertex closes it.
  if (std::all_of(polygon.begin(), polygon.end(), [&](const Point2& p) { return r.contains(p); })) {
    std::vector<Point2> c(polygon.begin(), polygon.end());
    c.push_back(polygon[0]);
    chains.push_back(std::move(c));
    return chains;
  }
  bool previous_visible = false;
  for (std::size_t i = 0; i < n; ++i) {
    const Point2& a = polygon[i];
    const Point2& b = polygon[(i + 1) % n];
    const auto clipped = clip_segment_to_view(r, a, b);
    if (!clipped) {
      previous_visible = false;
      continue;
    }
    // The previous edge ended at a, so the chain goes on. Its last point came from a + t * d and
    // may be off by rounding, so the exact vertex replaces it.
    if (previous_visible && r.contains(a) && !chains.empty()) {
      chains.back().back() = a;
      chains.back().push_back((*clipped)[1]);
    } else {
      chains.push_back({(*clipped)[0], (*clipped)[1]});
    }
    previous_visible = true;
  }
  // The walk may have begun in the middle of a visible stretch, leaving it split at polygon[0].
  // The last chain is put in front of the first and the shared vertex kept once: (10, 8), (5, 8),
  // (5, 5) and (5, 5), (10, 5) become one chain of four points.
  if (previous_visible && chains.size() > 1 && r.contains(polygon[0])) {
    std::vector<Point2> joined = std::move(chains.back());
    chains.pop_back();
    joined.pop_back();
    joined.insert(joined.end(), chains.front().begin(), chains.front().end());
    chains.front() = std::move(joined);
  }
  return chains;
}

}  // namespace pym
