/*
 * Lowers the number of triangles in a mixed planar mesh by turning pairs of them into convex
 * quadrangles, without moving a node. Cells sit in slots whose indices stay fixed while their
 * contents change, and a sorted edge table built from the slots tells which cells are neighbours.
 * Merger tries three steps from cheap to costly: joining two adjacent triangles, re-cutting such a
 * pair together with nearby quadrangles, and moving a triangle through quadrangles until it meets
 * another. After a change the table is stale and is rebuilt before the next search. The surviving
 * slots are written back in slot order.
 */
#include "ops/mesh/improve/merge_triangles.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "ops/mesh/planar.hpp"

namespace pym::mesh_ops {

namespace {

constexpr std::uint32_t kQuad = 0, kTriangle = 1, kRemoved = 2;
// Counted in steps from cell to neighbouring cell, so a target 24 steps away is still accepted,
// with 23 quadrangles in between.
constexpr std::size_t kLongestPath = 24;

// A triangle uses the first three nodes and the fourth is filler. A removed slot keeps its nodes
// and reports size 3, so test the kind before using either.
struct CellSlot {
  std::uint32_t kind;
  std::array<std::uint32_t, 4> nodes;
  std::size_t size() const { return kind == kQuad ? 4 : 3; }
};

// The key is the same for both directions of an edge, and keys sort by the smaller node, then by
// the larger one.
std::uint64_t key_of(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{std::min(a, b)} << 32) | std::max(a, b); }

// Sorted edge keys with the ascending slots of each.
class EdgeTable {
 public:
  // Entries bucketed by their smaller node (a counting sort), each bucket ordered by the larger
  // node with the slots ascending: the key order without a global sort.
  EdgeTable(const std::vector<CellSlot>& slots, std::size_t node_count) {
    // Counts go one place up, so that the running sum turns start[v] into the beginning of bucket
    // v and start[v + 1] into its end. Node ids must be below node_count. Triangles (0, 1, 2) and
    // (1, 3, 2) in slots 0 and 1 with 4 nodes give start = 0, 2, 5, 6, 6.
    std::vector<std::uint32_t> start(node_count + 1, 0);
    const auto each_edge = [&](auto&& f) {
      for (std::size_t s = 0; s < slots.size(); ++s) {
        const CellSlot& c = slots[s];
        if (c.kind == kRemoved) continue;
        const std::size_t n = c.size();
        for (std::size_t k = 0; k < n; ++k) f(c.nodes[k], c.nodes[(k + 1) % n], static_cast<std::uint32_t>(s));
      }
    };
    each_edge([&](std::uint32_t a, std::uint32_t b, std::uint32_t) { ++start[std::min(a, b) + 1]; });
    for (std::size_t v = 0; v < node_count; ++v) start[v + 1] += start[v];
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries(start.back());  // (larger node, slot)
    // A separate write position per bucket, because start is still needed as the bucket limits.
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    each_edge([&](std::uint32_t a, std::uint32_t b, std::uint32_t s) {
      entries[fill[std::min(a, b)]++] = {std::max(a, b), s};
    });
    for (std::size_t v = 0; v < node_count; ++v) {
      // Slots were appended ascending: a stable sort on the larger node keeps them so.
      std::stable_sort(entries.begin() + start[v], entries.begin() + start[v + 1],
                       [](const auto& x, const auto& y) { return x.first < y.first; });
      for (std::uint32_t i = start[v]; i < start[v + 1]; ++i) {
        const std::uint64_t key = (std::uint64_t{v} << 32) | entries[i].first;
        // Equal keys are adjacent here, so comparing with the last one is enough. In the example,
        // bucket 1 sorts to (2, 0), (2, 1), (3, 1): edge 1-2 gets slots 0 and 1, edge 1-3 gets
        // slot 1.
        if (keys_.empty() || keys_.back() != key) {
          keys_.push_back(key);
          offsets_.push_back(static_cast<std::uint32_t>(slots_.size()));
        }
        slots_.push_back(entries[i].second);
      }
    }
    // The closing offset lets slots(i) read offsets_[i + 1] for the last key too.
    offsets_.push_back(static_cast<std::uint32_t>(slots_.size()));
  }
  std::size_t size() const { return keys_.size(); }
  std::uint64_t key(std::size_t i) const { return keys_[i]; }
  std::span<const std::uint32_t> slots(std::size_t i) const {
    return std::span<const std::uint32_t>(slots_).subspan(offsets_[i], offsets_[i + 1] - offsets_[i]);
  }
  std::optional<std::size_t> find(std::uint64_t key) const {
    const auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
    if (it == keys_.end() || *it != key) return std::nullopt;
    return static_cast<std::size_t>(it - keys_.begin());
  }

 private:
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint32_t> slots_;
};

class Merger {
 public:
  Merger(const std::vector<Point2>& p, std::vector<CellSlot>& slots) : p_(p), slots_(slots) {}

  // Each successful step uses up two triangles and creates none on balance, so the loop
  // terminates. The later two steps stop after one change, since the table no longer matches the
  // slots; a failed migrate leaves the slots as they were.
  void run() {
    // A table serves until a step changes a slot.
    for (;;) {
      std::optional<EdgeTable> table(std::in_place, slots_, p_.size());
      if (merge_direct(*table)) table.emplace(slots_, p_.size());
      if (resplit_hexagon(*table)) continue;
      if (!migrate(*table)) return;
    }
  }

 private:
  bool convex(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) const {
    return quad_is_convex(p_[a], p_[b], p_[c], p_[d]);
  }

  // An interior edge between two triangles.
  bool two_triangles(std::span<const std::uint32_t> s) const {
    // One slot means a boundary edge; three or more mean an edge that does not separate just two
    // cells.
    return s.size() == 2 && slots_[s[0]].kind == kTriangle && slots_[s[1]].kind == kTriangle;
  }

  void set(std::uint32_t s, const CellSlot& value) {
    // The old value is logged before it is overwritten, so that migrate can undo a walk that fails
    // halfway.
    if (log_) log_->emplace_back(s, slots_[s]);
    slots_[s] = value;
  }

  // S and R triangles sharing the edge {u, v}: S becomes (a, d, b, c) when that is convex.
  bool merge_pair(std::uint32_t s, std::uint32_t r, std::uint32_t u, std::uint32_t v) {
    // The corners are copied out in the turning order of s, with the shared edge as a to b. For s
    // = (0, 1, 2) and r = (1, 0, 3), a = 0, b = 1, c = 2 and d = 3, which gives the quadrangle (0,
    // 3, 1, 2).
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

  // One walk of the keys: a merge creates no new pair of triangles and changes no pair already
  // refused, so the walk goes on where a restart would find the same next merge.
  bool merge_direct(const EdgeTable& table) {
    bool changed = false;
    for (std::size_t i = 0; i < table.size(); ++i) {
      const auto s = table.slots(i);
      // The table dates from before the walk, but kinds are read from the slots, so a triangle
      // already used up by an earlier merge is passed over.
      if (!two_triangles(s)) continue;
      const std::uint64_t k = table.key(i);
      // merge_pair must stay the left operand: on the right it would be skipped once changed is
      // true.
      changed = merge_pair(s[0], s[1], static_cast<std::uint32_t>(k >> 32), static_cast<std::uint32_t>(k & 0xffffffffu)) ||
                changed;
    }
    return changed;
  }

  // The counter-clockwise boundary of a patch from its smallest start node, or none.
  std::optional<std::vector<std::uint32_t>> patch_boundary(std::span<const std::uint32_t> patch) const {
    // An edge used once within the patch lies on its boundary; one used twice is interior. The
    // directed copies keep the turning order of the cells.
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
      // Two boundary edges leaving one node mean that the patch touches itself there, so its
      // outline is not a simple polygon.
      if (std::any_of(next.begin(), next.end(), [&](const auto& e) { return e.first == from; })) return std::nullopt;
      next.emplace_back(a, b);
    }
    if (next.empty()) return std::nullopt;
    // Start nodes are unique at this point, so the smallest pair holds the smallest start, and the
    // polygon does not depend on the order of the patch's cells.
    const std::uint32_t start = std::min_element(next.begin(), next.end())->first;
    std::vector<std::uint32_t> polygon;
    std::uint32_t at = start;
    for (std::size_t step = 0; step < next.size(); ++step) {
      polygon.push_back(at);
      const auto it = std::find_if(next.begin(), next.end(), [&](const auto& e) { return e.first == at; });
      if (it == next.end()) return std::nullopt;
      at = it->second;
      // Coming back early means that the boundary has more than one loop, for instance around a
      // hole.
      if (at == start && step + 1 != next.size()) return std::nullopt;
    }
    if (at != start) return std::nullopt;
    return polygon;
  }

  // Takes two adjacent triangles that could not be merged, adds one or two neighbouring
  // quadrangles, and replaces the patch by two quadrangles if its outline has six nodes. With one
  // quadrangle there are 3 + 3 + 4 = 10 edge uses, and two inner edges take away 4, leaving 6. The
  // first cut that works is applied.
  bool resplit_hexagon(const EdgeTable& table) {
    for (std::size_t i = 0; i < table.size(); ++i) {
      const auto pair = table.slots(i);
      if (!two_triangles(pair)) continue;
      const std::uint32_t t1 = pair[0], t2 = pair[1];
      // The quadrangles beside t1 or t2, in the order of their shared edges' keys.
      std::vector<std::uint64_t> own;
      for (const std::uint32_t t : {t1, t2})
        for (std::size_t k = 0; k < 3; ++k) own.push_back(key_of(slots_[t].nodes[k], slots_[t].nodes[(k + 1) % 3]));
      std::sort(own.begin(), own.end());
      own.erase(std::unique(own.begin(), own.end()), own.end());
      std::vector<std::uint32_t> beside;
      for (const std::uint64_t key : own) {
        const auto at = table.find(key);
        if (!at) continue;
        const auto s = table.slots(*at);
        if (s.size() != 2) continue;
        // Either slot of the edge may be the triangle. The table is fresh and lists no removed
        // slot, so a neighbour that is not a triangle is a quadrangle.
        for (const auto& [first, second] : {std::pair{s[0], s[1]}, std::pair{s[1], s[0]}}) {
          if ((first == t1 || first == t2) && slots_[second].kind != kTriangle &&
              std::find(beside.begin(), beside.end(), second) == beside.end())
            beside.push_back(second);
        }
      }
      std::vector<std::vector<std::uint32_t>> sets;
      // Single quadrangles come before pairs, so the smaller patch is preferred. Four neighbours
      // give 4 + 6 = 10 patches.
      for (const std::uint32_t q : beside) sets.push_back({q});
      for (std::size_t a = 0; a < beside.size(); ++a)
        for (std::size_t b = a + 1; b < beside.size(); ++b) sets.push_back({beside[a], beside[b]});
      for (const auto& set_slots : sets) {
        std::vector<std::uint32_t> patch{t1, t2};
        patch.insert(patch.end(), set_slots.begin(), set_slots.end());
        const auto poly = patch_boundary(patch);
        if (!poly || poly->size() != 6) continue;
        const auto& P = *poly;
        // The three values of j are the three long diagonals P[j]-P[j + 3]. For j = 2 the halves
        // are P2 P3 P4 P5 and P5 P0 P1 P2, both in the outline's turning order.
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
    }
    return false;
  }

  // Re-cuts the pentagon of triangle c and quadrangle q; returns false when it cannot.
  bool recut_pentagon(std::uint32_t c, std::uint32_t q) {
    // t and Q refer to the live slots, so everything needed from them is copied into P before the
    // first set.
    const auto& t = slots_[c].nodes;
    const auto& Q = slots_[q].nodes;
    const auto quad_has = [&](std::uint32_t a, std::uint32_t b) {
      for (std::size_t k = 0; k < 4; ++k)
        if ((Q[k] == a && Q[(k + 1) % 4] == b) || (Q[k] == b && Q[(k + 1) % 4] == a)) return true;
      return false;
    };
    // The value 3 stands for no shared edge. This happens when an earlier recut on the path left
    // the triangle on another side of its quadrangle, and the walk then fails.
    std::size_t e = 3;
    for (std::size_t k = 0; k < 3 && e == 3; ++k)
      if (quad_has(t[k], t[(k + 1) % 3])) e = k;
    if (e == 3) return false;
    const std::uint32_t m = t[e], n = t[(e + 1) % 3], x = t[(e + 2) % 3];
    std::size_t k = 4;
    for (std::size_t i = 0; i < 4 && k == 4; ++i)
      if (Q[i] == n && Q[(i + 1) % 4] == m) k = i;
    if (k == 4) return false;
    // The outline, starting at m and ending with the triangle's tip x. Triangle (0, 1, 2) and
    // quadrangle (1, 0, 3, 4) give m = 0, n = 1, x = 2, k = 0 and P = {0, 3, 4, 1, 2}.
    const std::array<std::uint32_t, 5> P{m, Q[(k + 2) % 4], Q[(k + 3) % 4], n, x};
    std::optional<std::size_t> best;
    double best_o = 0.0;
    // v is the first corner of the new triangle (v, v + 1, v + 2); the other cell takes the
    // remaining corners. v = 3 is left out because it gives n, x, m, the triangle already there.
    // Among the valid cuts the largest orientation value wins, and the earlier v on a tie.
    for (const std::size_t v : {0u, 1u, 2u, 4u}) {
      const auto at = [&](std::size_t i) { return P[(v + i) % 5]; };
      const double o = orient2d(p_[at(0)], p_[at(1)], p_[at(2)]);
      if (!(o > 0.0) || !convex(at(2), at(3), at(4), at(0))) continue;
      if (!best || o > best_o) {
        best = v;
        best_o = o;
      }
    }
    if (!best) return false;
    // The triangle goes into q's slot and the quadrangle into c's, which moves the triangle one
    // cell along. With the outline above and v = 1, q becomes (3, 4, 1) and c becomes (1, 2, 0,
    // 3).
    const auto at = [&](std::size_t i) { return P[(*best + i) % 5]; };
    set(q, {kTriangle, {at(0), at(1), at(2), 0}});
    set(c, {kQuad, {at(2), at(3), at(4), at(0)}});
    return true;
  }

  // Compares the current nodes instead of asking the edge table, which no longer matches once a
  // recut has changed the slots.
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

  // Searches breadth first from each triangle for the nearest other one, then pushes the triangle
  // along that path by recutting and merges the two at the end. The first walk that succeeds ends
  // the call.
  bool migrate(const EdgeTable& table) {
    std::vector<std::uint32_t> triangles;
    for (std::size_t s = 0; s < slots_.size(); ++s)
      if (slots_[s].kind == kTriangle) triangles.push_back(static_cast<std::uint32_t>(s));
    if (triangles.size() < 2) return false;
    // Adjacency in key order; a failed walk restores every slot, so it serves every walk.
    std::vector<std::uint32_t> degree(slots_.size() + 1, 0);
    for (std::size_t i = 0; i < table.size(); ++i) {
      const auto s = table.slots(i);
      if (s.size() != 2) continue;
      ++degree[s[0] + 1];
      ++degree[s[1] + 1];
    }
    // After this sum degree holds offsets: the neighbours of x are adjacent[degree[x]] up to, but
    // not including, adjacent[degree[x + 1]].
    for (std::size_t s = 0; s < slots_.size(); ++s) degree[s + 1] += degree[s];
    std::vector<std::uint32_t> adjacent(degree.back()), fill(degree.begin(), degree.end() - 1);
    for (std::size_t i = 0; i < table.size(); ++i) {
      const auto s = table.slots(i);
      if (s.size() != 2) continue;
      adjacent[fill[s[0]]++] = s[1];
      adjacent[fill[s[1]]++] = s[0];
    }
    std::vector<std::int64_t> from(slots_.size(), -1);
    std::vector<std::uint32_t> depth(slots_.size(), 0), queue, path;
    std::vector<std::pair<std::uint32_t, CellSlot>> undo;
    for (const std::uint32_t t : triangles) {
      // The queue lists the slots marked by the previous search, so resetting those is enough and
      // avoids clearing the whole array.
      for (const std::uint32_t s : queue) from[s] = -1;
      queue.assign(1, t);
      from[t] = t;
      depth[t] = 0;
      std::optional<std::uint32_t> target;
      for (std::size_t head = 0; head < queue.size() && !target; ++head) {
        const std::uint32_t x = queue[head];
        if (depth[x] >= kLongestPath) continue;  // a target further away makes too long a path
        for (std::uint32_t k = degree[x]; k < degree[x + 1]; ++k) {
          const std::uint32_t o = adjacent[k];
          if (from[o] >= 0) continue;
          from[o] = x;
          depth[o] = depth[x] + 1;
          queue.push_back(o);  // listed for the reset; a triangle is not taken from the queue
          // Stopping at the first triangle means that the cells between it and t are quadrangles,
          // as recut_pentagon needs.
          if (slots_[o].kind == kTriangle) {
            target = o;
            break;
          }
        }
      }
      if (!target) continue;
      path.clear();
      // The path leaves out t and ends with the target. From t = 5 through quadrangles 2 and 9 to
      // triangle 7 it is {2, 9, 7}: c goes from 5 to 2 to 9, and slot 9 is then merged with 7.
      for (std::uint32_t s = *target; s != t; s = static_cast<std::uint32_t>(from[s])) path.push_back(s);
      std::reverse(path.begin(), path.end());
      if (path.size() > kLongestPath) continue;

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
      if (ok) return true;
      // Newest first, because a slot on the path is logged twice, as q and then as c. In the
      // example slot 2 is logged as a quadrangle and later as a triangle, and the quadrangle must
      // be written last.
      for (auto it = undo.rbegin(); it != undo.rend(); ++it) slots_[it->first] = it->second;
    }
    return false;
  }

  const std::vector<Point2>& p_;
  std::vector<CellSlot>& slots_;
  std::vector<std::pair<std::uint32_t, CellSlot>>* log_ = nullptr;
};

}  // namespace

void merge_working_triangles(WorkingMesh& w) {
  std::vector<CellSlot> slots;
  slots.reserve(w.quads.size() + w.triangles.size());
  for (const auto& q : w.quads) slots.push_back({kQuad, q});
  for (const auto& t : w.triangles) slots.push_back({kTriangle, {t[0], t[1], t[2], 0}});
  // Merger keeps references to the positions and to slots, and works on slots in place; the lists
  // of w are rebuilt from them afterwards.
  Merger(w.positions, slots).run();
  w.quads.clear();
  w.triangles.clear();
  for (const CellSlot& s : slots) {
    if (s.kind == kQuad) w.quads.push_back(s.nodes);
    if (s.kind == kTriangle) w.triangles.push_back({s.nodes[0], s.nodes[1], s.nodes[2]});
  }
}

Mesh merge_triangles(const Mesh& mesh) {
  WorkingMesh w = import_working_mesh(mesh, "merge_triangles");
  merge_working_triangles(w);
  return export_same_nodes(w, "merge_triangles");
}

}  // namespace pym::mesh_ops
