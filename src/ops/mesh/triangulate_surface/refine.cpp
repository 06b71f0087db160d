/*
 * Refines a triangulation by adding circumcentres of triangles that are too long or too sharp,
 * until a whole round over the interior adds none. A first-in, first-out queue holds triangle
 * slots; in_queue mirrors it so that no slot waits twice. Each centre is located, tested against
 * nearby constrained edges and existing points, then inserted, and the triangles this touches are
 * queued in turn. Constrained edges are not split here: a centre that encroaches on one is
 * dropped.
 */
#include "ops/mesh/triangulate_surface/refine.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "base/error.hpp"

namespace pym::mesh_ops::cdt {

namespace {

constexpr double kMinAngle = 0.3490658503988659;  // 20°

double distance(const Point2& a, const Point2& b) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

// Whether a triangle is bad: too long, or too sharp while not too small.
bool bad(const Point2& p0, const Point2& p1, const Point2& p2, double h) {
  const double l0 = distance(p1, p0), l1 = distance(p2, p1), l2 = distance(p0, p2);
  const double longest = std::max({l0, l1, l2}), shortest = std::min({l0, l1, l2});
  if (longest > h) return true;
  const auto cosine = [](double s1, double s2, double opposite) {
    return std::clamp((s1 * s1 + s2 * s2 - opposite * opposite) / (2.0 * s1 * s2), -1.0, 1.0);
  };
  // The smallest angle has the largest cosine, so one acos is enough.
  const double alpha = std::acos(std::max({cosine(l0, l2, l1), cosine(l0, l1, l2), cosine(l1, l2, l0)}));
  // With h = 1, a triangle with an edge under 0.01 is accepted however sharp it is, which stops
  // refinement from chasing ever smaller triangles into a narrow corner.
  return alpha < kMinAngle && shortest >= 0.01 * h;
}

// Needs counterclockwise corners; a point exactly on an edge counts as inside.
bool contains(const CdtMesh& mesh, std::size_t slot, const Point2& c) {
  const auto& v = mesh.triangles[slot].v;
  const auto& P = mesh.points;
  return orient(P[v[0]], P[v[1]], c) >= 0 && orient(P[v[1]], P[v[2]], c) >= 0 && orient(P[v[2]], P[v[0]], c) >= 0;
}

}  // namespace

// The dot product is negative exactly when c lies strictly inside the circle with the edge as
// diameter. For p = (0, 0), q = (2, 0), c = (1, 0.5) it is -1 + 0.25, a depth of 0.75. The record
// carries over between calls, so the deepest edge wins and a tie keeps the earlier one.
void most_encroached_segment(const CdtMesh& mesh, const Point2& c, std::int64_t slot, Encroachment& record) {
  if (!mesh.live(slot)) return;
  const CdtTriangle& t = mesh.triangles[slot];
  for (int i = 0; i < 3; ++i) {
    if (!t.constrained[i]) continue;
    const Point2& p = mesh.points[t.v[i]];
    const Point2& q = mesh.points[t.v[(i + 1) % 3]];
    const double dot = (c[0] - p[0]) * (c[0] - q[0]) + (c[1] - p[1]) * (c[1] - q[1]);
    if (dot < 0 && (!record.found || -dot > record.depth)) record = {true, static_cast<std::size_t>(slot), i, -dot};
  }
}

void refine_surface_triangulation(CdtMesh& mesh, double h, const CancelCheck& check) {
  std::deque<std::size_t> queue;
  std::vector<std::uint8_t> in_queue(mesh.slots(), 0);
  const auto enqueue_interior = [&] {
    in_queue.assign(mesh.slots(), 0);
    for (std::size_t s = 0; s < mesh.slots(); ++s) {
      if (mesh.triangles[s].removed || !mesh.interior[s]) continue;
      queue.push_back(s);
      in_queue[s] = 1;
    }
  };
  enqueue_interior();
  // The factor of 100 takes over above 200,000 starting points.
  const std::size_t budget = std::max<std::size_t>(100 * mesh.points.size(), 20000000);
  std::size_t inserted = 0, inserted_at_round = 0;
  for (;;) {
    if (queue.empty()) {
      // A triangle skipped for a reason that a later insertion nearby removed, without touching
      // it, is still bad: go round again until a whole round inserts nothing.
      if (inserted == inserted_at_round) return;
      inserted_at_round = inserted;
      enqueue_interior();
      continue;
    }
    const std::size_t t = queue.front();
    queue.pop_front();
    if (t < in_queue.size()) in_queue[t] = 0;
    check();
    // A slot may have changed since it was queued, so its state and corners are read afresh.
    if (mesh.triangles[t].removed || !mesh.interior[t]) continue;
    const auto v = mesh.triangles[t].v;
    const Point2 p0 = mesh.points[v[0]], p1 = mesh.points[v[1]], p2 = mesh.points[v[2]];
    if (!bad(p0, p1, p2, h)) continue;
    if (inserted > budget) fail("triangulate_surface: refinement did not converge within the point budget");
    // D below shrinks with the area and is a divisor.
    if (std::fabs(orient(p0, p1, p2)) < 1e-24) continue;
    const double D = 2.0 * (p0[0] * (p1[1] - p2[1]) + p1[0] * (p2[1] - p0[1]) + p2[0] * (p0[1] - p1[1]));
    const double n0 = p0[0] * p0[0] + p0[1] * p0[1], n1 = p1[0] * p1[0] + p1[1] * p1[1],
                 n2 = p2[0] * p2[0] + p2[1] * p2[1];
    // The circumcentre: corners (0, 0), (2, 0), (0, 2) give D = 8 and c = (1, 1).
    const Point2 c{(n0 * (p1[1] - p2[1]) + n1 * (p2[1] - p0[1]) + n2 * (p0[1] - p1[1])) / D,
                   (n0 * (p2[0] - p1[0]) + n1 * (p0[0] - p2[0]) + n2 * (p1[0] - p0[0])) / D};
    if (!std::isfinite(c[0]) || !std::isfinite(c[1])) continue;
    const std::size_t o = locate_triangle(mesh, t, c);
    const bool outside = !(mesh.live(static_cast<std::int64_t>(o)) && mesh.interior[o] && contains(mesh, o, c));
    Encroachment record;
    most_encroached_segment(mesh, c, static_cast<std::int64_t>(t), record);
    for (std::int32_t n : mesh.triangles[t].nbr)
      if (n >= 0) most_encroached_segment(mesh, c, n, record);
    if (mesh.live(static_cast<std::int64_t>(o))) {
      most_encroached_segment(mesh, c, static_cast<std::int64_t>(o), record);
      for (std::int32_t n : mesh.triangles[o].nbr)
        if (n >= 0) most_encroached_segment(mesh, c, n, record);
    }
    if (outside || record.found) continue;
    double delta = std::numeric_limits<double>::infinity();
    const auto nearest = [&](std::size_t s) {
      for (std::uint32_t p : mesh.triangles[s].v) delta = std::min(delta, distance(c, mesh.points[p]));
    };
    nearest(o);
    for (std::int32_t n : mesh.triangles[o].nbr)
      if (mesh.live(n)) nearest(static_cast<std::size_t>(n));
    // The distance from c to p0 is the circumradius: with 0.4, a corner nearer than 0.2 rejects
    // the point.
    if (delta < 0.5 * distance(c, p0)) continue;
    const std::uint32_t i = mesh.add_point(c, 0);
    const auto& touched = insert_point(mesh, i, o, check);
    ++inserted;
    // Insertion can add slots, so the flags must grow before they are indexed.
    if (in_queue.size() < mesh.slots()) in_queue.resize(mesh.slots(), 0);
    for (std::size_t s : touched) {
      if (mesh.triangles[s].removed) continue;
      mesh.interior[s] = 1;
      if (!in_queue[s]) {
        queue.push_back(s);
        in_queue[s] = 1;
      }
    }
  }
}

}  // namespace pym::mesh_ops::cdt
