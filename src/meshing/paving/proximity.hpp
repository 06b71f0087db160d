// The paving front in the plane's proximity grid: grids over the front's segments, and the front
// seen from one region, kept up to date as the front changes.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "meshing/bucket_grid.hpp"
#include "meshing/paving/front.hpp"

namespace pym::paving {

// The live segments of the store (id: the entry), frozen loops included.
ProximityGrid front_grid(const FrontStore& front, std::span<const Point2> points, double min_cell);
// Only those whose boxes meet `window`: a query inside the window finds what the whole front's
// grid would.
ProximityGrid front_grid(const FrontStore& front, std::span<const Point2> points, double min_cell,
                         const ProximityGrid::Box& window);
// Only the given entries, those alive.
ProximityGrid entries_grid(const FrontStore& front, std::span<const Point2> points, double min_cell,
                           std::span<const std::uint32_t> ids);

// The front seen from one region: a grid over the segments that meet the region's box and, for a
// query box reaching out of it, a grid over the whole front, built when first needed.
//
// A kept one follows the front as it changes: refresh() finds the entries whose segment changed
// since the grid was made (a store scan), passes over them in the grid and answers for them from
// a small grid of their own, until they grow many and the grid is made again.
class NearFront {
 public:
  // `kept`: the state of the front is taken too, for refresh.
  NearFront(const FrontStore& front, std::span<const Point2> points, double min_cell, const ProximityGrid::Box& window,
            bool kept = false)
      : front_(&front), points_(points), min_cell_(min_cell), window_(window), near_(made(kept)) {}

  // The grid made for the box of p and q (its cell size is the search's); for a kept one it may
  // not hold what changed since, which any_in_box reads too.
  const ProximityGrid& grid(const Point2& p, const Point2& q) const {
    if (window_.holds(p, q)) return near_;
    if (!all_) all_.emplace(front_grid(*front_, points_, min_cell_));
    return *all_;
  }
  // Calls f(e) for every live entry whose segment's box meets the box of p and q (and maybe for
  // others, and some more than once), until f returns true.
  template <class F>
  bool any_in_box(const Point2& p, const Point2& q, F&& f) const {
    if (!window_.holds(p, q) || !changes_) return grid(p, q).any_in_box(p, q, std::forward<F>(f));
    return near_.any_in_box(p, q, [&](std::uint32_t e) { return !stale_[e] && f(e); }) ||
           changes_->any_in_box(p, q, std::forward<F>(f));
  }
  // The positions again after nodes were added: the whole front's grid, built when first needed,
  // must not read a buffer the additions freed.
  void repoint(std::span<const Point2> points) { points_ = points; }
  // Whether the grid over the window has about the cells its segments alone would give (at most
  // twice as wide).
  bool sized_by_front() const { return near_.cell() <= 2 * near_.items_cell(); }
  // Whether the window holds the box and is not much larger (at most twice its area).
  bool fits(const ProximityGrid::Box& b) const {
    const auto area = [](const ProximityGrid::Box& x) { return (x.hi[0] - x.lo[0]) * (x.hi[1] - x.lo[1]); };
    return window_.holds(b.lo, b.hi) && area(window_) <= 2 * area(b);
  }

  // For a kept one: the front as it is now, on these positions (the grid made again when many
  // entries changed).
  void refresh(std::span<const Point2> points);
  // The same when only the `touched` entries (and slots added since) can have changed.
  void refresh(std::span<const Point2> points, std::span<const std::uint32_t> touched);

 private:
  struct Seen {
    std::uint8_t alive = 0;
    Point2 a{}, b{};
  };
  Seen seen_of(std::uint32_t e) const {
    const FrontEntry& x = front_->entries[e];
    if (x.alive != 1) return {x.alive, {}, {}};
    return {1, points_[x.node], points_[front_->at(x.next).node]};
  }
  void refresh_from(std::span<const Point2> points, const std::span<const std::uint32_t>* touched);
  // The grid over the window as from_front makes it, taking what is seen of every entry when kept.
  ProximityGrid made(bool kept);

  const FrontStore* front_;
  std::span<const Point2> points_;
  double min_cell_;
  ProximityGrid::Box window_;
  std::vector<Seen> seen_;             // per entry, its segment when last seen (kept only)
  std::vector<std::uint8_t> stale_;    // per entry, changed since the grid was made (kept only)
  ProximityGrid near_;                 // made after the two above, which it fills when kept
  mutable std::optional<ProximityGrid> all_;
  std::vector<std::uint32_t> changed_;  // the stale entries, each once
  std::optional<ProximityGrid> changes_;  // their segments at the last refresh
};

}  // namespace pym::paving
