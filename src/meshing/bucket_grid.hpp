// Uniform bucket grids: items (points, or boxes over several cells) sorted into the cells of a
// uniform grid, so that a search reads the few cells near a place instead of every item. A query
// returns a superset of what lies near; callers make the exact tests.
//
// Along an axis a coordinate x falls in cell floor((x - origin) / width), or floor((x - origin) ·
// cells per length) on an axis sized that way, clamped into 0 … count - 1: below the grid in the
// first cell, beyond it in the last, NaN in the first, a coordinate on a cell boundary in the higher
// cell. Cells are numbered axis 0 fastest. The buckets are filled by counting sort and keep each
// cell's ids in the order the items were given; queries allocate nothing.
//
// ProximityGrid, at the end, is the grid of the meshing plane over segments or points.
#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "meshing/predicates.hpp"

namespace pym {

struct GridAxis {
  double origin = 0.0;
  double scale = 1.0;       // the cell width, or the cells per unit length when `per_length`
  std::uint64_t count = 1;  // cells along the axis, at least 1
  bool per_length = false;

  std::uint64_t cell(double x) const {
    const double v = std::floor(per_length ? (x - origin) * scale : (x - origin) / scale);
    if (!(v > 0)) return 0;  // NaN too
    const std::uint64_t last = count - 1;
    return v >= static_cast<double>(last) ? last : static_cast<std::uint64_t>(v);
  }
};

// Dense: one bucket per cell (the cell count must be addressable). Sparse: buckets for the occupied
// cells only, found by hashing, for grids whose cells far outnumber their items; the cell numbers
// then wrap modulo 2^64.
enum class BucketStorage { dense, sparse };

// Dim fixes the number of axes; the default takes it at run time (at most 255, as a Coords).
template <std::size_t Dim = std::dynamic_extent>
class BucketGrid {
 public:
  static constexpr bool kAnyDim = Dim == std::dynamic_extent;
  static constexpr std::size_t kMaxAxes = kAnyDim ? 255 : Dim;
  using Axes = std::conditional_t<kAnyDim, std::vector<GridAxis>, std::array<GridAxis, Dim>>;
  // Per-axis cell coordinates.
  using Cell = std::array<std::uint64_t, kMaxAxes>;

  BucketGrid() : BucketGrid(Axes{}) {}
  explicit BucketGrid(Axes axes, BucketStorage storage = BucketStorage::dense);

  std::size_t dim() const { return axes_.size(); }
  const GridAxis& axis(std::size_t a) const { return axes_[a]; }
  std::uint64_t cell(std::size_t a, double x) const { return axes_[a].cell(x); }
  // The number of a cell from its coordinates.
  std::uint64_t key(const std::uint64_t* at) const {
    std::uint64_t k = 0;
    for (std::size_t a = 0; a < dim(); ++a) k += at[a] * strides_[a];
    return k;
  }
  // The number of the cell holding x (dim() coordinates).
  std::uint64_t key_of(const double* x) const {
    std::uint64_t k = 0;
    for (std::size_t a = 0; a < dim(); ++a) k += axes_[a].cell(x[a]) * strides_[a];
    return k;
  }
  // Cells of a dense grid (a sparse one does not count them).
  std::uint64_t cell_count() const { return cells_; }
  // Ids stored over all cells (an item once per cell it covers).
  std::size_t stored() const { return ids_.size(); }
  // The ids of a cell, in item order; empty for an unoccupied cell of a sparse grid.
  std::span<const std::uint32_t> bucket(std::uint64_t key) const {
    std::size_t b = 0;
    if (sparse_) {
      const Slot& s = table_[find(key)];
      if (s.bucket == kNone) return {};
      b = s.bucket;
    } else {
      PYM_ASSERT(key < cells_, "BucketGrid: cell out of range");
      b = static_cast<std::size_t>(key);
    }
    return std::span<const std::uint32_t>(ids_).subspan(offsets_[b], offsets_[b + 1] - offsets_[b]);
  }

  // Item i (of `items`) lies in the one cell key(i) and is kept as id(i). Replaces the content.
  template <class Key, class Id>
  void fill_points(std::size_t items, Key&& key, Id&& id);
  // Item i covers the cells lo … hi (per axis, inclusive) that range(i, lo, hi) writes into two
  // Cells, and is kept as id(i) in each. Replaces the content.
  template <class Range, class Id>
  void fill_boxes(std::size_t items, Range&& range, Id&& id);

  // Calls visit(key) for the cells lo … hi (per axis, inclusive), ascending, until visit returns
  // true; returns whether it did. No cell when hi < lo on an axis.
  template <class Visit>
  bool visit_cells(const std::uint64_t* lo, const std::uint64_t* hi, Visit&& visit) const;
  // The same for the cells of the box lo … hi of coordinates.
  template <class Visit>
  bool visit_box(const double* lo, const double* hi, Visit&& visit) const {
    return with_cell_arrays([&]<std::size_t N>(std::array<std::uint64_t, N>& clo, std::array<std::uint64_t, N>& chi) {
      for (std::size_t a = 0; a < dim(); ++a) {
        clo[a] = axes_[a].cell(lo[a]);
        chi[a] = axes_[a].cell(hi[a]);
      }
      return visit_cells_in<N>(clo.data(), chi.data(), visit);
    });
  }
  // The same for the cells of the box x ± reach.
  template <class Visit>
  bool visit_near(const double* x, double reach, Visit&& visit) const {
    return with_cell_arrays([&]<std::size_t N>(std::array<std::uint64_t, N>& clo, std::array<std::uint64_t, N>& chi) {
      for (std::size_t a = 0; a < dim(); ++a) {
        clo[a] = axes_[a].cell(x[a] - reach);
        chi[a] = axes_[a].cell(x[a] + reach);
      }
      return visit_cells_in<N>(clo.data(), chi.data(), visit);
    });
  }

 private:
  static constexpr std::uint32_t kNone = 0xffffffffu;
  static constexpr std::uint64_t kMaxStored = 0xffffffffu;  // offsets_ entries are 32 bits
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t bucket = kNone;
  };
  // Run-time axes up to this many take cell arrays this long: a query then keeps a small stack
  // frame (with 255-long arrays merge_nodes' queries were measurably slower).
  static constexpr std::size_t kFewAxes = kAnyDim ? 4 : Dim;

  // f(lo, hi) on two cell arrays long enough for dim() axes, the short ones when they do; the
  // long ones in a frame of their own.
  template <class F>
  bool with_cell_arrays(F&& f) const {
    if (dim() <= kFewAxes) {
      std::array<std::uint64_t, kFewAxes> lo{}, hi{};
      return f.template operator()<kFewAxes>(lo, hi);
    }
    return with_long_cell_arrays(f);
  }
  template <class F>
  [[gnu::noinline]] bool with_long_cell_arrays(F& f) const {
    std::array<std::uint64_t, kMaxAxes> lo, hi;
    return f.template operator()<kMaxAxes>(lo, hi);
  }
  // visit_cells with its odometer in an array of N.
  template <std::size_t N, class Visit>
  bool visit_cells_in(const std::uint64_t* lo, const std::uint64_t* hi, Visit&& visit) const;
  template <class Visit>
  [[gnu::noinline]] bool visit_cells_long(const std::uint64_t* lo, const std::uint64_t* hi, Visit& visit) const {
    return visit_cells_in<kMaxAxes>(lo, hi, visit);
  }

  using Strides = std::conditional_t<kAnyDim, std::vector<std::uint64_t>, std::array<std::uint64_t, Dim>>;

  // The table position of a key: its slot, or the empty one where it would go.
  std::size_t find(std::uint64_t key) const {
    const std::size_t mask = table_.size() - 1;
    std::size_t h = static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ull) >> shift_) & mask;
    while (table_[h].bucket != kNone && table_[h].key != key) h = (h + 1) & mask;
    return h;
  }
  // The bucket of a cell: its key when dense; when sparse, the slot of the key, made at the first
  // sight of it.
  std::size_t bucket_number(std::uint64_t key) {
    return sparse_ ? sparse_bucket(key) : static_cast<std::size_t>(key);
  }
  std::size_t sparse_bucket(std::uint64_t key);
  void reset_buckets(std::size_t expected);
  // Counts in offsets_ per bucket (offsets_[b] the count of b) become bucket ends.
  void end_positions();

  Axes axes_{};
  Strides strides_{};
  std::uint64_t cells_ = 1;
  bool sparse_ = false;
  // Bucket b holds ids_[offsets_[b] .. offsets_[b + 1]). Four bytes an entry: the cell table of a
  // dense grid is read at random by every query, and at half the size it stays in cache longer.
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint32_t> ids_;
  std::vector<Slot> table_;  // sparse: open addressing, a power of two, at most half full
  unsigned shift_ = 64;
  std::size_t buckets_ = 0;  // sparse: buckets made
};

template <std::size_t Dim>
BucketGrid<Dim>::BucketGrid(Axes axes, BucketStorage storage)
    : axes_(std::move(axes)), sparse_(storage == BucketStorage::sparse) {
  if constexpr (kAnyDim) {
    PYM_ASSERT(axes_.size() <= kMaxAxes, "BucketGrid: too many axes");
    strides_.assign(axes_.size(), 1);
  }
  std::uint64_t total = 1;
  for (std::size_t a = 0; a < dim(); ++a) {
    PYM_ASSERT(axes_[a].count >= 1, "BucketGrid: an axis without cells");
    strides_[a] = total;
    if (!sparse_)
      PYM_ASSERT(total <= std::numeric_limits<std::uint64_t>::max() / axes_[a].count,
                 "BucketGrid: cell count overflows");
    total *= axes_[a].count;
  }
  if (!sparse_) {
    PYM_ASSERT(total < std::numeric_limits<std::size_t>::max() / sizeof(std::size_t),
               "BucketGrid: cell count overflows");
    cells_ = total;
  }
  reset_buckets(0);
}

template <std::size_t Dim>
void BucketGrid<Dim>::reset_buckets(std::size_t expected) {
  if (!sparse_) {
    // No ids stored: the table is all zeros already.
    if (ids_.empty() && offsets_.size() == cells_ + 1) return;
    offsets_.assign(static_cast<std::size_t>(cells_) + 1, 0);
    return;
  }
  std::size_t size = 16;
  unsigned bits = 4;
  while (size < 2 * expected) {
    size *= 2;
    ++bits;
  }
  table_.assign(size, Slot{});
  shift_ = 64 - bits;
  buckets_ = 0;
  offsets_.assign(1, 0);
}

template <std::size_t Dim>
std::size_t BucketGrid<Dim>::sparse_bucket(std::uint64_t key) {
  std::size_t at = find(key);
  if (table_[at].bucket != kNone) return table_[at].bucket;
  if (2 * (buckets_ + 1) > table_.size()) {
    // Twice the table, the slots placed again.
    std::vector<Slot> old(table_.size() * 2);
    old.swap(table_);
    --shift_;
    for (const Slot& s : old)
      if (s.bucket != kNone) table_[find(s.key)] = s;
    at = find(key);
  }
  PYM_ASSERT(buckets_ < kNone, "BucketGrid: too many occupied cells");
  table_[at] = {key, static_cast<std::uint32_t>(buckets_)};
  offsets_.push_back(0);
  return buckets_++;
}

template <std::size_t Dim>
void BucketGrid<Dim>::end_positions() {
  // offsets_ has one entry more than there are buckets; the last counts nothing.
  for (std::size_t b = 1; b < offsets_.size(); ++b) offsets_[b] += offsets_[b - 1];
}

template <std::size_t Dim>
template <class Key, class Id>
void BucketGrid<Dim>::fill_points(std::size_t items, Key&& key, Id&& id) {
  PYM_ASSERT(items < kNone, "BucketGrid: too many items");
  reset_buckets(items);
  // Counting sort: the bucket of each item, the counts, then the ids placed from the back so that
  // each bucket keeps the item order.
  std::vector<std::size_t> bucket(items);
  for (std::size_t i = 0; i < items; ++i) {
    bucket[i] = bucket_number(key(i));
    ++offsets_[bucket[i]];
  }
  end_positions();
  ids_.resize(items);
  for (std::size_t i = items; i-- > 0;) ids_[--offsets_[bucket[i]]] = id(i);
}

template <std::size_t Dim>
template <class Range, class Id>
void BucketGrid<Dim>::fill_boxes(std::size_t items, Range&& range, Id&& id) {
  PYM_ASSERT(items < kNone, "BucketGrid: too many items");
  reset_buckets(items);
  const std::size_t d = dim();
  // Each item's cell range, kept from the counting pass for the placing one.
  std::vector<std::uint64_t> spans(2 * d * items);
  Cell lo, hi;
  std::size_t total = 0;
  for (std::size_t i = 0; i < items; ++i) {
    range(i, lo, hi);
    std::copy_n(lo.data(), d, spans.data() + 2 * d * i);
    std::copy_n(hi.data(), d, spans.data() + 2 * d * i + d);
    visit_cells(lo.data(), hi.data(), [&](std::uint64_t k) {
      ++offsets_[bucket_number(k)];
      ++total;
      return false;
    });
  }
  if (total > kMaxStored) fail("bucket grid: " + std::to_string(total) + " stored ids, more than it can index");
  end_positions();
  ids_.resize(total);
  for (std::size_t i = items; i-- > 0;) {
    const std::uint64_t* s = spans.data() + 2 * d * i;
    const std::uint32_t value = id(i);
    visit_cells(s, s + d, [&](std::uint64_t k) {
      ids_[--offsets_[bucket_number(k)]] = value;
      return false;
    });
  }
}

template <std::size_t Dim>
template <class Visit>
bool BucketGrid<Dim>::visit_cells(const std::uint64_t* lo, const std::uint64_t* hi, Visit&& visit) const {
  if (dim() <= kFewAxes) return visit_cells_in<kFewAxes>(lo, hi, visit);
  return visit_cells_long(lo, hi, visit);
}

template <std::size_t Dim>
template <std::size_t N, class Visit>
bool BucketGrid<Dim>::visit_cells_in(const std::uint64_t* lo, const std::uint64_t* hi, Visit&& visit) const {
  const std::size_t d = dim();
  if (d == 0) return visit(std::uint64_t{0});
  std::array<std::uint64_t, N> at;
  for (std::size_t a = 0; a < d; ++a) {
    if (hi[a] < lo[a]) return false;
    at[a] = lo[a];
  }
  // An odometer over axes 1 …, axis 0 run through inside.
  for (;;) {
    std::uint64_t base = 0;
    for (std::size_t a = 1; a < d; ++a) base += at[a] * strides_[a];
    for (std::uint64_t c = lo[0];; ++c) {
      if (visit(base + c)) return true;
      if (c == hi[0]) break;
    }
    std::size_t a = 1;
    while (a < d && at[a] == hi[a]) {
      at[a] = lo[a];
      ++a;
    }
    if (a >= d) return false;
    ++at[a];
  }
}

// The plane's grid over segments (the cells of its box) or points, sized from the items: about
// one item per cell, never narrower than a smallest cell asked for, and for segments never
// narrower than the items' box over their count. Counts made from floats are saturated into
// 1 … n + 2 per axis.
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
  struct Item {
    Box box;
    std::uint32_t id;
  };
  enum class Kind { points, segments };

  // The box of the points widened by `reach` on every side.
  static Box box_around(std::span<const Point2> points, double reach);
  static Box box_of(const Point2& p, const Point2& q) {
    return {{std::min(p[0], q[0]), std::min(p[1], q[1])}, {std::max(p[0], q[0]), std::max(p[1], q[1])}};
  }

  // Each item in the cells of its box (points: boxes that are points).
  static ProximityGrid from_items(std::span<const Item> items, Kind kind, double min_cell);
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
    const Box b = box_of(p, q);
    return grid_.visit_box(b.lo.data(), b.hi.data(), [&](std::uint64_t c) {
      for (const std::uint32_t id : grid_.bucket(c))
        if (f(id)) return true;
      return false;
    });
  }
  // On a grid from_points(points): the point nearest to p within `radius` (a point exactly at
  // `radius` counts); of equal distances the one scanned later (later cell, row-major, then later
  // id in a cell) wins.
  std::optional<std::uint32_t> nearest_point(std::span<const Point2> points, const Point2& p, double radius) const;

  Point2 origin() const { return {grid_.axis(0).origin, grid_.axis(1).origin}; }
  double cell() const { return cell_; }
  // The cell the items alone give, before the smallest cell asked for raises it.
  double items_cell() const { return items_cell_; }
  std::size_t nx() const { return static_cast<std::size_t>(grid_.axis(0).count); }
  std::size_t ny() const { return static_cast<std::size_t>(grid_.axis(1).count); }
  // The ids of one cell, in insertion order.
  std::span<const std::uint32_t> bucket(std::size_t cell) const { return grid_.bucket(cell); }

  std::size_t column(double x) const { return static_cast<std::size_t>(grid_.cell(0, x)); }
  std::size_t row(double y) const { return static_cast<std::size_t>(grid_.cell(1, y)); }

 private:
  // Sized for `count` items of `kind` whose boxes span lo … hi; nothing placed yet.
  ProximityGrid(const Point2& lo, const Point2& hi, std::size_t count, Kind kind, double min_cell);

  BucketGrid<2> grid_;
  double cell_ = 1e-300;
  double items_cell_ = 1e-300;
};

}  // namespace pym
