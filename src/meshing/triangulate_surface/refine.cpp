#include "meshing/triangulate_surface/refine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace pym::mesh_ops::internal::cdt {

namespace {

constexpr double kMinAngle = 0.3490658503988659;  // 20°

double distance(const Point2& a, const Point2& b) { return std::hypot(a[0] - b[0], a[1] - b[1]); }
double squared(const Point2& a, const Point2& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1];
  return dx * dx + dy * dy;
}

// Whether a triangle is bad: too long, or too sharp while not too small (on lengths by hypot).
bool bad_exactly(const Point2& p0, const Point2& p1, const Point2& p2, double h) {
  const double l0 = distance(p1, p0), l1 = distance(p2, p1), l2 = distance(p0, p2);
  const double longest = std::max({l0, l1, l2}), shortest = std::min({l0, l1, l2});
  if (longest > h) return true;
  const auto cosine = [](double s1, double s2, double opposite) {
    return std::clamp((s1 * s1 + s2 * s2 - opposite * opposite) / (2.0 * s1 * s2), -1.0, 1.0);
  };
  const double alpha = std::acos(std::max({cosine(l0, l2, l1), cosine(l0, l1, l2), cosine(l1, l2, l0)}));
  return alpha < kMinAngle && shortest >= 0.01 * h;
}

// The verdict of bad_exactly, taken on squared lengths when they decide it well clear of the
// round-off of either way of computing (relative margins of 1e-9 on the squares, 1e-9 on the
// cosine of 20°), else from bad_exactly.
class BadTest {
 public:
  explicit BadTest(double h)
      : h_(h), hh_(h * h), ss_(0.0001 * h * h), fast_(std::isnormal(ss_ * ss_) && std::isfinite(4.0 * hh_ * hh_)) {}

  bool operator()(const Point2& p0, const Point2& p1, const Point2& p2) const {
    if (!fast_) return bad_exactly(p0, p1, p2, h_);
    double shortest = squared(p1, p0), middle = squared(p2, p1), longest = squared(p0, p2);
    if (shortest > middle) std::swap(shortest, middle);
    if (middle > longest) std::swap(middle, longest);
    if (shortest > middle) std::swap(shortest, middle);
    if (longest > hh_ * (1 + 1e-9)) return true;
    if (!(longest < hh_ * (1 - 1e-9))) return bad_exactly(p0, p1, p2, h_);
    if (shortest < ss_ * (1 - 1e-9)) return false;
    if (!(shortest > ss_ * (1 + 1e-9))) return bad_exactly(p0, p1, p2, h_);
    // The smallest angle lies opposite the shortest side; its cosine (longest + middle −
    // shortest) / (2 √(longest · middle)) is positive and compared by its square.
    const double twice = longest + middle - shortest;
    const double square = twice * twice, scale = 4.0 * longest * middle;
    if (square > kAbove * scale) return true;
    if (square < kBelow * scale) return false;
    return bad_exactly(p0, p1, p2, h_);
  }

 private:
  static constexpr double kCos20 = 0.9396926207859084;
  static constexpr double kAbove = (kCos20 + 1e-9) * (kCos20 + 1e-9), kBelow = (kCos20 - 1e-9) * (kCos20 - 1e-9);
  double h_, hh_, ss_;
  bool fast_;
};

bool contains(const CdtMesh& mesh, std::size_t slot, const Point2& c) {
  const auto& v = mesh.triangles[slot].v;
  const auto& P = mesh.points;
  return orient2d(P[v[0]], P[v[1]], c) >= 0 && orient2d(P[v[1]], P[v[2]], c) >= 0 && orient2d(P[v[2]], P[v[0]], c) >= 0;
}

// The smallest measure(c, corner) over the corners of o and of its live neighbours.
template <class Measure>
double nearest_corner(const CdtMesh& mesh, std::size_t o, const Point2& c, Measure measure) {
  double out = std::numeric_limits<double>::infinity();
  const auto scan = [&](std::size_t s) {
    for (std::uint32_t p : mesh.triangles[s].v) out = std::min(out, measure(c, mesh.points[p]));
  };
  scan(o);
  for (std::int32_t n : mesh.triangles[o].nbr)
    if (mesh.live(n)) scan(static_cast<std::size_t>(n));
  return out;
}

// Whether the nearest corner of o and of its live neighbours is closer to c than half the
// circumradius |c − p0| (distances by hypot; decided on squares when they are clear of it).
bool too_close(const CdtMesh& mesh, std::size_t o, const Point2& c, const Point2& p0) {
  const auto square = [](const Point2& a, const Point2& b) { return squared(a, b); };
  const double nearest = nearest_corner(mesh, o, c, square), limit = 0.25 * squared(c, p0);
  if (std::isnormal(limit) && std::isfinite(nearest)) {
    if (nearest < limit * (1 - 1e-9)) return true;
    if (nearest > limit * (1 + 1e-9)) return false;
  }
  return nearest_corner(mesh, o, c, distance) < 0.5 * distance(c, p0);
}

// The in-circle determinant in plain doubles: positive when s lies inside the circle through the
// counter-clockwise p, q, r, up to round-off.
double plain_incircle(const Point2& p, const Point2& q, const Point2& r, const Point2& s) {
  const double ax = p[0] - s[0], ay = p[1] - s[1];
  const double bx = q[0] - s[0], by = q[1] - s[1];
  const double cx = r[0] - s[0], cy = r[1] - s[1];
  return (ax * ax + ay * ay) * (bx * cy - by * cx) + (bx * bx + by * by) * (cx * ay - cy * ax) +
         (cx * cx + cy * cy) * (ax * by - ay * bx);
}

// Whether c lies all but on a contour segment of its cavity (the triangles whose circumcircle
// holds c, up to round-off, reached from o across unconstrained edges, about the ones
// c's insertion replaces): the segment's ends p, q would make with c a triangle whose corner at c
// exceeds kFlatAtPoint. The cavity reaches past o's neighbours: beside a fan of thin triangles at
// a short contour edge, a circumcentre a hair's breadth from a long segment may sit several
// triangles away from it.
class NearSegment {
 public:
  bool operator()(const CdtMesh& mesh, std::size_t o, const Point2& c) {
    if (seen_.size() < mesh.slots()) seen_.resize(mesh.slots(), 0);
    list_.assign(1, o);
    seen_[o] = 1;
    bool near = false;
    for (std::size_t k = 0; k < list_.size() && !near; ++k) {
      const CdtTriangle& t = mesh.triangles[list_[k]];
      for (int e = 0; e < 3 && !near; ++e) {
        const std::int32_t n = t.nbr[e];
        if (t.constrained[e]) {
          near = flat_at(mesh.points[t.v[e]], mesh.points[t.v[(e + 1) % 3]], c);
          continue;
        }
        if (!mesh.live(n) || seen_[n]) continue;
        const auto& v = mesh.triangles[n].v;
        if (!(plain_incircle(mesh.points[v[0]], mesh.points[v[1]], mesh.points[v[2]], c) > 0)) continue;
        seen_[n] = 1;
        list_.push_back(static_cast<std::size_t>(n));
      }
    }
    for (std::size_t s : list_) seen_[s] = 0;
    return near;
  }

 private:
  // cos 170°: a corner flatter than that at a new point beside a segment.
  static constexpr double kFlatAtPoint = -0.98480775301220802;
  static bool flat_at(const Point2& p, const Point2& q, const Point2& c) {
    const double ux = p[0] - c[0], uy = p[1] - c[1], vx = q[0] - c[0], vy = q[1] - c[1];
    return ux * vx + uy * vy < kFlatAtPoint * std::hypot(ux, uy) * std::hypot(vx, vy);
  }
  std::vector<std::size_t> list_;
  std::vector<std::uint8_t> seen_;
};

// First in, first out, in a ring buffer that doubles when full.
class SlotQueue {
 public:
  bool empty() const { return size_ == 0; }
  void push(std::size_t s) {
    if (size_ == ring_.size()) grow();
    ring_[(head_ + size_) & (ring_.size() - 1)] = static_cast<std::uint32_t>(s);
    ++size_;
  }
  std::size_t pop() {
    const std::uint32_t s = ring_[head_];
    head_ = (head_ + 1) & (ring_.size() - 1);
    --size_;
    return s;
  }

 private:
  void grow() {
    std::vector<std::uint32_t> wider(std::max<std::size_t>(1024, 2 * ring_.size()));
    for (std::size_t k = 0; k < size_; ++k) wider[k] = ring_[(head_ + k) & (ring_.size() - 1)];
    ring_ = std::move(wider);
    head_ = 0;
  }
  std::vector<std::uint32_t> ring_;
  std::size_t head_ = 0, size_ = 0;
};

}  // namespace

void most_encroached_segment(const CdtMesh& mesh, const Point2& c, std::int64_t slot, Encroachment& record) {
  if (!mesh.live(slot)) return;
  const CdtTriangle& t = mesh.triangles[slot];
  for (int i = 0; i < 3; ++i) {
    if (!t.constrained[i]) continue;
    const Point2& p = mesh.points[t.v[i]];
    const Point2& q = mesh.points[t.v[(i + 1) % 3]];
    // (c − p)·(c − q) = |c − m|² − |pq|²/4, m the midpoint.
    const double dot = (c[0] - p[0]) * (c[0] - q[0]) + (c[1] - p[1]) * (c[1] - q[1]);
    const double quarter = 0.25 * ((q[0] - p[0]) * (q[0] - p[0]) + (q[1] - p[1]) * (q[1] - p[1]));
    if (dot < -kEncroachMargin * quarter && (!record.found || -dot > record.depth))
      record = {true, static_cast<std::size_t>(slot), i, -dot};
  }
}

namespace {

// Room for about what the refinement will add (its cells average some 0.2 h² of the area), so
// that the lists are not copied as they grow; at most 2^22 cells ahead.
void reserve_for_refinement(CdtMesh& mesh, std::vector<std::uint8_t>& flags, double h) {
  double area = 0.0;
  for (std::size_t s = 0; s < mesh.slots(); ++s)
    if (!mesh.triangles[s].removed && mesh.interior[s]) {
      const auto& v = mesh.triangles[s].v;
      area += 0.5 * orient(mesh.points[v[0]], mesh.points[v[1]], mesh.points[v[2]]);
    }
  const double cells = std::min(area / (0.2 * h * h), 4194304.0);
  if (!(cells > 0)) return;
  const auto more = static_cast<std::size_t>(cells);
  mesh.triangles.reserve(mesh.slots() + more);
  mesh.interior.reserve(mesh.slots() + more);
  flags.reserve(mesh.slots() + more);
  mesh.points.reserve(mesh.points.size() + more / 2);
  mesh.jittered.reserve(mesh.points.size() + more / 2);
  mesh.contour_flags.reserve(mesh.points.size() + more / 2);
}

// The circumcentre of p0 p1 p2 (not finite for a flat triangle).
Point2 circumcentre(const Point2& p0, const Point2& p1, const Point2& p2) {
  const double D = 2.0 * (p0[0] * (p1[1] - p2[1]) + p1[0] * (p2[1] - p0[1]) + p2[0] * (p0[1] - p1[1]));
  const double n0 = p0[0] * p0[0] + p0[1] * p0[1], n1 = p1[0] * p1[0] + p1[1] * p1[1],
               n2 = p2[0] * p2[0] + p2[1] * p2[1];
  return {(n0 * (p1[1] - p2[1]) + n1 * (p2[1] - p0[1]) + n2 * (p0[1] - p1[1])) / D,
          (n0 * (p2[0] - p1[0]) + n1 * (p0[0] - p2[0]) + n2 * (p1[0] - p0[0])) / D};
}

// Whether c encroaches a segment of triangle t, of o (the one holding c) or of their neighbours.
bool encroaches_near(const CdtMesh& mesh, const Point2& c, std::size_t t, std::size_t o) {
  Encroachment record;
  most_encroached_segment(mesh, c, static_cast<std::int64_t>(t), record);
  for (std::int32_t n : mesh.triangles[t].nbr)
    if (n >= 0) most_encroached_segment(mesh, c, n, record);
  if (o != t) {  // t and its neighbours again would change nothing
    most_encroached_segment(mesh, c, static_cast<std::int64_t>(o), record);
    for (std::int32_t n : mesh.triangles[o].nbr)
      if (n >= 0) most_encroached_segment(mesh, c, n, record);
  }
  return record.found;
}

}  // namespace

void refine_surface_triangulation(CdtMesh& mesh, double h, const CancelCheck& check) {
  SlotQueue queue;
  // A round takes every live interior slot in slot order, then those its insertions touch, first
  // in, first out. The slots of the round's list are marked (kRound) and taken in order by a
  // cursor, before any slot of the queue: the order of one queue holding the list, then the
  // touched ones. Per slot: kQueued while in the list or the queue; kGood once found good, until
  // an insertion rewrites it (a good triangle stays good while its corners stay, whatever
  // changes around it).
  constexpr std::uint8_t kQueued = 1, kGood = 2, kRound = 4;
  std::vector<std::uint8_t> flags(mesh.slots(), 0);
  std::size_t cursor = 0, round_end = 0;
  const auto start_round = [&] {
    for (std::size_t s = 0; s < mesh.slots(); ++s)
      if (!mesh.triangles[s].removed && mesh.interior[s]) flags[s] |= kQueued | kRound;
    cursor = 0;
    round_end = mesh.slots();
  };
  start_round();
  reserve_for_refinement(mesh, flags, h);
  const std::size_t budget = std::max<std::size_t>(100 * mesh.points.size(), 20000000);
  std::size_t inserted = 0, inserted_at_round = 0;
  const BadTest bad(h);
  NearSegment near_segment;
  for (;;) {
    std::size_t t;
    if (cursor < round_end) {
      t = cursor++;
      if (!(flags[t] & kRound)) continue;
      flags[t] &= ~kRound;
    } else if (!queue.empty()) {
      t = queue.pop();
    } else {
      // A triangle skipped for a reason that a later insertion nearby removed, without touching
      // it, is still bad: go round again until a whole round inserts nothing.
      if (inserted == inserted_at_round) return;
      inserted_at_round = inserted;
      start_round();
      continue;
    }
    flags[t] &= ~kQueued;
    if (flags[t] & kGood) continue;  // known good, nothing to do
    check();
    if (mesh.triangles[t].removed || !mesh.interior[t]) continue;
    const auto v = mesh.triangles[t].v;
    const Point2 p0 = mesh.points[v[0]], p1 = mesh.points[v[1]], p2 = mesh.points[v[2]];
    if (!bad(p0, p1, p2)) {
      flags[t] |= kGood;
      continue;
    }
    if (inserted > budget) fail("triangulate_surface: refinement did not converge within the point budget");
    if (std::fabs(orient(p0, p1, p2)) < 1e-24) continue;
    const Point2 c = circumcentre(p0, p1, p2);
    if (!std::isfinite(c[0]) || !std::isfinite(c[1])) continue;
    const Point2 d = jitter(mesh.points.size(), mesh.jitter_eps);  // as add_point will jitter c
    const std::size_t o = locate_triangle(mesh, t, c, {c[0] + d[0], c[1] + d[1]});
    if (!(mesh.live(static_cast<std::int64_t>(o)) && mesh.interior[o] && contains(mesh, o, c))) continue;
    if (encroaches_near(mesh, c, t, o) || near_segment(mesh, o, c)) continue;
    if (too_close(mesh, o, c, p0)) continue;
    const std::uint32_t i = mesh.add_point(c, 0);
    const auto& touched = insert_point(mesh, i, o, check);
    ++inserted;
    if (flags.size() < mesh.slots()) flags.resize(mesh.slots(), 0);
    for (std::size_t s : touched) {
      flags[s] &= ~kGood;
      if (mesh.triangles[s].removed) continue;
      mesh.interior[s] = 1;
      if (!(flags[s] & kQueued)) {
        queue.push(s);
        flags[s] |= kQueued;
      }
    }
  }
}

}  // namespace pym::mesh_ops::internal::cdt
