#include "meshing/paving/proximity.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/error.hpp"

namespace pym::paving {
namespace {

// A count from a float, saturated into [1, cap]: NaN and anything at or beyond cap give cap.
std::size_t saturated_count(double v, std::size_t cap) {
  if (!(v < static_cast<double>(cap))) return cap;
  if (v < 1.0) return 1;
  return static_cast<std::size_t>(v);
}

}  // namespace

ProximityGrid::ProximityGrid(const std::vector<Item>& items, bool segments, double min_cell) {
  Point2 lo{0.0, 0.0}, hi{0.0, 0.0};
  if (!items.empty()) {
    lo = items[0].box.lo;
    hi = items[0].box.hi;
    for (const Item& it : items) {
      lo = {std::min(lo[0], it.box.lo[0]), std::min(lo[1], it.box.lo[1])};
      hi = {std::max(hi[0], it.box.hi[0]), std::max(hi[1], it.box.hi[1])};
    }
  }
  origin_ = lo;
  const std::size_t n = std::max<std::size_t>(items.size(), 1);
  const double dn = static_cast<double>(n);
  const double w = std::max(hi[0] - lo[0], min_cell), h = std::max(hi[1] - lo[1], min_cell);
  double s = std::max(min_cell, std::sqrt(w * h / dn));
  if (segments) s = std::max(s, std::max(w, h) / dn);
  cell_ = std::max(s, 1e-300);
  {
    const double w0 = hi[0] - lo[0], h0 = hi[1] - lo[1];
    double s0 = std::sqrt(w0 * h0 / dn);
    if (segments) s0 = std::max(s0, std::max(w0, h0) / dn);
    items_cell_ = std::max(s0, 1e-300);
  }
  nx_ = saturated_count(std::ceil(w / cell_) + 1.0, n + 2);
  ny_ = saturated_count(std::ceil(h / cell_) + 1.0, n + 2);

  // Two passes: count per cell, then place the ids in insertion order; the first keeps each item's
  // cell span for the second.
  offsets_.assign(nx_ * ny_ + 1, 0);
  std::vector<std::array<std::size_t, 4>> spans(items.size());
  for (std::size_t k = 0; k < items.size(); ++k) {
    const Box& b = items[k].box;
    spans[k] = {column(b.lo[0]), column(b.hi[0]), row(b.lo[1]), row(b.hi[1])};
    const auto [c0, c1, r0, r1] = spans[k];
    for (std::size_t r = r0; r <= r1; ++r)
      for (std::size_t c = c0; c <= c1; ++c) ++offsets_[r * nx_ + c + 1];
  }
  for (std::size_t c = 0; c + 1 < offsets_.size(); ++c) offsets_[c + 1] += offsets_[c];
  ids_.resize(offsets_.back());
  std::vector<std::size_t> fill(offsets_.begin(), offsets_.end() - 1);
  for (std::size_t k = 0; k < items.size(); ++k) {
    const auto [c0, c1, r0, r1] = spans[k];
    for (std::size_t r = r0; r <= r1; ++r)
      for (std::size_t c = c0; c <= c1; ++c) ids_[fill[r * nx_ + c]++] = items[k].id;
  }
}

ProximityGrid::Box ProximityGrid::box_around(std::span<const Point2> points, double reach) {
  Box b{{0.0, 0.0}, {0.0, 0.0}};
  if (!points.empty()) b = {points[0], points[0]};
  for (const Point2& p : points) {
    b.lo = {std::min(b.lo[0], p[0]), std::min(b.lo[1], p[1])};
    b.hi = {std::max(b.hi[0], p[0]), std::max(b.hi[1], p[1])};
  }
  return {{b.lo[0] - reach, b.lo[1] - reach}, {b.hi[0] + reach, b.hi[1] + reach}};
}

ProximityGrid ProximityGrid::from_front(const FrontStore& front, std::span<const Point2> points, double min_cell) {
  std::vector<Item> items;
  items.reserve(front.entries.size());
  for (const FrontSegment& s : front.live_segments(points)) items.push_back({box_of(s.start, s.end), s.entry});
  return ProximityGrid(items, true, min_cell);
}

ProximityGrid ProximityGrid::from_front(const FrontStore& front, std::span<const Point2> points, double min_cell,
                                        const Box& window) {
  std::vector<Item> items;
  items.reserve(front.entries.size());
  for (const FrontSegment& s : front.live_segments(points)) {
    const Box b = box_of(s.start, s.end);
    if (b.meets(window)) items.push_back({b, s.entry});
  }
  return ProximityGrid(items, true, min_cell);
}

ProximityGrid ProximityGrid::from_entries(const FrontStore& front, std::span<const Point2> points, double min_cell,
                                          std::span<const std::uint32_t> ids) {
  std::vector<Item> items;
  items.reserve(ids.size());
  for (const std::uint32_t e : ids) {
    const FrontEntry& x = front.at(e);
    if (x.alive != 1) continue;
    items.push_back({box_of(points[x.node], points[front.at(x.next).node]), e});
  }
  return ProximityGrid(items, true, min_cell);
}

ProximityGrid ProximityGrid::from_polygon(std::span<const Point2> points, double min_cell) {
  PYM_ASSERT(points.size() < 0xffffffffu, "ProximityGrid: too many points");
  std::vector<Item> items;
  items.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Point2& a = points[i];
    const Point2& b = points[(i + 1) % points.size()];
    items.push_back({box_of(a, b), static_cast<std::uint32_t>(i)});
  }
  return ProximityGrid(items, true, min_cell);
}

ProximityGrid ProximityGrid::from_points(std::span<const Point2> points, double min_cell) {
  PYM_ASSERT(points.size() < 0xffffffffu, "ProximityGrid: too many points");
  std::vector<Item> items;
  items.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) items.push_back({{points[i], points[i]}, static_cast<std::uint32_t>(i)});
  return ProximityGrid(items, false, min_cell);
}

ProximityGrid ProximityGrid::from_points(std::span<const Point2> points, double min_cell, const Box& window) {
  PYM_ASSERT(points.size() < 0xffffffffu, "ProximityGrid: too many points");
  std::vector<Item> items;
  for (std::size_t i = 0; i < points.size(); ++i)
    if (window.holds(points[i], points[i])) items.push_back({{points[i], points[i]}, static_cast<std::uint32_t>(i)});
  return ProximityGrid(items, false, min_cell);
}

std::span<const std::uint32_t> ProximityGrid::bucket(std::size_t cell) const {
  PYM_ASSERT(cell + 1 < offsets_.size(), "ProximityGrid: cell out of range");
  return std::span<const std::uint32_t>(ids_).subspan(offsets_[cell], offsets_[cell + 1] - offsets_[cell]);
}

std::vector<std::uint32_t> ProximityGrid::cells_in_box(const Point2& p, const Point2& q) const {
  std::vector<std::uint32_t> out;
  for_cells(box_of(p, q), [&](std::size_t c) {
    out.push_back(static_cast<std::uint32_t>(c));
    return false;
  });
  return out;
}

std::vector<std::uint32_t> ProximityGrid::candidates_in_box(const Point2& p, const Point2& q) const {
  std::vector<std::uint32_t> out;
  candidates_in_box(p, q, out);
  return out;
}

void ProximityGrid::candidates_in_box(const Point2& p, const Point2& q, std::vector<std::uint32_t>& out) const {
  out.clear();
  for_cells(box_of(p, q), [&](std::size_t c) {
    out.insert(out.end(), ids_.begin() + static_cast<std::ptrdiff_t>(offsets_[c]),
               ids_.begin() + static_cast<std::ptrdiff_t>(offsets_[c + 1]));
    return false;
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

std::optional<std::uint32_t> ProximityGrid::nearest_point(std::span<const Point2> points, const Point2& p,
                                                          double radius) const {
  // The reach in cells, saturated: NaN or negative reaches nothing beyond p's cell, and a reach
  // beyond the grid covers it all.
  const double d = std::ceil(radius / cell_);
  const std::size_t most = std::max(nx_, ny_);
  const std::size_t reach = !(d > 0.0) ? 0 : d >= static_cast<double>(most) ? most : static_cast<std::size_t>(d);
  const std::size_t c0 = column(p[0]), r0 = row(p[1]);
  const std::size_t rlo = r0 > reach ? r0 - reach : 0, rhi = std::min(r0 + reach, ny_ - 1);
  const std::size_t clo = c0 > reach ? c0 - reach : 0, chi = std::min(c0 + reach, nx_ - 1);
  std::optional<std::uint32_t> best;
  double r = radius;
  for (std::size_t row_ = rlo; row_ <= rhi; ++row_) {
    for (std::size_t col = clo; col <= chi; ++col) {
      for (const std::uint32_t id : bucket(row_ * nx_ + col)) {
        PYM_ASSERT(id < points.size(), "ProximityGrid::nearest_point: id beyond the points");
        const double dx = points[id][0] - p[0], dy = points[id][1] - p[1];
        const double dist = std::sqrt(dx * dx + dy * dy);
        if (dist <= r) {
          best = id;
          r = dist;
        }
      }
    }
  }
  return best;
}

ProximityGrid NearFront::made(bool kept) {
  if (!kept) return ProximityGrid::from_front(*front_, points_, min_cell_, window_);
  const std::size_t slots = front_->entries.size();
  seen_.resize(slots);
  stale_.assign(slots, 0);
  std::vector<ProximityGrid::Item> items;
  items.reserve(slots);
  for (std::uint32_t e = 0; e < slots; ++e) {
    seen_[e] = seen_of(e);
    if (seen_[e].alive != 1) continue;
    const ProximityGrid::Box b = ProximityGrid::box_of(seen_[e].a, seen_[e].b);
    if (b.meets(window_)) items.push_back({b, e});
  }
  return ProximityGrid(items, true, min_cell_);
}

void NearFront::refresh(std::span<const Point2> points) { refresh_from(points, nullptr); }

void NearFront::refresh(std::span<const Point2> points, std::span<const std::uint32_t> touched) {
  refresh_from(points, &touched);
}

void NearFront::refresh_from(std::span<const Point2> points, const std::span<const std::uint32_t>* touched) {
  points_ = points;
  const std::size_t slots = front_->entries.size();
  PYM_ASSERT(!stale_.empty() || slots == 0, "NearFront::refresh: not kept");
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
      seen_.push_back(now);
      stale_.push_back(0);
    }
    any = true;
    if (!stale_[e]) {
      stale_[e] = 1;
      changed_.push_back(e);
    }
    if (changed_.size() <= most) return true;
    near_ = made(true);
    changed_.clear();
    changes_.reset();
    all_.reset();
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
  changes_.emplace(ProximityGrid::from_entries(*front_, points_, min_cell_, changed_));
}

}  // namespace pym::paving
