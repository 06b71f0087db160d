/*
 * Keeps front loops as doubly linked rings in one array of slots, addressed by index. new_entry
 * and add_loop build the rings, walk follows the next links, and remove_loop marks slots dead and
 * hands them back for reuse, so scans over the array must skip dead entries. Segments offers such
 * a scan as a lazy range, and segment_enters_cell tests one segment against a cell.
 */
#include "meshing/paving/front.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "meshing/planar.hpp"

namespace pym::paving {

std::uint32_t FrontStore::new_entry(std::uint32_t node) {
  std::uint32_t e;
  if (!free.empty()) {
    e = free.back();
    free.pop_back();
    PYM_ASSERT(e < entries.size(), "FrontStore: free slot out of range");
  } else {
    PYM_ASSERT(entries.size() < 0xffffffffu, "FrontStore: too many entries");
    e = static_cast<std::uint32_t>(entries.size());
    entries.emplace_back();
  }
  // Linked to itself, the entry is already a closed loop of one. Appending may move the array, so
  // references to entries must not be held across this call.
  entries[e] = FrontEntry{node, e, e, 1, 0};
  return e;
}

std::uint32_t FrontStore::add_loop(std::span<const std::uint32_t> nodes) {
  PYM_ASSERT(!nodes.empty(), "FrontStore::add_loop: empty loop");
  std::vector<std::uint32_t> made;
  made.reserve(nodes.size());
  for (const std::uint32_t v : nodes) made.push_back(new_entry(v));
  const std::size_t n = made.size();
  // The remainder joins last to first: three nodes link 0→1, 1→2, 2→0, and a single one links to
  // itself.
  for (std::size_t k = 1; k <= n; ++k) {
    const std::uint32_t a = made[k - 1], b = made[k % n];
    entries[a].next = b;
    entries[b].prev = a;
  }
  return made[0];
}

std::vector<std::uint32_t> FrontStore::walk(std::uint32_t head) const {
  std::vector<std::uint32_t> out{head};
  (void)at(head);
  // With five slots, a chain that never returns to the head stops at six entries, a length no
  // intact loop can have.
  for (std::uint32_t e = at(head).next; e != head && out.size() <= entries.size(); e = at(e).next) out.push_back(e);
  return out;
}

std::size_t FrontStore::loop_length(std::uint32_t head) const {
  std::size_t count = 1;
  for (std::uint32_t e = at(head).next; e != head && count <= entries.size(); e = at(e).next) ++count;
  return count;
}

void FrontStore::remove_loop(std::uint32_t head) {
  // The walk is complete before the first slot is freed. Freeing 4, 7, 9 makes 9 the next slot
  // reused. The loop must be live, or its slots would be listed twice.
  for (const std::uint32_t e : walk(head)) {
    entries[e].alive = 0;
    free.push_back(e);
  }
}

std::vector<std::uint32_t> FrontStore::loop_nodes(std::span<const std::uint32_t> ids) const {
  std::vector<std::uint32_t> out;
  out.reserve(ids.size());
  for (const std::uint32_t e : ids) out.push_back(at(e).node);
  return out;
}

FrontStore::Segments FrontStore::live_segments(std::span<const Point2> points, std::uint32_t first,
                                               std::uint32_t end) const {
  PYM_ASSERT(first <= end && end <= entries.size(), "FrontStore::live_segments: range out of bounds");
  // The range refers to the store and the points without copying them, so both must outlive it.
  return Segments(*this, points, first, end);
}

FrontStore::Segments FrontStore::live_segments(std::span<const Point2> points) const {
  return live_segments(points, 0, static_cast<std::uint32_t>(entries.size()));
}

void FrontStore::Segments::iterator::skip() {
  while (e_ < s_->end_ && s_->store_->entries[e_].alive != 1) ++e_;
}

FrontSegment FrontStore::Segments::iterator::operator*() const {
  const FrontStore& f = *s_->store_;
  const FrontEntry& x = f.entries[e_];
  // The next entry may lie outside the scanned range; a loop of one gives a segment of zero
  // length.
  const std::uint32_t a = x.node, b = f.at(x.next).node;
  PYM_ASSERT(a < s_->points_.size() && b < s_->points_.size(), "FrontStore: node out of range");
  return {s_->points_[a], e_, s_->points_[b]};
}

bool segment_enters_cell(std::span<const Point2> c, std::span<const std::uint32_t> nodes, const Point2& a,
                         const Point2& b, std::uint32_t na, std::uint32_t nb) {
  Point2 lo = c[0], hi = c[0];
  for (const Point2& p : c) {
    lo = {std::min(lo[0], p[0]), std::min(lo[1], p[1])};
    hi = {std::max(hi[0], p[0]), std::max(hi[1], p[1])};
  }
  if (std::max(a[0], b[0]) < lo[0] || std::min(a[0], b[0]) > hi[0] || std::max(a[1], b[1]) < lo[1] ||
      std::min(a[1], b[1]) > hi[1])
    return false;
  const std::size_t m = c.size();
  bool inside = true;
  for (std::size_t k = 0; k < m; ++k) {
    const std::uint32_t u = nodes[k], v = nodes[(k + 1) % m];
    // Being left of or on each edge means inside only for a convex counter-clockwise cell.
    inside = inside && orient2d(c[k], c[(k + 1) % m], a) >= 0;
    // An edge sharing a node with the segment meets it there anyway, which must not count as a
    // crossing.
    const bool touches = u == na || u == nb || v == na || v == nb;
    if (!touches && segments_intersect(c[k], c[(k + 1) % m], a, b)) return true;
  }
  return inside && std::find(nodes.begin(), nodes.end(), na) == nodes.end();
}

std::vector<Point2> node_positions(std::span<const Point2> points, std::span<const std::uint32_t> nodes) {
  std::vector<Point2> out;
  out.reserve(nodes.size());
  for (const std::uint32_t v : nodes) {
    PYM_ASSERT(v < points.size(), "paving: node out of range");
    out.push_back(points[v]);
  }
  return out;
}

std::vector<Point2> FrontStore::entry_positions(std::span<const Point2> points,
                                                std::span<const std::uint32_t> ids) const {
  return node_positions(points, loop_nodes(ids));
}

std::vector<Point2> FrontStore::frozen_positions(std::span<const Point2> points) const {
  std::vector<std::uint32_t> nodes;
  for (const FrontEntry& e : entries) {
    // remove_loop clears alive but not frozen, so both flags are tested.
    if (e.alive == 1 && e.frozen == 1) nodes.push_back(e.node);
  }
  return node_positions(points, nodes);
}

}  // namespace pym::paving
