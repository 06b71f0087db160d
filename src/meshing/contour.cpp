#include "meshing/contour.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/format.hpp"
#include "meshing/planar.hpp"
#include "meshing/validity.hpp"

namespace pym::mesh_ops {

namespace {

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

// Each node's successor along a loop and whether the walk has met it, in one open-addressed table
// (linear probing) of at least twice as many entries as nodes.
class Successors {
 public:
  struct Entry {
    std::uint32_t node;
    std::uint32_t next;
    std::uint32_t cell;  // the segment from node to next
    std::uint8_t used;
    std::uint8_t seen;
  };
  explicit Successors(std::size_t count) {
    std::size_t size = 16;
    while (size < 2 * count) size *= 2;
    entries_.assign(size, Entry{0, 0, 0, 0, 0});
    mask_ = size - 1;
  }
  // False when the node has a successor already.
  bool add(std::uint32_t node, std::uint32_t next, std::uint32_t cell) {
    for (std::size_t at = place(node);; at = (at + 1) & mask_) {
      Entry& e = entries_[at];
      if (!e.used) {
        e = {node, next, cell, 1, 0};
        return true;
      }
      if (e.node == node) return false;
    }
  }
  Entry* find(std::uint32_t node) {
    for (std::size_t at = place(node);; at = (at + 1) & mask_) {
      Entry& e = entries_[at];
      if (!e.used) return nullptr;
      if (e.node == node) return &e;
    }
  }

 private:
  std::size_t place(std::uint32_t node) const {
    return static_cast<std::size_t>((std::uint64_t{node} * 0x9e3779b97f4a7c15ull) >> 32) & mask_;
  }
  std::vector<Entry> entries_;
  std::size_t mask_ = 0;
};

struct RawLoop {
  std::vector<std::uint32_t> nodes;
  std::vector<std::uint32_t> cells;  // the segment from nodes[k] to the next node
  std::vector<Point3> xyz;        // in the normalised frame, rounded
  std::vector<Point3> unrounded;  // in the normalised frame, or empty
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

// (p − offset) / scale, rounded to the grid on request (the rounding exact).
Point3 normalised(const ContourDomains& d, const double* position, bool round) {
  Point3 q{0.0, 0.0, 0.0};
  for (std::size_t k = 0; k < d.dim; ++k) {
    q[k] = (position[k] - d.offset[k]) / d.scale;
    if (round) q[k] = std::nearbyint(q[k] * kSnapSteps) / kSnapSteps;
  }
  return q;
}

}  // namespace

Point2 to_plane(const ContourDomains& d, const double* position) {
  return to_plane(d.plane, normalised(d, position, d.snapped).data());
}

Point2 unrounded_plane_point(const ContourDomains& d, const double* position) {
  return to_plane(d.plane, normalised(d, position, false).data());
}

std::optional<ContourDomain> unrounded_domain(const ContourDomain& d, const ContourDomains& domains) {
  ContourDomain out = d;
  bool moved = false;
  const auto c = domains.coords.read();
  const auto redo = [&](ContourLoop& loop) {
    for (std::size_t k = 0; k < loop.nodes.size(); ++k) {
      const Point2 p = unrounded_plane_point(domains, c->position(loop.nodes[k]).data());
      moved = moved || p != loop.points[k];
      loop.points[k] = p;
    }
  };
  redo(out.outer);
  for (ContourLoop& hole : out.holes) redo(hole);
  if (!moved) return std::nullopt;
  return out;
}

void lift_from_plane(const ContourDomains& d, const Point2& p, double* out) {
  if (d.plane) {
    const auto& o = d.plane->origin;
    const auto& u = d.plane->u;
    const auto& v = d.plane->v;
    for (std::size_t k = 0; k < 3; ++k) out[k] = o[k] + p[0] * u[k] + p[1] * v[k];
  } else {
    out[0] = p[0];
    out[1] = p[1];
  }
  const std::size_t n = d.plane ? 3 : 2;
  for (std::size_t k = 0; k < n; ++k) out[k] = d.offset[k] + out[k] * d.scale;
}

std::vector<double> lift_from_plane(const ContourDomains& d, const Point2& p) {
  std::vector<double> x(d.plane ? 3 : 2);
  lift_from_plane(d, p, x.data());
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

// Every segment of every loop, bucketed on a grid: loop l's segment k runs from chain[i] to
// chain[i + 1], each loop closed by repeating its first point (the joins between loops are not
// segments).
struct LoopSegments {
  std::vector<Point2> chain;
  std::vector<std::uint32_t> loop_of, index_in_loop;
  double right = 0.0;  // the largest x

  explicit LoopSegments(const std::vector<ContourLoop>& loops) {
    for (std::size_t l = 0; l < loops.size(); ++l) {
      for (std::size_t k = 0; k <= loops[l].points.size(); ++k) {
        const Point2& p = loops[l].points[k % loops[l].points.size()];
        chain.push_back(p);
        loop_of.push_back(static_cast<std::uint32_t>(l));
        index_in_loop.push_back(static_cast<std::uint32_t>(k));
        right = chain.size() == 1 ? p[0] : std::max(right, p[0]);
      }
    }
  }
  bool is_segment(std::size_t i) const { return i + 1 < chain.size() && loop_of[i] == loop_of[i + 1]; }
};

// The segments on a uniform grid of about one cell per segment, each in every cell its box
// overlaps; a query lists the segments of the cells a box overlaps.
class SegmentGrid {
 public:
  explicit SegmentGrid(const LoopSegments& segs) {
    const std::vector<Point2>& p = segs.chain;
    lo_ = hi_ = p[0];
    for (const Point2& q : p)
      for (int k = 0; k < 2; ++k) {
        lo_[k] = std::min(lo_[k], q[k]);
        hi_[k] = std::max(hi_[k], q[k]);
      }
    std::size_t n = 0;
    for (std::size_t i = 0; i < p.size(); ++i) n += segs.is_segment(i) ? 1 : 0;
    const double dn = static_cast<double>(std::max<std::size_t>(n, 1));
    const double w = hi_[0] - lo_[0], h = hi_[1] - lo_[1];
    cell_ = std::max(std::sqrt(w * h / dn), std::max(w, h) / dn);
    if (!(cell_ > 0.0) || !std::isfinite(cell_)) cell_ = 1.0;
    const auto count = [&](double extent) {
      const double c = std::floor(extent / cell_) + 1.0;
      return c < dn + 1.0 ? static_cast<std::size_t>(c) : n + 1;
    };
    nx_ = count(w);
    ny_ = count(h);
    start_.assign(nx_ * ny_ + 1, 0);
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<std::size_t> fill(start_.begin(), start_.end() - 1);
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (!segs.is_segment(i)) continue;
        for_cells(p[i], p[i + 1], [&](std::size_t c) {
          if (pass == 0)
            ++start_[c + 1];
          else
            ids_[fill[c]++] = static_cast<std::uint32_t>(i);
          return false;
        });
      }
      if (pass == 0) {
        for (std::size_t c = 0; c + 1 < start_.size(); ++c) start_[c + 1] += start_[c];
        ids_.resize(start_.back());
      }
    }
  }

  // Calls f(id) for the segments of the cells the box of a and b overlaps (a segment once per
  // cell) until f returns true.
  template <class F>
  void any_in_box(const Point2& a, const Point2& b, F&& f) const {
    for_cells(a, b, [&](std::size_t c) {
      for (std::size_t k = start_[c]; k < start_[c + 1]; ++k)
        if (f(ids_[k])) return true;
      return false;
    });
  }
  // The same segments, ascending, each once.
  void ids_in_box(const Point2& a, const Point2& b, std::vector<std::uint32_t>& out) const {
    out.clear();
    any_in_box(a, b, [&](std::uint32_t id) {
      out.push_back(id);
      return false;
    });
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }

 private:
  std::size_t index(double v, double origin, std::size_t count) const {
    const double f = std::floor((v - origin) / cell_);
    if (!(f > 0.0)) return 0;
    return f >= static_cast<double>(count - 1) ? count - 1 : static_cast<std::size_t>(f);
  }
  template <class F>
  void for_cells(const Point2& a, const Point2& b, F&& f) const {
    const std::size_t c0 = index(std::min(a[0], b[0]), lo_[0], nx_), c1 = index(std::max(a[0], b[0]), lo_[0], nx_);
    const std::size_t r0 = index(std::min(a[1], b[1]), lo_[1], ny_), r1 = index(std::max(a[1], b[1]), lo_[1], ny_);
    for (std::size_t r = r0; r <= r1; ++r)
      for (std::size_t c = c0; c <= c1; ++c)
        if (f(r * nx_ + c)) return;
  }

  Point2 lo_{}, hi_{};
  double cell_ = 1.0;
  std::size_t nx_ = 1, ny_ = 1;
  std::vector<std::size_t> start_;
  std::vector<std::uint32_t> ids_;
};

// Where two segments meet, in the input's coordinates: a node's own position, or a point between
// two found again on the input's points (a 2-D contour) or the unrounded plane points, so that no
// rounding of the frame shows.
std::vector<double> meeting_place(const ContourDomains& frame, const std::uint32_t (&ends)[4], const Meeting& meet) {
  std::vector<double> at(frame.dim);
  const auto cl = frame.coords.read();
  if (meet.end < 4) {
    const auto p = cl->position(ends[meet.end]);
    for (std::size_t k = 0; k < frame.dim; ++k) at[k] = p[k];
    return at;
  }
  Point2 q[4];
  for (int e = 0; e < 4; ++e) {
    const auto p = cl->position(ends[e]);
    q[e] = frame.dim == 2 ? Point2{p[0], p[1]} : unrounded_plane_point(frame, p.data());
  }
  double t = orient2d(q[0], q[1], q[2]) / (orient2d(q[0], q[1], q[2]) - orient2d(q[0], q[1], q[3]));
  if (!std::isfinite(t)) {
    for (int e = 0; e < 4; ++e) q[e] = unrounded_plane_point(frame, cl->position(ends[e]).data());
    t = orient2d(q[0], q[1], q[2]) / (orient2d(q[0], q[1], q[2]) - orient2d(q[0], q[1], q[3]));
  }
  if (!std::isfinite(t)) t = meet.t;
  const auto c = cl->position(ends[2]);
  const auto d = cl->position(ends[3]);
  for (std::size_t k = 0; k < frame.dim; ++k) at[k] = c[k] + t * (d[k] - c[k]);
  return at;
}

// The first two segments (chain indices) sharing a point other than the node two consecutive
// segments have in common, or consecutive segments folding back onto each other. Only segments
// in the same grid cells are compared.
std::optional<std::pair<std::size_t, std::size_t>> find_crossing(const std::vector<ContourLoop>& loops,
                                                                 const LoopSegments& segs, const SegmentGrid& grid) {
  const std::vector<Point2>& chain = segs.chain;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (!segs.is_segment(i)) continue;
    const Point2& a = chain[i];
    const Point2& b = chain[i + 1];
    const std::size_t m = loops[segs.loop_of[i]].points.size();
    std::optional<std::size_t> other;
    grid.any_in_box(a, b, [&](std::uint32_t j) {
      if (j <= i || !segs.is_segment(j)) return false;
      const Point2& c = chain[j];
      const Point2& d = chain[j + 1];
      if (segs.loop_of[j] == segs.loop_of[i]) {
        const std::size_t ki = segs.index_in_loop[i], kj = segs.index_in_loop[j];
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
    if (other) return std::pair{i, *other};
  }
  return std::nullopt;
}

[[noreturn]] void fail_crossing(const std::vector<ContourLoop>& loops, const LoopSegments& segs,
                                std::pair<std::size_t, std::size_t> pair, const ContourDomains& frame,
                                const std::string& op) {
  const auto [i, j] = pair;
  const ContourLoop& li = loops[segs.loop_of[i]];
  const ContourLoop& lj = loops[segs.loop_of[j]];
  const std::size_t ki = segs.index_in_loop[i], kj = segs.index_in_loop[j];
  const std::uint32_t ends[4] = {li.nodes[ki], li.nodes[(ki + 1) % li.points.size()], lj.nodes[kj],
                                 lj.nodes[(kj + 1) % lj.points.size()]};
  const Meeting meet = meeting_of(segs.chain[i], segs.chain[i + 1], segs.chain[j], segs.chain[j + 1]);
  const std::string what =
      segs.loop_of[i] == segs.loop_of[j] ? "a contour loop crosses itself" : "two contour loops cross or overlap";
  fail(op + ": " + what + ": segment " + segment_name(li, ki) + " and segment " + segment_name(lj, kj) +
       " meet at " + format_point(meeting_place(frame, ends, meet)) +
       "; the loops must be simple and apart from each other");
}

// With no crossing, the loops holding a loop's first point hold the whole loop. For each loop, the
// innermost of them (least area, then first in order), or loops.size(): the ray from the point
// to the right crosses each holding loop an odd number of times (exact sides).
std::vector<std::size_t> innermost_holders(const std::vector<ContourLoop>& loops, const std::vector<double>& areas,
                                           const LoopSegments& segs, const SegmentGrid& grid) {
  const std::size_t none = loops.size();
  std::vector<std::size_t> out(loops.size(), none);
  std::vector<std::uint8_t> odd(loops.size(), 0);
  std::vector<std::uint32_t> met, ids;
  for (std::size_t y = 0; y < loops.size(); ++y) {
    const Point2& q = loops[y].points[0];
    grid.ids_in_box(q, {std::max(segs.right, q[0]), q[1]}, ids);
    met.clear();
    for (std::uint32_t j : ids) {
      if (!segs.is_segment(j) || segs.loop_of[j] == y) continue;
      const Point2& a = segs.chain[j];
      const Point2& b = segs.chain[j + 1];
      if ((a[1] > q[1]) == (b[1] > q[1])) continue;
      const double o = orient2d(a, b, q);  // the crossing lies right of q when q is left of the upward edge
      if (!(b[1] > a[1] ? o > 0.0 : o < 0.0)) continue;
      const std::uint32_t x = segs.loop_of[j];
      if (!odd[x] && std::find(met.begin(), met.end(), x) == met.end()) met.push_back(x);
      odd[x] ^= 1;
    }
    for (std::uint32_t x : met) {
      if (odd[x]) {
        const std::size_t p = out[y];
        if (p == none || std::fabs(areas[x]) < std::fabs(areas[p]) || (std::fabs(areas[x]) == std::fabs(areas[p]) && x < p))
          out[y] = x;
      }
      odd[x] = 0;
    }
  }
  return out;
}

std::string node_place(const ContourDomains& frame, std::uint32_t id) {
  const auto cl = frame.coords.read();
  const auto p = cl->position(id);
  return format_point(std::span<const double>(p.data(), frame.dim));
}

// An outer loop may lie inside nothing or a hole, a hole only inside an outer loop.
void check_nesting(const std::vector<ContourLoop>& loops, const std::vector<double>& areas,
                   const std::vector<std::size_t>& holder, const ContourDomains& frame, const std::string& op) {
  for (std::size_t y = 0; y < loops.size(); ++y) {
    const std::size_t parent = holder[y];
    if (parent == loops.size() || (areas[parent] > 0) != (areas[y] > 0)) continue;
    const std::string at = node_place(frame, loops[y].nodes[0]);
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

// Every point on one line (exact).
bool collinear(const std::vector<Point2>& points) {
  const Point2& a = points[0];
  const auto other = std::find_if(points.begin(), points.end(), [&](const Point2& p) { return p != a; });
  if (other == points.end()) return true;
  return std::all_of(points.begin(), points.end(), [&](const Point2& p) { return orient2d(a, *other, p) == 0.0; });
}

// The points moved and scaled so that their box is centred on 0 with a largest half-extent of 1.
void normalise_to_box(std::vector<ContourLoop>& loops) {
  Point2 lo = loops[0].points[0], hi = lo;
  for (const ContourLoop& l : loops)
    for (const Point2& p : l.points)
      for (int k = 0; k < 2; ++k) {
        lo[k] = std::min(lo[k], p[k]);
        hi[k] = std::max(hi[k], p[k]);
      }
  const Point2 centre{0.5 * lo[0] + 0.5 * hi[0], 0.5 * lo[1] + 0.5 * hi[1]};
  double half = std::max(0.5 * hi[0] - 0.5 * lo[0], 0.5 * hi[1] - 0.5 * lo[1]);
  if (!(half > 0.0)) half = 1.0;
  for (ContourLoop& l : loops)
    for (Point2& p : l.points) p = {(p[0] - centre[0]) / half, (p[1] - centre[1]) / half};
}

// A submesh's loop, walked from its first segment's first node along each node's successor.
RawLoop walk_loop(const std::vector<std::uint32_t>& conn, const std::string& op) {
  const std::size_t segments = conn.size() / 2;
  Successors next(segments);
  for (std::size_t c = 0; c < segments; ++c) {
    if (conn[2 * c] == conn[2 * c + 1]) {
      fail(op + ": a boundary submesh has a zero-length segment: segment " + std::to_string(c) + " runs from node " +
           std::to_string(conn[2 * c]) + " to itself; remove it");
    }
    if (!next.add(conn[2 * c], conn[2 * c + 1], static_cast<std::uint32_t>(c))) fail(op + ": a boundary submesh is not a simple loop (branching)");
  }
  RawLoop loop;
  const std::uint32_t start = conn[0];
  std::uint32_t at = start;
  for (std::size_t k = 0; k < segments; ++k) {
    // A node without a successor ends the walk at its first visit.
    Successors::Entry* e = next.find(at);
    if (e && e->seen) fail(op + ": a boundary submesh is not a simple loop (repeated node)");
    loop.nodes.push_back(at);
    if (!e) fail(op + ": a boundary submesh is not closed");
    loop.cells.push_back(e->cell);
    e->seen = 1;
    at = e->next;
  }
  if (at != start) fail(op + ": a boundary submesh is not closed");
  return loop;
}

// The positions of a loop's nodes, finite and in range.
void read_positions(const ContourDomains& out, RawLoop& loop, const std::string& op) {
  const std::size_t dim = out.dim;
  const auto c = out.coords.read();
  loop.xyz.reserve(loop.nodes.size());
  for (std::uint32_t id : loop.nodes) {
    const auto p = c->position(id);
    for (std::size_t k = 0; k < dim; ++k) {
      if (!std::isfinite(p[k])) fail(op + ": contour node " + std::to_string(id) + " has a non-finite coordinate");
      if (std::fabs(p[k]) > kLargestCoordinate)
        fail(op + ": contour node " + std::to_string(id) + " has a coordinate out of range: " + "xyz"[k] + " = " +
             format_repr(p[k]) + ", beyond ±" + format_repr(kLargestCoordinate));
    }
    loop.xyz.push_back({p[0], p[1], dim == 3 ? p[2] : 0.0});
  }
  // Two nodes at one point joined by a segment: named before any crossing is looked for.
  const std::size_t n = loop.nodes.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t j = (k + 1) % n;
    if (loop.xyz[k] != loop.xyz[j]) continue;
    fail(op + ": a boundary submesh has a zero-length segment: segment " + std::to_string(loop.cells[k]) +
         " runs from node " + std::to_string(loop.nodes[k]) + " to node " + std::to_string(loop.nodes[j]) +
         ", both at " + format_point(std::span<const double>(loop.xyz[k].data(), dim)) +
         "; weld them with merge_nodes() or remove one");
  }
}

// One loop per submesh. Each submesh's connectivity is copied under its own lock, then its loop's
// positions are read under the Coords lock (never a submesh lock inside the Coords lock).
std::vector<RawLoop> read_loops(const Mesh& contour, const ContourDomains& out, const std::string& op) {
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
    RawLoop loop = walk_loop(conn, op);
    read_positions(out, loop, op);
    loops.push_back(std::move(loop));
  }
  if (loops.empty()) fail(op + ": contour has no boundary loop");
  return loops;
}

// The normalised frame: the loops relative to their bounding box, rounded, their unrounded points
// kept beside. Half extents and the centre in halves, so that no sum overflows.
void normalise_loops(std::vector<RawLoop>& loops, ContourDomains& out, const std::string& op) {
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
  const double extent = 2.0 * half;
  if (extent < kSmallestExtent)
    fail(op + ": contour points are degenerate: the contour's extent " + format_repr(extent) + " is below " +
         format_repr(kSmallestExtent) + ", where cell areas underflow; scale the contour up");
  if (extent > kLargestExtent)
    fail(op + ": the contour's extent " + format_repr(extent) + " is beyond " + format_repr(kLargestExtent) +
         ", where cell areas overflow; scale the contour down");
  out.scale = half;
  out.snapped = true;
  for (RawLoop& loop : loops) {
    loop.unrounded.reserve(loop.xyz.size());
    for (Point3& p : loop.xyz) {
      loop.unrounded.push_back(normalised(out, p.data(), false));
      p = normalised(out, p.data(), true);
    }
  }
}

// The plane of a 3-D contour: through the mean of its points, normal to the loops' vector area.
MeshingPlane fit_plane(const std::vector<RawLoop>& loops, const std::string& op) {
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
  return MeshingPlane{o, u, v};
}

// The loops in the plane, rounded or not, appended to `into` with their signed areas.
void plane_loops(const std::vector<RawLoop>& loops, const std::optional<MeshingPlane>& plane, bool rounded,
                 std::vector<ContourLoop>& into, std::vector<double>& areas) {
  for (const RawLoop& raw : loops) {
    ContourLoop loop;
    loop.nodes = raw.nodes;
    const std::vector<Point3>& xyz = rounded || raw.unrounded.empty() ? raw.xyz : raw.unrounded;
    loop.points.reserve(xyz.size());
    for (const Point3& p : xyz) loop.points.push_back(to_plane(plane, p.data()));
    areas.push_back(polygon_signed_area(loop.points));
    into.push_back(std::move(loop));
  }
}

// The checks, on the contour as given (unrounded): no loop of zero area, no crossing, an outer
// loop, holes and outer loops nested in turn. The innermost holder of each loop. In the input
// frame the loops are judged on a copy relative to their box, where no product of coordinates
// overflows or underflows; `areas` become the copy's.
std::vector<std::size_t> check_loops(const std::vector<ContourLoop>& all, std::vector<double>& areas,
                                     ContourFrame frame, const ContourDomains& out, const std::string& op) {
  std::vector<ContourLoop> copy;
  if (frame == ContourFrame::Input) {
    copy = all;
    normalise_to_box(copy);
    areas.clear();
    for (const ContourLoop& l : copy) areas.push_back(polygon_signed_area(l.points));
  }
  const std::vector<ContourLoop>& judged = frame == ContourFrame::Input ? copy : all;
  const LoopSegments segs(judged);
  const SegmentGrid grid(segs);
  for (std::size_t l = 0; l < all.size(); ++l) {
    if (all[l].points.size() >= 3 && std::fabs(areas[l]) >= 1e-300) continue;
    // A loop of no area that is not a line crosses itself (a bow-tie): that is what to name.
    if (!collinear(judged[l].points))
      if (const auto pair = find_crossing(judged, segs, grid)) fail_crossing(judged, segs, *pair, out, op);
    fail(op + ": a boundary loop has zero area");
  }
  if (const auto pair = find_crossing(judged, segs, grid)) fail_crossing(judged, segs, *pair, out, op);
  if (std::none_of(areas.begin(), areas.end(), [](double a) { return a > 0; }))
    fail(op + ": no counter-clockwise (outer) loop found");
  std::vector<std::size_t> holder = innermost_holders(judged, areas, segs, grid);
  check_nesting(judged, areas, holder, out, op);
  return holder;
}

// The rounded loops of the normalised frame take the place of `all` when they keep every verdict
// (sides, no crossing, the same holders), else the frame goes without the rounding.
void keep_rounding_if_same(const std::vector<RawLoop>& loops, const std::vector<double>& areas,
                           const std::vector<std::size_t>& holder, std::vector<ContourLoop>& all, ContourDomains& out) {
  std::vector<ContourLoop> rounded;
  std::vector<double> rounded_areas;
  plane_loops(loops, out.plane, true, rounded, rounded_areas);
  bool same = true;
  for (std::size_t l = 0; l < all.size() && same; ++l)
    same = std::fabs(rounded_areas[l]) >= 1e-300 && (rounded_areas[l] > 0) == (areas[l] > 0);
  if (same) {
    const LoopSegments rounded_segs(rounded);
    const SegmentGrid rounded_grid(rounded_segs);
    same = !find_crossing(rounded, rounded_segs, rounded_grid) &&
           innermost_holders(rounded, rounded_areas, rounded_segs, rounded_grid) == holder;
  }
  if (same) {
    all = std::move(rounded);
  } else {
    out.snapped = false;
  }
}

// Outer loops become domains in order; a hole goes to the domain of the outer loop holding it.
void sort_into_domains(std::vector<ContourLoop>& all, const std::vector<double>& areas,
                       const std::vector<std::size_t>& holder, ContourDomains& out, const std::string& op) {
  std::vector<std::size_t> domain_of(all.size(), all.size());
  for (std::size_t l = 0; l < all.size(); ++l) {
    if (areas[l] <= 0) continue;
    domain_of[l] = out.domains.size();
    out.domains.push_back({std::move(all[l]), {}});
  }
  for (std::size_t l = 0; l < all.size(); ++l) {
    if (areas[l] > 0) continue;
    if (holder[l] == all.size()) fail(op + ": a hole (clockwise) loop is not contained in any outer loop");
    out.domains[domain_of[holder[l]]].holes.push_back(std::move(all[l]));
  }
}

}  // namespace

ContourDomains contour_domains(const Mesh& contour, const std::string& op, ContourFrame frame) {
  ContourDomains out;
  out.coords = contour.coords();
  const std::size_t dim = out.coords.read()->dim();
  if (dim != 2 && dim != 3) fail(op + ": contour must be 2-D or 3-D, got dim=" + std::to_string(dim));
  out.dim = static_cast<std::uint8_t>(dim);
  std::vector<RawLoop> loops = read_loops(contour, out, op);
  if (frame == ContourFrame::Normalised) normalise_loops(loops, out, op);
  if (dim == 3) out.plane = fit_plane(loops, op);
  std::vector<ContourLoop> all;
  std::vector<double> areas;
  plane_loops(loops, out.plane, false, all, areas);
  const std::vector<std::size_t> holder = check_loops(all, areas, frame, out, op);
  if (out.snapped) keep_rounding_if_same(loops, areas, holder, all, out);
  sort_into_domains(all, areas, holder, out, op);
  return out;
}

}  // namespace pym::mesh_ops
