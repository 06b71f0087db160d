/*
 * Finds places where a front loop can be cut and re-links the doubly linked front entries there.
 * The two searches gather nearby entries from a proximity grid, filter them by distance and by
 * their gap along the loop, and accept a pair only if the straight link between them is
 * admissible. Their pairs fit the two cutting functions, which change the entries and push the
 * resulting loop heads onto the task stack. Positions are entry slots, not nodes, because several
 * entries can stand on one node.
 */
#include "ops/mesh/paving/seam.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <unordered_map>

#include "base/error.hpp"
#include "ops/mesh/planar.hpp"

namespace pym::paving {

namespace {

double distance(const Point2& a, const Point2& b) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

// Tests whether the target lies strictly inside the corner, to the left of the front. At a convex
// corner it must be left of both edges; at a reflex or straight one, left of either is enough.
// With prev (0,0), corner (1,0) and next (1,1), the target (0,1) passes, while (2,1) fails as it
// is right of the second edge.
bool corner_admits(const FrontStore& store, std::span<const Point2> points, std::uint32_t i, const Point2& target) {
  const FrontEntry& e = store.at(i);
  const Point2& p = points[e.node];
  const Point2& prev = points[store.at(e.prev).node];
  const Point2& next = points[store.at(e.next).node];
  const double h = orient2d(prev, p, next);
  const double l = orient2d(p, next, target);
  const double m = orient2d(prev, p, target);
  return h > 0 ? (l > 0 && m > 0) : (l > 0 || m > 0);
}

std::unordered_map<std::uint32_t, std::size_t> positions_of(const std::vector<std::uint32_t>& loop) {
  std::unordered_map<std::uint32_t, std::size_t> at;
  at.reserve(loop.size());
  for (std::size_t k = 0; k < loop.size(); ++k) at.emplace(loop[k], k);
  return at;
}


// Sets both directions at once; whatever the two entries pointed to before on these sides is lost,
// so read it first.
void link(FrontStore& store, std::uint32_t from, std::uint32_t to) {
  store.entries[from].next = to;
  store.entries[to].prev = from;
}

}  // namespace

bool link_is_admissible(const FrontStore& store, std::span<const Point2> points, const ProximityGrid& grid,
                        std::uint32_t i, std::uint32_t j) {
  const Point2& pi = points[store.at(i).node];
  const Point2& pj = points[store.at(j).node];
  if (!corner_admits(store, points, i, pj) || !corner_admits(store, points, j, pi)) return false;
  for (const std::uint32_t e : grid.candidates_in_box(pi, pj)) {
    const std::uint32_t f = store.at(e).next;
    // Segments that start or end at i or j touch the link by construction and would count as
    // crossings; the corner tests above deal with them.
    if (e == i || e == j || f == i || f == j) continue;
    if (segments_intersect(pi, pj, points[store.at(e).node], points[store.at(f).node])) return false;
  }
  return true;
}

std::optional<EntryPair> find_seam(const FrontStore& store, std::span<const Point2> points, std::uint32_t head,
                                   double size, bool all_quad) {
  const std::vector<std::uint32_t> loop = store.walk(head);
  const std::size_t n = loop.size();
  const auto at = positions_of(loop);
  const ProximityGrid grid = ProximityGrid::from_front(store, points, size);
  const double r = 0.72 * size;
  std::optional<std::tuple<double, std::uint32_t, std::uint32_t>> best;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t h = loop[k];
    const FrontEntry& eh = store.at(h);
    const Point2& p = points[eh.node];
    for (const std::uint32_t w : grid.candidates_in_box({p[0] - r, p[1] - r}, {p[0] + r, p[1] + r})) {
      const FrontEntry& ew = store.at(w);
      // An entry and its direct neighbours share a front edge, and merging its ends would collapse
      // it.
      if (w == h || w == eh.next || ew.next == h) continue;
      if (ew.node == eh.node) continue;
      const double d = distance(p, points[ew.node]);
      // The grid box only narrows the choice; this is the actual radius test, and its negated form
      // also drops NaN.
      if (!(d < r)) continue;
      if (const auto it = at.find(w); it != at.end()) {
        // A seam leaves loops of gap and n − gap entries, so all-quad needs an even gap: n = 8
        // with gap 4 gives 4 and 4. An entry missing from the map belongs to another loop, where
        // no gap is defined.
        const std::size_t gap = (it->second + n - k) % n;
        if (gap < 2 || gap > n - 2 || (all_quad && gap % 2 == 1)) continue;
      }
      if (!link_is_admissible(store, points, grid, h, w)) continue;
      // Equal distances are settled by the entry numbers, which makes the choice independent of
      // the order of the candidates.
      const auto cand = std::make_tuple(d, std::min(h, w), std::max(h, w));
      if (!best || cand < *best) best = cand;
    }
  }
  if (!best) return std::nullopt;
  return EntryPair{std::get<1>(*best), std::get<2>(*best)};
}

// The mesh merge comes first because it can refuse; the front is touched only after one direction
// has succeeded. If a and b were on one loop, this leaves two loops; if they were on different
// loops, it joins them into one and both pushed heads lie on it.
bool seam_loop(PavingMesh& mesh, FrontStore& store, std::uint32_t a, std::uint32_t b, std::vector<FrontTask>& stack) {
  const std::uint32_t na_node = store.at(a).node, nb_node = store.at(b).node;
  std::uint32_t m;
  if (mesh.merge_nodes(na_node, nb_node, false)) {
    m = na_node;
  } else if (mesh.merge_nodes(nb_node, na_node, false)) {
    m = nb_node;
  } else {
    return false;
  }
  // Neighbours and frozen flags must be read before the slots are released, since the new entries
  // take over those same slots.
  const std::uint32_t pa = store.at(a).prev, na = store.at(a).next;
  const std::uint32_t pb = store.at(b).prev, nb = store.at(b).next;
  const bool thaw = store.at(a).frozen || store.at(b).frozen;
  store.entries[a].alive = 0;
  store.entries[b].alive = 0;
  store.free.push_back(a);
  store.free.push_back(b);
  const std::uint32_t e1 = store.new_entry(m);  // b's slot
  const std::uint32_t e2 = store.new_entry(m);  // a's slot
  link(store, pb, e1);
  link(store, e1, na);
  link(store, pa, e2);
  link(store, e2, nb);
  // A frozen outline joined to a working loop is worked on whole from now on.
  if (thaw)
    for (const std::uint32_t head : {e1, e2})
      for (const std::uint32_t e : store.walk(head)) store.entries[e].frozen = 0;
  stack.push_back({e1, 0});
  stack.push_back({e2, 0});
  return true;
}

std::optional<EntryPair> find_split(const FrontStore& store, std::span<const Point2> points, std::uint32_t head,
                                    double size, bool all_quad) {
  const std::vector<std::uint32_t> loop = store.walk(head);
  const std::size_t n = loop.size();
  const auto at = positions_of(loop);
  const ProximityGrid grid = ProximityGrid::from_front(store, points, size);
  std::vector<std::tuple<double, std::size_t, std::size_t>> cands;
  for (int k = 0; k < 4; ++k) {
    // The radius doubles each round: size, then 2, 4 and 8 times size. A wider round starts only
    // when no link of the narrower one was admissible.
    const double r = std::ldexp(size, k);
    cands.clear();
    for (std::size_t s = 0; s < n; ++s) {
      const Point2& p = points[store.at(loop[s]).node];
      for (const std::uint32_t w : grid.candidates_in_box({p[0] - r, p[1] - r}, {p[0] + r, p[1] + r})) {
        const auto it = at.find(w);
        if (it == at.end()) continue;
        const std::size_t c = it->second;
        // Steps from s forward to c, wrapping at the end of the loop. The two loops get gap + 1
        // and n − gap + 1 entries because both keep the link, so all-quad needs an odd gap here,
        // unlike in find_seam: n = 8 with gap 3 gives 4 and 6.
        const std::size_t gap = (c + n - s) % n;
        if (gap < 3 || n - gap < 3 || (all_quad && gap % 2 == 0)) continue;
        const double d = distance(p, points[store.at(w).node]);
        if (d < r) cands.emplace_back(d, s, c);
      }
    }
    // A NaN would break the ordering the sort depends on.
    for (const auto& c : cands) PYM_ASSERT(!std::isnan(std::get<0>(c)), "find_split: NaN distance");
    std::stable_sort(cands.begin(), cands.end());
    // The admissibility test looks at front segments around the link, so it is kept for the 8
    // closest candidates of a round.
    const std::size_t tries = std::min<std::size_t>(cands.size(), 8);
    for (std::size_t t = 0; t < tries; ++t) {
      const auto [d, s, c] = cands[t];
      if (link_is_admissible(store, points, grid, loop[s], loop[c])) return EntryPair{loop[s], loop[c]};
    }
  }
  return std::nullopt;
}

// The entries a and b stay in the loop that runs from a to b and closes back to a. The rest of the
// old loop gets fresh entries a2 and b2 on the same two nodes, so the link is walked once in each
// direction.
void split_loop(FrontStore& store, std::uint32_t a, std::uint32_t b, std::vector<FrontTask>& stack) {
  // Linking b to a overwrites a's prev and b's next, so both are saved first.
  const std::uint32_t pa = store.at(a).prev, nb = store.at(b).next;
  const std::uint32_t node_a = store.at(a).node, node_b = store.at(b).node;
  link(store, b, a);
  const std::uint32_t a2 = store.new_entry(node_a);
  const std::uint32_t b2 = store.new_entry(node_b);
  link(store, pa, a2);
  link(store, a2, b2);
  link(store, b2, nb);
  stack.push_back({a, 0});
  stack.push_back({b2, 0});
}

}  // namespace pym::paving
