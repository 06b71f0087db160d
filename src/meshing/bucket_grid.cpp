/*
 * Sizes and fills a uniform grid over plane points or segment boxes, then answers box and
 * nearest-point searches on it. The factories run in a fixed order: bound the items, let the
 * constructor derive cell width and counts from that box, then sort the ids into buckets. Queries
 * turn coordinates into cells with the same clamping used in filling, so items in the border cells
 * stay reachable. They read the buckets without changing them, and nearest_point also needs the
 * point array that the stored ids index.
 */
#include "meshing/bucket_grid.hpp"

namespace pym {
namespace {

// A count from a float, saturated into [1, cap]: NaN and anything at or beyond cap give cap.
std::size_t saturated_count(double v, std::size_t cap) {
  // The negated test also catches NaN, so the cast below sees only values that fit.
  if (!(v < static_cast<double>(cap))) return cap;
  if (v < 1.0) return 1;
  return static_cast<std::size_t>(v);
}

// The box of what `at(0)` … `at(count - 1)` span, from the first on (0 … 0 for none).
template <class At>
std::pair<Point2, Point2> span_of(std::size_t count, At&& at) {
  Point2 lo{0.0, 0.0}, hi{0.0, 0.0};
  if (count == 0) return {lo, hi};
  // Seeding from the first item keeps the origin out of the box unless an item reaches it.
  lo = at(0).lo;
  hi = at(0).hi;
  for (std::size_t k = 0; k < count; ++k) {
    const ProximityGrid::Box b = at(k);
    lo = {std::min(lo[0], b.lo[0]), std::min(lo[1], b.lo[1])};
    hi = {std::max(hi[0], b.hi[0]), std::max(hi[1], b.hi[1])};
  }
  return {lo, hi};
}

}  // namespace

// For a box of 8 × 2, 4 items and min_cell 0, the width is sqrt(16 / 4) = 2, giving 4 + 1 = 5
// columns and 1 + 1 = 2 rows. The extra cell takes coordinates lying exactly on the upper edge.
ProximityGrid::ProximityGrid(const Point2& lo, const Point2& hi, std::size_t count, Kind kind, double min_cell) {
  const bool segments = kind == Kind::segments;
  const std::size_t n = std::max<std::size_t>(count, 1);
  const double dn = static_cast<double>(n);
  const double w = std::max(hi[0] - lo[0], min_cell), h = std::max(hi[1] - lo[1], min_cell);
  double s = std::max(min_cell, std::sqrt(w * h / dn));
  // Matters for long thin boxes: at 100 × 0.01 with 100 segments the square root gives 0.1, whose
  // 1000 columns would be cut to 102 and pile everything past x = 10.2 into the last. This floor
  // makes the width 1, so 101 columns cover the box.
  if (segments) s = std::max(s, std::max(w, h) / dn);
  // Keeps the divisions below defined when all items coincide and min_cell is 0.
  cell_ = std::max(s, 1e-300);
  {
    // The same sizing on the raw extents: with min_cell 5 the 8 × 2 box above gets cell_ 5, while
    // items_cell_ stays 2.
    const double w0 = hi[0] - lo[0], h0 = hi[1] - lo[1];
    double s0 = std::sqrt(w0 * h0 / dn);
    if (segments) s0 = std::max(s0, std::max(w0, h0) / dn);
    items_cell_ = std::max(s0, 1e-300);
  }
  grid_ = BucketGrid<2>({GridAxis{lo[0], cell_, saturated_count(std::ceil(w / cell_) + 1.0, n + 2)},
                         GridAxis{lo[1], cell_, saturated_count(std::ceil(h / cell_) + 1.0, n + 2)}});
}

ProximityGrid ProximityGrid::from_items(std::span<const Item> items, Kind kind, double min_cell) {
  const auto [lo, hi] = span_of(items.size(), [&](std::size_t k) { return items[k].box; });
  ProximityGrid g(lo, hi, items.size(), kind, min_cell);
  const auto id = [&](std::size_t k) { return items[k].id; };
  if (kind == Kind::points) {
    // Only the lower corner is read, so items of this kind must have lo equal to hi.
    g.grid_.fill_points(items.size(), [&](std::size_t k) { return g.grid_.key_of(items[k].box.lo.data()); }, id);
  } else {
    // A segment is listed in every cell its box covers, including cells the segment itself does
    // not cross; queries may therefore return it without contact.
    g.grid_.fill_boxes(
        items.size(),
        [&](std::size_t k, BucketGrid<2>::Cell& clo, BucketGrid<2>::Cell& chi) {
          const Box& b = items[k].box;
          clo = {g.grid_.cell(0, b.lo[0]), g.grid_.cell(1, b.lo[1])};
          chi = {g.grid_.cell(0, b.hi[0]), g.grid_.cell(1, b.hi[1])};
        },
        id);
  }
  return g;
}

ProximityGrid::Box ProximityGrid::box_around(std::span<const Point2> points, double reach) {
  Box b{{0.0, 0.0}, {0.0, 0.0}};
  // With no points the box stays at the origin and only the widening by reach remains.
  if (!points.empty()) b = {points[0], points[0]};
  for (const Point2& p : points) {
    b.lo = {std::min(b.lo[0], p[0]), std::min(b.lo[1], p[1])};
    b.hi = {std::max(b.hi[0], p[0]), std::max(b.hi[1], p[1])};
  }
  return {{b.lo[0] - reach, b.lo[1] - reach}, {b.hi[0] + reach, b.hi[1] + reach}};
}

ProximityGrid ProximityGrid::from_polygon(std::span<const Point2> points, double min_cell) {
  PYM_ASSERT(points.size() < 0xffffffffu, "ProximityGrid: too many points");
  std::vector<Item> items;
  items.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Point2& a = points[i];
    // The modulo closes the loop: with 4 points, edge 3 runs from point 3 to point 0. A single
    // point gives one edge of zero length.
    const Point2& b = points[(i + 1) % points.size()];
    items.push_back({box_of(a, b), static_cast<std::uint32_t>(i)});
  }
  return from_items(items, Kind::segments, min_cell);
}

ProximityGrid ProximityGrid::from_points(std::span<const Point2> points, double min_cell) {
  PYM_ASSERT(points.size() < 0xffffffffu, "ProximityGrid: too many points");
  const auto [lo, hi] = span_of(points.size(), [&](std::size_t k) { return Box{points[k], points[k]}; });
  ProximityGrid g(lo, hi, points.size(), Kind::points, min_cell);
  // The key callback reads the grid being filled; this works because filling changes the buckets
  // but not the axes or strides.
  g.grid_.fill_points(
      points.size(), [&](std::size_t k) { return g.grid_.key_of(points[k].data()); },
      [](std::size_t k) { return static_cast<std::uint32_t>(k); });
  return g;
}

ProximityGrid ProximityGrid::from_points(std::span<const Point2> points, double min_cell, const Box& window) {
  PYM_ASSERT(points.size() < 0xffffffffu, "ProximityGrid: too many points");
  std::vector<std::uint32_t> inside;
  for (std::size_t i = 0; i < points.size(); ++i)
    if (window.holds(points[i], points[i])) inside.push_back(static_cast<std::uint32_t>(i));
  // The grid is sized from the kept points alone, so distant points outside the window do not
  // coarsen its cells.
  const auto [lo, hi] = span_of(inside.size(), [&](std::size_t k) { return Box{points[inside[k]], points[inside[k]]}; });
  ProximityGrid g(lo, hi, inside.size(), Kind::points, min_cell);
  g.grid_.fill_points(
      inside.size(), [&](std::size_t k) { return g.grid_.key_of(points[inside[k]].data()); },
      [&](std::size_t k) { return inside[k]; });
  return g;
}

std::vector<std::uint32_t> ProximityGrid::cells_in_box(const Point2& p, const Point2& q) const {
  std::vector<std::uint32_t> out;
  const Box b = box_of(p, q);
  // Returning false tells the visit to go on; true would stop it at that cell.
  grid_.visit_box(b.lo.data(), b.hi.data(), [&](std::uint64_t c) {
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
  const Box b = box_of(p, q);
  grid_.visit_box(b.lo.data(), b.hi.data(), [&](std::uint64_t c) {
    const auto ids = grid_.bucket(c);
    out.insert(out.end(), ids.begin(), ids.end());
    return false;
  });
  // A segment covering several visited cells was appended once for each; sorting brings the copies
  // together for unique to drop.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

std::optional<std::uint32_t> ProximityGrid::nearest_point(std::span<const Point2> points, const Point2& p,
                                                          double radius) const {
  // The reach in cells, saturated: NaN or negative reaches nothing beyond p's cell, and a reach
  // beyond the grid covers it all.
  const double d = std::ceil(radius / cell_);
  const std::size_t most = std::max(nx(), ny());
  // With radius 5 and cell width 2, ceil(2.5) = 3 cells each way, enough for a point anywhere in
  // p's cell. The comparison with most comes before the cast, which would be undefined for huge or
  // infinite values.
  const std::size_t reach = !(d > 0.0) ? 0 : d >= static_cast<double>(most) ? most : static_cast<std::size_t>(d);
  const std::size_t c0 = column(p[0]), r0 = row(p[1]);
  // The coordinates are unsigned, so the comparison prevents wrap-around: column 1 with reach 3
  // starts at 0.
  const std::uint64_t lo[2] = {c0 > reach ? c0 - reach : 0, r0 > reach ? r0 - reach : 0};
  const std::uint64_t hi[2] = {std::min(c0 + reach, nx() - 1), std::min(r0 + reach, ny() - 1)};
  std::optional<std::uint32_t> best;
  double r = radius;
  grid_.visit_cells(lo, hi, [&](std::uint64_t c) {
    for (const std::uint32_t id : grid_.bucket(c)) {
      PYM_ASSERT(id < points.size(), "ProximityGrid::nearest_point: id beyond the points");
      const double dx = points[id][0] - p[0], dy = points[id][1] - p[1];
      const double dist = std::sqrt(dx * dx + dy * dy);
      // r shrinks to the best distance so far, while the range of visited cells stays fixed. A NaN
      // distance, or a NaN or negative radius, fails the test and leaves best empty.
      if (dist <= r) {
        best = id;
        r = dist;
      }
    }
    return false;
  });
  return best;
}

}  // namespace pym
