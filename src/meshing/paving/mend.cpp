#include "meshing/paving/mend.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "meshing/planar.hpp"
#include "meshing/validity.hpp"

namespace pym::paving::internal {

namespace {

constexpr std::size_t kMaxRing = 8;  // a cell and two neighbours, at most

struct Cell {
  std::array<std::uint32_t, 4> v{};
  std::uint8_t n = 0;
  std::uint8_t alive = 1;
};

using Ring = std::array<std::uint32_t, kMaxRing>;

// The sine of a corner's angle (1 where the length product underflows: the sign is all that counts).
double corner_sine(const Point2& a, const Point2& b, const Point2& c) {
  const double la = std::hypot(a[0] - b[0], a[1] - b[1]);
  const double lc = std::hypot(c[0] - b[0], c[1] - b[1]);
  const double s = std::min(1.0, orient2d(a, b, c) / (la * lc));
  return std::isfinite(s) ? s : 1.0;
}

// The least corner sine of a cell, -1 when the validity rule refuses it.
double cell_score(std::span<const Point2> points, std::span<const std::uint32_t> cell) {
  if (cell_fault(points, cell)) return -1;
  double worst = 1.0;
  const std::size_t n = cell.size();
  for (std::size_t k = 0; k < n; ++k)
    worst = std::min(worst, corner_sine(points[cell[(k + n - 1) % n]], points[cell[k]], points[cell[(k + 1) % n]]));
  return worst;
}

// True when plain floating point already shows every corner turning counter-clockwise, with a
// margin far above its rounding, and no obtuse corner near 180°: such a cell needs no exact test.
bool clearly_sound(std::span<const Point2> points, std::span<const std::uint32_t> cell) {
  const std::size_t n = cell.size();
  for (std::size_t k = 0; k < n; ++k) {
    const Point2& a = points[cell[(k + n - 1) % n]];
    const Point2& b = points[cell[k]];
    const Point2& c = points[cell[(k + 1) % n]];
    const double ux = a[0] - b[0], uy = a[1] - b[1], vx = c[0] - b[0], vy = c[1] - b[1];
    const double cross = vx * uy - vy * ux;  // orient2d(a, b, c)
    const double uu = ux * ux + uy * uy, vv = vx * vx + vy * vy;
    if (!(cross > 1e-12 * (uu + vv))) return false;
    const double dot = ux * vx + uy * vy;
    if (dot < 0 && !(cross * cross >= 4 * kMinCornerSine * kMinCornerSine * uu * vv)) return false;
  }
  return true;
}

struct Plan {
  std::array<Cell, kMaxRing - 2> cells{};
  std::size_t count = 0;
  std::size_t triangles = 0;
  double worst = 1.0;
};

// Ranks plans: poor cells below 0.1 first, then fewer triangles, then the better worst cell.
bool better(const Plan& a, const Plan& b) {
  const double ca = std::min(a.worst, 0.1), cb = std::min(b.worst, 0.1);
  if (ca != cb) return ca > cb;
  if (a.triangles != b.triangles) return a.triangles < b.triangles;
  return a.worst > b.worst;
}

// Every cut of the ring r[0..m) into sound triangles and quadrangles on its own nodes, appended to
// `out` on top of `base`: the cell on edge r0 r1 is chosen, then the pieces it leaves are cut.
void cuts(std::span<const Point2> points, std::span<const std::uint32_t> r, const Plan& base, std::vector<Plan>& out);

void cut_rest(std::span<const Point2> points, std::span<const std::span<const std::uint32_t>> rest, const Plan& base,
              std::vector<Plan>& out) {
  if (rest.empty()) {
    out.push_back(base);
    return;
  }
  if (rest[0].size() < 3) {
    cut_rest(points, rest.subspan(1), base, out);
    return;
  }
  std::vector<Plan> first;
  cuts(points, rest[0], base, first);
  for (const Plan& p : first) cut_rest(points, rest.subspan(1), p, out);
}

void cuts(std::span<const Point2> points, std::span<const std::uint32_t> r, const Plan& base, std::vector<Plan>& out) {
  const std::size_t m = r.size();
  const auto add = [&](std::span<const std::uint32_t> cell, std::span<const std::span<const std::uint32_t>> rest) {
    const double s = cell_score(points, cell);
    if (s < 0) return;
    Plan p = base;
    Cell& c = p.cells[p.count++];
    c.n = static_cast<std::uint8_t>(cell.size());
    std::copy(cell.begin(), cell.end(), c.v.begin());
    p.triangles += cell.size() == 3;
    p.worst = std::min(p.worst, s);
    cut_rest(points, rest, p, out);
  };
  // Pieces are sub-rings r[i..j] (closed back to r[i]) and r[k..m) + r0.
  std::array<std::uint32_t, kMaxRing + 1> tail{};
  for (std::size_t k = 2; k < m; ++k) {
    const std::array<std::uint32_t, 3> tri{r[0], r[1], r[k]};
    std::size_t t = 0;
    for (std::size_t i = k; i < m; ++i) tail[t++] = r[i];
    tail[t++] = r[0];
    const std::array<std::span<const std::uint32_t>, 2> rest{r.subspan(1, k),
                                                             std::span<const std::uint32_t>(tail.data(), t)};
    add(tri, rest);
  }
  for (std::size_t j = 2; j + 1 < m; ++j)
    for (std::size_t k = j + 1; k < m; ++k) {
      const std::array<std::uint32_t, 4> quad{r[0], r[1], r[j], r[k]};
      std::size_t t = 0;
      for (std::size_t i = k; i < m; ++i) tail[t++] = r[i];
      tail[t++] = r[0];
      const std::array<std::span<const std::uint32_t>, 3> rest{r.subspan(1, j), r.subspan(j, k - j + 1),
                                                               std::span<const std::uint32_t>(tail.data(), t)};
      add(quad, rest);
    }
}

std::uint64_t key(std::uint32_t u, std::uint32_t v) { return (std::uint64_t{u} << 32) | v; }

std::span<const std::uint32_t> span_of(const Cell& c) { return {c.v.data(), c.n}; }

// The cavity of some cells: its outline, counter-clockwise, and the cells in it.
struct Cavity {
  Ring ring{};
  std::size_t m = 0;
  std::array<std::uint32_t, 3> members{};
  std::size_t count = 0;
};

// The cells of a mesh with the cell on the left of each directed edge, as re-cuts change them.
class CellSet {
 public:
  CellSet(std::span<const Quad> quads, std::span<const Tri> triangles) {
    cells_.reserve(quads.size() + triangles.size());
    for (const Quad& q : quads) cells_.push_back({{q[0], q[1], q[2], q[3]}, 4, 1});
    for (const Tri& t : triangles) cells_.push_back({{t[0], t[1], t[2], 0}, 3, 1});
  }

  std::vector<std::uint32_t> unsound(std::span<const Point2> points, const CancelCheck& check) const {
    std::vector<std::uint32_t> bad;
    for (std::uint32_t i = 0; i < cells_.size(); ++i) {
      if (i % 4096 == 0) check();
      if (!clearly_sound(points, span_of(cells_[i])) && cell_fault(points, span_of(cells_[i]))) bad.push_back(i);
    }
    return bad;
  }

  void link_all(const CancelCheck& check) {
    for (std::uint32_t i = 0; i < cells_.size(); ++i) {
      if (i % 4096 == 0) check();
      link(i, true);
    }
  }

  const Cell& operator[](std::uint32_t i) const { return cells_[i]; }

  // The cavity grown by the live cell across its outline edge i (none when that cell is already in
  // it, the outline would pass a node twice or grow past kMaxRing nodes).
  std::optional<Cavity> grow(const Cavity& cav, std::size_t i) const {
    const std::uint32_t u = cav.ring[i], w = cav.ring[(i + 1) % cav.m];
    const auto it = edges_.find(key(w, u));
    if (it == edges_.end()) return std::nullopt;
    const Cell& x = cells_[it->second];
    for (std::size_t k = 0; k < cav.count; ++k)
      if (cav.members[k] == it->second) return std::nullopt;
    if (cav.m + x.n - 2 > kMaxRing) return std::nullopt;
    Cavity out;
    for (std::size_t k = 0; k <= i; ++k) out.ring[out.m++] = cav.ring[k];
    std::uint8_t at = 0;
    while (x.v[at] != u) ++at;
    for (std::uint8_t k = 1; k + 1 < x.n; ++k) out.ring[out.m++] = x.v[(at + k) % x.n];
    for (std::size_t k = i + 1; k < cav.m; ++k) out.ring[out.m++] = cav.ring[k];
    for (std::size_t a = 0; a < out.m; ++a)
      for (std::size_t b = a + 1; b < out.m; ++b)
        if (out.ring[a] == out.ring[b]) return std::nullopt;
    out.members = cav.members;
    out.count = cav.count;
    out.members[out.count++] = it->second;
    return out;
  }

  // The cavity's cells give way to the plan's.
  void replace(const Cavity& cav, const Plan& plan) {
    for (std::size_t k = 0; k < cav.count; ++k) {
      link(cav.members[k], false);
      cells_[cav.members[k]].alive = 0;
    }
    for (std::size_t k = 0; k < plan.count; ++k) {
      cells_.push_back(plan.cells[k]);
      link(static_cast<std::uint32_t>(cells_.size() - 1), true);
    }
  }

  void write(std::vector<Quad>& quads, std::vector<Tri>& triangles) const {
    quads.clear();
    triangles.clear();
    for (const Cell& c : cells_) {
      if (!c.alive) continue;
      if (c.n == 4) quads.push_back({c.v[0], c.v[1], c.v[2], c.v[3]});
      else triangles.push_back({c.v[0], c.v[1], c.v[2]});
    }
  }

 private:
  void link(std::uint32_t i, bool on) {
    const Cell& c = cells_[i];
    for (std::uint8_t k = 0; k < c.n; ++k) {
      const std::uint64_t e = key(c.v[k], c.v[(k + 1) % c.n]);
      if (on) edges_[e] = i;
      else edges_.erase(e);
    }
  }

  std::vector<Cell> cells_;
  std::unordered_map<std::uint64_t, std::uint32_t> edges_;  // directed edge -> cell
};

// The best re-cut found so far of the cavities offered, with the cavity it cuts.
class BestCut {
 public:
  explicit BestCut(std::span<const Point2> points) : points_(points) {}

  void reset() { best_.reset(); }

  void consider(const Cavity& cav) {
    ring_points_.clear();
    for (std::size_t k = 0; k < cav.m; ++k) ring_points_.push_back(points_[cav.ring[k]]);
    if (!polygon_is_simple(ring_points_) || !(polygon_signed_area(ring_points_) > 0)) return;
    plans_.clear();
    cuts(points_, std::span<const std::uint32_t>(cav.ring.data(), cav.m), Plan{}, plans_);
    for (const Plan& p : plans_)
      if (!best_ || better(p, *best_)) {
        best_ = p;
        chosen_ = cav;
      }
  }

  bool found() const { return best_.has_value(); }
  const Plan& plan() const { return *best_; }
  const Cavity& cavity() const { return chosen_; }

 private:
  std::span<const Point2> points_;
  std::optional<Plan> best_;
  Cavity chosen_;
  std::vector<Plan> plans_;
  std::vector<Point2> ring_points_;
};

// The cell alone (a quadrangle), then with the neighbour across each edge, then, failing those,
// with two neighbours.
void search_cavities(const CellSet& cells, std::uint32_t b, BestCut& best) {
  best.reset();
  Cavity alone;
  for (std::uint8_t k = 0; k < cells[b].n; ++k) alone.ring[alone.m++] = cells[b].v[k];
  alone.members[alone.count++] = b;
  if (alone.m == 4) best.consider(alone);
  std::vector<Cavity> pairs;
  for (std::size_t i = 0; i < alone.m; ++i)
    if (const auto cav = cells.grow(alone, i)) {
      best.consider(*cav);
      pairs.push_back(*cav);
    }
  for (const Cavity& pair : pairs) {
    if (best.found()) break;
    for (std::size_t i = 0; i < pair.m; ++i)
      if (const auto cav = cells.grow(pair, i)) best.consider(*cav);
  }
}

}  // namespace

std::size_t mend_unsound_cells(std::span<const Point2> points, std::vector<Quad>& quads, std::vector<Tri>& triangles,
                               const CancelCheck& check) {
  CellSet cells(quads, triangles);
  std::vector<std::uint32_t> bad = cells.unsound(points, check);
  if (bad.empty()) return 0;
  cells.link_all(check);
  std::size_t mended = 0;
  BestCut best(points);
  for (int pass = 0; pass < 4 && !bad.empty(); ++pass) {
    std::vector<std::uint32_t> left;
    for (std::size_t i = 0; i < bad.size(); ++i) {
      if (i % 4096 == 0) check();
      const std::uint32_t b = bad[i];
      if (!cells[b].alive) continue;
      search_cavities(cells, b, best);
      if (!best.found()) {
        left.push_back(b);
        continue;
      }
      cells.replace(best.cavity(), best.plan());
      ++mended;
    }
    if (left.size() == bad.size()) break;
    bad = std::move(left);
  }
  cells.write(quads, triangles);
  return mended;
}

}  // namespace pym::paving::internal
