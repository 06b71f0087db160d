#include "meshing/paving/repair.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "meshing/paving/close.hpp"
#include "meshing/paving/fill_loop.hpp"

namespace pym::paving::internal {

namespace {

constexpr double kOversize = 2.0;                          // an inner edge above this many sizes
constexpr int kPasses = 8;

double distance(const Point2& a, const Point2& b) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

std::uint64_t key(std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; }

// The smallest corner of some cells and their longest edge that is not a contour edge.
struct Extremes {
  double least = std::numbers::pi;   // with the shape rules, near-π quadrangle corners as their supplement
  double sharpest = std::numbers::pi;  // corners only
  double longest = 0;
};

struct CornersHash {
  std::size_t operator()(const std::vector<std::uint32_t>& v) const {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (const std::uint32_t x : v) h = (h ^ x) * 0x100000001b3u;
    return static_cast<std::size_t>(h);
  }
};

// The repair of a paved mesh, pass by pass. Cells are numbered quadrangles first, then triangles,
// as the lists stand at the start of a pass; a pass takes cells out and adds their fills at its end.
class CellRepair {
 public:
  CellRepair(std::vector<Point2>& points, std::vector<std::uint8_t>& movable, std::vector<Quad>& quads,
             std::vector<Tri>& triangles, std::span<const std::size_t> loop_sizes, double h, double needle,
             RepairMode mode, const CancelCheck& check);

  // One pass over the bad cells, worst first; false when none is bad or none could be refilled.
  bool pass();

 private:
  void measure_contour(std::span<const std::size_t> loop_sizes);
  bool is_contour_edge(std::uint32_t a, std::uint32_t b) const {
    return contour_edges_.count(key(std::min(a, b), std::max(a, b))) != 0;
  }
  std::span<const std::uint32_t> corners(std::uint32_t c) const {
    if (c < quads_.size()) return quads_[c];
    return triangles_[c - quads_.size()];
  }
  void measure(std::span<const std::uint32_t> v, Extremes& e) const;
  bool needle(std::span<const std::uint32_t> v) const;
  bool oversized(std::span<const std::uint32_t> v) const;
  std::vector<std::pair<double, std::uint32_t>> rank_bad_cells() const;
  void index_cells();
  std::array<std::vector<std::uint32_t>, 4> cavities_around(std::uint32_t c) const;
  std::vector<std::uint32_t> cluster_around(std::uint32_t c, std::span<std::uint8_t> bad) const;
  bool refill_cluster(std::uint32_t c, std::span<std::uint8_t> bad);
  bool refill(std::vector<std::uint32_t> cavity);
  std::vector<std::uint32_t> cells_of(std::span<const std::uint32_t> cavity) const;
  bool fill_cavity(std::span<const std::uint32_t> cavity);
  std::vector<std::uint32_t> boundary_loop(std::span<const std::uint32_t> cavity, Extremes& e) const;
  bool inside_may_go(std::span<const std::uint32_t> cavity, std::span<const std::uint32_t> loop) const;
  void take_fill(std::span<const std::uint32_t> cavity, const ClosedCells& filled);
  void replace_gone_cells();

  std::vector<Point2>& points_;
  const CancelCheck& check_;
  std::vector<std::uint8_t>& movable_;
  std::vector<Quad>& quads_;
  std::vector<Tri>& triangles_;
  const double h_;
  std::size_t k_ = 0;  // contour nodes
  // The bound on corners, tested on the sine first: most corners are far from it.
  const double needle_;
  const double sine_bound_;
  const bool flat_;      // the shape rules (RepairMode::Shape)
  const bool thorough_;  // no oversized cells, cavities grown wider
  const double long2_;
  std::vector<double> contour_angle_;
  std::unordered_set<std::uint64_t> contour_edges_;
  // This pass: the cells at each node (offsets into one list), the cells taken out and their fills.
  std::vector<std::uint32_t> first_cell_, at_node_;
  std::vector<std::uint8_t> gone_;
  // The cells of the cluster being grown, and of the cavity being refilled: marked with a stamp.
  std::vector<std::uint32_t> in_cluster_, in_refill_;
  std::uint32_t stamp_ = 0, refill_stamp_ = 0;
  std::vector<Quad> new_quads_;
  std::vector<Tri> new_tris_;
  // The cavities whose refill failed, by their cells' corners: nodes do not move during a repair,
  // so the same cells fail again.
  std::unordered_set<std::vector<std::uint32_t>, CornersHash> failed_;
};

CellRepair::CellRepair(std::vector<Point2>& points, std::vector<std::uint8_t>& movable, std::vector<Quad>& quads,
                       std::vector<Tri>& triangles, std::span<const std::size_t> loop_sizes, double h, double needle,
                       RepairMode mode, const CancelCheck& check)
    : points_(points),
      check_(check),
      movable_(movable),
      quads_(quads),
      triangles_(triangles),
      h_(h),
      needle_(needle),
      sine_bound_(std::sin(needle)),
      flat_(mode != RepairMode::Needles),
      thorough_(mode == RepairMode::Thorough),
      long2_(kOversize * h * kOversize * h) {
  measure_contour(loop_sizes);
}

// Inside angle of the contour at each contour node, and the contour edges.
void CellRepair::measure_contour(std::span<const std::size_t> loop_sizes) {
  k_ = std::accumulate(loop_sizes.begin(), loop_sizes.end(), std::size_t{0});
  contour_angle_.assign(k_, std::numbers::pi);
  std::uint32_t first = 0;
  for (const std::size_t n : loop_sizes) {
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t u = first + i, prev = first + (i + n - 1) % n, next = first + (i + 1) % n;
      if (u < points_.size() && prev < points_.size() && next < points_.size()) {
        double a = corner_angle(points_[prev], points_[u], points_[next]);
        if (a < 0) a += 2 * std::numbers::pi;
        contour_angle_[u] = a;
      }
      contour_edges_.insert(key(std::min(u, next), std::max(u, next)));
    }
    first += static_cast<std::uint32_t>(n);
  }
}

// The smallest corner of a cell, and its longest edge that is not a contour edge, into e.
void CellRepair::measure(std::span<const std::uint32_t> v, Extremes& e) const {
  const std::size_t m = v.size();
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint32_t p = v[(i + m - 1) % m], c = v[i], n = v[(i + 1) % m];
    const double a = corner_angle(points_[p], points_[c], points_[n]);
    e.least = std::min({e.least, a, flat_ && m == 4 ? std::numbers::pi - a : a});
    e.sharpest = std::min(e.sharpest, a);
    if (!is_contour_edge(c, n)) e.longest = std::max(e.longest, distance(points_[c], points_[n]));
  }
}

// A corner sharper than the needle bound that the contour does not force there, or a quadrangle
// corner as near a straight angle.
bool CellRepair::needle(std::span<const std::uint32_t> v) const {
  const std::size_t m = v.size();
  for (std::size_t i = 0; i < m; ++i) {
    const Point2& a = points_[v[(i + m - 1) % m]];
    const Point2& c = points_[v[i]];
    const Point2& b = points_[v[(i + 1) % m]];
    const double ux = b[0] - c[0], uy = b[1] - c[1], wx = a[0] - c[0], wy = a[1] - c[1];
    const double cross = ux * wy - uy * wx, dot = ux * wx + uy * wy;
    if (cross >= sine_bound_ * std::sqrt((ux * ux + uy * uy) * (wx * wx + wy * wy))) continue;
    if (!(dot > 0)) {
      if (flat_ && m == 4) return true;
      continue;
    }
    const double at = corner_angle(a, c, b);
    if (!(v[i] < k_ && contour_angle_[v[i]] <= 2 * needle_)) {
      if (at < needle_) return true;
    } else if (flat_ && at < 0.5 * contour_angle_[v[i]]) {
      return true;
    }
  }
  return false;
}

// An edge above the size bound that is not a contour edge.
bool CellRepair::oversized(std::span<const std::uint32_t> v) const {
  const std::size_t m = v.size();
  for (std::size_t i = 0; i < m; ++i) {
    const Point2& a = points_[v[i]];
    const Point2& b = points_[v[(i + 1) % m]];
    const double d2 = (b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]);
    if (d2 > long2_ && !is_contour_edge(v[i], v[(i + 1) % m])) return true;
  }
  return false;
}

// Bad cells, worst first: needles by their sharpest corner, then oversized cells.
std::vector<std::pair<double, std::uint32_t>> CellRepair::rank_bad_cells() const {
  std::vector<std::pair<double, std::uint32_t>> bad;
  const auto count = static_cast<std::uint32_t>(quads_.size() + triangles_.size());
  for (std::uint32_t c = 0; c < count; ++c) {
    if (c % 4096 == 0) check_();
    const auto v = corners(c);
    const bool sharp = needle(v);
    if (!sharp && (thorough_ || !oversized(v))) continue;
    Extremes e;
    measure(v, e);
    bad.emplace_back(sharp ? e.least : std::numbers::pi + h_ / e.longest, c);
  }
  std::sort(bad.begin(), bad.end());
  return bad;
}

// The cells at each node, and none taken out yet.
void CellRepair::index_cells() {
  const auto count = static_cast<std::uint32_t>(quads_.size() + triangles_.size());
  first_cell_.assign(points_.size() + 1, 0);
  for (std::uint32_t c = 0; c < count; ++c)
    for (const std::uint32_t v : corners(c)) ++first_cell_[v + 1];
  for (std::size_t v = 0; v < points_.size(); ++v) first_cell_[v + 1] += first_cell_[v];
  at_node_.assign(first_cell_.back(), 0);
  std::vector<std::uint32_t> fill(first_cell_.begin(), first_cell_.end() - 1);
  for (std::uint32_t c = 0; c < count; ++c)
    for (const std::uint32_t v : corners(c)) at_node_[fill[v]++] = c;
  gone_.assign(count, 0);
  in_cluster_.assign(count, 0);
  in_refill_.assign(count, 0);
  stamp_ = refill_stamp_ = 0;
  new_quads_.clear();
  new_tris_.clear();
}

bool CellRepair::pass() {
  const std::vector<std::pair<double, std::uint32_t>> bad = rank_bad_cells();
  if (bad.empty()) return false;
  index_cells();
  std::vector<std::uint8_t> is_bad(gone_.size(), 0);
  for (const auto& [unused, c] : bad) is_bad[c] = 1;
  bool changed = false;
  for (const auto& [unused, c] : bad) {
    if (gone_[c]) continue;
    check_();
    auto [ring, wedge, near, wide] = cavities_around(c);
    if (refill(std::move(ring)) || refill(std::move(wedge)) || refill(std::move(near)) ||
        (thorough_ && (refill(std::move(wide)) || refill_cluster(c, is_bad))))
      changed = true;
  }
  if (!changed) return false;
  replace_gone_cells();
  return true;
}

// The cavities tried around a bad cell, in turn: first every cell at a corner of the bad cell;
// then, when that cannot be refilled (a grid-core node inside it stays where it is), the bad cell
// with its neighbours across its edges and the cells at its corners other than grid-core ones;
// then only at those that may go; last, every cell at a corner of the first cavity's cells.
std::array<std::vector<std::uint32_t>, 4> CellRepair::cavities_around(std::uint32_t c) const {
  const auto bad_corners = corners(c);
  std::vector<std::uint32_t> ring, wedge{c}, near{c};
  for (std::size_t j = 0; j < bad_corners.size(); ++j) {
    const std::uint32_t v = bad_corners[j], w = bad_corners[(j + 1) % bad_corners.size()];
    const bool free_corner = v >= k_ && movable_[v];
    const bool core_corner = v >= k_ && !movable_[v];
    for (std::uint32_t i = first_cell_[v]; i < first_cell_[v + 1]; ++i) {
      ring.push_back(at_node_[i]);
      const auto o = corners(at_node_[i]);
      const bool across = std::find(o.begin(), o.end(), w) != o.end();
      if (!core_corner || across) wedge.push_back(at_node_[i]);
      if (free_corner || across) near.push_back(at_node_[i]);
    }
  }
  std::vector<std::uint32_t> wide;
  for (const std::uint32_t o : ring)
    for (const std::uint32_t v : corners(o))
      wide.insert(wide.end(), at_node_.begin() + first_cell_[v], at_node_.begin() + first_cell_[v + 1]);
  return {std::move(ring), std::move(wedge), std::move(near), std::move(wide)};
}

// The bad cells reached from c through the corners they share (a bounded number), with every cell
// at their corners: a cavity whose boundary no other bad cell sharpens. The bad cells taken are
// marked 2 (tried as a cluster in this pass).
std::vector<std::uint32_t> CellRepair::cluster_around(std::uint32_t c, std::span<std::uint8_t> bad) const {
  constexpr std::size_t kMostBad = 48;
  std::vector<std::uint32_t> found{c};
  std::unordered_set<std::uint32_t> seen{c};
  for (std::size_t i = 0; i < found.size() && found.size() < kMostBad; ++i)
    for (const std::uint32_t v : corners(found[i]))
      for (std::uint32_t k = first_cell_[v]; k < first_cell_[v + 1]; ++k) {
        const std::uint32_t o = at_node_[k];
        if (bad[o] && !gone_[o] && found.size() < kMostBad && seen.insert(o).second) found.push_back(o);
      }
  for (const std::uint32_t o : found) bad[o] = 2;
  std::vector<std::uint32_t> cavity;
  for (const std::uint32_t o : found)
    for (const std::uint32_t v : corners(o))
      cavity.insert(cavity.end(), at_node_.begin() + first_cell_[v], at_node_.begin() + first_cell_[v + 1]);
  return cavity;
}

// The cluster around c refilled, grown by the cells at its nodes while it is not one loop (a ring
// of bad cells around a centre) or cannot be refilled, a few times; once per cluster and pass.
bool CellRepair::refill_cluster(std::uint32_t c, std::span<std::uint8_t> bad) {
  constexpr int kGrowths = 4;
  if (bad[c] == 2) return false;
  constexpr std::size_t kMostCells = 1024;
  std::vector<std::uint32_t> cavity = cluster_around(c, bad);
  std::sort(cavity.begin(), cavity.end());
  cavity.erase(std::unique(cavity.begin(), cavity.end()), cavity.end());
  const std::uint32_t stamp = ++stamp_;
  for (const std::uint32_t o : cavity) in_cluster_[o] = stamp;
  for (int g = 0;; ++g) {
    if (refill(cavity)) return true;
    if (g == kGrowths || cavity.size() > kMostCells) return false;
    const std::size_t m = cavity.size();
    for (std::size_t i = 0; i < m; ++i)
      for (const std::uint32_t v : corners(cavity[i]))
        for (std::uint32_t k = first_cell_[v]; k < first_cell_[v + 1]; ++k)
          if (in_cluster_[at_node_[k]] != stamp) {
            in_cluster_[at_node_[k]] = stamp;
            cavity.push_back(at_node_[k]);
          }
    std::sort(cavity.begin(), cavity.end());
  }
}

// Replaces the cells of the cavity by a fill at the size of its boundary when that boundary is
// one loop of distinct nodes, every node inside may go, and the fill is better.
bool CellRepair::refill(std::vector<std::uint32_t> cavity) {
  const std::uint32_t stamp = ++refill_stamp_;
  std::size_t kept = 0;
  for (const std::uint32_t o : cavity)
    if (in_refill_[o] != stamp) {
      in_refill_[o] = stamp;
      cavity[kept++] = o;
    }
  cavity.resize(kept);
  if (!std::is_sorted(cavity.begin(), cavity.end())) std::sort(cavity.begin(), cavity.end());
  if (std::any_of(cavity.begin(), cavity.end(), [&](std::uint32_t o) { return gone_[o] != 0; })) return false;
  std::vector<std::uint32_t> cells = cells_of(cavity);
  if (failed_.count(cells)) return false;
  if (fill_cavity(cavity)) return true;
  failed_.insert(std::move(cells));
  return false;
}

// The corners of the cavity's cells, cells in the order of their corners, each with its size first.
std::vector<std::uint32_t> CellRepair::cells_of(std::span<const std::uint32_t> cavity) const {
  std::vector<std::array<std::uint32_t, 5>> listed;
  listed.reserve(cavity.size());
  for (const std::uint32_t o : cavity) {
    const auto v = corners(o);
    std::array<std::uint32_t, 5> c{static_cast<std::uint32_t>(v.size()), 0, 0, 0, 0};
    std::copy(v.begin(), v.end(), c.begin() + 1);
    listed.push_back(c);
  }
  std::sort(listed.begin(), listed.end());
  std::vector<std::uint32_t> out;
  out.reserve(5 * listed.size());
  for (const auto& c : listed) out.insert(out.end(), c.begin(), c.end());
  return out;
}

bool CellRepair::fill_cavity(std::span<const std::uint32_t> cavity) {
  Extremes was;
  const std::vector<std::uint32_t> loop = boundary_loop(cavity, was);
  if (loop.empty() || !inside_may_go(cavity, loop)) return false;
  // A fill's corners at the loop's nodes are no wider than the loop's own there.
  if (was.least < needle_) {
    const std::size_t n = loop.size();
    for (std::size_t i = 0; i < n; ++i) {
      double a = corner_angle(points_[loop[(i + n - 1) % n]], points_[loop[i]], points_[loop[(i + 1) % n]]);
      if (a < 0) a += 2 * std::numbers::pi;
      if (a <= was.least) return false;
    }
  }
  const auto first = static_cast<std::uint32_t>(points_.size());
  std::optional<ClosedCells> filled = fill_at_size(points_, loop, first, h_);
  if (!filled) return false;
  const double new_least = smallest_angle(points_, *filled, first, flat_ ? 1.0 : 0.0);
  const double new_sharpest = flat_ ? smallest_angle(points_, *filled, first) : new_least;
  const double new_longest = longest_chord(points_, loop, *filled, first);
  const bool better = was.least < needle_
                          ? (flat_ ? new_least > was.least && (new_least >= needle_ || new_least > 1.5 * was.least)
                                       : new_least > 1.5 * was.least && new_least >= std::min(needle_, 2 * was.least))
                          : new_longest < was.longest && new_sharpest >= std::min(was.sharpest, 0.2);
  if (!better) return false;
  take_fill(cavity, *filled);
  return true;
}

// The cavity's boundary as one loop of distinct nodes, empty when it is not one; the cavity's
// cells measured into e on the way.
std::vector<std::uint32_t> CellRepair::boundary_loop(std::span<const std::uint32_t> cavity, Extremes& e) const {
  std::unordered_set<std::uint64_t> directed;
  for (const std::uint32_t o : cavity) {
    const auto v = corners(o);
    measure(v, e);
    for (std::size_t i = 0; i < v.size(); ++i) directed.insert(key(v[i], v[(i + 1) % v.size()]));
  }
  std::unordered_map<std::uint32_t, std::uint32_t> next;
  for (const std::uint64_t d : directed) {
    const auto a = static_cast<std::uint32_t>(d >> 32), b = static_cast<std::uint32_t>(d);
    if (directed.count(key(b, a))) continue;
    if (!next.emplace(a, b).second) return {};
  }
  if (next.size() < 3) return {};
  std::vector<std::uint32_t> loop{next.begin()->first};
  while (loop.size() <= next.size()) {
    const auto it = next.find(loop.back());
    if (it == next.end() || it->second == loop.front()) break;
    loop.push_back(it->second);
  }
  if (loop.size() != next.size()) return {};
  return loop;
}

// Every node of the cavity off its boundary loop is off the contour, and movable unless the repair
// is thorough (then grid-core nodes may go too).
bool CellRepair::inside_may_go(std::span<const std::uint32_t> cavity, std::span<const std::uint32_t> loop) const {
  const std::unordered_set<std::uint32_t> on_loop(loop.begin(), loop.end());
  for (const std::uint32_t o : cavity)
    for (const std::uint32_t v : corners(o))
      if (!on_loop.count(v) && (v < k_ || (!movable_[v] && !thorough_))) return false;
  return true;
}

// The cavity's cells taken out; the fill's new nodes appended (movable) and its cells kept for
// the end of the pass.
void CellRepair::take_fill(std::span<const std::uint32_t> cavity, const ClosedCells& filled) {
  for (const std::uint32_t o : cavity) gone_[o] = 1;
  for (const Point2& p : filled.new_points) {
    points_.push_back(p);
    movable_.push_back(1);
  }
  new_quads_.insert(new_quads_.end(), filled.quads.begin(), filled.quads.end());
  new_tris_.insert(new_tris_.end(), filled.triangles.begin(), filled.triangles.end());
}

// The cells left, in their order, followed by the pass's fills.
void CellRepair::replace_gone_cells() {
  const std::size_t nq = quads_.size();
  std::vector<Quad> kept_quads;
  std::vector<Tri> kept_tris;
  for (std::size_t q = 0; q < nq; ++q)
    if (!gone_[q]) kept_quads.push_back(quads_[q]);
  for (std::size_t t = 0; t < triangles_.size(); ++t)
    if (!gone_[nq + t]) kept_tris.push_back(triangles_[t]);
  kept_quads.insert(kept_quads.end(), new_quads_.begin(), new_quads_.end());
  kept_tris.insert(kept_tris.end(), new_tris_.begin(), new_tris_.end());
  quads_ = std::move(kept_quads);
  triangles_ = std::move(kept_tris);
}

}  // namespace

bool repair_cells(std::vector<Point2>& points, std::vector<std::uint8_t>& movable, std::vector<Quad>& quads,
                  std::vector<Tri>& triangles, std::span<const std::size_t> loop_sizes, double h,
                  const CancelCheck& check, double needle, RepairMode mode) {
  if (!(h > 0)) return false;
  CellRepair repair(points, movable, quads, triangles, loop_sizes, h, needle, mode, check);
  bool changed = false;
  for (int pass = 0; pass < kPasses; ++pass) {
    if (!repair.pass()) break;
    changed = true;
  }
  return changed;
}

}  // namespace pym::paving::internal
