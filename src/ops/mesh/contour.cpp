#include "ops/mesh/contour.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/error.hpp"
#include "ops/mesh/paving/proximity.hpp"
#include "ops/mesh/planar.hpp"
#include "ops/mesh/validity.hpp"

namespace pym::mesh_ops {

namespace {

// Even-odd crossing rule with exact sides; q lies on no edge of the loop.
bool contains(const std::vector<Point2>& loop, const Point2& q) {
  bool inside = false;
  for (std::size_t i = 0, j = loop.size() - 1; i < loop.size(); j = i++) {
    const Point2& a = loop[j];
    const Point2& b = loop[i];
    if ((a[1] > q[1]) == (b[1] > q[1])) continue;
    // The edge crosses the line y = q.y; the crossing lies right of q when q is left of the
    // upward edge.
    const double o = orient2d(a, b, q);
    if (b[1] > a[1] ? o > 0.0 : o < 0.0) inside = !inside;
  }
  return inside;
}

struct Box2 {
  Point2 lo, hi;
  bool holds(const Point2& p) const { return lo[0] <= p[0] && p[0] <= hi[0] && lo[1] <= p[1] && p[1] <= hi[1]; }
};

Box2 box_of(const std::vector<Point2>& points) {
  Box2 b{points[0], points[0]};
  for (const Point2& p : points)
    for (int k = 0; k < 2; ++k) {
      b.lo[k] = std::min(b.lo[k], p[k]);
      b.hi[k] = std::max(b.hi[k], p[k]);
    }
  return b;
}

// Where two closed segments ab and cd that share a point meet: an end (0 a, 1 b, 2 c, 3 d) lying
// on the other segment, or, when they cross at no end (4), the parameter along cd of the
// crossing of their lines.
struct Meeting {
  int end = 4;
  double t = 0.0;
};

Meeting meeting_of(const Point2& a, const Point2& b, const Point2& c, const Point2& d) {
  const double o1 = orient2d(a, b, c), o2 = orient2d(a, b, d);
  if (o1 != 0.0 && o2 != 0.0) {
    const double o3 = orient2d(c, d, a), o4 = orient2d(c, d, b);
    if (o3 == 0.0) return {0, 0.0};
    if (o4 == 0.0) return {1, 0.0};
    return {4, o1 / (o1 - o2)};
  }
  if (o1 == 0.0 && segments_intersect(a, b, c, c)) return {2, 0.0};
  if (o2 == 0.0 && segments_intersect(a, b, d, d)) return {3, 0.0};
  return {segments_intersect(c, d, a, a) ? 0 : 1, 0.0};
}

struct RawLoop {
  std::vector<std::uint32_t> nodes;
  std::vector<Point3> xyz;
};

}  // namespace

Point2 to_plane(const std::optional<MeshingPlane>& plane, const double* p) {
  if (!plane) return {p[0], p[1]};
  const double d[3] = {p[0] - plane->origin[0], p[1] - plane->origin[1], p[2] - plane->origin[2]};
  return {d[0] * plane->u[0] + d[1] * plane->u[1] + d[2] * plane->u[2],
          d[0] * plane->v[0] + d[1] * plane->v[1] + d[2] * plane->v[2]};
}

std::vector<double> lift_from_plane(const std::optional<MeshingPlane>& plane, const Point2& p) {
  if (!plane) return {p[0], p[1]};
  const auto& o = plane->origin;
  const auto& u = plane->u;
  const auto& v = plane->v;
  return {o[0] + p[0] * u[0] + p[1] * v[0], o[1] + p[0] * u[1] + p[1] * v[1], o[2] + p[0] * u[2] + p[1] * v[2]};
}

namespace {

// The normalised frame's grid: 2^−40 of the half-extent, about 1e-12 of the contour's size.
constexpr double kSnapSteps = 1099511627776.0;  // 2^40

// (p − offset) / scale, rounded to the grid when the frame says so (every step exact but the
// subtraction).
Point3 normalised(const ContourDomains& d, const double* position) {
  Point3 q{0.0, 0.0, 0.0};
  for (std::size_t k = 0; k < d.dim; ++k) {
    q[k] = (position[k] - d.offset[k]) / d.scale;
    if (d.snapped) q[k] = std::nearbyint(q[k] * kSnapSteps) / kSnapSteps;
  }
  return q;
}

}  // namespace

Point2 to_plane(const ContourDomains& d, const double* position) {
  return to_plane(d.plane, normalised(d, position).data());
}

Point2 unrounded_plane_point(const ContourDomains& d, const double* position) {
  Point3 q{0.0, 0.0, 0.0};
  for (std::size_t k = 0; k < d.dim; ++k) q[k] = (position[k] - d.offset[k]) / d.scale;
  return to_plane(d.plane, q.data());
}

std::vector<double> lift_from_plane(const ContourDomains& d, const Point2& p) {
  std::vector<double> x = lift_from_plane(d.plane, p);
  for (std::size_t k = 0; k < x.size(); ++k) x[k] = d.offset[k] + x[k] * d.scale;
  return x;
}

double plane_length(const ContourDomains& d, double input_length) {
  const double l = input_length / d.scale;
  if (!d.snapped || !std::isfinite(l) || l == 0.0) return l;
  int e = 0;
  const double m = std::frexp(l, &e);  // rounded to 40 significant bits, as the points
  return std::ldexp(std::nearbyint(m * kSnapSteps) / kSnapSteps, e);
}
double input_length(const ContourDomains& d, double plane_length) { return plane_length * d.scale; }

namespace {

std::string segment_name(const ContourLoop& loop, std::size_t k) {
  return std::to_string(loop.nodes[k]) + "–" + std::to_string(loop.nodes[(k + 1) % loop.nodes.size()]);
}

// Fails when two segments of the loops share a point other than the node two consecutive
// segments have in common, or when consecutive segments fold back onto each other. The segments
// are bucketed on a grid, so only neighbours are compared.
void check_no_crossing(const std::vector<ContourLoop>& loops, const ContourDomains& frame, const std::string& op) {
  // Every loop closed by repeating its first point; the joins between loops are not segments.
  std::vector<Point2> chain;
  std::vector<std::uint32_t> loop_of, index_in_loop;
  for (std::size_t l = 0; l < loops.size(); ++l) {
    for (std::size_t k = 0; k <= loops[l].points.size(); ++k) {
      chain.push_back(loops[l].points[k % loops[l].points.size()]);
      loop_of.push_back(static_cast<std::uint32_t>(l));
      index_in_loop.push_back(static_cast<std::uint32_t>(k));
    }
  }
  const std::size_t n = chain.size();
  const auto is_segment = [&](std::size_t i) { return i + 1 < n && loop_of[i] == loop_of[i + 1]; };
  const auto grid = paving::ProximityGrid::from_polygon(chain, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_segment(i)) continue;
    const Point2& a = chain[i];
    const Point2& b = chain[i + 1];
    const ContourLoop& li = loops[loop_of[i]];
    const std::size_t m = li.points.size();
    std::optional<std::size_t> other;
    grid.any_in_box(a, b, [&](std::uint32_t j) {
      if (j <= i || !is_segment(j)) return false;
      const Point2& c = chain[j];
      const Point2& d = chain[j + 1];
      if (loop_of[j] == loop_of[i]) {
        const std::size_t ki = index_in_loop[i], kj = index_in_loop[j];
        const bool after = kj == (ki + 1) % m, before = ki == (kj + 1) % m;
        if (after || before) {
          // Consecutive: only a fold back along the shared node's line meets more than that node.
          const auto folds = [](const Point2& p, const Point2& q, const Point2& r) {
            return orient2d(p, q, r) == 0.0 && (q[0] - p[0]) * (r[0] - q[0]) + (q[1] - p[1]) * (r[1] - q[1]) < 0.0;
          };
          if ((after && folds(a, b, d)) || (before && folds(c, d, b))) other = j;
          return other.has_value();
        }
      }
      if (segments_intersect(a, b, c, d)) other = j;
      return other.has_value();
    });
    if (!other) continue;
    const std::size_t j = *other;
    const ContourLoop& lj = loops[loop_of[j]];
    // The place in the input's coordinates: a node's own position, or a point between two.
    const std::size_t mj = lj.points.size();
    const std::uint32_t ends[4] = {li.nodes[index_in_loop[i]], li.nodes[(index_in_loop[i] + 1) % m],
                                   lj.nodes[index_in_loop[j]], lj.nodes[(index_in_loop[j] + 1) % mj]};
    const Meeting meet = meeting_of(a, b, chain[j], chain[j + 1]);
    std::vector<double> at(frame.dim);
    {
      const auto cl = frame.coords.read();
      if (meet.end < 4) {
        const auto p = cl->position(ends[meet.end]);
        for (std::size_t k = 0; k < frame.dim; ++k) at[k] = p[k];
      } else {
        // The parameter again on the input's points (a 2-D contour) or the unrounded plane points,
        // so that no rounding of the frame shows.
        Point2 q[4];
        for (int e = 0; e < 4; ++e) {
          const auto p = cl->position(ends[e]);
          q[e] = frame.dim == 2 ? Point2{p[0], p[1]} : unrounded_plane_point(frame, p.data());
        }
        double o1 = orient2d(q[0], q[1], q[2]), o2 = orient2d(q[0], q[1], q[3]);
        double t = o1 / (o1 - o2);
        if (!std::isfinite(t)) {
          for (int e = 0; e < 4; ++e) q[e] = unrounded_plane_point(frame, cl->position(ends[e]).data());
          o1 = orient2d(q[0], q[1], q[2]);
          o2 = orient2d(q[0], q[1], q[3]);
          t = o1 / (o1 - o2);
        }
        if (!std::isfinite(t)) t = meet.t;
        const auto c = cl->position(ends[2]);
        const auto d = cl->position(ends[3]);
        for (std::size_t k = 0; k < frame.dim; ++k) at[k] = c[k] + t * (d[k] - c[k]);
      }
    }
    const std::string what = loop_of[i] == loop_of[j] ? "a contour loop crosses itself" : "two contour loops cross or overlap";
    fail(op + ": " + what + ": segment " + segment_name(li, index_in_loop[i]) + " and segment " +
         segment_name(lj, index_in_loop[j]) + " meet at " + format_point(at) +
         "; the loops must be simple and apart from each other");
  }
}

// With no crossing, each loop lies inside the loops holding its first point; the innermost of
// them (least area) must turn the other way: an outer loop inside nothing or inside a hole, a
// hole inside an outer loop.
void check_nesting(const std::vector<ContourLoop>& loops, const std::vector<double>& areas,
                   const ContourDomains& frame, const std::string& op) {
  std::vector<Box2> boxes;
  boxes.reserve(loops.size());
  for (const ContourLoop& l : loops) boxes.push_back(box_of(l.points));
  for (std::size_t y = 0; y < loops.size(); ++y) {
    const Point2& q = loops[y].points[0];
    std::size_t parent = loops.size();
    for (std::size_t x = 0; x < loops.size(); ++x) {
      if (x == y || !boxes[x].holds(q) || !contains(loops[x].points, q)) continue;
      if (parent == loops.size() || std::fabs(areas[x]) < std::fabs(areas[parent])) parent = x;
    }
    if (parent == loops.size() || (areas[parent] > 0) != (areas[y] > 0)) continue;
    const std::string at = format_point(lift_from_plane(frame, q));
    if (areas[y] > 0)
      fail(op + ": two outer (counter-clockwise) loops overlap: the loop through node " +
           std::to_string(loops[y].nodes[0]) + " lies inside the loop through node " +
           std::to_string(loops[parent].nodes[0]) + ", at " + at +
           "; an outer loop may lie only inside a hole (clockwise loop)");
    fail(op + ": a hole (clockwise) loop lies inside another hole: the loop through node " +
         std::to_string(loops[y].nodes[0]) + " inside the loop through node " + std::to_string(loops[parent].nodes[0]) +
         ", at " + at + "; a hole may lie only inside an outer (counter-clockwise) loop");
  }
}

}  // namespace

ContourDomains contour_domains(const Mesh& contour, const std::string& op, ContourFrame frame) {
  ContourDomains out;
  out.coords = contour.coords();
  const std::size_t dim = out.coords.read()->dim();
  if (dim != 2 && dim != 3) fail(op + ": contour must be 2-D or 3-D, got dim=" + std::to_string(dim));
  out.dim = static_cast<std::uint8_t>(dim);

  // Each submesh's connectivity is copied under its own lock, then its loop's positions are read
  // under the Coords lock (never a submesh lock inside the Coords lock).
  std::vector<RawLoop> loops;
  for (const SubMeshHandle& h : contour.subs()) {
    std::vector<std::uint32_t> conn;
    {
      const auto s = h.read();
      if (s->element_type() != ElementType::SEG2)
        fail(op + ": contour submeshes must be SEG2, got " + std::string(element_type_name(s->element_type())));
      conn.assign(s->connectivity().begin(), s->connectivity().end());
    }
    if (conn.size() < 6) fail(op + ": a boundary loop needs at least 3 segments");
    const std::size_t segments = conn.size() / 2;
    std::unordered_map<std::uint32_t, std::uint32_t> next;
    next.reserve(segments * 2);
    for (std::size_t c = 0; c < segments; ++c)
      if (!next.emplace(conn[2 * c], conn[2 * c + 1]).second)
        fail(op + ": a boundary submesh is not a simple loop (branching)");
    RawLoop loop;
    std::unordered_set<std::uint32_t> seen;
    seen.reserve(segments * 2);
    const std::uint32_t start = conn[0];
    std::uint32_t at = start;
    for (std::size_t k = 0; k < segments; ++k) {
      if (!seen.insert(at).second) fail(op + ": a boundary submesh is not a simple loop (repeated node)");
      loop.nodes.push_back(at);
      const auto it = next.find(at);
      if (it == next.end()) fail(op + ": a boundary submesh is not closed");
      at = it->second;
    }
    if (at != start) fail(op + ": a boundary submesh is not closed");
    {
      const auto c = out.coords.read();
      loop.xyz.reserve(loop.nodes.size());
      for (std::uint32_t id : loop.nodes) {
        const auto p = c->position(id);
        for (std::size_t k = 0; k < dim; ++k)
          if (!std::isfinite(p[k])) fail(op + ": contour node " + std::to_string(id) + " has a non-finite coordinate");
        loop.xyz.push_back({p[0], p[1], dim == 3 ? p[2] : 0.0});
      }
    }
    loops.push_back(std::move(loop));
  }
  if (loops.empty()) fail(op + ": contour has no boundary loop");

  if (frame == ContourFrame::Normalised) {
    // Half extents and the centre in halves, so that no sum overflows.
    Point3 lo = loops[0].xyz[0], hi = lo;
    for (const RawLoop& loop : loops)
      for (const Point3& p : loop.xyz)
        for (int k = 0; k < 3; ++k) {
          lo[k] = std::min(lo[k], p[k]);
          hi[k] = std::max(hi[k], p[k]);
        }
    double half = 0.0;
    for (int k = 0; k < 3; ++k) {
      out.offset[k] = 0.5 * lo[k] + 0.5 * hi[k];
      half = std::max(half, 0.5 * hi[k] - 0.5 * lo[k]);
    }
    if (!(half > 0.0)) fail(op + ": contour points are collinear or degenerate");
    out.scale = half;
    out.snapped = true;
    for (RawLoop& loop : loops)
      for (Point3& p : loop.xyz) p = normalised(out, p.data());
  }

  if (dim == 3) {
    std::size_t count = 0;
    Point3 o{0.0, 0.0, 0.0};
    for (const RawLoop& loop : loops)
      for (const Point3& p : loop.xyz) {
        for (int k = 0; k < 3; ++k) o[k] += p[k];
        ++count;
      }
    if (count == 0) fail(op + ": empty contour");
    for (int k = 0; k < 3; ++k) o[k] /= static_cast<double>(count);
    double nx = 0.0, ny = 0.0, nz = 0.0;
    for (const RawLoop& loop : loops) {
      for (std::size_t i = 0; i < loop.xyz.size(); ++i) {
        const Point3& p = loop.xyz[i];
        const Point3& q = loop.xyz[(i + 1) % loop.xyz.size()];
        nx += (p[1] - q[1]) * (p[2] + q[2]);
        ny += (p[2] - q[2]) * (p[0] + q[0]);
        nz += (p[0] - q[0]) * (p[1] + q[1]);
      }
    }
    const double len = std::sqrt(nx * nx + ny * ny + nz * nz);
    if (!(len >= 1e-30)) fail(op + ": contour points are collinear or degenerate");
    const Point3 n{nx / len, ny / len, nz / len};
    const Point3 a = std::fabs(n[0]) < 0.9 ? Point3{1.0, 0.0, 0.0} : Point3{0.0, 1.0, 0.0};
    const double an = a[0] * n[0] + a[1] * n[1] + a[2] * n[2];
    Point3 u{a[0] - an * n[0], a[1] - an * n[1], a[2] - an * n[2]};
    const double ul = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    for (double& x : u) x /= ul;
    const Point3 v{n[1] * u[2] - n[2] * u[1], n[2] * u[0] - n[0] * u[2], n[0] * u[1] - n[1] * u[0]};
    out.plane = MeshingPlane{o, u, v};
  }

  std::vector<ContourLoop> all;
  std::vector<double> areas;
  for (RawLoop& raw : loops) {
    ContourLoop loop;
    loop.nodes = std::move(raw.nodes);
    loop.points.reserve(raw.xyz.size());
    for (const Point3& p : raw.xyz) loop.points.push_back(to_plane(out.plane, p.data()));
    const double area = polygon_signed_area(loop.points);
    if (loop.points.size() < 3 || !(std::fabs(area) >= 1e-300)) fail(op + ": a boundary loop has zero area");
    all.push_back(std::move(loop));
    areas.push_back(area);
  }
  check_no_crossing(all, out, op);
  check_nesting(all, areas, out, op);
  std::vector<ContourLoop> outers, holes;
  std::vector<double> outer_area;
  for (std::size_t l = 0; l < all.size(); ++l) {
    if (areas[l] > 0) {
      outers.push_back(std::move(all[l]));
      outer_area.push_back(areas[l]);
    } else {
      holes.push_back(std::move(all[l]));
    }
  }
  if (outers.empty()) fail(op + ": no counter-clockwise (outer) loop found");
  for (ContourLoop& outer : outers) out.domains.push_back({std::move(outer), {}});
  for (ContourLoop& hole : holes) {
    std::size_t best = out.domains.size();
    for (std::size_t d = 0; d < out.domains.size(); ++d) {
      if (!contains(out.domains[d].outer.points, hole.points[0])) continue;
      if (best == out.domains.size() || outer_area[d] < outer_area[best]) best = d;
    }
    if (best == out.domains.size()) fail(op + ": a hole (clockwise) loop is not contained in any outer loop");
    out.domains[best].holes.push_back(std::move(hole));
  }
  return out;
}

}  // namespace pym::mesh_ops
