/*
 * Builds proximity grids over the live segments of a paving front, each item being a segment's box
 * with its entry index as id. The free functions take the whole front, the part meeting a window,
 * or a list of entries. A kept NearFront also records each entry's last seen segment; a refresh
 * compares the front with that record, marks differing entries stale and puts their present
 * segments in a small side grid. Queries then skip stale ids in the main grid and find them in the
 * side one.
 */
#include "meshing/paving/proximity.hpp"

#include <algorithm>
#include <cmath>

#include "base/error.hpp"

namespace pym::paving {

ProximityGrid front_grid(const FrontStore& front, std::span<const Point2> points, double min_cell) {
  std::vector<ProximityGrid::Item> items;
  items.reserve(front.entries.size());
  for (const FrontSegment& s : front.live_segments(points))
    items.push_back({ProximityGrid::box_of(s.start, s.end), s.entry});
  return ProximityGrid::from_items(items, ProximityGrid::Kind::segments, min_cell);
}

ProximityGrid front_grid(const FrontStore& front, std::span<const Point2> points, double min_cell,
                         const ProximityGrid::Box& window) {
  std::vector<ProximityGrid::Item> items;
  items.reserve(front.entries.size());
  for (const FrontSegment& s : front.live_segments(points)) {
    const ProximityGrid::Box b = ProximityGrid::box_of(s.start, s.end);
    if (b.meets(window)) items.push_back({b, s.entry});
  }
  return ProximityGrid::from_items(items, ProximityGrid::Kind::segments, min_cell);
}

ProximityGrid entries_grid(const FrontStore& front, std::span<const Point2> points, double min_cell,
                           std::span<const std::uint32_t> ids) {
  std::vector<ProximityGrid::Item> items;
  items.reserve(ids.size());
  for (const std::uint32_t e : ids) {
    const FrontEntry& x = front.at(e);
    // Tested before x.next is followed, so a dead entry's link is never read.
    if (x.alive != 1) continue;
    items.push_back({ProximityGrid::box_of(points[x.node], points[front.at(x.next).node]), e});
  }
  return ProximityGrid::from_items(items, ProximityGrid::Kind::segments, min_cell);
}

// The constructor calls this while initializing near_, so it may touch only members declared
// before near_; refresh_from clears the later ones itself.
ProximityGrid NearFront::made(bool kept) {
  if (!kept) return front_grid(*front_, points_, min_cell_, window_);
  const std::size_t slots = front_->entries.size();
  seen_.resize(slots);
  stale_.assign(slots, 0);
  std::vector<ProximityGrid::Item> items;
  items.reserve(slots);
  for (std::uint32_t e = 0; e < slots; ++e) {
    // Recorded for dead entries and those outside the window too, so that a later refresh notices
    // one that moves into it.
    seen_[e] = seen_of(e);
    if (seen_[e].alive != 1) continue;
    const ProximityGrid::Box b = ProximityGrid::box_of(seen_[e].a, seen_[e].b);
    if (b.meets(window_)) items.push_back({b, e});
  }
  return ProximityGrid::from_items(items, ProximityGrid::Kind::segments, min_cell_);
}

void NearFront::refresh(std::span<const Point2> points) { refresh_from(points, nullptr); }

void NearFront::refresh(std::span<const Point2> points, std::span<const std::uint32_t> touched) {
  refresh_from(points, &touched);
}

// An entry's segment ends at its next entry's node, so `touched` must also name the entry before
// one whose node changed.
void NearFront::refresh_from(std::span<const Point2> points, const std::span<const std::uint32_t>* touched) {
  points_ = points;
  const std::size_t slots = front_->entries.size();
  PYM_ASSERT(!stale_.empty() || slots == 0, "NearFront::refresh: not kept");
  // With 320 slots the bound is 32 + 20 = 52, so the 53rd stale entry causes the rebuild.
  PYM_ASSERT(seen_.size() <= slots, "NearFront::refresh: the store lost entries");
  // Past this many changed entries the grid is made again, from the front as it is.
  const std::size_t most = 32 + slots / 16;
  bool any = false;
  const auto same = [](const Point2& a, const Point2& b) { return a[0] == b[0] && a[1] == b[1]; };
  // Whether entry e changed; false once the grid was made again.
  const auto note = [&](std::uint32_t e) {
    const Seen now = seen_of(e);
    if (e < seen_.size()) {
      const Seen& was = seen_[e];
      // Equal positions hold the same box (NaN never equals itself, so it counts as a change).
      if (was.alive == now.alive && (now.alive != 1 || (same(was.a, now.a) && same(was.b, now.b)))) return true;
      seen_[e] = now;
    } else {
      // Appending puts the record at index e only because new slots arrive in increasing order,
      // without gaps.
      seen_.push_back(now);
      stale_.push_back(0);
    }
    any = true;
    // An entry stays stale until the next rebuild, even if it returns to its old place, and is
    // listed once however often it changes.
    if (!stale_[e]) {
      stale_[e] = 1;
      changed_.push_back(e);
    }
    if (changed_.size() <= most) return true;
    near_ = made(true);
    changed_.clear();
    changes_.reset();
    all_.reset();
    // The rebuild has read every slot, so the caller stops scanning.
    return false;
  };
  if (touched) {
    const std::size_t known = seen_.size();  // slots beyond are taken below
    for (const std::uint32_t e : *touched)
      if (e < known && !note(e)) return;
  }
  for (auto e = static_cast<std::uint32_t>(touched ? seen_.size() : 0); e < slots; ++e)
    if (!note(e)) return;
  if (!any) return;
  all_.reset();
  // Built from all entries stale since the main grid was made, not just this call's; those now
  // dead drop out of both grids.
  changes_.emplace(entries_grid(*front_, points_, min_cell_, changed_));
}

}  // namespace pym::paving
