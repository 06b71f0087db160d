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

}  // namespace

std::size_t mend_unsound_cells(std::span<const Point2> points, std::vector<Quad>& quads, std::vector<Tri>& triangles) {
  std::vector<Cell> cells;
  cells.reserve(quads.size() + triangles.size());
  std::vector<std::uint32_t> bad;
  const auto span_of = [&](const Cell& c) { return std::span<const std::uint32_t>(c.v.data(), c.n); };
  for (const Quad& q : quads) cells.push_back({{q[0], q[1], q[2], q[3]}, 4, 1});
  for (const Tri& t : triangles) cells.push_back({{t[0], t[1], t[2], 0}, 3, 1});
  for (std::uint32_t i = 0; i < cells.size(); ++i)
    if (!clearly_sound(points, span_of(cells[i])) && cell_fault(points, span_of(cells[i]))) bad.push_back(i);
  if (bad.empty()) return 0;

  std::unordered_map<std::uint64_t, std::uint32_t> edges;  // directed edge -> cell
  const auto link = [&](std::uint32_t i, bool on) {
    const Cell& c = cells[i];
    for (std::uint8_t k = 0; k < c.n; ++k) {
      const std::uint64_t e = key(c.v[k], c.v[(k + 1) % c.n]);
      if (on) edges[e] = i;
      else edges.erase(e);
    }
  };
  for (std::uint32_t i = 0; i < cells.size(); ++i) link(i, true);

  // The cavity of some cells: its outline, counter-clockwise, and the cells in it.
  struct Cavity {
    Ring ring{};
    std::size_t m = 0;
    std::array<std::uint32_t, 3> members{};
    std::size_t count = 0;
  };
  // The cavity grown by the live cell across its outline edge i (none when that cell is already in
  // it, the outline would pass a node twice or grow past kMaxRing nodes).
  const auto grow = [&](const Cavity& cav, std::size_t i) -> std::optional<Cavity> {
    const std::uint32_t u = cav.ring[i], w = cav.ring[(i + 1) % cav.m];
    const auto it = edges.find(key(w, u));
    if (it == edges.end()) return std::nullopt;
    const Cell& x = cells[it->second];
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
  };

  std::size_t mended = 0;
  std::vector<Plan> plans;
  std::vector<Point2> ring_points;
  for (int pass = 0; pass < 4 && !bad.empty(); ++pass) {
    std::vector<std::uint32_t> left;
    for (const std::uint32_t b : bad) {
      if (!cells[b].alive) continue;
      std::optional<Plan> best;
      Cavity chosen;
      const auto consider = [&](const Cavity& cav) {
        ring_points.clear();
        for (std::size_t k = 0; k < cav.m; ++k) ring_points.push_back(points[cav.ring[k]]);
        if (!polygon_is_simple(ring_points) || !(polygon_signed_area(ring_points) > 0)) return;
        plans.clear();
        cuts(points, std::span<const std::uint32_t>(cav.ring.data(), cav.m), Plan{}, plans);
        for (const Plan& p : plans)
          if (!best || better(p, *best)) {
            best = p;
            chosen = cav;
          }
      };
      Cavity alone;
      for (std::uint8_t k = 0; k < cells[b].n; ++k) alone.ring[alone.m++] = cells[b].v[k];
      alone.members[alone.count++] = b;
      // The cell alone (a quadrangle), then with the neighbour across each edge, then, failing
      // those, with two neighbours.
      if (alone.m == 4) consider(alone);
      std::vector<Cavity> pairs;
      for (std::size_t i = 0; i < alone.m; ++i)
        if (const auto cav = grow(alone, i)) {
          consider(*cav);
          pairs.push_back(*cav);
        }
      for (const Cavity& pair : pairs) {
        if (best) break;
        for (std::size_t i = 0; i < pair.m; ++i)
          if (const auto cav = grow(pair, i)) consider(*cav);
      }
      if (!best) {
        left.push_back(b);
        continue;
      }
      for (std::size_t k = 0; k < chosen.count; ++k) {
        link(chosen.members[k], false);
        cells[chosen.members[k]].alive = 0;
      }
      for (std::size_t k = 0; k < best->count; ++k) {
        cells.push_back(best->cells[k]);
        link(static_cast<std::uint32_t>(cells.size() - 1), true);
      }
      ++mended;
    }
    if (left.size() == bad.size()) break;
    bad = std::move(left);
  }

  quads.clear();
  triangles.clear();
  for (const Cell& c : cells) {
    if (!c.alive) continue;
    if (c.n == 4) quads.push_back({c.v[0], c.v[1], c.v[2], c.v[3]});
    else triangles.push_back({c.v[0], c.v[1], c.v[2]});
  }
  return mended;
}

}  // namespace pym::paving::internal
