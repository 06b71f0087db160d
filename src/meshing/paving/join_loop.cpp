#include "meshing/paving/join_loop.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "meshing/paving/finish_loop.hpp"
#include "meshing/paving/pairs_by_distance.hpp"
#include "meshing/paving/proximity.hpp"
#include "meshing/paving/seam.hpp"
#include "meshing/planar.hpp"

namespace pym::paving::internal {

namespace {

struct Box {
  Point2 lo, hi;
  bool holds(const Point2& q) const { return lo[0] <= q[0] && q[0] <= hi[0] && lo[1] <= q[1] && q[1] <= hi[1]; }
  bool within(const Box& o) const { return o.holds(lo) && o.holds(hi); }
};

Box box_of(std::span<const Point2> pts) {
  Box b{pts[0], pts[0]};
  for (const Point2& p : pts) {
    b.lo = {std::min(b.lo[0], p[0]), std::min(b.lo[1], p[1])};
    b.hi = {std::max(b.hi[0], p[0]), std::max(b.hi[1], p[1])};
  }
  return b;
}

// Winding number of the closed polygon around q, from exact orientations.
int winding(std::span<const Point2> poly, const Point2& q) {
  int w = 0;
  const std::size_t n = poly.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Point2& a = poly[i];
    const Point2& b = poly[(i + 1) % n];
    if (a[1] <= q[1]) {
      if (b[1] > q[1] && orient2d(a, b, q) > 0) ++w;
    } else if (b[1] <= q[1] && orient2d(a, b, q) < 0) {
      --w;
    }
  }
  return w;
}

struct Loop {
  std::vector<std::uint32_t> entries, nodes;
  std::vector<Point2> pts;
  Box box;
  double area = 0;
};

Loop loop_at(const PavingMesh& mesh, const FrontStore& store, std::uint32_t head) {
  Loop l;
  l.entries = store.walk(head);
  l.nodes = store.loop_nodes(l.entries);
  l.pts = node_positions(mesh.points, l.nodes);
  l.box = box_of(l.pts);
  l.area = polygon_signed_area(l.pts);
  return l;
}

// The first of `nodes` that is not in `sorted`, or nothing.
std::optional<std::size_t> first_off(const std::vector<std::uint32_t>& nodes, const std::vector<std::uint32_t>& sorted) {
  for (std::size_t k = 0; k < nodes.size(); ++k)
    if (!std::binary_search(sorted.begin(), sorted.end(), nodes[k])) return k;
  return std::nullopt;
}

// The first node of the finished loop (`sorted`: its node ids, sorted) that `other` does not pass through.
std::optional<std::size_t> first_not_on(const Loop& finished, const std::vector<std::uint32_t>& sorted,
                                        const Loop& other) {
  std::vector<std::uint32_t> shared;
  for (const std::uint32_t v : other.nodes)
    if (std::binary_search(sorted.begin(), sorted.end(), v)) shared.push_back(v);
  std::sort(shared.begin(), shared.end());
  return first_off(finished.nodes, shared);
}

// The live loops the finished loop must be joined to (their indices in `loops`).
std::vector<std::size_t> enclosed(const Loop& l, const std::vector<Loop>& loops) {
  std::vector<std::uint32_t> sorted = l.nodes;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::size_t> out;
  if (l.area > 0) {
    // Loops inside it, but not inside another of them.
    std::vector<std::pair<std::size_t, Point2>> inside;
    for (std::size_t k = 0; k < loops.size(); ++k) {
      if (!loops[k].box.within(l.box)) continue;
      const auto probe = first_off(loops[k].nodes, sorted);
      if (probe && winding(l.pts, loops[k].pts[*probe]) != 0) inside.emplace_back(k, loops[k].pts[*probe]);
    }
    for (const auto& [k, probe] : inside) {
      bool direct = true;
      for (const auto& [o, unused] : inside)
        direct = direct && (o == k || !loops[o].box.holds(probe) || winding(loops[o].pts, probe) == 0);
      if (direct) out.push_back(k);
    }
  } else if (l.area < 0) {
    // The innermost loop around it, when that one turns counter-clockwise.
    std::optional<std::size_t> best;
    for (std::size_t k = 0; k < loops.size(); ++k) {
      const auto probe = first_not_on(l, sorted, loops[k]);
      if (!probe || !loops[k].box.holds(l.pts[*probe]) || winding(loops[k].pts, l.pts[*probe]) == 0) continue;
      if (!best || std::abs(loops[k].area) < std::abs(loops[*best].area)) best = k;
    }
    if (best && loops[*best].area > 0) out.push_back(*best);
  }
  return out;
}

}  // namespace

std::optional<std::uint32_t> join_enclosed_loop(const PavingMesh& mesh, FrontStore& store, std::uint32_t head,
                                                double h, std::string_view name) {
  const Loop l = loop_at(mesh, store, head);
  if (l.pts.size() < 3) return std::nullopt;
  if (!(l.area > 0) && !(l.area < 0)) return std::nullopt;
  std::vector<std::uint8_t> seen(store.entries.size(), 0);
  for (const std::uint32_t e : l.entries) seen[e] = 1;
  // A counter-clockwise loop takes only loops inside its box: one with a point clearly beyond it is
  // passed over as soon as that point is met (its entries walked so far are not walked again), or
  // as soon as an entry seen by an earlier walk on it is met.
  const auto beyond = [&](std::uint32_t e) {
    const Point2& p = mesh.points[store.entries[e].node];
    return p[0] < l.box.lo[0] || p[0] > l.box.hi[0] || p[1] < l.box.lo[1] || p[1] > l.box.hi[1];
  };
  const auto leaves_box = [&](std::uint32_t e) {
    std::size_t walked = 0;
    for (std::uint32_t x = e;; x = store.at(x).next) {
      if (seen[x] || beyond(x)) {
        for (std::uint32_t y = e; y != x; y = store.entries[y].next) seen[y] = 1;
        return true;
      }
      if (++walked > store.entries.size() || store.at(x).next == e) return false;
    }
  };
  std::vector<Loop> loops;
  for (std::uint32_t e = 0; e < store.entries.size(); ++e) {
    if (seen[e] || store.entries[e].alive != 1) continue;
    if (l.area > 0 && leaves_box(e)) continue;
    loops.push_back(loop_at(mesh, store, e));
    for (const std::uint32_t x : loops.back().entries) seen[x] = 1;
  }
  const std::vector<std::size_t> targets = enclosed(l, loops);
  if (targets.empty()) return std::nullopt;

  // Nearest admissible link: the finished loop's points first, then those of the loops it joins.
  std::vector<std::uint32_t> entries = l.entries;
  std::vector<Point2> pts = l.pts;
  for (const std::size_t k : targets) {
    entries.insert(entries.end(), loops[k].entries.begin(), loops[k].entries.end());
    pts.insert(pts.end(), loops[k].pts.begin(), loops[k].pts.end());
  }
  const auto own = static_cast<std::uint32_t>(l.entries.size());
  const ProximityGrid front = front_grid(store, mesh.points, h);
  std::optional<std::uint32_t> joined;
  visit_pairs_by_distance(
      pts, h,
      [&](std::uint32_t i, std::uint32_t j) {
        return i < own && j >= own && store.at(entries[i]).node != store.at(entries[j]).node;
      },
      [&](std::uint32_t i, std::uint32_t j) {
        return std::make_tuple(std::min(entries[i], entries[j]), std::max(entries[i], entries[j]));
      },
      [&](std::uint32_t i, std::uint32_t j) {
        if (!link_is_admissible(store, mesh.points, front, entries[i], entries[j])) return false;
        std::vector<FrontTask> made;
        split_loop(store, entries[i], entries[j], made);
        joined = made.front().head;
        for (const std::uint32_t e : store.walk(*joined)) store.entries[e].frozen = 0;
        return true;
      });
  if (joined) return joined;
  fail(std::string(name) + ": could not join a hole to the front near " + format_place(mesh.place(mean_point(l.pts))));
}

}  // namespace pym::paving::internal
