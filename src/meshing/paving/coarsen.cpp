#include "meshing/paving/coarsen.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "meshing/paving/fill_loop.hpp"
#include "meshing/planar.hpp"

namespace pym::paving::internal {

namespace {

constexpr double kFine = 0.4;  // an edge at most this many sizes long is short
constexpr double kHalfPi = 1.5707963267948966;

// The angle of the unmeshed region at b, between the sides to c and to a (as a row measures it).
double region_angle(const Point2& a, const Point2& b, const Point2& c) {
  const double t = corner_angle(a, b, c);
  return t < 0.0 ? t + 2.0 * std::numbers::pi : t;
}

// A row side: the angle nearest to a half turn among the quarter turns.
bool is_side(double theta) { return std::round(theta / kHalfPi) == 2.0; }

double distance(const Point2& a, const Point2& b) { return std::hypot(b[0] - a[0], b[1] - a[1]); }

}  // namespace

bool coarsens(const PavingMesh& mesh, std::uint32_t v) {
  return mesh.on_contour[v] != 0 || (v < mesh.fine_front.size() && mesh.fine_front[v] != 0);
}

std::optional<Row> coarsening_row(const PavingMesh& mesh, const FrontStore& store, std::span<const std::uint32_t> loop,
                                  std::span<const std::uint32_t> nodes, std::span<const Point2> positions,
                                  std::span<const double> sizes, double factor) {
  const std::size_t n = loop.size();
  if (n < 7) return std::nullopt;
  const auto next = [n](std::size_t i) { return i + 1 == n ? 0 : i + 1; };
  const auto prev = [n](std::size_t i) { return i == 0 ? n - 1 : i - 1; };
  std::vector<std::uint8_t> fine(n);
  bool any = false, all = true;
  for (std::size_t i = 0; i < n; ++i) {
    const double l = distance(positions[i], positions[next(i)]);
    fine[i] = coarsens(mesh, nodes[i]) && coarsens(mesh, nodes[next(i)]) && l > 0 &&
                      l <= kFine * std::min(sizes[i], sizes[next(i)])
                  ? 1
                  : 0;
    any = any || fine[i];
    all = all && fine[i];
  }
  if (!any) return std::nullopt;
  std::vector<std::uint8_t> side(n);
  for (std::size_t i = 0; i < n; ++i)
    side[i] = is_side(region_angle(positions[prev(i)], positions[i], positions[next(i)])) ? 1 : 0;
  // Runs of three short edges, taken from the start of a run of them (from 0 when the whole loop
  // is one); the two nodes inside a run leave the front.
  std::size_t start = 0;
  if (!all)
    while (!(fine[start] && !fine[prev(start)])) ++start;
  std::vector<std::uint8_t> group(n, 0), inner(n, 0);
  for (std::size_t count = 0; count < n;) {
    const std::size_t i = (start + count) % n, i1 = next(i), i2 = next(i1);
    const std::size_t i3 = next(i2);
    if (count + 3 <= n && fine[i] && fine[i1] && fine[i2] && side[prev(i)] && side[i] && side[i1] && side[i2] &&
        side[i3] && side[next(i3)]) {
      group[i] = 1;
      inner[i1] = inner[i2] = 1;
      count += 3;
    } else {
      ++count;
    }
  }
  // A few short edges among longer ones are left to the rows: a quarter of the loop's edges at
  // least must go into runs.
  if (12 * static_cast<std::size_t>(std::count(group.begin(), group.end(), 1)) < n) return std::nullopt;
  // The positions left; a run whose ends would turn into row ends there is not taken.
  std::vector<std::size_t> kept;
  const auto keep_positions = [&] {
    kept.clear();
    for (std::size_t i = 0; i < n; ++i)
      if (!inner[i]) kept.push_back(i);
  };
  keep_positions();
  if (kept.size() < 4) return std::nullopt;
  {
    const std::size_t m = kept.size();
    bool dropped = false;
    for (std::size_t r = 0; r < m; ++r) {
      const std::size_t i = kept[r];
      const double theta = region_angle(positions[kept[(r + m - 1) % m]], positions[i], positions[kept[(r + 1) % m]]);
      if (theta >= 0.75 * std::numbers::pi) continue;
      // i ends a run before it, starts one after it, or both.
      if (group[i]) {
        group[i] = 0;
        inner[next(i)] = inner[next(next(i))] = 0;
        dropped = true;
      }
      const std::size_t before = (i + n - 3) % n;
      if (group[before] && inner[prev(i)]) {
        group[before] = 0;
        inner[next(before)] = inner[next(next(before))] = 0;
        dropped = true;
      }
    }
    if (dropped) {
      if (std::none_of(group.begin(), group.end(), [](std::uint8_t g) { return g != 0; })) return std::nullopt;
      keep_positions();
      if (kept.size() < 4) return std::nullopt;
    }
  }
  const std::size_t m = kept.size();
  std::vector<std::uint32_t> entries(m), kept_nodes(m);
  std::vector<Point2> kept_points(m);
  for (std::size_t r = 0; r < m; ++r) {
    entries[r] = loop[kept[r]];
    kept_nodes[r] = nodes[kept[r]];
    kept_points[r] = positions[kept[r]];
  }
  // Heights: two thirds of the mean edge at each position (a run of three short edges of length l
  // gets 2 l, which makes its quadrangles' corners 45° to 135° on a straight run), at most the size,
  // smoothed along the loop.
  std::vector<double> edge(m), height(m), smoothed(m);
  for (std::size_t r = 0; r < m; ++r) edge[r] = distance(kept_points[r], kept_points[(r + 1) % m]);
  for (std::size_t r = 0; r < m; ++r)
    height[r] = std::min((edge[(r + m - 1) % m] + edge[r]) / 3.0, sizes[kept[r]]);
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t r = 0; r < m; ++r)
      smoothed[r] = (height[(r + m - 1) % m] + 2.0 * height[r] + height[(r + 1) % m]) / 4.0;
    height.swap(smoothed);
  }
  // No higher than the shorter edge at the position, so that the row does not fold where short
  // and long edges meet (around a corner).
  for (std::size_t r = 0; r < m; ++r) height[r] = factor * std::min(height[r], std::min(edge[(r + m - 1) % m], edge[r]));
  const PositionLength target = [&](std::uint64_t r) { return sizes[kept[r]]; };
  const RowFrame frame(store, entries, kept_nodes, kept_points, target);
  // Raised (up to the size) around the positions where a cell does not come out convex: beside a
  // row end between a short and a long edge only a taller row stays convex.
  std::vector<double> factors(m, 1.0), heights(m);
  const Row* laid = nullptr;
  for (int attempt = 0; attempt < 6 && !laid; ++attempt) {
    for (std::size_t r = 0; r < m; ++r) heights[r] = std::min(height[r] * factors[r], sizes[kept[r]]);
    const auto made = frame.row(mesh.points, heights);
    if (const auto* row = std::get_if<const Row*>(&made)) {
      laid = *row;
    } else {
      const auto& named = std::get<std::vector<std::uint64_t>>(made);
      if (named.empty()) break;
      for (const std::uint64_t q : named) {
        factors[q] *= 2.0;
        factors[(q + 1) % m] *= 1.5;
        factors[(q + m - 1) % m] *= 1.5;
      }
    }
  }
  if (!laid) return std::nullopt;
  const Row& row = *laid;

  // Each run's side cell (a0, a3, b3, b0) becomes four quadrangles around two inner points.
  Row out;
  out.new_points = row.new_points;
  out.ring = row.ring;
  std::size_t groups = 0, found = 0;
  for (std::size_t r = 0; r < m; ++r) groups += group[kept[r]];
  const auto at = [&](const RowCorner& c) { return c.kind == 0 ? mesh.points[c.value] : out.new_points[c.value]; };
  for (std::size_t k = 0; k < row.cells.size(); ++k) {
    const auto& cell = row.cells[k];
    const std::size_t r = row.origins[k];
    const std::size_t i = kept[r];
    const bool side_cell = group[i] && cell[0] == RowCorner{0, nodes[i]} && cell[1].kind == 0 &&
                           cell[1].value == nodes[(i + 3) % n] && cell[2].kind == 1 && cell[3].kind == 1;
    if (!side_cell) {
      out.cells.push_back(cell);
      out.origins.push_back(i);
      continue;
    }
    ++found;
    const RowCorner a0 = cell[0], a3 = cell[1], b3 = cell[2], b0 = cell[3];
    const RowCorner a1{0, nodes[next(i)]}, a2{0, nodes[next(next(i))]};
    const Point2 p0 = at(b0), p3 = at(b3), q1 = at(a1), q2 = at(a2);
    const Point2 d{p3[0] - p0[0], p3[1] - p0[1]};
    const auto index = static_cast<std::uint32_t>(out.new_points.size());
    out.new_points.push_back({(q1[0] + p0[0] + d[0] / 3.0) / 2.0, (q1[1] + p0[1] + d[1] / 3.0) / 2.0});
    out.new_points.push_back({(q2[0] + p0[0] + 2.0 * d[0] / 3.0) / 2.0, (q2[1] + p0[1] + 2.0 * d[1] / 3.0) / 2.0});
    const RowCorner m1{1, index}, m2{1, index + 1};
    for (const auto& c : {std::array<RowCorner, 4>{a0, a1, m1, b0}, std::array<RowCorner, 4>{a1, a2, m2, m1},
                          std::array<RowCorner, 4>{a2, a3, b3, m2}, std::array<RowCorner, 4>{m1, m2, b3, b0}}) {
      if (!quad_is_convex(at(c[0]), at(c[1]), at(c[2]), at(c[3]))) return std::nullopt;
      out.cells.push_back(c);
      out.origins.push_back(i);
    }
  }
  if (found != groups) return std::nullopt;
  return out;
}

}  // namespace pym::paving::internal
