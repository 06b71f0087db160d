// A uniform bucket grid over segments or points of the meshing plane, built once from a list of
// items and queried for what may lie near a box or a point. Queries return supersets; callers
// make the exact tests.
//
// Cell (column c, row r) is bucket r·nx + c; a bucket keeps its ids in insertion order. A
// segment sits in every cell of its bounding box, a point in one cell. Coordinates below the grid
// fall in the first column or row, beyond it in the last, and a coordinate on a cell boundary in
// the higher cell. Counts made from floats are saturated into 1 … n + 2 per axis.
//
// One of paving's shared 2-D tools: meshing/planar uses it too.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "meshing/paving/front.hpp"
#include "meshing/predicates.hpp"

namespace pym::paving {

class ProximityGrid {
 public:
  struct Box {
    Point2 lo, hi;
    // Whether the box of p and q lies inside (false when a coordinate is NaN).
    bool holds(const Point2& p, const Point2& q) const {
      if (std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(q[0]) || std::isnan(q[1])) return false;
      return lo[0] <= std::min(p[0], q[0]) && lo[1] <= std::min(p[1], q[1]) && std::max(p[0], q[0]) <= hi[0] &&
             std::max(p[1], q[1]) <= hi[1];
    }
    // Whether the two boxes share a point (edges included).
    bool meets(const Box& o) const {
      return lo[0] <= o.hi[0] && o.lo[0] <= hi[0] && lo[1] <= o.hi[1] && o.lo[1] <= hi[1];
    }
  };
  // The box of the points widened by `reach` on every side.
  static Box box_around(std::span<const Point2> points, double reach);

  // The live segments of the store (id: the entry), frozen loops included.
  static ProximityGrid from_front(const FrontStore& front, std::span<const Point2> points, double min_cell);
  // Only those whose boxes meet `window`: a query inside the window finds what the whole front's
  // grid would.
  static ProximityGrid from_front(const FrontStore& front, std::span<const Point2> points, double min_cell,
                                  const Box& window);
  // Only the given entries, those alive.
  static ProximityGrid from_entries(const FrontStore& front, std::span<const Point2> points, double min_cell,
                                    std::span<const std::uint32_t> ids);
  // The edges of a closed polygon (edge i from point i to point i + 1 mod n, id i).
  static ProximityGrid from_polygon(std::span<const Point2> points, double min_cell);
  // One item per point (id k).
  static ProximityGrid from_points(std::span<const Point2> points, double min_cell);
  // Only the points inside `window`, still with their ids in `points`.
  static ProximityGrid from_points(std::span<const Point2> points, double min_cell, const Box& window);

  // Cells overlapped by the bounding box of p and q, row-major ascending; never empty.
  std::vector<std::uint32_t> cells_in_box(const Point2& p, const Point2& q) const;
  // Every id stored in those cells, ascending, each once.
  std::vector<std::uint32_t> candidates_in_box(const Point2& p, const Point2& q) const;
  // The same into `out`, whose storage is reused.
  void candidates_in_box(const Point2& p, const Point2& q, std::vector<std::uint32_t>& out) const;
  // Calls f(id) for the ids of those cells, cell by cell (an id stored in several cells comes once
  // per cell), until f returns true; returns whether it did. Nothing is allocated.
  template <class F>
  bool any_in_box(const Point2& p, const Point2& q, F&& f) const {
    bool hit = false;
    for_cells(box_of(p, q), [&](std::size_t c) {
      for (std::size_t k = offsets_[c]; !hit && k < offsets_[c + 1]; ++k) hit = f(ids_[k]);
      return hit;
    });
    return hit;
  }
  // On a grid from_points(points): the point nearest to p within `radius` (a point exactly at
  // `radius` counts); of equal distances the one scanned later (later cell, row-major, then later
  // id in a cell) wins.
  std::optional<std::uint32_t> nearest_point(std::span<const Point2> points, const Point2& p, double radius) const;

  const Point2& origin() const { return origin_; }
  double cell() const { return cell_; }
  // The cell the items alone give, before the smallest cell asked for raises it.
  double items_cell() const { return items_cell_; }
  std::size_t nx() const { return nx_; }
  std::size_t ny() const { return ny_; }
  // The ids of one cell, in insertion order.
  std::span<const std::uint32_t> bucket(std::size_t cell) const;

  std::size_t column(double x) const { return index(x, origin_[0], nx_); }
  std::size_t row(double y) const { return index(y, origin_[1], ny_); }

 private:
  friend class NearFront;
  struct Item {
    Box box;
    std::uint32_t id;
  };
  ProximityGrid(const std::vector<Item>& items, bool segments, double min_cell);
  std::size_t index(double v, double origin, std::size_t count) const {
    const double f = std::floor((v - origin) / cell_);
    if (!(f > 0.0)) return 0;
    if (f >= static_cast<double>(count - 1)) return count - 1;
    return static_cast<std::size_t>(f);
  }
  static Box box_of(const Point2& p, const Point2& q) {
    return {{std::min(p[0], q[0]), std::min(p[1], q[1])}, {std::max(p[0], q[0]), std::max(p[1], q[1])}};
  }
  // Calls f(cell) for the cells of the box, row-major ascending; stops once f returns true.
  template <class F>
  void for_cells(const Box& b, F&& f) const {
    const std::size_t c0 = column(b.lo[0]), c1 = column(b.hi[0]);
    const std::size_t r0 = row(b.lo[1]), r1 = row(b.hi[1]);
    for (std::size_t r = r0; r <= r1; ++r)
      for (std::size_t c = c0; c <= c1; ++c)
        if (f(r * nx_ + c)) return;
  }

  Point2 origin_{0.0, 0.0};
  double cell_ = 1e-300;
  double items_cell_ = 1e-300;
  std::size_t nx_ = 1, ny_ = 1;
  std::vector<std::size_t> offsets_;  // bucket c holds ids_[offsets_[c] .. offsets_[c + 1])
  std::vector<std::uint32_t> ids_;
};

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
    if (!all_) all_.emplace(ProximityGrid::from_front(*front_, points_, min_cell_));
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
