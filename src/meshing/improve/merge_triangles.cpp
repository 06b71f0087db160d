#include "meshing/improve/merge_triangles.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "meshing/quad_corner.hpp"
#include "meshing/validity.hpp"

namespace pym::mesh_ops {

namespace {

constexpr std::uint32_t kQuad = 0, kTriangle = 1, kRemoved = 2;
constexpr std::size_t kLongestPath = 24;

struct CellSlot {
  std::uint32_t kind;
  std::array<std::uint32_t, 4> nodes;
  std::size_t size() const { return kind == kQuad ? 4 : 3; }
};

std::uint64_t key_of(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{std::min(a, b)} << 32) | std::max(a, b); }

// The slots of every edge key, kept up to date as slots change: per smaller node, its edges to
// larger nodes, each with its slots ascending (a slot listed once per edge of its cell that has
// the key). An interior edge lists exactly two slots.
class EdgeMap {
 public:
  struct Slots {
    std::uint32_t count = 0;
    std::array<std::uint32_t, 2> first{};  // the two lowest
    std::vector<std::uint32_t> more;       // the others, ascending (non-manifold input only)
  };

  explicit EdgeMap(std::size_t node_count) : by_min_(node_count) {}

  void add(std::uint32_t a, std::uint32_t b, std::uint32_t slot) {
    Slots& e = entry(a, b);
    if (e.count < 2) {
      e.first[e.count++] = slot;
      if (e.count == 2 && e.first[0] > e.first[1]) std::swap(e.first[0], e.first[1]);
      return;
    }
    std::vector<std::uint32_t> all = listed(e);
    all.insert(std::upper_bound(all.begin(), all.end(), slot), slot);
    store(e, all);
  }

  void remove(std::uint32_t a, std::uint32_t b, std::uint32_t slot) {
    auto& list = by_min_[std::min(a, b)];
    const std::uint32_t hi = std::max(a, b);
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& x) { return x.first == hi; });
    PYM_ASSERT(it != list.end(), "merge_triangles: an edge missing from the edge map");
    Slots& e = it->second;
    if (e.count <= 2) {  // no list to rebuild
      const std::uint32_t n = e.count;
      const std::uint32_t k = n > 0 && e.first[0] == slot ? 0 : 1;
      PYM_ASSERT(k < n && e.first[k] == slot, "merge_triangles: a slot missing from its edge");
      if (k == 0 && n == 2) e.first[0] = e.first[1];
      if (--e.count == 0) {
        *it = std::move(list.back());
        list.pop_back();
      }
      return;
    }
    std::vector<std::uint32_t> all = listed(e);
    const auto at = std::find(all.begin(), all.end(), slot);
    PYM_ASSERT(at != all.end(), "merge_triangles: a slot missing from its edge");
    all.erase(at);
    store(e, all);
  }

  // The two slots of an interior edge (ascending), or none.
  std::optional<std::array<std::uint32_t, 2>> pair(std::uint32_t a, std::uint32_t b) const {
    const auto& list = by_min_[std::min(a, b)];
    const std::uint32_t hi = std::max(a, b);
    for (const auto& [other, e] : list)
      if (other == hi) return e.count == 2 ? std::optional(e.first) : std::nullopt;
    return std::nullopt;
  }

 private:
  Slots& entry(std::uint32_t a, std::uint32_t b) {
    auto& list = by_min_[std::min(a, b)];
    const std::uint32_t hi = std::max(a, b);
    for (auto& [other, e] : list)
      if (other == hi) return e;
    list.emplace_back(hi, Slots{});
    return list.back().second;
  }
  static std::vector<std::uint32_t> listed(const Slots& e) {
    std::vector<std::uint32_t> all(e.first.begin(), e.first.begin() + std::min<std::uint32_t>(e.count, 2));
    all.insert(all.end(), e.more.begin(), e.more.end());
    return all;
  }
  static void store(Slots& e, const std::vector<std::uint32_t>& all) {
    e.count = static_cast<std::uint32_t>(all.size());
    for (std::size_t k = 0; k < 2 && k < all.size(); ++k) e.first[k] = all[k];
    e.more.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, all.size())), all.end());
  }

  std::vector<std::vector<std::pair<std::uint32_t, Slots>>> by_min_;
};

// Edge keys waiting for a test, taken in ascending order: a key pushed during a scan at or below
// the last key taken waits for the next scan (`rewind`). A key may be listed twice; it is taken
// once per scan.
class KeyQueue {
 public:
  void push(std::uint64_t k) {
    std::vector<std::uint64_t>& to = scanning_ && k <= last_ ? later_ : now_;
    to.push_back(k);
    std::push_heap(to.begin(), to.end(), std::greater<>());
  }
  std::optional<std::uint64_t> pop() {
    while (!now_.empty()) {
      std::pop_heap(now_.begin(), now_.end(), std::greater<>());
      const std::uint64_t k = now_.back();
      now_.pop_back();
      if (scanning_ && k == last_) continue;
      scanning_ = true;
      last_ = k;
      return k;
    }
    return std::nullopt;
  }
  // A new scan, from the lowest key.
  void rewind() {
    scanning_ = false;
    for (const std::uint64_t k : later_) {
      now_.push_back(k);
      std::push_heap(now_.begin(), now_.end(), std::greater<>());
    }
    later_.clear();
  }

 private:
  std::vector<std::uint64_t> now_, later_;  // min-heaps
  std::uint64_t last_ = 0;
  bool scanning_ = false;
};

// The three steps run as the rules give them, each scan in ascending key order, but a test is
// not run again while nothing it reads has changed: the edge map follows every change, a merge
// test of a pair of triangles waits until one of the two changes, a re-split test until a cell
// on or across their edges changes, and a migration that failed from a triangle waits until a cell its search met changes (each cell
// lists the failed searches that met it). A migration walk changes the slots alone; the edge map
// and the marks follow when it succeeds.
class Merger {
 public:
  Merger(const std::vector<Point2>& p, std::vector<CellSlot>& slots, const CancelCheck& check)
      : p_(p),
        slots_(slots),
        check_(check),
        edges_(p.size()),
        failed_(slots.size(), 0),
        watchers_(slots.size()),
        pending_(slots.size(), 0),
        from_(slots.size(), -1),
        depth_(slots.size(), 0) {
    for (std::uint32_t s = 0; s < slots_.size(); ++s) {
      if (s % 65536 == 0) check_();
      link(s);
    }
    for (std::uint32_t s = 0; s < slots_.size(); ++s) {
      if (s % 65536 == 0) check_();
      mark_pairs_of(s);
      if (slots_[s].kind == kTriangle) {
        ++triangles_;
        to_migrate_.push_back(s);
        pending_[s] = 1;
      }
    }
  }

  void run() {
    for (;;) {
      merge_direct();
      if (resplit_hexagon()) continue;
      if (!migrate()) return;
    }
  }

 private:
  static std::uint64_t key(std::uint32_t a, std::uint32_t b) { return key_of(a, b); }
  static std::uint32_t lo(std::uint64_t k) { return static_cast<std::uint32_t>(k >> 32); }
  static std::uint32_t hi(std::uint64_t k) { return static_cast<std::uint32_t>(k & 0xffffffffu); }

  template <class F>
  void for_each_edge(const CellSlot& c, F&& f) const {
    if (c.kind == kRemoved) return;
    const std::size_t n = c.size();
    for (std::size_t k = 0; k < n; ++k) f(c.nodes[k], c.nodes[(k + 1) % n]);
  }

  void link(std::uint32_t s) {
    for_each_edge(slots_[s], [&](std::uint32_t a, std::uint32_t b) { edges_.add(a, b, s); });
  }
  void unlink(std::uint32_t s, const CellSlot& c) {
    for_each_edge(c, [&](std::uint32_t a, std::uint32_t b) { edges_.remove(a, b, s); });
  }

  // The pair of triangles on the edge {a, b}, lower slot first, or none.
  std::optional<std::array<std::uint32_t, 2>> triangle_pair(std::uint32_t a, std::uint32_t b) const {
    auto s = edges_.pair(a, b);
    if (!s || slots_[(*s)[0]].kind != kTriangle || slots_[(*s)[1]].kind != kTriangle) return std::nullopt;
    return s;
  }
  // Every pair of triangles on an edge of triangle slot s is to be tested again (for a direct
  // merge too unless `hexagon_only`).
  void mark_pairs_of(std::uint32_t s, bool hexagon_only = false) {
    if (slots_[s].kind != kTriangle) return;
    for_each_edge(slots_[s], [&](std::uint32_t a, std::uint32_t b) {
      if (triangle_pair(a, b)) {
        if (!hexagon_only) direct_.push(key(a, b));
        hexagon_.push(key(a, b));
      }
    });
  }
  // A cell changed from `before`. A direct merge reads the pair alone: the pairs on its edges,
  // before and after, are tested again. A re-split reads the cells beside the pair too: every
  // pair of the cells across those edges.
  void mark_around(const CellSlot& before, std::uint32_t s) {
    for (const CellSlot* c : {&before, static_cast<const CellSlot*>(&slots_[s])}) {
      for_each_edge(*c, [&](std::uint32_t a, std::uint32_t b) {
        const auto across = edges_.pair(a, b);
        if (!across) return;
        if (slots_[(*across)[0]].kind == kTriangle && slots_[(*across)[1]].kind == kTriangle) {
          direct_.push(key(a, b));
          hexagon_.push(key(a, b));
        }
        for (const std::uint32_t t : *across)
          if (t != s) mark_pairs_of(t, true);
      });
    }
  }

  // Every so many tests, the caller's check for an interrupt.
  void tick() {
    if (++ticks_ % 1024 == 0) check_();
  }

  // Slot s changed from `before`: the failed migrations that met it are to be tried again, and so
  // is s when it is a triangle now.
  void changed(std::uint32_t s, const CellSlot& before) {
    triangles_ += (slots_[s].kind == kTriangle) - (before.kind == kTriangle);
    for (const auto& [t, record] : watchers_[s]) {
      if (failed_[t] != record) continue;  // t was tried again since
      failed_[t] = 0;
      queue_migration(t);
    }
    watchers_[s].clear();
    queue_migration(s);
  }
  void queue_migration(std::uint32_t t) {
    if (slots_[t].kind != kTriangle || failed_[t] || pending_[t]) return;
    pending_[t] = 1;
    to_migrate_.push_back(t);
    std::push_heap(to_migrate_.begin(), to_migrate_.end(), std::greater<>());
  }

  void set(std::uint32_t s, const CellSlot& value) {
    if (log_) {
      log_->emplace_back(s, slots_[s]);
      slots_[s] = value;
      return;
    }
    const CellSlot before = slots_[s];
    unlink(s, before);
    slots_[s] = value;
    link(s);
    changed(s, before);
    mark_around(before, s);
  }

  // A successful walk: the edge map, the node lists and the marks follow its changes.
  void commit(const std::vector<std::pair<std::uint32_t, CellSlot>>& changes) {
    std::vector<std::pair<std::uint32_t, CellSlot>> first;  // each slot with the cell it had first
    for (const auto& change : changes)
      if (std::none_of(first.begin(), first.end(), [&](const auto& f) { return f.first == change.first; }))
        first.push_back(change);
    for (const auto& [s, before] : first) unlink(s, before);
    for (const auto& [s, before] : first) link(s);
    for (const auto& [s, before] : first) changed(s, before);
    for (const auto& [s, before] : first) mark_around(before, s);
  }

  // A new cell must pass the meshers' validity rule: strictly convex, no corner within
  // kMinCornerSine of 180° (four nodes collinear up to rounding make no quadrangle).
  bool valid(std::initializer_list<std::uint32_t> cell) const {
    const std::array<std::uint32_t, 4> nodes{cell.begin()[0], cell.begin()[1], cell.begin()[2],
                                             cell.size() == 4 ? cell.begin()[3] : 0u};
    return !cell_fault(p_, std::span(nodes.data(), cell.size()));
  }
  // A new quadrangle moreover keeps every corner within the bound of triangulate_surface's pairing,
  // so that merging never makes a corner flatter than that.
  bool convex(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) const {
    return valid({a, b, c, d}) && quad_corners_within_bound(p_[a], p_[b], p_[c], p_[d]);
  }

  // S and R triangles sharing the edge {u, v}: S becomes (a, d, b, c) when that is convex.
  bool merge_pair(std::uint32_t s, std::uint32_t r, std::uint32_t u, std::uint32_t v) {
    const auto& n = slots_[s].nodes;
    const auto is_edge = [&](std::uint32_t x, std::uint32_t y) { return (x == u && y == v) || (x == v && y == u); };
    std::uint32_t a, b, c;
    if (is_edge(n[0], n[1])) {
      a = n[0], b = n[1], c = n[2];
    } else if (is_edge(n[1], n[2])) {
      a = n[1], b = n[2], c = n[0];
    } else if (is_edge(n[2], n[0])) {
      a = n[2], b = n[0], c = n[1];
    } else {
      return false;
    }
    std::optional<std::uint32_t> d;
    for (std::size_t k = 0; k < 3 && !d; ++k)
      if (slots_[r].nodes[k] != a && slots_[r].nodes[k] != b) d = slots_[r].nodes[k];
    if (!d || !convex(a, *d, b, c)) return false;
    set(s, {kQuad, {a, *d, b, c}});
    set(r, {kRemoved, slots_[r].nodes});
    return true;
  }

  // Direct merging, pairs in ascending key order. A merge makes no new pair of triangles and
  // changes no pair already refused, so the walk goes on where a restart would find the next one.
  void merge_direct() {
    direct_.rewind();
    while (const auto k = direct_.pop()) {
      tick();
      if (const auto s = triangle_pair(lo(*k), hi(*k))) merge_pair((*s)[0], (*s)[1], lo(*k), hi(*k));
    }
  }

  // The counter-clockwise boundary of a patch from its smallest start node, or none.
  std::optional<std::vector<std::uint32_t>> patch_boundary(std::span<const std::uint32_t> patch) const {
    std::vector<std::pair<std::uint64_t, int>> counts;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> directed;
    for (const std::uint32_t s : patch) {
      const CellSlot& c = slots_[s];
      const std::size_t n = c.size();
      for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t a = c.nodes[k], b = c.nodes[(k + 1) % n];
        directed.emplace_back(a, b);
        const std::uint64_t key = key_of(a, b);
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& e) { return e.first == key; });
        if (it == counts.end()) {
          counts.emplace_back(key, 1);
        } else {
          ++it->second;
        }
      }
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> next;
    for (const auto& [a, b] : directed) {
      const std::uint64_t key = key_of(a, b);
      if (std::find_if(counts.begin(), counts.end(), [&](const auto& e) { return e.first == key; })->second != 1)
        continue;
      const std::uint32_t from = a;  // clang 14 cannot capture a structured binding
      if (std::any_of(next.begin(), next.end(), [&](const auto& e) { return e.first == from; })) return std::nullopt;
      next.emplace_back(a, b);
    }
    if (next.empty()) return std::nullopt;
    const std::uint32_t start = std::min_element(next.begin(), next.end())->first;
    std::vector<std::uint32_t> polygon;
    std::uint32_t at = start;
    for (std::size_t step = 0; step < next.size(); ++step) {
      polygon.push_back(at);
      const auto it = std::find_if(next.begin(), next.end(), [&](const auto& e) { return e.first == at; });
      if (it == next.end()) return std::nullopt;
      at = it->second;
      if (at == start && step + 1 != next.size()) return std::nullopt;
    }
    if (at != start) return std::nullopt;
    return polygon;
  }

  // The hexagon re-split of one pair of triangles.
  bool resplit_pair(std::uint32_t t1, std::uint32_t t2) {
    // The quadrangles beside t1 or t2, in the order of their shared edges' keys.
    std::vector<std::uint64_t> own;
    for (const std::uint32_t t : {t1, t2})
      for (std::size_t k = 0; k < 3; ++k) own.push_back(key_of(slots_[t].nodes[k], slots_[t].nodes[(k + 1) % 3]));
    std::sort(own.begin(), own.end());
    own.erase(std::unique(own.begin(), own.end()), own.end());
    std::vector<std::uint32_t> beside;
    for (const std::uint64_t k : own) {
      const auto s = edges_.pair(lo(k), hi(k));
      if (!s) continue;
      for (const auto& [first, second] : {std::pair{(*s)[0], (*s)[1]}, std::pair{(*s)[1], (*s)[0]}}) {
        if ((first == t1 || first == t2) && slots_[second].kind != kTriangle &&
            std::find(beside.begin(), beside.end(), second) == beside.end())
          beside.push_back(second);
      }
    }
    std::vector<std::vector<std::uint32_t>> sets;
    for (const std::uint32_t q : beside) sets.push_back({q});
    for (std::size_t a = 0; a < beside.size(); ++a)
      for (std::size_t b = a + 1; b < beside.size(); ++b) sets.push_back({beside[a], beside[b]});
    for (const auto& set_slots : sets) {
      std::vector<std::uint32_t> patch{t1, t2};
      patch.insert(patch.end(), set_slots.begin(), set_slots.end());
      const auto poly = patch_boundary(patch);
      if (!poly || poly->size() != 6) continue;
      const auto& P = *poly;
      for (std::size_t j = 0; j < 3; ++j) {
        const std::array<std::uint32_t, 4> A{P[j], P[j + 1], P[j + 2], P[j + 3]};
        const std::array<std::uint32_t, 4> B{P[j + 3], P[(j + 4) % 6], P[(j + 5) % 6], P[j]};
        if (!convex(A[0], A[1], A[2], A[3]) || !convex(B[0], B[1], B[2], B[3])) continue;
        set(t1, {kQuad, A});
        set(t2, {kQuad, B});
        for (const std::uint32_t q : set_slots) set(q, {kRemoved, slots_[q].nodes});
        return true;
      }
    }
    return false;
  }

  bool resplit_hexagon() {
    hexagon_.rewind();
    while (const auto k = hexagon_.pop()) {
      tick();
      const auto s = triangle_pair(lo(*k), hi(*k));
      if (s && resplit_pair((*s)[0], (*s)[1])) return true;
    }
    return false;
  }

  // Re-cuts the pentagon of triangle c and quadrangle q; returns false when it cannot.
  bool recut_pentagon(std::uint32_t c, std::uint32_t q) {
    const auto& t = slots_[c].nodes;
    const auto& Q = slots_[q].nodes;
    const auto quad_has = [&](std::uint32_t a, std::uint32_t b) {
      for (std::size_t k = 0; k < 4; ++k)
        if ((Q[k] == a && Q[(k + 1) % 4] == b) || (Q[k] == b && Q[(k + 1) % 4] == a)) return true;
      return false;
    };
    std::size_t e = 3;
    for (std::size_t k = 0; k < 3 && e == 3; ++k)
      if (quad_has(t[k], t[(k + 1) % 3])) e = k;
    if (e == 3) return false;
    const std::uint32_t m = t[e], n = t[(e + 1) % 3], x = t[(e + 2) % 3];
    std::size_t k = 4;
    for (std::size_t i = 0; i < 4 && k == 4; ++i)
      if (Q[i] == n && Q[(i + 1) % 4] == m) k = i;
    if (k == 4) return false;
    const std::array<std::uint32_t, 5> P{m, Q[(k + 2) % 4], Q[(k + 3) % 4], n, x};
    std::optional<std::size_t> best;
    double best_o = 0.0;
    for (const std::size_t v : {0u, 1u, 2u, 4u}) {
      const auto at = [&](std::size_t i) { return P[(v + i) % 5]; };
      const double o = orient2d(p_[at(0)], p_[at(1)], p_[at(2)]);
      if (!(o > 0.0) || !valid({at(0), at(1), at(2)}) || !convex(at(2), at(3), at(4), at(0))) continue;
      if (!best || o > best_o) {
        best = v;
        best_o = o;
      }
    }
    if (!best) return false;
    const auto at = [&](std::size_t i) { return P[(*best + i) % 5]; };
    set(q, {kTriangle, {at(0), at(1), at(2), 0}});
    set(c, {kQuad, {at(2), at(3), at(4), at(0)}});
    return true;
  }

  std::optional<std::pair<std::uint32_t, std::uint32_t>> shared_edge(std::uint32_t c, std::uint32_t r) const {
    const auto& t = slots_[c].nodes;
    const auto& o = slots_[r].nodes;
    for (std::size_t k = 0; k < 3; ++k) {
      const std::uint32_t a = t[k], b = t[(k + 1) % 3];
      for (std::size_t j = 0; j < 3; ++j) {
        const std::uint32_t u = o[j], v = o[(j + 1) % 3];
        if ((u == a && v == b) || (u == b && v == a)) return std::pair{a, b};
      }
    }
    return std::nullopt;
  }

  // The cells sharing an edge with slot p, in ascending key order of the shared edges.
  void neighbours(std::uint32_t p, std::vector<std::uint32_t>& out) const {
    out.clear();
    std::array<std::uint64_t, 4> keys{};
    const CellSlot& c = slots_[p];
    const std::size_t n = c.size();
    for (std::size_t k = 0; k < n; ++k) keys[k] = key_of(c.nodes[k], c.nodes[(k + 1) % n]);
    for (std::size_t i = 1; i < n; ++i)  // at most four: by insertion
      for (std::size_t j = i; j > 0 && keys[j] < keys[j - 1]; --j) std::swap(keys[j], keys[j - 1]);
    for (std::size_t k = 0; k < n; ++k) {
      if (k > 0 && keys[k] == keys[k - 1]) continue;
      const auto s = edges_.pair(lo(keys[k]), hi(keys[k]));
      if (!s) continue;
      if ((*s)[0] == p) out.push_back((*s)[1]);
      if ((*s)[1] == p) out.push_back((*s)[0]);
    }
  }

  // The triangles queued, lowest slot first, each tried until one walk succeeds; a failed one
  // waits in the lists of the cells its search met.
  bool migrate() {
    if (triangles_ < 2) return false;
    std::vector<std::uint32_t> queue, path, around;
    std::vector<std::pair<std::uint32_t, CellSlot>> undo;
    while (!to_migrate_.empty()) {
      std::pop_heap(to_migrate_.begin(), to_migrate_.end(), std::greater<>());
      const std::uint32_t t = to_migrate_.back();
      to_migrate_.pop_back();
      pending_[t] = 0;
      if (slots_[t].kind != kTriangle) continue;
      tick();
      queue.assign(1, t);
      from_[t] = t;
      depth_[t] = 0;
      std::optional<std::uint32_t> target;
      for (std::size_t head = 0; head < queue.size() && !target; ++head) {
        const std::uint32_t x = queue[head];
        if (depth_[x] >= kLongestPath) continue;  // a target further away makes too long a path
        neighbours(x, around);
        for (const std::uint32_t o : around) {
          if (from_[o] >= 0) continue;
          from_[o] = x;
          depth_[o] = depth_[x] + 1;
          queue.push_back(o);  // listed for the reset; a triangle is not taken from the queue
          if (slots_[o].kind == kTriangle) {
            target = o;
            break;
          }
        }
      }
      path.clear();
      if (target)
        for (std::uint32_t s = *target; s != t; s = static_cast<std::uint32_t>(from_[s])) path.push_back(s);
      for (const std::uint32_t s : queue) from_[s] = -1;
      std::reverse(path.begin(), path.end());
      const bool ok = target && path.size() <= kLongestPath && walk(t, path, undo);
      if (ok) return true;
      failed_[t] = ++records_;
      for (const std::uint32_t s : queue) watchers_[s].emplace_back(t, records_);
    }
    return false;
  }

  // Walks triangle t along `path` and merges it with the last slot; undone when it fails.
  bool walk(std::uint32_t t, const std::vector<std::uint32_t>& path,
            std::vector<std::pair<std::uint32_t, CellSlot>>& undo) {
    undo.clear();
    log_ = &undo;
    bool ok = true;
    std::uint32_t c = t;
    for (std::size_t i = 0; i + 1 < path.size() && ok; ++i) {
      const std::uint32_t q = path[i];
      ok = slots_[c].kind == kTriangle && slots_[q].kind == kQuad && recut_pentagon(c, q);
      c = q;
    }
    if (ok) {
      ok = false;
      const std::uint32_t r = path.back();
      if (slots_[c].kind == kTriangle && slots_[r].kind == kTriangle) {
        const auto e = shared_edge(c, r);
        ok = e && merge_pair(c, r, e->first, e->second);
      }
    }
    log_ = nullptr;
    if (ok) {
      commit(undo);
      return true;
    }
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) slots_[it->first] = it->second;
    return false;
  }

  const std::vector<Point2>& p_;
  std::vector<CellSlot>& slots_;
  const CancelCheck& check_;
  std::uint64_t ticks_ = 0;
  EdgeMap edges_;
  KeyQueue direct_;            // pairs of triangles to test for a direct merge
  KeyQueue hexagon_;           // ... for a hexagon re-split
  std::size_t triangles_ = 0;  // live triangle slots
  // Per triangle whose migration failed while nothing its search met has changed since, the
  // number of that failure (0: none); per slot, the failures whose search met it.
  std::vector<std::uint64_t> failed_;
  std::uint64_t records_ = 0;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>> watchers_;
  std::vector<std::uint32_t> to_migrate_;  // a heap of the triangles to try, lowest first
  std::vector<std::uint8_t> pending_;      // in to_migrate_
  std::vector<std::int64_t> from_;
  std::vector<std::uint32_t> depth_;
  std::vector<std::pair<std::uint32_t, CellSlot>>* log_ = nullptr;
};

// The positions scaled by the power of two that brings their extent to [1, 2): every sign and
// ratio the merger takes comes out as on the input, but no product underflows or overflows.
std::vector<Point2> unit_scaled(const std::vector<Point2>& p) {
  double lo[2] = {HUGE_VAL, HUGE_VAL}, hi[2] = {-HUGE_VAL, -HUGE_VAL};
  for (const Point2& x : p)
    for (int k = 0; k < 2; ++k) {
      lo[k] = std::min(lo[k], x[k]);
      hi[k] = std::max(hi[k], x[k]);
    }
  const double half = std::max(0.5 * hi[0] - 0.5 * lo[0], 0.5 * hi[1] - 0.5 * lo[1]);
  if (!(half > 0.0) || !std::isfinite(half)) return p;
  const int e = -std::ilogb(half) - 1;
  std::vector<Point2> out(p);
  if (e != 0)
    for (Point2& x : out) x = {std::ldexp(x[0], e), std::ldexp(x[1], e)};
  return out;
}

}  // namespace

void merge_working_triangles(WorkingMesh& w, const CancelCheck& check) {
  std::vector<CellSlot> slots;
  slots.reserve(w.quads.size() + w.triangles.size());
  for (const auto& q : w.quads) slots.push_back({kQuad, q});
  for (const auto& t : w.triangles) slots.push_back({kTriangle, {t[0], t[1], t[2], 0}});
  const std::vector<Point2> scaled = unit_scaled(w.positions);
  Merger(scaled, slots, check).run();
  w.quads.clear();
  w.triangles.clear();
  for (const CellSlot& s : slots) {
    if (s.kind == kQuad) w.quads.push_back(s.nodes);
    if (s.kind == kTriangle) w.triangles.push_back({s.nodes[0], s.nodes[1], s.nodes[2]});
  }
}

Mesh merge_triangles(const Mesh& mesh, const CancelCheck& check) {
  WorkingMesh w = import_working_mesh(mesh, "merge_triangles", check);
  merge_working_triangles(w, check);
  return export_same_nodes(w, "merge_triangles");
}

}  // namespace pym::mesh_ops
