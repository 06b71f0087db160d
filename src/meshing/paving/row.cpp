#include "meshing/paving/row.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

#include "base/error.hpp"
#include "meshing/planar.hpp"

namespace pym::paving::internal {
namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr double kWideAngle = 3.6128315516282616;  // 1.15π
constexpr double kSqrt2 = 1.4142135623730951;

using Failure = std::vector<std::uint64_t>;
constexpr std::uint32_t kNoJoin = 0xffffffffu;

Point2 sub(const Point2& a, const Point2& b) { return {a[0] - b[0], a[1] - b[1]}; }
double norm(const Point2& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1]); }

// Sector count from the angle: the nearest quarter turn, ends below 2 (and NaN) as 1, at most 4.
int sectors(double theta) {
  const double r = std::round(theta / kHalfPi);
  if (!(r >= 2.0)) return 1;
  return r > 4.0 ? 4 : static_cast<int>(r);
}

}  // namespace

// Classes of raw points; the root of a class is its smallest member.
class RowFrame::Classes {
 public:
  // n classes of one member each.
  explicit Classes(std::size_t n) : parent_(n) {
    for (std::size_t k = 0; k < n; ++k) parent_[k] = static_cast<std::uint32_t>(k);
  }
  std::uint32_t find(std::uint32_t x) {
    std::uint32_t root = x;
    while (parent_[root] != root) root = parent_[root];
    while (parent_[x] != root) x = std::exchange(parent_[x], root);
    return root;
  }
  void join(std::uint32_t a, std::uint32_t b) {
    a = find(a);
    b = find(b);
    if (a < b) parent_[b] = a; else if (b < a) parent_[a] = b;
  }

 private:
  std::vector<std::uint32_t> parent_;
};

// The constructor's working between its steps.
struct RowFrame::Layout {
  std::span<const std::uint32_t> entries;
  RowFrameCache* cache;
  // Per position: the angle of the unmeshed region, the length of the ring edge to the next
  // position and the sector count.
  std::vector<double> theta, length;
  std::vector<int> s;
  std::size_t cells = 0;  // the cells the row makes

  // The kept corner of position i, or none without a cache.
  RowFrameCache::Corner* kept(std::size_t i) const { return cache ? &cache->corners[entries[i]] : nullptr; }
};

RowFrame::RowFrame(const FrontStore& front, std::uint32_t head, std::span<const Point2> points,
                   const PositionLength& target_size)
    : RowFrame(front, std::span<const std::uint32_t>(front.walk(head)), points, target_size) {}

RowFrame::RowFrame(const FrontStore& front, std::span<const std::uint32_t> loop, std::span<const Point2> points,
                   const PositionLength& target_size, RowFrameCache* cache)
    : RowFrame(front, loop, front.loop_nodes(loop.first(std::min(loop.size(), front.entries.size()))), {},
               target_size, cache, points) {}

RowFrame::RowFrame(const FrontStore& front, std::span<const std::uint32_t> loop, std::vector<std::uint32_t> nodes,
                   std::vector<Point2> positions, const PositionLength& target_size, RowFrameCache* cache)
    : RowFrame(front, loop, std::move(nodes), std::move(positions), target_size, cache, {}) {}

RowFrame::RowFrame(const FrontStore& front, std::span<const std::uint32_t> loop, std::vector<std::uint32_t> nodes,
                   std::vector<Point2> positions, const PositionLength& target_size, RowFrameCache* cache,
                   std::span<const Point2> points) {
  const std::span<const std::uint32_t> entries = loop.first(std::min(loop.size(), front.entries.size()));
  n_ = entries.size();
  if (n_ < 3) return;
  const std::size_t n = n_;
  take_positions(std::move(nodes), std::move(positions), points);
  if (cache && cache->corners.size() < front.entries.size()) cache->corners.resize(front.entries.size());
  Layout at{entries, cache, std::vector<double>(n), std::vector<double>(n), std::vector<int>(n)};
  measure_corners(at);
  if (!count_sectors(target_size, at)) return;
  if (!make_raws(at)) return;
  Classes classes(dir_.size());
  if (!join_row_ends(at, classes)) return;
  gather_classes(classes);
  link_ring();
  lay_cells(at);
  index_cells();
}

// The loop's nodes and their positions, one per position.
void RowFrame::take_positions(std::vector<std::uint32_t> nodes, std::vector<Point2> positions,
                              std::span<const Point2> points) {
  const std::size_t n = n_;
  PYM_ASSERT(nodes.size() >= n, "RowFrame: a node per loop entry expected");
  node_ = std::move(nodes);
  node_.resize(n);
  P_ = points.empty() ? std::move(positions) : node_positions(points, node_);
  PYM_ASSERT(P_.size() >= n, "RowFrame: a position per loop entry expected");
  P_.resize(n);
}

// Angle of the unmeshed region and sector count at each position, and the length of each ring
// edge (from a position to the next). The kept corner of each position is met again when its
// three positions are the same bits.
void RowFrame::measure_corners(Layout& at) const {
  const std::vector<Point2>& P = P_;
  std::vector<double>& theta = at.theta;
  std::vector<int>& s = at.s;
  for (std::size_t i = 0; i < n_; ++i) {
    const Point2 &a = P[prev(i)], &b = P[i], &c = P[next(i)];
    at.length[i] = norm(sub(c, b));
    RowFrameCache::Corner* corner = at.kept(i);
    if (corner) {
      const std::array<Point2, 3> here{a, b, c};
      if (corner->valid && std::memcmp(corner->at.data(), here.data(), sizeof here) == 0) {
        theta[i] = corner->theta;
        s[i] = sectors(theta[i]);
        continue;
      }
      *corner = {here, 0, 0, 0, {}, false};
    }
    const Point2 e = sub(a, b), f = sub(c, b);
    double t = std::atan2(f[0] * e[1] - f[1] * e[0], f[0] * e[0] + f[1] * e[1]);
    if (t < 0.0) t += 2.0 * std::numbers::pi;
    theta[i] = t;
    if (corner) {
      corner->theta = t;
      corner->valid = true;
    }
    s[i] = sectors(theta[i]);
  }
}

// One more sector where the ring edges are long for the target; no single sector beside a wide
// angle, nor two in a row. False at a target size that is not positive.
bool RowFrame::count_sectors(const PositionLength& target_size, Layout& at) {
  const std::vector<double>& theta = at.theta;
  std::vector<int>& s = at.s;
  for (std::size_t i = 0; i < n_; ++i) {
    const double w = target_size(i);
    if (!(w > 0.0)) {
      bad_target_ = i;
      return false;
    }
    const double mean = (at.length[i] + at.length[prev(i)]) * 0.5;
    if (mean > 1.45 * w && s[i] < 4) ++s[i];
  }
  for (std::size_t i = 0; i < n_; ++i) {
    if (s[i] == 1 && (theta[prev(i)] > kWideAngle || theta[next(i)] > kWideAngle)) s[i] = 2;
  }
  local_sectors_.assign(s.begin(), s.end());
  for (std::size_t i = 0; i < n_; ++i) {
    if (s[i] == 1 && s[prev(i)] == 1) s[i] = 2;
  }
  sectors_.assign(s.begin(), s.end());
  return true;
}

// Raw new points: Q_{s−1}, D_{s−2}, Q_{s−2}, …, D_1, Q_1 around each non-end position, as
// directions from it; a D point goes out by the diagonal stretch of its position. False at a
// zero-length edge from a non-end position.
bool RowFrame::make_raws(Layout& at) {
  const std::size_t n = n_;
  const std::vector<Point2>& P = P_;
  const std::vector<double>& theta = at.theta;
  const std::vector<int>& s = at.s;
  first_.assign(n + 1, 0);
  std::size_t raws_made = 0, cells_made = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] >= 2) raws_made += static_cast<std::size_t>(2 * s[i] - 3);
    cells_made += s[i] == 1 ? 1 : static_cast<std::size_t>(s[i] - 2) + (s[next(i)] != 1 ? 1 : 0);
  }
  at.cells = cells_made;
  dir_.resize(raws_made);
  stretch_.resize(raws_made);
  stretched_.resize(raws_made);
  std::uint32_t made = 0;  // raw points made so far
  const auto add_raw = [&](const Point2& d, double stretch, bool diagonal) {
    dir_[made] = d;
    stretch_[made] = stretch;
    stretched_[made] = diagonal ? 1 : 0;
    ++made;
  };
  for (std::size_t i = 0; i < n; ++i) {
    first_[i] = made;
    const int si = s[i];
    if (si < 2) continue;
    const double len = at.length[i];
    if (len == 0.0) {
      stop_ = i;
      return false;
    }
    // Q points at even places, D points between them.
    RowFrameCache::Corner* corner = at.kept(i);
    if (corner && corner->sectors == si) {
      for (int j = 0; j < 2 * si - 3; ++j)
        add_raw(corner->dirs[j], j % 2 == 1 ? corner->stretch : 1.0, j % 2 == 1);
      continue;
    }
    const Point2 edge = sub(P[next(i)], P[i]);
    const Point2 u{edge[0] / len, edge[1] / len};
    double c = std::fabs(1.0 / std::cos(theta[i] / (2.0 * si)));
    if (!(c <= 2.0)) c = 2.0;  // and NaN
    const auto towards = [&](double phi) {
      return Point2{u[0] * std::cos(phi) - u[1] * std::sin(phi), u[0] * std::sin(phi) + u[1] * std::cos(phi)};
    };
    const std::uint32_t from = made;
    for (int k = si - 1; k >= 1; --k) {
      add_raw(towards(k * theta[i] / si), 1.0, false);
      if (k > 1) add_raw(towards((k - 1 + 0.5) * theta[i] / si), c, true);
    }
    if (corner) {
      std::copy(dir_.begin() + from, dir_.begin() + made, corner->dirs.begin());
      corner->stretch = c;
      corner->sectors = si;
    }
  }
  first_[n] = made;
  return true;
}

// Row ends join the last point of the previous position with the first of the next, placed on
// the bisector; a raw point two ends share takes the later one's place. False at an end with no
// point made on one side.
bool RowFrame::join_row_ends(const Layout& at, Classes& classes) {
  const std::vector<Point2>& P = P_;
  std::vector<std::uint32_t> join_of(dir_.size(), kNoJoin);
  for (std::size_t i = 0; i < n_; ++i) {
    if (at.s[i] != 1) continue;
    if (none_made(prev(i)) || none_made(next(i))) {
      stop_ = i;
      return false;
    }
    const std::uint32_t a = last_made(prev(i)), b = first_made(next(i));
    classes.join(a, b);
    const Point2 v{(P[prev(i)][0] - P[i][0]) + (P[next(i)][0] - P[i][0]),
                   (P[prev(i)][1] - P[i][1]) + (P[next(i)][1] - P[i][1])};
    const double v2 = v[0] * v[0] + v[1] * v[1];
    for (const std::uint32_t r : {a, b}) join_of[r] = static_cast<std::uint32_t>(joins_.size());
    joins_.push_back({i, v, v2, v2 > 0.0 ? std::sqrt(v2) : 0.0, a, b});
  }
  override_ = std::move(join_of);
  return true;
}

// Final points: one per class, in the order of the classes' first raw points, with the raw points
// of each class in raw order. A class's root is its smallest member, so it is met before the
// others; the members of each class are counted on the way.
void RowFrame::gather_classes(Classes& classes) {
  const std::size_t raws = dir_.size();
  root_.resize(raws);
  final_of_root_.assign(raws, 0);
  roots_.reserve(raws);
  member_start_.assign(raws + 1, 0);
  for (std::uint32_t r = 0; r < raws; ++r) {
    const std::uint32_t root = classes.find(r);
    root_[r] = root;
    if (root == r) {
      final_of_root_[r] = static_cast<std::uint32_t>(roots_.size());
      roots_.push_back(r);
    }
    ++member_start_[final_of_root_[root] + 1];
  }
  join_at_.assign(n_, kNoJoin);
  for (std::size_t k = 0; k < joins_.size(); ++k) join_at_[joins_[k].position] = static_cast<std::uint32_t>(k);
  member_start_.resize(roots_.size() + 1);
  for (std::size_t f = 0; f < roots_.size(); ++f) member_start_[f + 1] += member_start_[f];
  members_.resize(raws);
  std::vector<std::uint32_t> fill(member_start_.begin(), member_start_.end() - 1);
  for (std::uint32_t r = 0; r < raws; ++r) members_[fill[final_point(r)]++] = r;
}

// The new ring: the final points in position order, each run of one point once.
void RowFrame::link_ring() {
  for (std::size_t i = 0; i < n_; ++i) {
    for (std::uint32_t r = first_[i]; r < first_[i + 1]; ++r) {
      const std::uint32_t f = final_point(r);
      if (made_.ring.empty() || made_.ring.back() != f) {
        made_.ring.push_back(f);
        ring_from_.push_back(static_cast<std::uint32_t>(i));
      }
    }
  }
  while (made_.ring.size() >= 2 && made_.ring.back() == made_.ring.front()) {
    made_.ring.pop_back();
    ring_from_.pop_back();
  }
}

// The cells each position emits: one at a row end, else one per sector beyond the first two and
// one towards the next position unless that is an end.
void RowFrame::lay_cells(const Layout& at) {
  const std::vector<int>& s = at.s;
  const auto existing = [&](std::size_t i) { return RowCorner{0, node_[i]}; };
  const auto fresh = [&](std::uint32_t r) { return RowCorner{1, final_point(r)}; };
  made_.cells.resize(at.cells);
  made_.origins.resize(at.cells);
  std::size_t cell = 0;
  const auto add_cell = [&](const std::array<RowCorner, 4>& c, std::size_t i) {
    made_.cells[cell] = c;
    made_.origins[cell++] = i;
  };
  for (std::size_t i = 0; i < n_; ++i) {
    const std::uint32_t L = first_[i];
    if (s[i] == 1) {
      add_cell({existing(prev(i)), existing(i), existing(next(i)), fresh(first_made(next(i)))}, i);
      continue;
    }
    for (std::size_t j = 0; j + 3 <= static_cast<std::size_t>(s[i]); ++j) {
      const auto k = static_cast<std::uint32_t>(2 * j);
      add_cell({existing(i), fresh(L + k + 2), fresh(L + k + 1), fresh(L + k)}, i);
    }
    if (s[next(i)] != 1) add_cell({existing(i), existing(next(i)), fresh(first_made(next(i))), fresh(last_made(i))}, i);
  }
  PYM_ASSERT(cell == at.cells, "RowFrame: cell count");
}

// The cells at each new point.
void RowFrame::index_cells() {
  cell_start_.assign(roots_.size() + 1, 0);
  for (const auto& cell : made_.cells)
    for (const RowCorner& c : cell)
      if (c.kind == 1) ++cell_start_[c.value + 1];
  for (std::size_t f = 0; f < roots_.size(); ++f) cell_start_[f + 1] += cell_start_[f];
  final_cells_.resize(cell_start_.back());
  std::vector<std::uint32_t> fill(cell_start_.begin(), cell_start_.end() - 1);
  for (std::uint32_t k = 0; k < made_.cells.size(); ++k)
    for (const RowCorner& c : made_.cells[k])
      if (c.kind == 1) final_cells_[fill[c.value]++] = k;
}

void RowFrame::place_raws(std::size_t i, double h) const {
  for (std::uint32_t r = first_[i]; r < first_[i + 1]; ++r) {
    const double scale = stretched_[r] ? h * stretch_[r] : h;
    raw_[r] = {P_[i][0] + scale * dir_[r][0], P_[i][1] + scale * dir_[r][1]};
  }
}

void RowFrame::place_end(std::size_t k, double h) const {
  const Join& j = joins_[k];
  double t = 1.0;
  if (j.v2 > 0.0) t = std::min(1.0, std::max(0.6, h * kSqrt2 / j.length));
  const Point2& p = P_[j.position];
  ends_[k] = {p[0] + t * j.v[0], p[1] + t * j.v[1]};
}

// The mean of a class's raw points, or of the row ends that place them, summed in raw order.
void RowFrame::place_final(std::uint32_t f) const {
  double ox = 0, oy = 0, rx = 0, ry = 0;
  std::size_t overrides = 0, members = 0;
  for (std::uint32_t k = member_start_[f]; k < member_start_[f + 1]; ++k) {
    const std::uint32_t r = members_[k];
    rx += raw_[r][0];
    ry += raw_[r][1];
    ++members;
    if (override_[r] != kNoJoin) {
      const Point2& o = ends_[override_[r]];
      ox += o[0];
      oy += o[1];
      ++overrides;
    }
  }
  made_.new_points[f] = overrides > 0 ? Point2{ox / static_cast<double>(overrides), oy / static_cast<double>(overrides)}
                             : Point2{rx / static_cast<double>(members), ry / static_cast<double>(members)};
}

void RowFrame::judge_cell(std::span<const Point2> points, std::size_t k) const {
  const auto position = [&](const RowCorner& c) { return c.kind == 0 ? points[c.value] : made_.new_points[c.value]; };
  const auto& c = made_.cells[k];
  bad_[k] = quad_is_convex(position(c[0]), position(c[1]), position(c[2]), position(c[3])) ? 0 : 1;
}

std::variant<const Row*, std::vector<std::uint64_t>> RowFrame::row(std::span<const Point2> points,
                                                                    const PositionLength& row_height) const {
  if (n_ < 3) return Failure{};
  std::vector<double> heights(n_);
  for (std::size_t i = 0; i < n_; ++i) heights[i] = row_height(i);
  return row(points, std::move(heights));
}

std::variant<const Row*, std::vector<std::uint64_t>> RowFrame::row(std::span<const Point2> points,
                                                                    std::vector<double> heights) const {
  const std::size_t n = n_;
  if (n < 3) return Failure{};
  PYM_ASSERT(heights.size() >= n, "RowFrame::row: a height per position expected");
  heights.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    if (i == bad_target_ || !(heights[i] > 0.0)) return Failure{i};
  if (stop_ != SIZE_MAX) return Failure{stop_};

  // The raw points at these heights, the row ends' places, one mean per class and the convexity of
  // each cell; after a row of other heights only what the changed heights reach is redone.
  bool again = !last_heights_.empty() && last_points_ == points.data();
  if (again) {
    // A row whose heights mostly changed is made afresh.
    std::size_t changed = 0;
    for (std::size_t i = 0; i < n; ++i) changed += heights[i] != last_heights_[i] ? 1 : 0;
    again = 2 * changed <= n;
  }
  if (!again) {
    raw_.resize(dir_.size());
    ends_.resize(joins_.size());
    made_.new_points.resize(roots_.size());
    bad_.resize(made_.cells.size());
    for (std::size_t i = 0; i < n; ++i) place_raws(i, heights[i]);
    for (std::size_t k = 0; k < joins_.size(); ++k) place_end(k, heights[joins_[k].position]);
    for (std::uint32_t f = 0; f < roots_.size(); ++f) place_final(f);
    for (std::size_t k = 0; k < made_.cells.size(); ++k) judge_cell(points, k);
    mark_.assign(std::max(roots_.size(), made_.cells.size()), 0);
  } else {
    std::vector<std::uint32_t> finals;
    const auto touch = [&](std::uint32_t r) {
      const std::uint32_t f = final_of_root_[root_[r]];
      if (mark_[f] & 1) return;
      mark_[f] |= 1;
      finals.push_back(f);
    };
    for (std::size_t i = 0; i < n; ++i) {
      if (heights[i] == last_heights_[i]) continue;
      place_raws(i, heights[i]);
      for (std::uint32_t r = first_[i]; r < first_[i + 1]; ++r) touch(r);
      if (const std::uint32_t k = join_at_[i]; k != kNoJoin) {
        place_end(k, heights[i]);
        touch(joins_[k].a);
        touch(joins_[k].b);
      }
    }
    std::vector<std::uint32_t> cells;
    for (const std::uint32_t f : finals) {
      mark_[f] &= ~1u;
      place_final(f);
      for (std::uint32_t k = cell_start_[f]; k < cell_start_[f + 1]; ++k) {
        const std::uint32_t c = final_cells_[k];
        if (mark_[c] & 2) continue;
        mark_[c] |= 2;
        cells.push_back(c);
      }
    }
    for (const std::uint32_t c : cells) {
      mark_[c] &= ~2u;
      judge_cell(points, c);
    }
  }
  last_heights_ = std::move(heights);
  last_points_ = points.data();

  Failure failed;
  for (std::size_t k = 0; k < made_.cells.size(); ++k)
    if (bad_[k] && (failed.empty() || failed.back() != made_.origins[k])) failed.push_back(made_.origins[k]);
  if (!failed.empty()) {
    std::sort(failed.begin(), failed.end());
    failed.erase(std::unique(failed.begin(), failed.end()), failed.end());
    return failed;
  }
  return &made_;
}

std::variant<Row, std::vector<std::uint64_t>> generate_row(const FrontStore& front, std::uint32_t head,
                                                            std::span<const Point2> points,
                                                            const PositionLength& row_height,
                                                            const PositionLength& target_size) {
  const RowFrame frame(front, head, points, target_size);
  auto made = frame.row(points, row_height);
  if (auto* failed = std::get_if<Failure>(&made)) return std::move(*failed);
  return *std::get<const Row*>(made);
}

}  // namespace pym::paving::internal
