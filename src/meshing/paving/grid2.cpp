/*
 * Builds a tensor grid from the coordinates of a contour's own axis-aligned runs, pulls its
 * corners onto nearby contour nodes and keeps the cells inside that no contour edge cuts.
 * build_grid2_core drives the steps in a fixed order: lines, size fit, collapse of thin bands,
 * snaps, classification, then lay_core. A corner's position is its snap, else its override, else
 * its line crossing; both tables stay sorted by key because lookups are binary searches. Snaps
 * come after the collapse, which renumbers lines and so changes keys. Separately, own_frame
 * expresses a domain in a turned, centred and scaled frame, and OwnFrame::back returns the
 * finished mesh from it.
 */
#include "meshing/paving/grid2.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <tuple>
#include <unordered_set>

#include "base/error.hpp"
#include "meshing/planar.hpp"

namespace pym::paving::internal {

namespace {

double distance(const Point2& a, const Point2& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1];
  return std::sqrt(dx * dx + dy * dy);
}

// Index of the line nearest to v; a value halfway goes to the lower line.
std::size_t nearest_line(std::span<const double> lines, double v) {
  const auto m = static_cast<std::size_t>(std::lower_bound(lines.begin(), lines.end(), v) - lines.begin());
  if (m == 0) return 0;
  if (m == lines.size()) return m - 1;
  return lines[m] - v >= v - lines[m - 1] ? m - 1 : m;
}

// Keeps the last entry of each key, in key order (entries of one key in the order given).
template <class T>
void last_per_key(std::vector<T>& entries, auto&& key) {
  // The sort has to be stable: the last entry of a key wins, so callers append the entries that
  // should replace earlier ones.
  std::stable_sort(entries.begin(), entries.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
  std::size_t out = 0;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (k + 1 < entries.size() && key(entries[k + 1]) == key(entries[k])) continue;
    // Compacts in place; out never passes k, so no unread entry is overwritten.
    entries[out++] = entries[k];
  }
  entries.resize(out);
}

// Corner positions a grid row at a time: line crossings, then the row's overrides, then its snaps.
class CornerRows {
 public:
  // Groups overrides and snaps by row with a counting sort, so that a row is filled without a
  // search per corner. The grid is held by reference and must outlive this object, while snaps are
  // copied, so a later change to the SnapMap is not seen here.
  CornerRows(const PolylineGrid& grid, const SnapMap& snaps) : grid_(grid) {
    const std::size_t rows = grid.y_lines.size();
    const auto bucket = [&](auto& start, auto& items, const auto& source, auto&& entry) {
      start.assign(rows + 1, 0);
      for (const auto& e : source) {
        const auto [where, row] = entry(e);
        PYM_ASSERT(row < rows && std::get<0>(where) < grid.x_lines.size(), "CornerRows: node out of range");
        // Counting one slot ahead lets the prefix sum turn counts into start offsets: rows with 2,
        // 0 and 1 entries give 0, 2, 2, 3, and row r owns the items from start[r] up to start[r +
        // 1].
        ++start[row + 1];
      }
      for (std::size_t r = 0; r < rows; ++r) start[r + 1] += start[r];
      items.resize(start[rows]);
      // A moving write position per row; start itself must stay intact for fill().
      std::vector<std::size_t> fill(start.begin(), start.end() - 1);
      for (const auto& e : source) {
        const auto [ix, iy, p] = entry(e).first;
        items[fill[iy]++] = {ix, p};
      }
    };
    const auto split = [](std::uint64_t key, const Point2& p) {
      // The column sits in the high 32 bits of a key and the row in the low 32, so key order runs
      // column by column, not row by row.
      const auto ix = static_cast<std::uint32_t>(key >> 32), iy = static_cast<std::uint32_t>(key & 0xffffffffu);
      return std::make_pair(std::make_tuple(ix, iy, p), static_cast<std::size_t>(iy));
    };
    bucket(override_start_, overrides_, grid.overrides, [&](const auto& e) { return split(e.first, e.second); });
    bucket(snap_start_, snaps_, snaps, [&](const Snap& e) { return split(e.key, e.position); });
  }
  // Vertices (0 … Nx − 1, iy): positions, and 1 where snapped.
  void fill(std::size_t iy, std::span<Point2> out, std::span<std::uint8_t> snapped) const {
    // Both spans need one entry per x line, since the overrides and snaps below write at their
    // stored column without looking at the span's size.
    for (std::size_t ix = 0; ix < out.size(); ++ix) {
      out[ix] = {grid_.x_lines[ix], grid_.y_lines[iy]};
      snapped[ix] = 0;
    }
    for (std::size_t k = override_start_[iy]; k < override_start_[iy + 1]; ++k) out[overrides_[k].first] = overrides_[k].second;
    for (std::size_t k = snap_start_[iy]; k < snap_start_[iy + 1]; ++k) {
      out[snaps_[k].first] = snaps_[k].second;
      snapped[snaps_[k].first] = 1;
    }
  }

 private:
  const PolylineGrid& grid_;
  std::vector<std::size_t> override_start_, snap_start_;
  std::vector<std::pair<std::uint32_t, Point2>> overrides_, snaps_;
};

}  // namespace

// Looks the key up in the overrides, which must be sorted, and falls back to the line crossing.
// Snaps are not considered here; corner_position adds them.
Point2 grid_node_position(const PolylineGrid& grid, std::size_t ix, std::size_t iy) {
  PYM_ASSERT(ix < grid.x_lines.size() && iy < grid.y_lines.size(), "grid_node_position: node out of range");
  const std::uint64_t key = grid_key(ix, iy);
  const auto it = std::lower_bound(grid.overrides.begin(), grid.overrides.end(), key,
                                   [](const auto& e, std::uint64_t k) { return e.first < k; });
  if (it != grid.overrides.end() && it->first == key) return it->second;
  return {grid.x_lines[ix], grid.y_lines[iy]};
}

// The pointer leads into the map itself, so it is valid only until snaps are added or erased. Null
// means the corner is not snapped.
const Snap* find_snap(const SnapMap& snaps, std::size_t ix, std::size_t iy) {
  const std::uint64_t key = grid_key(ix, iy);
  const auto it =
      std::lower_bound(snaps.begin(), snaps.end(), key, [](const Snap& s, std::uint64_t k) { return s.key < k; });
  return it != snaps.end() && it->key == key ? &*it : nullptr;
}

Point2 corner_position(const PolylineGrid& grid, const SnapMap& snaps, std::size_t ix, std::size_t iy) {
  if (const Snap* s = find_snap(snaps, ix, iy)) return s->position;
  return grid_node_position(grid, ix, iy);
}

// Sorts the lines and drops each one within the tolerance of the last line kept, so the lowest of
// a close group survives unchanged. NaN is refused first because it would break the ordering the
// sort relies on.
void sort_dedup_lines(std::vector<double>& lines) {
  for (const double v : lines) PYM_ASSERT(!std::isnan(v), "sort_dedup_lines: a line is not a number");
  std::stable_sort(lines.begin(), lines.end());
  if (lines.empty()) return;
  // Relative to the span, but at least 1e-12 absolute: a span of 1000 gives 1e-9. With an infinite
  // span the tolerance is infinite too and one line is left.
  const double t = 1e-12 * std::max(lines.back() - lines.front(), 1.0);
  std::size_t out = 1;
  for (std::size_t k = 1; k < lines.size(); ++k)
    if (!(lines[k] - lines[out - 1] <= t)) lines[out++] = lines[k];
  lines.resize(out);
}

// Cuts only gaps over 2h and up to 3h, so that afterwards every gap is either at most 2h or wider
// than 3h. The wider ones are left whole, and classify_grid2_cells refuses their cells while the
// spacing is still h.
std::vector<double> fill_wide_gaps(std::span<const double> lines, double h) {
  if (lines.size() < 2) return {lines.begin(), lines.end()};
  std::vector<double> out{lines[0]};
  for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
    const double a = lines[k], b = lines[k + 1], d = b - a;
    if (d > 2 * h && d <= 3 * h) {
      // Rounds to the nearest count: a gap of 2.4h gives 2 pieces of 1.2h, one of 2.7h gives 3
      // pieces of 0.9h.
      const int n = std::max(2, static_cast<int>(std::floor(d / h + 0.5)));
      for (int i = 1; i < n; ++i) out.push_back(a + i * d / n);
    }
    out.push_back(b);
  }
  return out;
}

// Takes the lines from the nodes of aligned runs on all loops, plus the bounding box of the outer
// loop. The spacings hx and hy are measured before lines are merged or added, so they describe the
// contour's edges and not the grid's gaps.
PolylineGrid polyline_grid_lines(std::span<const std::vector<Point2>> loops) {
  PolylineGrid grid;
  double xmin = std::numeric_limits<double>::infinity(), ymin = xmin, xmax = -xmin, ymax = -xmin;
  if (!loops.empty()) {
    for (const Point2& p : loops[0]) {
      if (p[0] < xmin) xmin = p[0];
      if (p[0] > xmax) xmax = p[0];
      if (p[1] < ymin) ymin = p[1];
      if (p[1] > ymax) ymax = p[1];
    }
  }
  grid.x_lines = {xmin, xmax};
  grid.y_lines = {ymin, ymax};
  double span[2] = {0, 0};
  std::size_t edges[2] = {0, 0};
  for (const auto& loop : loops) {
    for (const AxisRun& run : axis_runs(loop)) {
      const int a = run.edge_class == EdgeClass::XAligned ? 0 : 1;
      auto& lines = a == 0 ? grid.x_lines : grid.y_lines;
      lines.insert(lines.end(), run.along.begin(), run.along.end());
      edges[a] += run.along.size() - 1;
      span[a] += std::abs(run.along.back() - run.along.front());
    }
  }
  // Mean edge length along the axis: a single run at 0, 1, 2, 4 has 3 edges over a span of 4, so
  // hx is 4/3. Without aligned edges the whole box extent stands in, which leaves no gap to cut.
  grid.hx = edges[0] ? span[0] / static_cast<double>(edges[0]) : xmax - xmin;
  grid.hy = edges[1] ? span[1] / static_cast<double>(edges[1]) : ymax - ymin;
  sort_dedup_lines(grid.x_lines);
  grid.x_lines = fill_wide_gaps(grid.x_lines, grid.hx);
  sort_dedup_lines(grid.y_lines);
  grid.y_lines = fill_wide_gaps(grid.y_lines, grid.hy);
  return grid;
}

// Removes lines closer than half the spacing to the last kept one and welds their nodes onto the
// surviving line through overrides. Called once per axis; the second call reads the overrides the
// first one wrote. It can leave a single line, which the caller has to check for.
void collapse_thin_bands(PolylineGrid& grid, bool y_axis, const ProximityGrid& contour,
                         std::span<const Point2> points) {
  std::vector<double>& c = y_axis ? grid.y_lines : grid.x_lines;
  const std::size_t n = c.size(), others = (y_axis ? grid.x_lines : grid.y_lines).size();
  const double h = y_axis ? grid.hy : grid.hx;
  if (n < 3) return;
  std::vector<std::size_t> parent(n);
  std::vector<std::uint8_t> kept(n, 1);
  for (std::size_t i = 0; i < n; ++i) parent[i] = i;
  std::size_t last = 0;
  bool dropped = false;
  for (std::size_t i = 1; i < n; ++i) {
    if (c[i] - c[last] < 0.5 * h) {
      dropped = true;
      if (i != n - 1) {
        kept[i] = 0;
        parent[i] = last;
      } else {
        kept[last] = 0;
        parent[last] = n - 1;
        last = n - 1;
      }
    } else {
      last = i;
    }
  }
  if (!dropped) return;
  const auto root = [&](std::size_t i) {
    std::size_t r = parent[i];
    while (!kept[r]) r = parent[r];
    return r;
  };
  std::vector<std::size_t> renumber(n, 0);
  std::size_t next = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (kept[i]) renumber[i] = next++;
  // Reads the lines and overrides as they were on entry, so all welds must be computed before c
  // and grid.overrides are replaced below.
  const auto node = [&](std::size_t line, std::size_t k) {
    return y_axis ? grid_node_position(grid, k, line) : grid_node_position(grid, line, k);
  };
  const auto key = [&](std::size_t line, std::size_t k) { return y_axis ? grid_key(k, line) : grid_key(line, k); };
  const double reach = h * 1e-9;
  const auto on_contour = [&](const Point2& p) { return contour.nearest_point(points, p, reach).has_value(); };
  std::vector<std::pair<std::uint64_t, Point2>> welds;
  // Each crossing of a dropped line is merged with its counterpart on the kept line. A position on
  // the contour wins, the kept line's first, so that contour nodes are not pulled away; otherwise
  // both meet halfway, as 2 and 2.2 do at 2.1. Keys already use the new numbering.
  for (std::size_t d = 0; d < n; ++d) {
    if (kept[d]) continue;
    const std::size_t r = root(d);
    for (std::size_t k = 0; k < others; ++k) {
      const Point2 pd = node(d, k), pr = node(r, k);
      const Point2 p = on_contour(pr)   ? pr
                       : on_contour(pd) ? pd
                                        : Point2{(pd[0] + pr[0]) / 2, (pd[1] + pr[1]) / 2};
      welds.emplace_back(key(renumber[r], k), p);
    }
  }
  std::vector<double> lines;
  for (std::size_t i = 0; i < n; ++i)
    if (kept[i]) lines.push_back(c[i]);
  c = std::move(lines);
  // Overrides on kept lines follow their line; those on dropped lines go. Welds replace.
  std::vector<std::pair<std::uint64_t, Point2>> moved;
  for (const auto& [k, p] : grid.overrides) {
    const std::size_t ix = k >> 32, iy = k & 0xffffffffu;
    const std::size_t line = y_axis ? iy : ix;
    if (!kept[line]) continue;
    moved.emplace_back(y_axis ? grid_key(ix, renumber[line]) : grid_key(renumber[line], iy), p);
  }
  moved.insert(moved.end(), welds.begin(), welds.end());
  // Appending the welds last makes them win over moved overrides, and the last weld wins when
  // several dropped lines share one kept line. The result is in key order, as grid_node_position
  // needs.
  last_per_key<std::pair<std::uint64_t, Point2>>(moved, [](const auto& e) { return e.first; });
  grid.overrides = std::move(moved);
}

// Matches contour nodes to grid corners greedily, shortest distance first, with at most one node
// per corner. Each node competes only for its nearest crossing, so one that loses stays unsnapped.
// ids and points run in parallel, and points are in the grid frame.
SnapMap snap_contour_nodes(const PolylineGrid& grid, std::span<const std::uint32_t> ids,
                           std::span<const Point2> points, double size) {
  struct Candidate {
    double distance;
    std::size_t q;
    std::uint64_t key;
  };
  std::vector<Candidate> cands;
  for (std::size_t q = 0; q < points.size(); ++q) {
    const Point2& p = points[q];
    const std::size_t ix = nearest_line(grid.x_lines, p[0]), iy = nearest_line(grid.y_lines, p[1]);
    // The corner is chosen by the lines but measured at its welded position, which may differ from
    // the crossing.
    const double d = distance(grid_node_position(grid, ix, iy), p);
    PYM_ASSERT(!std::isnan(d), "snap_contour_nodes: distance is not a number");
    if (d <= 0.25 * size) cands.push_back({d, q, grid_key(ix, iy)});
  }
  // Equal distances fall back to the contour order, which makes the order total and the matching
  // repeatable.
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    return a.distance != b.distance ? a.distance < b.distance : a.q < b.q;
  });
  SnapMap snaps;
  std::unordered_set<std::uint64_t> taken;
  std::vector<std::uint8_t> done(points.size(), 0);
  for (const Candidate& c : cands) {
    if (done[c.q] || !taken.insert(c.key).second) continue;
    done[c.q] = 1;
    snaps.push_back({c.key, ids[c.q], points[c.q]});
  }
  // The greedy pass leaves the snaps in distance order; find_snap searches by key.
  std::sort(snaps.begin(), snaps.end(), [](const Snap& a, const Snap& b) { return a.key < b.key; });
  return snaps;
}

// First marks cells that a contour edge enters and cells that are too large, then lets
// inside_cells decide the others by one point each. One point is enough because no contour edge
// runs through the interior of an unmarked cell beyond the small margin.
CellMask classify_grid2_cells(const PolylineGrid& grid, const SnapMap& snaps,
                              std::span<const std::vector<Point2>> loops, std::size_t nx, std::size_t ny,
                              const CancelCheck& check) {
  PYM_ASSERT(grid.x_lines.size() == nx + 1 && grid.y_lines.size() == ny + 1, "classify_grid2_cells: grid size");
  const auto corners = [&](std::size_t i, std::size_t j) {
    return std::array<Point2, 4>{corner_position(grid, snaps, i, j), corner_position(grid, snaps, i + 1, j),
                                 corner_position(grid, snaps, i + 1, j + 1), corner_position(grid, snaps, i, j + 1)};
  };
  const auto cross = [](const Point2& a, const Point2& b) { return a[0] * b[1] - a[1] * b[0]; };
  CellMask skip(nx * ny, 0);  // cut, then too wide or tall
  for (const auto& pts : loops) {
    for (std::size_t e = 0; e < pts.size(); ++e) {
      check();
      const Point2& p = pts[e];
      const Point2& q = pts[(e + 1) % pts.size()];
      const std::size_t k0 = cell_of(grid.x_lines, std::min(p[0], q[0])), k1 = cell_of(grid.x_lines, std::max(p[0], q[0]));
      const std::size_t l0 = cell_of(grid.y_lines, std::min(p[1], q[1])), l1 = cell_of(grid.y_lines, std::max(p[1], q[1]));
      const Point2 pq{q[0] - p[0], q[1] - p[1]};
      // Looks one cell further on each side because snapped and welded corners can push a cell
      // past its lines. The test for 0 avoids unsigned wrap-around.
      for (std::size_t j = l0 == 0 ? 0 : l0 - 1; j <= std::min(l1 + 1, ny - 1); ++j) {
        for (std::size_t i = k0 == 0 ? 0 : k0 - 1; i <= std::min(k1 + 1, nx - 1); ++i) {
          if (skip[j * nx + i]) continue;
          const auto c = corners(i, j);
          // Clips the contour edge p + t·pq against the four sides of the cell; what remains of
          // [t0, t1] lies inside. For a unit cell at the origin and an edge from (−1, 0.5) to (1,
          // 0.5), the left side raises t0 to about 0.5 and the right side holds t1 near 1, so the
          // cell is cut.
          double t0 = 0.0, t1 = 1.0;
          bool rejected = false;
          for (int s = 0; s < 4 && !rejected; ++s) {
            const Point2& a = c[s];
            const Point2 side{c[(s + 1) % 4][0] - a[0], c[(s + 1) % 4][1] - a[1]};
            const double length = std::sqrt(side[0] * side[0] + side[1] * side[1]);
            // Two corners at one position form no side and bound nothing.
            if (length == 0.0) continue;
            // Positive to the left of the side, which is inside as the corners run
            // counterclockwise. The margin shrinks the cell by 1e-9, so that an edge lying exactly
            // on a side, the normal case for an aligned contour, does not count as a cut.
            const double w = cross(side, {p[0] - a[0], p[1] - a[1]}) - 1e-9 * length;
            const double d = cross(side, pq);
            // Parallel to the side: the whole edge is on one side of it, so the sign of w alone
            // decides.
            if (d == 0.0) {
              rejected = w < 0;
            } else {
              const double t = -w / d;
              // The edge enters this side's half-plane when d is positive and leaves it when d is
              // negative; an empty interval means it misses the cell.
              if (d > 0) t0 = std::max(t0, t);
              else t1 = std::min(t1, t);
              rejected = t0 > t1;
            }
          }
          if (!rejected) skip[j * nx + i] = 1;
        }
      }
    }
  }
  // Measured between the lines, without snaps or welds. Such cells are left out of the core even
  // when they lie well inside the contour.
  for (std::size_t j = 0; j < ny; ++j)
    for (std::size_t i = 0; i < nx; ++i)
      if (grid.x_lines[i + 1] - grid.x_lines[i] > 2 * grid.hx || grid.y_lines[j + 1] - grid.y_lines[j] > 2 * grid.hy)
        skip[j * nx + i] = 1;
  const CornerRows rows(grid, snaps);
  std::vector<Point2> lower(nx + 1), upper(nx + 1);
  std::vector<std::uint8_t> flags(nx + 1);
  // The test point is the mean of the moved corners, the same ones used for the cut test, so both
  // tests look at the same quadrangle.
  return inside_cells(loops, nx, ny, skip, [&](std::size_t j, std::span<Point2> out) {
    rows.fill(j, lower, flags);
    rows.fill(j + 1, upper, flags);
    for (std::size_t i = 0; i < nx; ++i) {
      const Point2 c[4] = {lower[i], lower[i + 1], upper[i + 1], upper[i]};
      out[i] = {(c[0][0] + c[1][0] + c[2][0] + c[3][0]) * 0.25, (c[0][1] + c[1][1] + c[2][1] + c[3][1]) * 0.25};
    }
  }, check);
}

// Alternates between classifying and releasing: every snapped corner of a kept cell with quality
// under 0.3 goes back to its grid position. It edits the caller's snaps, and the returned mask
// belongs to the snaps that are left. A poor cell without snapped corners is kept.
CellMask release_poor_snaps(const PolylineGrid& grid, SnapMap& snaps, std::span<const std::vector<Point2>> loops,
                            std::size_t nx, std::size_t ny, const CancelCheck& check) {
  CellMask kept = classify_grid2_cells(grid, snaps, loops, nx, ny, check);
  std::vector<Point2> lower(nx + 1), upper(nx + 1);
  std::vector<std::uint8_t> low_snapped(nx + 1), up_snapped(nx + 1);
  for (;;) {
    std::vector<std::uint64_t> listed;
    // Rebuilt on each pass since it copies the snaps, which the previous pass has changed.
    const CornerRows rows(grid, snaps);
    for (std::size_t j = 0; j < ny; ++j) {
      check();
      rows.fill(j, lower, low_snapped);
      rows.fill(j + 1, upper, up_snapped);
      for (std::size_t i = 0; i < nx; ++i) {
        if (!kept[j * nx + i]) continue;
        const bool snapped[4] = {low_snapped[i] != 0, low_snapped[i + 1] != 0, up_snapped[i + 1] != 0, up_snapped[i] != 0};
        if (!(snapped[0] || snapped[1] || snapped[2] || snapped[3])) continue;
        if (!(quad_quality(lower[i], lower[i + 1], upper[i + 1], upper[i]) < 0.3)) continue;
        const std::size_t ci[4] = {i, i + 1, i + 1, i}, cj[4] = {j, j, j + 1, j + 1};
        for (int k = 0; k < 4; ++k)
          if (snapped[k]) listed.push_back(grid_key(ci[k], cj[k]));
      }
    }
    if (listed.empty()) return kept;
    std::sort(listed.begin(), listed.end());
    // Listed keys come from existing snaps, so each pass removes at least one and the loop ends.
    // Neighbouring cells may list a corner twice, which does no harm, and erasing keeps the key
    // order.
    std::erase_if(snaps, [&](const Snap& s) { return std::binary_search(listed.begin(), listed.end(), s.key); });
    // A released corner reshapes all cells around it, so cuts and inside tests are done again.
    kept = classify_grid2_cells(grid, snaps, loops, nx, ny, check);
  }
}

namespace {

// A size asked finer than the contour's spacing: every gap that would make a cell (at most three
// spacings wide) is cut into cells of about the size, and the spacing becomes the size.
void refine_axis(std::vector<double>& lines, double& spacing, double size) {
  // The negated comparison also turns away a NaN size. With spacing 1 and size 0.3, a gap of 1
  // becomes 3 cells, while a gap of 4 stays whole and is too wide to be a cell later.
  if (!(size > 0) || !(size < 0.75 * spacing) || lines.size() < 2) return;
  std::vector<double> out{lines[0]};
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const double a = lines[i], b = lines[i + 1], d = b - a;
    if (d <= 3 * spacing && d > 1.5 * size) {
      // The cap bounds how many lines a single gap can add when the size is tiny.
      const double pieces = std::min(std::round(d / size), 4096.0);
      for (double k = 1; k < pieces; ++k) out.push_back(a + k * d / pieces);
    }
    out.push_back(b);
  }
  lines = std::move(out);
  spacing = size;
}

// A contour far finer than the size asked: its lines would cross the whole domain at the contour's
// spacing. Only lines at least 0.9 size after the last kept one stay (the last line always, in
// place of a kept one too close before it), every gap wider than 1.5 size is cut into pieces of
// about the size, and the spacing becomes the size.
void coarsen_axis(std::vector<double>& lines, double& spacing, double size) {
  if (!(size > 0) || !(spacing < 0.5 * size) || lines.size() < 3) return;
  std::vector<double> kept{lines[0]};
  for (std::size_t i = 1; i + 1 < lines.size(); ++i)
    if (lines[i] - kept.back() >= 0.9 * size) kept.push_back(lines[i]);
  // The size check protects the first line, so an axis shorter than 0.9 size still has both its
  // ends.
  if (kept.size() > 1 && lines.back() - kept.back() < 0.9 * size) kept.pop_back();
  kept.push_back(lines.back());
  std::vector<double> out{kept[0]};
  for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
    const double a = kept[i], b = kept[i + 1], d = b - a;
    if (d > 1.5 * size) {
      const double pieces = std::min(std::round(d / size), 4096.0);
      for (double k = 1; k < pieces; ++k) out.push_back(a + k * d / pieces);
    }
    out.push_back(b);
  }
  lines = std::move(out);
  spacing = size;
}

// The lines' spacing brought to the size asked, from either side.
void fit_to_size(PolylineGrid& grid, double size) {
  // At most one of the two acts on an axis: refining sets the spacing to the size, which rules out
  // coarsening. Sizes from 0.75 to 2 times the spacing leave the lines as they are.
  refine_axis(grid.x_lines, grid.hx, size);
  refine_axis(grid.y_lines, grid.hy, size);
  coarsen_axis(grid.x_lines, grid.hx, size);
  coarsen_axis(grid.y_lines, grid.hy, size);
}

}  // namespace

// The domain supplies the geometry for lines and inside tests, while `contour` names the mesh
// nodes of the same loops. Grid work happens in the turned frame, and only new core nodes are
// turned back.
std::vector<FrontLoop> build_grid2_core(PavingMesh& mesh, const mesh_ops::ContourDomain& domain,
                                        std::span<const std::vector<std::uint32_t>> contour, double size,
                                        std::uint64_t band, const CancelCheck& check, std::string_view name) {
  // A direction within rounding of the axes is the axes (a domain in its own frame).
  double theta = contour_orientation(domain);
  // Just below π/2 the grid has the same axes as at 0, so both ends of the range are pulled to 0.
  if (theta < 1e-9 || theta > std::numbers::pi / 2 - 1e-9) theta = 0.0;
  const GridFrame frame = GridFrame::turned(theta);
  const mesh_ops::ContourDomain rotated = rotate_domain(domain, frame);
  std::vector<std::vector<Point2>> loops{rotated.outer.points};
  for (const auto& hole : rotated.holes) loops.push_back(hole.points);
  PolylineGrid grid = polyline_grid_lines(loops);
  fit_to_size(grid, size);
  const std::size_t lx = grid.x_lines.size(), ly = grid.y_lines.size();
  // Checked before the collapse, whose work grows with the number of lines on both axes. The
  // product is formed in double so that it cannot wrap.
  if (lx >= 2 && ly >= 2) refuse_large_grid(static_cast<double>(lx - 1) * static_cast<double>(ly - 1), name);
  check();

  std::vector<Point2> points;
  for (const auto& loop : loops) points.insert(points.end(), loop.begin(), loop.end());
  // A tiny positive floor keeps the index cell above zero when an axis has no extent.
  double cell = 2.2250738585072014e-308;
  if (lx >= 2) cell = std::max(cell, (grid.x_lines.back() - grid.x_lines.front()) / static_cast<double>(lx - 1));
  if (ly >= 2) cell = std::max(cell, (grid.y_lines.back() - grid.y_lines.front()) / static_cast<double>(ly - 1));
  {
    const ProximityGrid index = ProximityGrid::from_points(points, cell);
    // One index serves both calls, because collapsing moves grid lines and never the contour
    // points.
    collapse_thin_bands(grid, true, index, points);
    collapse_thin_bands(grid, false, index, points);
  }
  check();
  // No node has been added to the mesh yet, so falling back here leaves it untouched.
  if (grid.x_lines.size() < 2 || grid.y_lines.size() < 2) return plain_loops(contour);
  const std::size_t nx = grid.x_lines.size() - 1, ny = grid.y_lines.size() - 1;

  std::vector<std::uint32_t> ids;
  for (const auto& loop : contour) ids.insert(ids.end(), loop.begin(), loop.end());
  SnapMap snaps = snap_contour_nodes(grid, ids, gather_rotated_points(ids, frame, mesh.points), size);
  check();
  const CellMask kept = release_poor_snaps(grid, snaps, loops, nx, ny, check);
  // Only reports contour nodes and adds nothing, so it can be asked about a corner repeatedly.
  const VertexNode snapped = [&](std::size_t ix, std::size_t iy) {
    const Snap* s = find_snap(snaps, ix, iy);
    return s ? s->node : NodeMap::kNone;
  };
  // Reuses the contour's node at a snapped corner, so that core and contour share edges that
  // band_loops can cancel. Elsewhere each call adds a node, hence one call per vertex.
  const VertexNode vertex = [&](std::size_t ix, std::size_t iy) {
    const Snap* s = find_snap(snaps, ix, iy);
    return s ? s->node : mesh.add_node(frame.from_frame(grid_node_position(grid, ix, iy)), 0, 0);
  };
  return lay_core(mesh, kept, nx, ny, contour, band, snapped, vertex, check);
}

namespace {

constexpr double kLattice = 1099511627776.0;  // 2^40

// Counterclockwise, by swapping and negating only, so no rounding enters. A k of 4 means no turn,
// which from_own relies on when quarters is 0.
Point2 quarter_turns(Point2 p, int k) {
  for (int i = 0; i < (k & 3); ++i) p = {-p[1], p[0]};
  return p;
}

// The length-weighted mean direction (mod π/2) of the edges within 0.017 of `theta`, so that the
// edges of one side group give one direction, whichever of them comes first.
double mean_direction(const mesh_ops::ContourDomain& domain, double theta) {
  constexpr double kQuarter = std::numbers::pi / 2;
  double c = 0.0, s = 0.0;
  const auto add = [&](const mesh_ops::ContourLoop& loop) {
    const std::size_t n = loop.points.size();
    for (std::size_t i = 0; i < n; ++i) {
      const Point2& p = loop.points[i];
      const Point2& q = loop.points[(i + 1) % n];
      const double dx = q[0] - p[0], dy = q[1] - p[1], l = std::hypot(dx, dy);
      if (!(l > 0) || !std::isfinite(l)) continue;
      double r = std::remainder(std::atan2(dy, dx) - theta, kQuarter);  // in [−π/4, π/4]
      if (!(std::abs(r) <= 0.017)) continue;
      // The factor 4 makes directions a quarter turn apart add up instead of cancelling. Length 3
      // at r = 0 and length 1 at r = 0.01 give a mean of about 0.0025.
      c += l * std::cos(4 * r);
      s += l * std::sin(4 * r);
    }
  };
  add(domain.outer);
  for (const auto& hole : domain.holes) add(hole);
  // Accepted edges have a positive cosine, so c is 0 only when no edge was near theta.
  if (!(c > 0)) return theta;
  double t = std::fmod(theta + std::atan2(s, c) / 4, kQuarter);
  if (t < 0) t += kQuarter;
  // Adding π/2 to a tiny negative angle can round to π/2 itself, which is outside the range and
  // equals direction 0.
  return t >= kQuarter ? 0.0 : t;
}

}  // namespace

// Undoes own_frame's steps in reverse order: scale, centre, quarter turns, then the turn. The
// order matters because the centre was measured after the quarter turns.
Point2 OwnFrame::from_own(const Point2& p) const {
  const Point2 u{p[0] * scale + centre[0], p[1] * scale + centre[1]};
  return turn.from_frame(quarter_turns(u, 4 - quarters));
}

// Expects the contour nodes to come first in the mesh, outer loop then holes, in the order of
// `exact`. They get their exact coordinates back, as the frame's points were rounded; only the
// nodes after them go through from_own.
void OwnFrame::back(PavedMesh& m, const mesh_ops::ContourDomain& exact) const {
  std::size_t k = 0;
  const auto put = [&](const mesh_ops::ContourLoop& loop) {
    for (const Point2& p : loop.points) {
      PYM_ASSERT(k < m.points.size(), "OwnFrame::back: fewer nodes than contour points");
      m.points[k++] = p;
    }
  };
  put(exact.outer);
  for (const auto& hole : exact.holes) put(hole);
  PYM_ASSERT(k == m.contour_ids.size(), "OwnFrame::back: contour node count");
  for (std::size_t i = k; i < m.points.size(); ++i) m.points[i] = from_own(m.points[i]);
}

// Gives the domain in a frame where its longer side runs from −1 to 1, or nothing when the outer
// loop has under 3 points, the extent or area is not positive, a needed value is not finite, or
// neighbouring points nearly coincide.
std::optional<OwnFrame> own_frame(const mesh_ops::ContourDomain& domain) {
  OwnFrame f;
  f.turn = GridFrame::turned(mean_direction(domain, contour_orientation(domain)));
  std::vector<std::vector<Point2>> loops;
  loops.push_back(rotate_loop(domain.outer, f.turn).points);
  for (const auto& hole : domain.holes) loops.push_back(rotate_loop(hole, f.turn).points);
  if (loops[0].size() < 3) return std::nullopt;
  const auto box = [&](Point2& lo, Point2& hi) {
    lo = hi = loops[0][0];
    for (const Point2& p : loops[0])
      for (int a = 0; a < 2; ++a) {
        lo[a] = std::min(lo[a], p[a]);
        hi[a] = std::max(hi[a], p[a]);
      }
  };
  Point2 lo, hi;
  box(lo, hi);
  // Half the longer side. Quarter turns only swap the sides, so the value still holds when it
  // becomes the scale.
  const double extent = std::max(hi[0] - lo[0], hi[1] - lo[1]) / 2;
  if (!(extent > 0) || !std::isfinite(extent)) return std::nullopt;
  // The quarter turns: the area centroid's offset from the box centre furthest along +x, then the
  // larger spread along x, then the nodes' mean offset furthest along +x, then both offsets along
  // +y; values within 1e-7 of their scale tie.
  const AreaMoments m = area_moments(loops, loops[0][0]);
  if (!(m.area > 0) || !std::isfinite(m.centroid[0]) || !std::isfinite(m.centroid[1]) || !std::isfinite(m.xx) ||
      !std::isfinite(m.yy))
    return std::nullopt;
  const Point2 mid{(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2};
  const Point2 offset{m.centroid[0] - mid[0], m.centroid[1] - mid[1]};
  Point2 nodes{0.0, 0.0};
  std::size_t count = 0;
  for (const auto& pts : loops)
    for (const Point2& p : pts) {
      nodes = {nodes[0] + (p[0] - mid[0]), nodes[1] + (p[1] - mid[1])};
      ++count;
    }
  nodes = {nodes[0] / static_cast<double>(count), nodes[1] / static_cast<double>(count)};
  const double near = 1e-7 * extent, near_spread = 1e-7 * (std::abs(m.xx) + std::abs(m.yy));
  // The criteria for k quarter turns in order of priority. An odd k swaps the two second moments,
  // which flips the sign of their difference.
  const auto score = [&](int k) {
    const Point2 d = quarter_turns(offset, k), e = quarter_turns(nodes, k);
    return std::array<double, 5>{d[0], k % 2 ? m.yy - m.xx : m.xx - m.yy, e[0], d[1], e[1]};
  };
  const double tol[5] = {near, near_spread, near, near, near};
  std::array<bool, 4> in{true, true, true, true};
  // Each criterion removes the turns that fall short of the best one still in, so at least one
  // survives. A 2 × 4 upright rectangle with nodes at its corners ties on the centroid; the spread
  // keeps k = 1 and 3, the rest tie, and the lowest, 1, is taken.
  for (int c = 0; c < 5; ++c) {
    double best = -std::numeric_limits<double>::infinity();
    for (int k = 0; k < 4; ++k)
      if (in[k]) best = std::max(best, score(k)[c]);
    for (int k = 0; k < 4; ++k) in[k] = in[k] && score(k)[c] >= best - tol[c];
  }
  f.quarters = static_cast<int>(std::find(in.begin(), in.end(), true) - in.begin());
  for (auto& pts : loops)
    for (Point2& p : pts) p = quarter_turns(p, f.quarters);
  // The quarter turns have moved the box, so the centre has to be taken from the turned points.
  box(lo, hi);
  f.centre = {(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2};
  f.scale = extent;
  const double least = 1.0 / 268435456.0;  // 2^-28
  // The loop's points in the frame, rounded; none when two consecutive ones come too close.
  const auto own = [&](const mesh_ops::ContourLoop& loop,
                       const std::vector<Point2>& pts) -> std::optional<mesh_ops::ContourLoop> {
    mesh_ops::ContourLoop out{loop.nodes, {}};
    out.points.reserve(pts.size());
    for (const Point2& p : pts)
      out.points.push_back({std::nearbyint((p[0] - f.centre[0]) / f.scale * kLattice) / kLattice,
                            std::nearbyint((p[1] - f.centre[1]) / f.scale * kLattice) / kLattice});
    // Includes the closing pair from last to first. The limit equals 4096 lattice steps, so
    // rounding is small against any edge that passes.
    for (std::size_t i = 0; i < out.points.size(); ++i) {
      const Point2& a = out.points[i];
      const Point2& b = out.points[(i + 1) % out.points.size()];
      if (!(std::hypot(b[0] - a[0], b[1] - a[1]) >= least)) return std::nullopt;
    }
    return out;
  };
  auto outer = own(domain.outer, loops[0]);
  if (!outer) return std::nullopt;
  f.domain.outer = std::move(*outer);
  // loops[0] is the outer loop, so hole h has its turned points at h + 1. A single rejected hole
  // rejects the whole frame.
  for (std::size_t h = 0; h < domain.holes.size(); ++h) {
    auto hole = own(domain.holes[h], loops[h + 1]);
    if (!hole) return std::nullopt;
    f.domain.holes.push_back(std::move(*hole));
  }
  return f;
}

}  // namespace pym::paving::internal
