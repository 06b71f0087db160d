/*
 * Builds a solid of revolution from a flat section by placing its points at a series of angles
 * about the axis. revolve_primitives fills a Sweep with the angles and tolerances, and the helpers
 * read it to move points and to compare them by rounded keys. Section edges used by one cell
 * become rings of faces, since edges shared by two cells lie inside the body. Output order matters
 * where depths tie, because back_to_front keeps list order.
 */
#include "plot/revolve.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pym {

namespace {

using Key = std::array<std::int64_t, 3>;
struct KeyHash {
  std::size_t operator()(const Key& k) const {
    // Multiplication carries bits only upward, so the final shift folds the high bits back into
    // the low ones.
    std::uint64_t h = 0x9e3779b97f4a7c15ull;
    for (std::int64_t v : k) h = (h ^ static_cast<std::uint64_t>(v)) * 0xff51afd7ed558ccdull;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};
// The smaller key goes in a, so that both directions of an edge compare equal; boundary_edges does
// the swap.
struct EdgeKey {
  Key a, b;
  bool operator==(const EdgeKey&) const = default;
};
struct EdgeKeyHash {
  std::size_t operator()(const EdgeKey& e) const { return KeyHash{}(e.a) * 31 + KeyHash{}(e.b); }
};

// Rounds halves away from zero and saturates; NaN gives 0.
std::int64_t quantize(double v) {
  // Converting NaN or an out-of-range double to an integer is undefined, so these cases are
  // settled before the cast.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

struct Sweep {
  std::vector<std::array<double, 2>> angles;  // (cos, sin), n + 1 of them
  double tol = 0.0;
  double scale = 0.0;  // position key factor

  Key key(const Point3& p) const { return {quantize(p[0] * scale), quantize(p[1] * scale), quantize(p[2] * scale)}; }
  // The section's x is the radius and its y becomes the height z; its third coordinate is dropped.
  // At 90 degrees, (2, 5, 0) goes to about (0, 2, 5). k may run up to n, the closing angle.
  Point3 place(const Point3& p, std::size_t k) const {
    return {p[0] * angles[k][0], p[0] * angles[k][1], p[1]};
  }
  bool on_axis(const Point3& p) const { return std::abs(p[0]) <= tol; }
};

struct SectionEdge {
  Point3 a, b;
  Rgb color;
  bool outlined;
};

// Boundary edges (met once) of the closed loops of one kind of primitive, in order of first occurrence.
std::vector<SectionEdge> boundary_edges(std::span<const ScenePrimitive> section, ScenePrimitive::Kind kind,
                                        const Sweep& sw) {
  // Maps an edge to its place in edges and counts, so the result follows first occurrence rather
  // than hash order. Two squares sharing a side have seven distinct edges; the shared one is
  // counted twice and six are kept. A loop of two points meets its single edge twice and leaves
  // nothing.
  std::unordered_map<EdgeKey, std::size_t, EdgeKeyHash> index;
  std::vector<SectionEdge> edges;
  std::vector<std::uint32_t> counts;
  for (const ScenePrimitive& p : section) {
    if (p.kind != kind || p.points.size() < 2) continue;
    const std::size_t n = p.points.size();
    for (std::size_t i = 0; i < n; ++i) {
      const Point3& a = p.points[i];
      const Point3& b = p.points[(i + 1) % n];
      Key ka = sw.key(a), kb = sw.key(b);
      if (kb < ka) std::swap(ka, kb);
      auto [it, fresh] = index.try_emplace(EdgeKey{ka, kb}, edges.size());
      if (fresh) {
        // Stores the edge in the direction and colour of the primitive that met it first, not in
        // key order.
        edges.push_back({a, b, p.color, p.outlined});
        counts.push_back(1);
      } else {
        ++counts[it->second];
      }
    }
  }
  std::vector<SectionEdge> kept;
  for (std::size_t i = 0; i < edges.size(); ++i)
    if (counts[i] == 1) kept.push_back(edges[i]);
  return kept;
}

void sweep_edge(const SectionEdge& e, const Sweep& sw, bool outline, Scene& out) {
  const bool a_axis = sw.on_axis(e.a), b_axis = sw.on_axis(e.b);
  // An edge along the axis sweeps no area.
  if (a_axis && b_axis) return;
  const std::size_t n = sw.angles.size() - 1;
  for (std::size_t k = 0; k < n; ++k) {
    PointList pts;
    // An end on the axis stays put as the angle changes, so a four-cornered face would have two
    // equal corners; a triangle is made instead.
    if (a_axis) {
      pts = {sw.place(e.a, k), sw.place(e.b, k), sw.place(e.b, k + 1)};
    } else if (b_axis) {
      pts = {sw.place(e.a, k), sw.place(e.b, k), sw.place(e.a, k + 1)};
    } else {
      pts = {sw.place(e.a, k), sw.place(e.b, k), sw.place(e.b, k + 1), sw.place(e.a, k + 1)};
    }
    out.push_back(outline ? ScenePrimitive::outline(std::move(pts))
                          : ScenePrimitive::polygon(e.color, e.outlined, std::move(pts)));
  }
}

ScenePrimitive placed(const ScenePrimitive& p, const Sweep& sw, std::size_t k) {
  ScenePrimitive q = p;
  for (Point3& v : q.points) v = sw.place(v, k);
  return q;
}

}  // namespace

Scene revolve_primitives(std::span<const ScenePrimitive> section, double angle, std::uint64_t segments) {
  Scene out;
  if (section.empty()) return out;
  const BoundingBox box = scene_box(section);
  constexpr double kMinNormal = 2.2250738585072014e-308;
  // A section of a single point has no extent. With this floor the scale overflows to infinity,
  // and quantize then saturates non-zero coordinates and maps 0 * infinity, which is NaN, to 0.
  const double diag = box.empty() ? kMinNormal : std::max(box.diagonal(), kMinNormal);
  Sweep sw;
  sw.tol = 1e-9 * diag;
  // Keys round to cells of 1e-7 of the diagonal, so a diagonal of 10 merges points in the same
  // 1e-6 cell, while the axis tolerance is 1e-8.
  sw.scale = 1.0 / (1e-7 * diag);
  const std::size_t n = static_cast<std::size_t>(segments);
  // Degrees to radians per step; segments must be at least 1. For 90 degrees in 3 steps the angles
  // are 0, 30, 60 and 90.
  const double step = 0.017453292519943295 * angle / static_cast<double>(n);
  sw.angles.reserve(n + 1);
  for (std::size_t k = 0; k <= n; ++k) {
    const double t = static_cast<double>(k) * step;
    sw.angles.push_back({std::cos(t), std::sin(t)});
  }
  const bool full = angle >= 359.999999999;
  // In a full turn the copy at angle n would fall on the copy at angle 0, so it is left out.
  const std::size_t copies = full ? n : n + 1;

  // Polygons and outlines are counted separately, so that an outline along a polygon's side does
  // not cancel it.
  for (const SectionEdge& e : boundary_edges(section, ScenePrimitive::Kind::Polygon, sw)) sweep_edge(e, sw, false, out);
  for (const SectionEdge& e : boundary_edges(section, ScenePrimitive::Kind::Outline, sw)) sweep_edge(e, sw, true, out);
  if (!full)
    for (std::size_t k : {std::size_t{0}, n})
      for (const ScenePrimitive& p : section)
        if (p.kind == ScenePrimitive::Kind::Polygon || p.kind == ScenePrimitive::Kind::Outline)
          out.push_back(placed(p, sw, k));
  // Swept line cells are a mesh of thin lines, without node marks.
  for (std::size_t k = 0; k < copies; ++k)
    for (const ScenePrimitive& p : section) {
      if (p.kind == ScenePrimitive::Kind::Point && p.outlined) continue;
      if (p.kind == ScenePrimitive::Kind::Point || p.kind == ScenePrimitive::Kind::Segment) {
        out.push_back(placed(p, sw, k));
        out.back().outlined = false;
      }
    }
  std::unordered_set<Key, KeyHash> ends;
  for (const ScenePrimitive& p : section) {
    if (p.kind != ScenePrimitive::Kind::Segment) continue;
    for (const Point3& end : p.points) {
      // An end shared by several segments traces its circle once, in the colour of the first
      // segment that has it. On the axis the circle would shrink to a point.
      if (sw.on_axis(end) || !ends.insert(sw.key(end)).second) continue;
      for (std::size_t k = 0; k < n; ++k) out.push_back(ScenePrimitive::segment(p.color, sw.place(end, k), sw.place(end, k + 1)));
    }
  }
  return out;
}

}  // namespace pym
