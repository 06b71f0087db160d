#include "meshing/paving/repair.hpp"

#include <algorithm>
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

constexpr double kNeedle = 2.0 * std::numbers::pi / 180;  // a corner below this is a needle
constexpr double kOversize = 2.0;                          // an inner edge above this many sizes
constexpr int kPasses = 8;

double distance(const Point2& a, const Point2& b) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

std::uint64_t key(std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; }

// A quadrangle or a triangle, by its index in its list.
struct CellRef {
  bool quad;
  std::uint32_t index;
};

}  // namespace

void repair_cells(std::vector<Point2>& points, std::vector<std::uint8_t>& movable, std::vector<Quad>& quads,
                  std::vector<Tri>& triangles, std::span<const std::size_t> loop_sizes, double h) {
  if (!(h > 0)) return;
  const std::size_t k = std::accumulate(loop_sizes.begin(), loop_sizes.end(), std::size_t{0});
  // Inside angle of the contour at each contour node, and the contour edges.
  std::vector<double> contour_angle(k, std::numbers::pi);
  std::unordered_set<std::uint64_t> contour_edges;
  {
    std::uint32_t first = 0;
    for (const std::size_t n : loop_sizes) {
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t u = first + i, prev = first + (i + n - 1) % n, next = first + (i + 1) % n;
        if (u < points.size() && prev < points.size() && next < points.size()) {
          double a = corner_angle(points[prev], points[u], points[next]);
          if (a < 0) a += 2 * std::numbers::pi;
          contour_angle[u] = a;
        }
        contour_edges.insert(key(std::min(u, next), std::max(u, next)));
      }
      first += static_cast<std::uint32_t>(n);
    }
  }
  const auto is_contour_edge = [&](std::uint32_t a, std::uint32_t b) {
    return contour_edges.count(key(std::min(a, b), std::max(a, b))) != 0;
  };
  const auto corners = [&](const CellRef& c) -> std::span<const std::uint32_t> {
    if (c.quad) return quads[c.index];
    return triangles[c.index];
  };
  // The smallest corner of a cell, and its longest edge that is not a contour edge.
  const auto measure = [&](std::span<const std::uint32_t> v, double& least, double& longest) {
    const std::size_t m = v.size();
    for (std::size_t i = 0; i < m; ++i) {
      const std::uint32_t p = v[(i + m - 1) % m], c = v[i], n = v[(i + 1) % m];
      least = std::min(least, corner_angle(points[p], points[c], points[n]));
      if (!is_contour_edge(c, n)) longest = std::max(longest, distance(points[c], points[n]));
    }
  };
  // A corner sharper than the needle bound that the contour does not force there. The bound is
  // tested on the sine first: most corners are far from it.
  const double sine_bound = std::sin(kNeedle);
  const auto needle = [&](std::span<const std::uint32_t> v) {
    const std::size_t m = v.size();
    for (std::size_t i = 0; i < m; ++i) {
      const Point2& a = points[v[(i + m - 1) % m]];
      const Point2& c = points[v[i]];
      const Point2& b = points[v[(i + 1) % m]];
      const double ux = b[0] - c[0], uy = b[1] - c[1], wx = a[0] - c[0], wy = a[1] - c[1];
      const double cross = ux * wy - uy * wx, dot = ux * wx + uy * wy;
      if (!(dot > 0) || cross >= sine_bound * std::sqrt((ux * ux + uy * uy) * (wx * wx + wy * wy))) continue;
      if (corner_angle(a, c, b) < kNeedle && !(v[i] < k && contour_angle[v[i]] <= 2 * kNeedle)) return true;
    }
    return false;
  };
  // An edge above the size bound that is not a contour edge.
  const double long2 = kOversize * h * kOversize * h;
  const auto oversized = [&](std::span<const std::uint32_t> v) {
    const std::size_t m = v.size();
    for (std::size_t i = 0; i < m; ++i) {
      const Point2& a = points[v[i]];
      const Point2& b = points[v[(i + 1) % m]];
      const double d2 = (b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]);
      if (d2 > long2 && !is_contour_edge(v[i], v[(i + 1) % m])) return true;
    }
    return false;
  };

  for (int pass = 0; pass < kPasses; ++pass) {
    // Bad cells, worst first: needles by their sharpest corner, then oversized cells.
    std::vector<CellRef> cells;
    std::vector<std::pair<double, std::uint32_t>> bad;
    const auto scan = [&](const CellRef& ref) {
      const auto v = corners(ref);
      const bool sharp = needle(v);
      if (!sharp && !oversized(v)) return;
      double least = std::numbers::pi, longest = 0;
      measure(v, least, longest);
      bad.emplace_back(sharp ? least : std::numbers::pi + h / longest, static_cast<std::uint32_t>(cells.size()));
      cells.push_back(ref);
    };
    for (std::uint32_t q = 0; q < quads.size(); ++q) scan({true, q});
    for (std::uint32_t t = 0; t < triangles.size(); ++t) scan({false, t});
    if (bad.empty()) return;
    // All cells, quadrangles first, and the cells at each node (offsets into one list).
    for (auto& [unused, c] : bad) c = cells[c].quad ? cells[c].index : static_cast<std::uint32_t>(quads.size()) + cells[c].index;
    cells.clear();
    for (std::uint32_t q = 0; q < quads.size(); ++q) cells.push_back({true, q});
    for (std::uint32_t t = 0; t < triangles.size(); ++t) cells.push_back({false, t});
    std::vector<std::uint32_t> first_cell(points.size() + 1, 0);
    for (const CellRef& c : cells)
      for (const std::uint32_t v : corners(c)) ++first_cell[v + 1];
    for (std::size_t v = 0; v < points.size(); ++v) first_cell[v + 1] += first_cell[v];
    std::vector<std::uint32_t> at_node(first_cell.back());
    {
      std::vector<std::uint32_t> fill(first_cell.begin(), first_cell.end() - 1);
      for (std::uint32_t c = 0; c < cells.size(); ++c)
        for (const std::uint32_t v : corners(cells[c])) at_node[fill[v]++] = c;
    }
    std::sort(bad.begin(), bad.end());
    std::vector<std::uint8_t> gone(cells.size(), 0);
    std::vector<Quad> new_quads;
    std::vector<Tri> new_tris;
    bool changed = false;
    // Replaces the cells of the cavity by a fill at the size of its boundary when that boundary is
    // one loop of distinct nodes, every node inside may go, and the fill is better.
    const auto refill = [&](std::vector<std::uint32_t> cavity) {
      std::sort(cavity.begin(), cavity.end());
      cavity.erase(std::unique(cavity.begin(), cavity.end()), cavity.end());
      if (std::any_of(cavity.begin(), cavity.end(), [&](std::uint32_t o) { return gone[o] != 0; })) return false;
      std::unordered_set<std::uint64_t> directed;
      double least = std::numbers::pi, longest = 0;
      for (const std::uint32_t o : cavity) {
        const auto v = corners(cells[o]);
        measure(v, least, longest);
        for (std::size_t i = 0; i < v.size(); ++i) directed.insert(key(v[i], v[(i + 1) % v.size()]));
      }
      std::unordered_map<std::uint32_t, std::uint32_t> next;
      for (const std::uint64_t e : directed) {
        const auto a = static_cast<std::uint32_t>(e >> 32), b = static_cast<std::uint32_t>(e);
        if (directed.count(key(b, a))) continue;
        if (!next.emplace(a, b).second) return false;
      }
      if (next.size() < 3) return false;
      std::vector<std::uint32_t> loop{next.begin()->first};
      while (loop.size() <= next.size()) {
        const auto it = next.find(loop.back());
        if (it == next.end() || it->second == loop.front()) break;
        loop.push_back(it->second);
      }
      if (loop.size() != next.size()) return false;
      const std::unordered_set<std::uint32_t> on_loop(loop.begin(), loop.end());
      for (const std::uint32_t o : cavity)
        for (const std::uint32_t v : corners(cells[o]))
          if (!on_loop.count(v) && (v < k || !movable[v])) return false;
      const auto first = static_cast<std::uint32_t>(points.size());
      std::optional<ClosedCells> filled = fill_at_size(points, loop, first, h);
      if (!filled) return false;
      const double new_least = smallest_angle(points, *filled, first);
      const double new_longest = longest_chord(points, loop, *filled, first);
      const bool better = least < kNeedle ? new_least > 1.5 * least && new_least >= std::min(kNeedle, 2 * least)
                                          : new_longest < longest && new_least >= std::min(least, 0.2);
      if (!better) return false;
      for (const std::uint32_t o : cavity) gone[o] = 1;
      for (const Point2& p : filled->new_points) {
        points.push_back(p);
        movable.push_back(1);
      }
      new_quads.insert(new_quads.end(), filled->quads.begin(), filled->quads.end());
      new_tris.insert(new_tris.end(), filled->triangles.begin(), filled->triangles.end());
      return true;
    };
    for (const auto& [unused, c] : bad) {
      if (gone[c]) continue;
      // First every cell at a corner of the bad cell; then, when that cannot be refilled (a
      // grid-core node inside it stays where it is), the bad cell with its neighbours across its
      // edges and the cells at its corners other than grid-core ones; then only at those that may go.
      const auto bad_corners = corners(cells[c]);
      std::vector<std::uint32_t> ring, wedge{c}, near{c};
      for (std::size_t j = 0; j < bad_corners.size(); ++j) {
        const std::uint32_t v = bad_corners[j], w = bad_corners[(j + 1) % bad_corners.size()];
        const bool free_corner = v >= k && movable[v];
        const bool core_corner = v >= k && !movable[v];
        for (std::uint32_t i = first_cell[v]; i < first_cell[v + 1]; ++i) {
          ring.push_back(at_node[i]);
          const auto o = corners(cells[at_node[i]]);
          const bool across = std::find(o.begin(), o.end(), w) != o.end();
          if (!core_corner || across) wedge.push_back(at_node[i]);
          if (free_corner || across) near.push_back(at_node[i]);
        }
      }
      if (refill(std::move(ring)) || refill(std::move(wedge)) || refill(std::move(near))) changed = true;
    }
    if (!changed) return;
    std::vector<Quad> kept_quads;
    std::vector<Tri> kept_tris;
    for (std::uint32_t c = 0; c < cells.size(); ++c) {
      if (gone[c]) continue;
      if (cells[c].quad) {
        kept_quads.push_back(quads[cells[c].index]);
      } else {
        kept_tris.push_back(triangles[cells[c].index]);
      }
    }
    kept_quads.insert(kept_quads.end(), new_quads.begin(), new_quads.end());
    kept_tris.insert(kept_tris.end(), new_tris.begin(), new_tris.end());
    quads = std::move(kept_quads);
    triangles = std::move(kept_tris);
  }
}

}  // namespace pym::paving::internal
