/*
 * Decides whether segments and triangles in space touch or cross, and searches a set of facets for
 * pairs that do. The answers come from the signs of orient3d, and where everything lies in one
 * plane, from orient2d after dropping one coordinate. Most tests count contact as meeting; the two
 * named for crossing ask for strictly opposite sides. For a whole surface, a box tree proposes
 * partners with a higher index, scan_meeting confirms them in ascending order, and parallel ranges
 * merge their findings through atomics, so the result does not depend on the order in which ranges
 * finish.
 */
#include "meshing/tetrahedralization/intersect.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"

namespace pym::mesh_ops::internal::tet {
namespace {

// Zero belongs to neither side: (1, 0, 2) is not mixed, (1, 0, -1) is. Callers rely on this to
// count a point on a triangle's border as inside, for either winding.
bool mixed(double a, double b, double c) {
  const bool pos = a > 0 || b > 0 || c > 0;
  const bool neg = a < 0 || b < 0 || c < 0;
  return pos && neg;
}
bool all_positive(double a, double b, double c) { return a > 0 && b > 0 && c > 0; }
bool all_negative(double a, double b, double c) { return a < 0 && b < 0 && c < 0; }
// False when either value is zero or NaN, so contact is not a crossing. The signs are compared
// rather than multiplied because a product of tiny values could round to zero.
bool opposite(double a, double b) { return (a > 0 && b < 0) || (a < 0 && b > 0); }

// The two kept coordinates, in cyclic order, of the plane chosen from the triangle's normal.
struct Plane {
  std::size_t u, v;
  Point2 operator()(const Point3& p) const { return {p[u], p[v]}; }
};

Plane projection_plane(const Triangle& t) {
  const auto [u, v] = projection_axes(t.p0, t.p1, t.p2);
  return {u, v};
}

// Says that p lies on segment ab only when p is already known to be on the line through a and b;
// callers check for a zero orient2d first.
bool in_box(const Point2& p, const Point2& a, const Point2& b) {
  return std::min(a[0], b[0]) <= p[0] && p[0] <= std::max(a[0], b[0]) && std::min(a[1], b[1]) <= p[1] &&
         p[1] <= std::max(a[1], b[1]);
}

// p is not strictly outside the triangle abc of the plane.
bool not_outside_2d(const Point2& p, const Point2& a, const Point2& b, const Point2& c) {
  return !mixed(orient2d(a, b, p), orient2d(b, c, p), orient2d(c, a, p));
}

// ---- the box tree of the crossing search ----

struct Box {
  Point3 lo, hi;
  // Closed comparisons: boxes that merely touch overlap, as facets in contact must still reach the
  // exact pair test.
  bool overlaps(const Box& o) const {
    return lo[0] <= o.hi[0] && o.lo[0] <= hi[0] && lo[1] <= o.hi[1] && o.lo[1] <= hi[1] && lo[2] <= o.hi[2] &&
           o.lo[2] <= hi[2];
  }
};

// Facet boxes in a binary tree split at the median of the longest axis of their centres. Each
// node knows the largest facet index below it, so a query for partners j > i skips whole subtrees.
class BoxTree {
 public:
  explicit BoxTree(std::vector<Box> boxes) : boxes_(std::move(boxes)) {
    order_.resize(boxes_.size());
    for (std::uint32_t k = 0; k < order_.size(); ++k) order_[k] = k;
    // Only an estimate, as halving can leave leaves of four: 36 boxes split into 18, 9, then 4 and
    // 5, giving 15 nodes where 10 are reserved. The vector may therefore grow during build.
    nodes_.reserve(2 * (boxes_.size() / kLeaf + 1));
    if (!boxes_.empty()) build(0, order_.size());
  }

  // visit(j) for every facet j > i whose box overlaps q.
  template <class Visit>
  void after(std::uint32_t i, const Box& q, std::vector<std::uint32_t>& stack, Visit&& visit) const {
    if (nodes_.empty()) return;
    // Slot 0 is the root, as build takes its slot before recursing. The caller's stack is reused
    // to save an allocation per query.
    stack.assign(1, 0);
    while (!stack.empty()) {
      const Node& node = nodes_[stack.back()];
      stack.pop_back();
      // A subtree whose largest index is at most i holds no partner j > i. Each pair is thus met
      // once, from its lower index.
      if (node.max_index <= i || !node.box.overlaps(q)) continue;
      // A count above zero marks a leaf; inner nodes leave it at 0 and use left and right instead.
      if (node.count > 0) {
        for (std::size_t k = node.begin; k < node.begin + node.count; ++k) {
          const std::uint32_t j = order_[k];
          if (j > i && boxes_[j].overlaps(q)) visit(j);
        }
      } else {
        stack.push_back(node.left);
        stack.push_back(node.right);
      }
    }
  }

  const Box& box(std::uint32_t k) const { return boxes_[k]; }

 private:
  static constexpr std::size_t kLeaf = 8;
  struct Node {
    Box box;
    std::uint32_t max_index = 0;
    std::uint32_t left = 0, right = 0;
    std::size_t begin = 0, count = 0;  // a leaf's run of order_
  };

  // Builds the subtree over order_[begin, end) and returns its slot. The node is filled in a local
  // copy and stored last, because the recursive calls append to nodes_ and would invalidate a
  // reference into it.
  std::uint32_t build(std::size_t begin, std::size_t end) {
    const auto index = static_cast<std::uint32_t>(nodes_.size());
    nodes_.emplace_back();
    Node node;
    const double inf = std::numeric_limits<double>::infinity();
    node.box = {{inf, inf, inf}, {-inf, -inf, -inf}};
    Point3 clo{inf, inf, inf}, chi{-inf, -inf, -inf};
    for (std::size_t k = begin; k < end; ++k) {
      const Box& b = boxes_[order_[k]];
      node.max_index = std::max(node.max_index, order_[k]);
      for (std::size_t a = 0; a < 3; ++a) {
        // fmin and fmax pass over a NaN operand, so one bad bound does not spoil the box of the
        // whole subtree.
        node.box.lo[a] = std::fmin(node.box.lo[a], b.lo[a]);
        node.box.hi[a] = std::fmax(node.box.hi[a], b.hi[a]);
        // Halved before adding, so that two very large bounds do not overflow; centre() must use
        // the same formula.
        const double c = 0.5 * b.lo[a] + 0.5 * b.hi[a];
        clo[a] = std::fmin(clo[a], c);
        chi[a] = std::fmax(chi[a], c);
      }
    }
    if (end - begin <= kLeaf) {
      node.begin = begin;
      node.count = end - begin;
      nodes_[index] = node;
      return index;
    }
    std::size_t axis = 0;
    for (std::size_t a = 1; a < 3; ++a)
      if (chi[a] - clo[a] > chi[axis] - clo[axis]) axis = a;
    // Split by count, not by position: both halves are non-empty even when all centres coincide,
    // so the recursion ends. 17 boxes give 8 and 9.
    const std::size_t mid = begin + (end - begin) / 2;
    std::nth_element(order_.begin() + static_cast<std::ptrdiff_t>(begin), order_.begin() + static_cast<std::ptrdiff_t>(mid),
                     order_.begin() + static_cast<std::ptrdiff_t>(end), [&](std::uint32_t x, std::uint32_t y) {
                       const double cx = centre(x, axis), cy = centre(y, axis);
                       // The index breaks ties, so which facets go to each half is fully
                       // determined.
                       return cx < cy || (cx == cy && x < y);
                     });
    node.left = build(begin, mid);
    node.right = build(mid, end);
    nodes_[index] = node;
    return index;
  }

  // A NaN centre sorts first, so the order stays strict.
  double centre(std::uint32_t k, std::size_t axis) const {
    const double c = 0.5 * boxes_[k].lo[axis] + 0.5 * boxes_[k].hi[axis];
    return std::isnan(c) ? -std::numeric_limits<double>::infinity() : c;
  }

  std::vector<Box> boxes_;
  std::vector<std::uint32_t> order_;
  std::vector<Node> nodes_;
};

}  // namespace

// Drops the coordinate in which the normal is largest, where the projected triangle keeps the most
// area and so does not collapse to a line. A normal of (0, -5, 1) drops y and gives {2, 0}. A zero
// normal falls to {0, 1}.
std::array<std::size_t, 2> projection_axes(const Point3& p0, const Point3& p1, const Point3& p2) {
  const double ax = p1[0] - p0[0], ay = p1[1] - p0[1], az = p1[2] - p0[2];
  const double bx = p2[0] - p0[0], by = p2[1] - p0[1], bz = p2[2] - p0[2];
  const double nx = std::fabs(ay * bz - az * by), ny = std::fabs(az * bx - ax * bz), nz = std::fabs(ax * by - ay * bx);
  const double big = ny < nx ? nx : ny;
  if (nz >= big) return {0, 1};
  return ny < nx ? std::array<std::size_t, 2>{1, 2} : std::array<std::size_t, 2>{2, 0};
}

bool segments_meet_2d(const Point2& a, const Point2& b, const Point2& c, const Point2& d) {
  const double o1 = orient2d(c, d, a), o2 = orient2d(c, d, b), o3 = orient2d(a, b, c), o4 = orient2d(a, b, d);
  // A proper crossing needs each segment to separate the other's ends. Otherwise they can meet
  // only at an end of one, which the next test covers, collinear overlap included: for (0,0)-(2,0)
  // and (1,0)-(3,0) all four signs are zero and b is in the box of cd.
  if (opposite(o1, o2) && opposite(o3, o4)) return true;
  return (o1 == 0 && in_box(a, c, d)) || (o2 == 0 && in_box(b, c, d)) || (o3 == 0 && in_box(c, a, b)) ||
         (o4 == 0 && in_box(d, a, b));
}

bool segment_meets_triangle(const Point3& p, const Point3& q, const Triangle& t) {
  const double sp = orient3d(t.p0, t.p1, t.p2, p), sq = orient3d(t.p0, t.p1, t.p2, q);
  if ((sp > 0 && sq > 0) || (sp < 0 && sq < 0)) return false;
  // With an end off the plane, the line pq cuts it in one point, which is in the triangle when the
  // line passes all three edges on the same side. A zero means it touches an edge's line.
  if (sp != 0 || sq != 0) {
    // NaN reaches here too and is read as written: its comparisons are all false.
    return !mixed(orient3d(p, q, t.p0, t.p1), orient3d(p, q, t.p1, t.p2), orient3d(p, q, t.p2, t.p0));
  }
  const Plane pl = projection_plane(t);
  const Point2 a = pl(t.p0), b = pl(t.p1), c = pl(t.p2), p2 = pl(p), q2 = pl(q);
  // The ends are tested first because a segment wholly inside the triangle crosses none of its
  // sides.
  if (not_outside_2d(p2, a, b, c) || not_outside_2d(q2, a, b, c)) return true;
  return segments_meet_2d(p2, q2, a, b) || segments_meet_2d(p2, q2, b, c) || segments_meet_2d(p2, q2, c, a);
}

// The strict counterpart of segment_meets_triangle: an end in the triangle's plane, or a passage
// through an edge or corner, gives false.
bool segment_crosses_triangle(const Point3& p, const Point3& q, const Point3& r0, const Point3& r1, const Point3& r2) {
  // Apart boxes cannot cross; comparisons only, so no sign changes.
  for (int k = 0; k < 3; ++k)
    if (std::max(p[k], q[k]) < std::min({r0[k], r1[k], r2[k]}) || std::min(p[k], q[k]) > std::max({r0[k], r1[k], r2[k]}))
      return false;
  if (!opposite(orient3d(r0, r1, r2, p), orient3d(r0, r1, r2, q))) return false;
  // The three signs must agree; each is evaluated once.
  const double d1 = orient3d(p, q, r0, r1);
  if (!(d1 > 0) && !(d1 < 0)) return false;  // zero or NaN
  const double d2 = orient3d(p, q, r1, r2);
  if (!(d1 > 0 ? d2 > 0 : d2 < 0)) return false;
  const double d3 = orient3d(p, q, r2, r0);
  return d1 > 0 ? d3 > 0 : d3 < 0;
}

bool coplanar_segments_cross(const Point3& e, const Point3& f, const Point3& p, const Point3& q) {
  if (orient3d(e, f, p, q) != 0) return false;
  const double dx = f[0] - e[0], dy = f[1] - e[1], dz = f[2] - e[2];
  const double px = p[0] - e[0], py = p[1] - e[1], pz = p[2] - e[2];
  // x is e moved along the normal of the plane of e, f and p, so orient3d with x acts as a 2D side
  // test there. For e = (0,0,0), f = (2,0,0), p = (1,-1,0), x is (0,0,-2). With p on line ef, x
  // equals e, every sign is zero and the answer is false.
  const Point3 x{e[0] + (dy * pz - dz * py), e[1] + (dz * px - dx * pz), e[2] + (dx * py - dy * px)};
  return opposite(orient3d(e, f, x, p), orient3d(e, f, x, q)) && opposite(orient3d(p, q, x, e), orient3d(p, q, x, f));
}

bool triangle_edges_meet(const Triangle& s, const Triangle& t) {
  return segment_meets_triangle(s.p0, s.p1, t) || segment_meets_triangle(s.p1, s.p2, t) ||
         segment_meets_triangle(s.p2, s.p0, t);
}

bool triangles_meet(const Triangle& s, const Triangle& t) {
  const double ds0 = orient3d(t.p0, t.p1, t.p2, s.p0), ds1 = orient3d(t.p0, t.p1, t.p2, s.p1),
               ds2 = orient3d(t.p0, t.p1, t.p2, s.p2);
  if (all_positive(ds0, ds1, ds2) || all_negative(ds0, ds1, ds2)) return false;
  const double dt0 = orient3d(s.p0, s.p1, s.p2, t.p0), dt1 = orient3d(s.p0, s.p1, s.p2, t.p1),
               dt2 = orient3d(s.p0, s.p1, s.p2, t.p2);
  if (all_positive(dt0, dt1, dt2) || all_negative(dt0, dt1, dt2)) return false;
  // Triangles in different planes share at most a segment, whose ends lie on edges of one or the
  // other. Both directions are needed, as one triangle may pierce the other's interior without
  // being touched by its edges.
  if (ds0 != 0 || ds1 != 0 || ds2 != 0) return triangle_edges_meet(s, t) || triangle_edges_meet(t, s);
  // Coplanar from here on. Both triangles use the plane of s, so that their 2D coordinates are
  // comparable.
  const Plane pl = projection_plane(s);
  const std::array<Point2, 3> a{pl(s.p0), pl(s.p1), pl(s.p2)}, b{pl(t.p0), pl(t.p1), pl(t.p2)};
  // Corners before sides: a triangle lying wholly within the other crosses none of its sides.
  for (const Point2& v : b)
    if (not_outside_2d(v, a[0], a[1], a[2])) return true;
  for (const Point2& v : a)
    if (not_outside_2d(v, b[0], b[1], b[2])) return true;
  for (std::size_t e = 0; e < 3; ++e)
    for (std::size_t f = 0; f < 3; ++f)
      if (segments_meet_2d(a[e], a[(e + 1) % 3], b[f], b[(f + 1) % 3])) return true;
  return false;
}

namespace {

BoxTree facet_box_tree(std::span<const Point3> points, std::span<const std::array<std::uint32_t, 3>> facets) {
  // Keeps every index within 32 bits and a packed pair of indices different from kNone in
  // find_crossing_facets.
  PYM_ASSERT(facets.size() < std::numeric_limits<std::uint32_t>::max(), "find_crossing_facets: too many facets");
  std::vector<Box> boxes(facets.size());
  for (std::size_t k = 0; k < facets.size(); ++k) {
    for (const std::uint32_t v : facets[k]) PYM_ASSERT(v < points.size(), "find_crossing_facets: point index out of range");
    Box& b = boxes[k];
    const Point3 &x = points[facets[k][0]], &y = points[facets[k][1]], &z = points[facets[k][2]];
    for (std::size_t a = 0; a < 3; ++a) {
      b.lo[a] = std::min({x[a], y[a], z[a]});
      b.hi[a] = std::max({x[a], y[a], z[a]});
    }
  }
  return BoxTree(std::move(boxes));
}

// hit(j), in ascending j > i, for every facet j that shares no point with i and meets it (with
// `one_node`, also for one sharing a single node whose opposite edge meets i, or whose facet i's
// opposite edge meets: they have more than that node in common), while hit returns true.
template <class Hit>
void scan_meeting(const BoxTree& tree, std::span<const Point3> points,
                  std::span<const std::array<std::uint32_t, 3>> facets, std::uint32_t i,
                  std::vector<std::uint32_t>& stack, std::vector<std::uint32_t>& candidates, bool one_node, Hit&& hit) {
  const auto& fi = facets[i];
  candidates.clear();
  tree.after(i, tree.box(i), stack, [&](std::uint32_t j) { candidates.push_back(j); });
  // The tree visits in its own order; sorting makes the first hit the smallest partner, on which
  // find_crossing_facets relies.
  std::sort(candidates.begin(), candidates.end());
  const Triangle s{points[fi[0]], points[fi[1]], points[fi[2]]};
  for (const std::uint32_t j : candidates) {
    const auto& fj = facets[j];
    // ki and kj hold the last match, so they name the shared corner only when shared is 1. The
    // opposite edge is then the other two corners: ki = 2 gives 0 and 1. Facets sharing two or
    // more nodes are never reported.
    int shared = 0, ki = 0, kj = 0;
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b)
        if (fi[a] == fj[b]) {
          ++shared;
          ki = a;
          kj = b;
        }
    const Triangle t{points[fj[0]], points[fj[1]], points[fj[2]]};
    bool meet = false;
    if (shared == 0) {
      meet = triangles_meet(s, t);
    } else if (shared == 1 && one_node) {
      meet = segment_meets_triangle(points[fi[(ki + 1) % 3]], points[fi[(ki + 2) % 3]], t) ||
             segment_meets_triangle(points[fj[(kj + 1) % 3]], points[fj[(kj + 2) % 3]], s);
    }
    if (meet && !hit(j)) return;
  }
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> find_crossing_facets(
    std::span<const Point3> points, std::span<const std::array<std::uint32_t, 3>> facets) {
  const BoxTree tree = facet_box_tree(points, facets);
  // The least (i << 32 | j) found: for a given i the partner j is its smallest, so the least key
  // is the answer whatever the order in which runs finish.
  constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  std::atomic<std::uint64_t> best{kNone};
  par::for_ranges(facets.size(), 64, [&](std::size_t first, std::size_t last) {
    std::vector<std::uint32_t> stack, candidates;
    for (std::size_t ii = first; ii < last; ++ii) {
      const auto i = static_cast<std::uint32_t>(ii);
      // Later facets of this range could only give larger keys. A stale value merely costs extra
      // work, since the exchange below keeps the minimum; kNone's upper half exceeds every i.
      if ((best.load(std::memory_order_relaxed) >> 32) <= i) return;
      bool found = false;
      scan_meeting(tree, points, facets, i, stack, candidates, true, [&](std::uint32_t j) {
        // Ordered by i, then j: (3, 7) comes before (3, 9), and both before (4, 5).
        const std::uint64_t key = (std::uint64_t{i} << 32) | j;
        std::uint64_t cur = best.load(std::memory_order_relaxed);
        // A failed exchange reloads cur, so the loop ends once the key is stored or a smaller one
        // is there.
        while (key < cur && !best.compare_exchange_weak(cur, key, std::memory_order_relaxed)) {
        }
        found = true;
        return false;
      });
      if (found) return;
    }
  });
  const std::uint64_t found = best.load();
  if (found == kNone) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(found >> 32), static_cast<std::uint32_t>(found & 0xFFFFFFFFu)};
}

// Gives one point common to both triangles: the first found on an edge of s against t, then on an
// edge of t against s. If no edge meets, it falls back to a corner of s.
Point3 meeting_point(const Triangle& s, const Triangle& t) {
  const auto on = [](const Point3& p, const Point3& q, const Triangle& r) -> std::optional<Point3> {
    if (!segment_meets_triangle(p, q, r)) return std::nullopt;
    const double dp = orient3d(r.p0, r.p1, r.p2, p), dq = orient3d(r.p0, r.p1, r.p2, q);
    // Coplanar: the end nearer the triangle's centre stands for the meeting.
    if (dp == dq) {
      const Point3 c{(r.p0[0] + r.p1[0] + r.p2[0]) / 3, (r.p0[1] + r.p1[1] + r.p2[1]) / 3,
                     (r.p0[2] + r.p1[2] + r.p2[2]) / 3};
      const auto d2 = [&](const Point3& x) {
        return (x[0] - c[0]) * (x[0] - c[0]) + (x[1] - c[1]) * (x[1] - c[1]) + (x[2] - c[2]) * (x[2] - c[2]);
      };
      return d2(p) <= d2(q) ? p : q;
    }
    // dp and dq are proportional to the signed distances from the plane: 3 and -1 give w = 0.75,
    // three quarters of the way to q. Equal values, which would divide by zero, have returned
    // above.
    const double w = dp / (dp - dq);
    return Point3{p[0] + w * (q[0] - p[0]), p[1] + w * (q[1] - p[1]), p[2] + w * (q[2] - p[2])};
  };
  for (const auto& [a, b] : {std::pair{&s.p0, &s.p1}, std::pair{&s.p1, &s.p2}, std::pair{&s.p2, &s.p0}})
    if (const auto x = on(*a, *b, t)) return *x;
  for (const auto& [a, b] : {std::pair{&t.p0, &t.p1}, std::pair{&t.p1, &t.p2}, std::pair{&t.p2, &t.p0}})
    if (const auto x = on(*a, *b, s)) return *x;
  return s.p0;
}

std::vector<std::uint8_t> facets_meeting_others(std::span<const Point3> points,
                                                std::span<const std::array<std::uint32_t, 3>> facets) {
  const BoxTree tree = facet_box_tree(points, facets);
  // Atomic because ranges running at once may mark the same facet j. Relaxed order is enough, as
  // the only value stored is 1.
  std::vector<std::atomic<std::uint8_t>> marks(facets.size());
  par::for_ranges(facets.size(), 64, [&](std::size_t first, std::size_t last) {
    std::vector<std::uint32_t> stack, candidates;
    for (std::size_t ii = first; ii < last; ++ii) {
      const auto i = static_cast<std::uint32_t>(ii);
      // Facets sharing a node do not mark each other here. As a pair is seen only from its lower
      // index, both i and j are marked, and the scan goes on to find every partner.
      scan_meeting(tree, points, facets, i, stack, candidates, false, [&](std::uint32_t j) {
        marks[i].store(1, std::memory_order_relaxed);
        marks[j].store(1, std::memory_order_relaxed);
        return true;
      });
    }
  });
  std::vector<std::uint8_t> out(facets.size());
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = marks[k].load(std::memory_order_relaxed);
  return out;
}

}  // namespace pym::mesh_ops::internal::tet
