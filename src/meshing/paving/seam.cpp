#include "meshing/paving/seam.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <tuple>

#include "base/error.hpp"
#include "meshing/planar.hpp"

namespace pym::paving::internal {

namespace {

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

}  // namespace

// The loop position of each entry of the loop, kOffLoop for every other entry of the store.
std::vector<std::uint32_t> LoopSearch::positions_of(const FrontStore& store, const std::vector<std::uint32_t>& loop) {
  std::vector<std::uint32_t> at(store.entries.size(), kOffLoop);
  for (std::size_t k = 0; k < loop.size(); ++k) at[loop[k]] = static_cast<std::uint32_t>(k);
  return at;
}

bool already_joined(const FrontStore& store, std::uint32_t i, std::uint32_t j) {
  const FrontEntry& a = store.at(i);
  const FrontEntry& b = store.at(j);
  return a.node == b.node || store.at(a.next).node == b.node || store.at(a.prev).node == b.node ||
         store.at(b.next).node == a.node || store.at(b.prev).node == a.node;
}

namespace {

// Whether the cells of `drop`, moved onto `keep`, stay clear of every front segment (taken as it
// will be after the merge): a seam must not drag a cell over another stretch of front.
bool merged_cells_clear(const PavingMesh& mesh, const FrontStore& store, std::uint32_t keep, std::uint32_t drop) {
  const auto at = [&](std::uint32_t v) { return v == drop ? keep : v; };
  const auto clear = [&](std::span<const std::uint32_t> cell) {
    std::array<Point2, 4> c;
    std::array<std::uint32_t, 4> nodes;
    for (std::size_t k = 0; k < cell.size(); ++k) {
      if (cell[k] == keep) return true;  // no collapse in a seam: the merge itself refuses
      nodes[k] = at(cell[k]);
      c[k] = mesh.points[nodes[k]];
    }
    const std::span<const Point2> corners(c.data(), cell.size());
    const std::span<const std::uint32_t> ids(nodes.data(), cell.size());
    for (const FrontEntry& e : store.entries) {
      if (e.alive != 1) continue;
      const std::uint32_t na = at(e.node), nb = at(store.at(e.next).node);
      if (segment_enters_cell(corners, ids, mesh.points[na], mesh.points[nb], na, nb)) return false;
    }
    return true;
  };
  for (const std::uint32_t q : mesh.node_quads[drop])
    if (!clear(mesh.quads[q])) return false;
  for (const std::uint32_t t : mesh.node_triangles(drop))
    if (!clear(mesh.triangles()[t])) return false;
  return true;
}

void link(FrontStore& store, std::uint32_t from, std::uint32_t to) {
  store.entries[from].next = to;
  store.entries[to].prev = from;
}

}  // namespace

namespace {

template <class Grid>
bool link_admissible(const FrontStore& store, std::span<const Point2> points, const Grid& grid, std::uint32_t i,
                     std::uint32_t j) {
  const Point2& pi = points[store.at(i).node];
  const Point2& pj = points[store.at(j).node];
  if (!corner_admits(store, points, i, pj) || !corner_admits(store, points, j, pi)) return false;
  return !grid.any_in_box(pi, pj, [&](std::uint32_t e) {
    const std::uint32_t f = store.at(e).next;
    if (e == i || e == j || f == i || f == j) return false;
    return segments_intersect(pi, pj, points[store.at(e).node], points[store.at(f).node]);
  });
}

}  // namespace

bool link_is_admissible(const FrontStore& store, std::span<const Point2> points, const ProximityGrid& grid,
                        std::uint32_t i, std::uint32_t j) {
  return link_admissible(store, points, grid, i, j);
}

bool link_is_admissible(const FrontStore& store, std::span<const Point2> points, const NearFront& grid,
                        std::uint32_t i, std::uint32_t j) {
  return link_admissible(store, points, grid, i, j);
}

bool LoopSearch::admits(std::uint32_t i, std::uint32_t j) const {
  return link_admissible(store_, points_, front_, i, j);
}

namespace {

// The candidates of a seam from loop position k to entry w at distance d (in order, smaller entry
// first), or nothing.
std::optional<std::tuple<double, std::uint32_t, std::uint32_t>> seam_pair(const LoopSearch& search, std::size_t k,
                                                                          std::uint32_t w, double d, bool all_quad) {
  const FrontStore& store = search.store();
  const std::size_t n = search.loop().size();
  const std::uint32_t h = search.loop()[k];
  const FrontEntry& eh = store.at(h);
  const FrontEntry& ew = store.at(w);
  if (w == eh.next || ew.next == h || ew.node == eh.node) return std::nullopt;
  if (const std::uint32_t c = search.position(w); c != kOffLoop) {
    const std::size_t gap = c >= k ? c - k : c + n - k;
    if (gap < 2 || gap > n - 2 || (all_quad && gap % 2 == 1)) return std::nullopt;
  }
  return std::tuple{d, std::min(h, w), std::max(h, w)};
}

// The first admissible pair in (distance, lower entry, higher entry) order; a heap hands them out
// in that order without sorting the pairs never tested. A pair found from both ends comes twice:
// the link test is symmetric, so it is tested once.
std::optional<EntryPair> first_admissible(const LoopSearch& search,
                                          std::vector<std::tuple<double, std::uint32_t, std::uint32_t>>& pairs) {
  const auto later = std::greater<>();
  std::make_heap(pairs.begin(), pairs.end(), later);
  for (auto end = pairs.end(); end != pairs.begin(); --end) {
    std::pop_heap(pairs.begin(), end, later);
    const auto& [d, a, b] = *(end - 1);
    if (end != pairs.end() && *(end - 1) == *end) continue;
    if (search.admits(a, b)) return EntryPair{a, b};
  }
  return std::nullopt;
}

SeamMemo::State state_of(const FrontStore& store, std::span<const Point2> points, std::uint32_t e) {
  const FrontEntry& f = store.entries[e];
  if (f.alive != 1) return {f.alive, 0, 0, 0, {}};
  return {1, f.node, f.prev, f.next, {points[f.node], points[store.at(f.prev).node], points[store.at(f.next).node]}};
}

// Whether entry e is still in the state `was` (state_of would give the same).
bool unchanged(const FrontStore& store, std::span<const Point2> points, std::uint32_t e, const SeamMemo::State& was) {
  const FrontEntry& f = store.entries[e];
  if (f.alive != was.alive) return false;
  if (f.alive != 1) return true;
  if (f.node != was.node || f.prev != was.prev || f.next != was.next) return false;
  const auto same = [](const Point2& a, const Point2& b) { return std::memcmp(a.data(), b.data(), sizeof a) == 0; };
  return same(points[f.node], was.at[0]) && same(points[store.at(f.prev).node], was.at[1]) &&
         same(points[store.at(f.next).node], was.at[2]);
}

}  // namespace

std::optional<EntryPair> find_seam(const FrontStore& store, std::span<const Point2> points, std::uint32_t head,
                                   double size, bool all_quad, bool round_ranks) {
  LoopSearch search(store, points, head, kSeamReach * size, round_ranks);
  return find_seam(search, size, all_quad);
}

std::optional<EntryPair> find_seam(LoopSearch& search, double size, bool all_quad) {
  const double r = kSeamReach * size;
  std::vector<std::tuple<double, std::uint32_t, std::uint32_t>> pairs;
  for (double inner = 0, outer = search.first_radius(r);; inner = outer, outer = std::min(r, 2 * outer)) {
    pairs.clear();
    search.ring(inner, outer, [&](std::size_t k, std::uint32_t w, double d) {
      if (const auto pair = seam_pair(search, k, w, d, all_quad)) pairs.push_back(*pair);
    });
    // The best is the first admissible pair in order.
    if (const auto best = first_admissible(search, pairs)) return best;
    if (!(outer < r)) return std::nullopt;
  }
}


std::optional<EntryPair> find_seam(LoopSearch& search, double size, bool all_quad, SeamMemo& memo) {
  const double r = kSeamReach * size;
  const double radius = search.keeps_within();
  if (all_quad || !(radius > r) || search.first_radius(r) != r) {
    memo.valid = false;
    return find_seam(search, size, all_quad);
  }
  const FrontStore& store = search.store();
  const std::span<const Point2> points = search.points();
  const std::vector<std::uint32_t>& loop = search.loop();
  const std::size_t slots = store.entries.size();
  const bool fresh = !memo.valid || memo.radius != radius;
  if (fresh) {
    memo.states.assign(slots, SeamMemo::State{});
    memo.on_loop.assign(slots, 0);
    memo.radius = radius;
  }
  memo.states.resize(slots);
  memo.on_loop.resize(slots, 0);
  memo.near.resize(slots);
  memo.valid = false;

  // The loop's entries near a change since the last search, or new on the loop, are searched
  // again: a pair of two others is as it was, at the same distance and not admissible.
  std::vector<std::uint8_t> again(loop.size(), fresh ? 1 : 0);
  const double margin = radius * (1 + 1e-6);
  const auto near_box = [&](const Point2& a, const Point2& b) {
    const Point2 lo{std::min(a[0], b[0]) - margin, std::min(a[1], b[1]) - margin};
    const Point2 hi{std::max(a[0], b[0]) + margin, std::max(a[1], b[1]) + margin};
    search.any_segment_in_box(lo, hi, [&](std::uint32_t e) {
      if (const std::uint32_t k = search.position(e); k != kOffLoop) again[k] = 1;
      return false;
    });
  };
  for (std::uint32_t e = 0; e < slots; ++e) {
    SeamMemo::State& was = memo.states[e];
    if (unchanged(store, points, e, was)) continue;
    const SeamMemo::State now = state_of(store, points, e);
    if (!fresh && was.alive == 1) near_box(was.at[0], was.at[2]);
    if (!fresh && now.alive == 1) near_box(now.at[0], now.at[2]);
    was = now;
  }
  std::vector<std::tuple<double, std::uint32_t, std::uint32_t>> pairs;
  for (std::size_t k = 0; k < loop.size(); ++k) {
    const std::uint32_t h = loop[k];
    if (!again[k] && memo.on_loop[h]) continue;
    auto& near = memo.near[h];
    near.clear();
    search.around(k, 0, radius, [&](std::uint32_t w, double d) {
      near.emplace_back(w, d);
      if (d < r)
        if (const auto pair = seam_pair(search, k, w, d, false)) pairs.push_back(*pair);
    });
  }
  for (std::uint32_t e = 0; e < slots; ++e) memo.on_loop[e] = search.position(e) != kOffLoop;
  if (const auto best = first_admissible(search, pairs)) return best;
  memo.valid = true;
  search.keep_pairs(memo.near);
  return std::nullopt;
}

bool seam_loop(PavingMesh& mesh, FrontStore& store, std::uint32_t a, std::uint32_t b, std::vector<FrontTask>& stack) {
  const std::uint32_t na_node = store.at(a).node, nb_node = store.at(b).node;
  std::uint32_t m;
  if (merged_cells_clear(mesh, store, na_node, nb_node) && mesh.merge_nodes(na_node, nb_node, false)) {
    m = na_node;
  } else if (merged_cells_clear(mesh, store, nb_node, na_node) && mesh.merge_nodes(nb_node, na_node, false)) {
    m = nb_node;
  } else {
    return false;
  }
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
                                    double size, bool all_quad, bool round_ranks) {
  LoopSearch search(store, points, head, 8 * size, round_ranks);
  return find_split(search, size, all_quad);
}

std::optional<EntryPair> find_split(LoopSearch& search, double size, bool all_quad) {
  const FrontStore& store = search.store();
  const std::vector<std::uint32_t>& loop = search.loop();
  const std::size_t n = loop.size();
  // Only the eight nearest candidates within a radius are tried, so rings are gathered until they
  // hold eight. Candidates gathered for a smaller radius are the nearest ones for the larger radii
  // too: once eight have failed, every larger radius would try the same eight.
  // The nearest eight candidates in (d, s, c) order, which are distinct, kept in a heap whose top is
  // the farthest of them: a pair that comes after a full heap's top is passed over untested.
  using Cand = std::tuple<double, std::size_t, std::size_t>;
  std::vector<Cand> best, cands;
  std::size_t failed = 0;
  double gathered = 0;  // every candidate nearer than this has been met
  for (int k = 0; k < 4; ++k) {
    const double r = std::ldexp(size, k);
    while (best.size() < 8 && gathered < r) {
      const double outer = gathered == 0 ? search.first_radius(size) : std::min(r, 2 * gathered);
      search.ring(gathered, outer, [&](std::size_t s, std::uint32_t w, double d) {
        const std::size_t c = search.position(w);
        if (c == kOffLoop) return;
        const std::size_t gap = c >= s ? c - s : c + n - s;
        if (gap < 3 || n - gap < 3 || (all_quad && gap % 2 == 0)) return;
        const Cand cand{d, s, c};
        if (best.size() == 8 && !(cand < best.front())) return;
        if (already_joined(store, loop[s], w)) return;
        best.push_back(cand);
        std::push_heap(best.begin(), best.end());
        if (best.size() > 8) {
          std::pop_heap(best.begin(), best.end());
          best.pop_back();
        }
      });
      gathered = outer;
    }
    // Those tried before are the nearest, so they keep their places.
    cands = best;
    std::sort(cands.begin(), cands.end());
    const std::size_t tries = cands.size();
    for (; failed < tries; ++failed) {
      const auto [d, s, c] = cands[failed];
      if (search.admits(loop[s], loop[c])) return EntryPair{loop[s], loop[c]};
    }
    if (failed == 8) break;
  }
  return std::nullopt;
}

void split_loop(FrontStore& store, std::uint32_t a, std::uint32_t b, std::vector<FrontTask>& stack) {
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

}  // namespace pym::paving::internal
