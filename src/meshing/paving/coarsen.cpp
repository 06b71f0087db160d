#include "meshing/paving/coarsen.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <variant>
#include <vector>

#include "meshing/paving/fill_loop.hpp"
#include "meshing/planar.hpp"

namespace pym::paving::internal {

namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr int kMaxRounds = 4;  // rows laid at most, each without the runs the last could not split

// The angle of the unmeshed region at b, between the sides to c and to a (as a row measures it).
double region_angle(const Point2& a, const Point2& b, const Point2& c) {
  const double t = corner_angle(a, b, c);
  return t < 0.0 ? t + 2.0 * std::numbers::pi : t;
}

// A row side: the angle nearest to a half turn among the quarter turns.
bool is_side(double theta) { return std::round(theta / kHalfPi) == 2.0; }

double distance(const Point2& a, const Point2& b) { return std::hypot(b[0] - a[0], b[1] - a[1]); }

std::size_t next_of(std::size_t i, std::size_t n) { return i + 1 == n ? 0 : i + 1; }
std::size_t prev_of(std::size_t i, std::size_t n) { return i == 0 ? n - 1 : i - 1; }

// The loop as the coarsening row reads it, by position.
struct LoopView {
  const PavingMesh& mesh;
  std::span<const std::uint32_t> loop, nodes;
  std::span<const Point2> positions;
  std::span<const double> sizes;
  std::size_t n() const { return loop.size(); }
  std::size_t next(std::size_t i) const { return next_of(i, loop.size()); }
  std::size_t prev(std::size_t i) const { return prev_of(i, loop.size()); }
};

// The runs taken: group[i] marks a run starting at position i, inner[i] a position inside one.
struct Runs {
  std::vector<std::uint8_t> group, inner;
};

// Per edge i (from position i to the next), whether it is short between two nodes that coarsen.
// `passed_over` is set when a short edge is left out for an end that does not coarsen.
std::vector<std::uint8_t> short_edges(const LoopView& v, bool& passed_over) {
  const std::size_t n = v.n();
  std::vector<std::uint8_t> fine(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = v.next(i);
    const double l = distance(v.positions[i], v.positions[j]);
    const bool short_edge = l > 0 && l <= kFineEdge * std::min(v.sizes[i], v.sizes[j]);
    const bool ends = coarsens(v.mesh, v.nodes[i]) && coarsens(v.mesh, v.nodes[j]);
    fine[i] = short_edge && ends ? 1 : 0;
    passed_over = passed_over || (short_edge && !ends);
  }
  return fine;
}

// Per position, whether the loop runs straight on there (a row side).
std::vector<std::uint8_t> side_positions(const LoopView& v) {
  const std::size_t n = v.n();
  std::vector<std::uint8_t> side(n);
  for (std::size_t i = 0; i < n; ++i)
    side[i] = is_side(region_angle(v.positions[v.prev(i)], v.positions[i], v.positions[v.next(i)])) ? 1 : 0;
  return side;
}

// Whether the three edges from position i are of about one length (the longest at most twice the
// shortest): the run's four quadrangles are only sound on such a run.
bool even_run(const LoopView& v, std::size_t i) {
  double lo = std::numeric_limits<double>::infinity(), hi = 0;
  for (int k = 0; k < 3; ++k, i = v.next(i)) {
    const double l = distance(v.positions[i], v.positions[v.next(i)]);
    lo = std::min(lo, l);
    hi = std::max(hi, l);
  }
  return hi <= 2 * lo;
}

// Runs of three short edges, taken from the start of a run of them (from 0 when the whole loop is
// one); the two nodes inside a run leave the front.
Runs pick_runs(const LoopView& v, std::span<const std::uint8_t> fine, std::span<const std::uint8_t> side) {
  const std::size_t n = v.n();
  const bool all = std::all_of(fine.begin(), fine.end(), [](std::uint8_t f) { return f != 0; });
  std::size_t start = 0;
  if (!all)
    while (!(fine[start] && !fine[v.prev(start)])) ++start;
  Runs runs{std::vector<std::uint8_t>(n, 0), std::vector<std::uint8_t>(n, 0)};
  for (std::size_t count = 0; count < n;) {
    const std::size_t i = (start + count) % n, i1 = v.next(i), i2 = v.next(i1);
    const std::size_t i3 = v.next(i2);
    if (count + 3 <= n && fine[i] && fine[i1] && fine[i2] && side[v.prev(i)] && side[i] && side[i1] && side[i2] &&
        side[i3] && side[v.next(i3)] && even_run(v, i)) {
      runs.group[i] = 1;
      runs.inner[i1] = runs.inner[i2] = 1;
      count += 3;
    } else {
      ++count;
    }
  }
  return runs;
}

std::vector<std::size_t> kept_positions(const Runs& runs) {
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < runs.inner.size(); ++i)
    if (!runs.inner[i]) kept.push_back(i);
  return kept;
}

void drop_run(const LoopView& v, Runs& runs, std::size_t i) {
  runs.group[i] = 0;
  runs.inner[v.next(i)] = runs.inner[v.next(v.next(i))] = 0;
}

// Drops the runs whose ends would turn into row ends (a kept position sharper than 135°); returns
// the positions left, empty when no run or fewer than four positions are left.
std::vector<std::size_t> drop_sharp_ends(const LoopView& v, Runs& runs) {
  const std::size_t n = v.n();
  std::vector<std::size_t> kept = kept_positions(runs);
  if (kept.size() < 4) return {};
  const std::size_t m = kept.size();
  bool dropped = false;
  for (std::size_t r = 0; r < m; ++r) {
    const std::size_t i = kept[r];
    const double theta =
        region_angle(v.positions[kept[(r + m - 1) % m]], v.positions[i], v.positions[kept[(r + 1) % m]]);
    if (theta >= 0.75 * std::numbers::pi) continue;
    // i ends a run before it, starts one after it, or both.
    if (runs.group[i]) {
      drop_run(v, runs, i);
      dropped = true;
    }
    const std::size_t before = (i + n - 3) % n;
    if (runs.group[before] && runs.inner[v.prev(i)]) {
      drop_run(v, runs, before);
      dropped = true;
    }
  }
  if (!dropped) return kept;
  if (std::none_of(runs.group.begin(), runs.group.end(), [](std::uint8_t g) { return g != 0; })) return {};
  kept = kept_positions(runs);
  if (kept.size() < 4) return {};
  return kept;
}

// Heights that grow along the loop by at most kGrade of the edge between two positions, so that
// the row's front does not step where the loop passes from short edges to long ones.
constexpr double kGrade = 0.5;
void grade(std::vector<double>& height, std::span<const double> edge) {
  const std::size_t m = height.size();
  for (int sweep = 0; sweep < 2; ++sweep) {
    for (std::size_t r = 1; r <= m; ++r) {
      const std::size_t q = r % m, p = r - 1;
      height[q] = std::min(height[q], height[p] + kGrade * edge[p]);
    }
    for (std::size_t r = m; r-- > 0;) {
      const std::size_t q = (r + 1) % m;
      height[r] = std::min(height[r], height[q] + kGrade * edge[r]);
    }
  }
}

// Heights: two thirds of the mean edge at each position (a run of three short edges of length l
// gets 2 l, which makes its quadrangles' corners 45° to 135° on a straight run), at most the size,
// smoothed along the loop; then no higher than the shorter edge at the position, so that the row
// does not fold where short and long edges meet (around a corner).
std::vector<double> row_heights(std::span<const Point2> points, std::span<const double> sizes, double factor) {
  const std::size_t m = points.size();
  std::vector<double> edge(m), height(m), smoothed(m);
  for (std::size_t r = 0; r < m; ++r) edge[r] = distance(points[r], points[(r + 1) % m]);
  for (std::size_t r = 0; r < m; ++r) height[r] = std::min((edge[(r + m - 1) % m] + edge[r]) / 3.0, sizes[r]);
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t r = 0; r < m; ++r)
      smoothed[r] = (height[(r + m - 1) % m] + 2.0 * height[r] + height[(r + 1) % m]) / 4.0;
    height.swap(smoothed);
  }
  for (std::size_t r = 0; r < m; ++r) height[r] = factor * std::min(height[r], std::min(edge[(r + m - 1) % m], edge[r]));
  grade(height, edge);
  return height;
}

// The row along the kept positions, raised (up to the size) around the positions where a cell
// does not come out convex: beside a row end between a short and a long edge only a taller row
// stays convex. Null when six attempts do not lay it.
const Row* lay_raised(const RowFrame& frame, std::span<const Point2> points, std::span<const double> height,
                      std::span<const double> sizes) {
  const std::size_t m = height.size();
  std::vector<double> factors(m, 1.0), heights(m);
  for (int attempt = 0; attempt < 6; ++attempt) {
    for (std::size_t r = 0; r < m; ++r) heights[r] = std::min(height[r] * factors[r], sizes[r]);
    const auto made = frame.row(points, heights);
    if (const auto* row = std::get_if<const Row*>(&made)) return *row;
    const auto& named = std::get<std::vector<std::uint64_t>>(made);
    if (named.empty()) return nullptr;
    for (const std::uint64_t q : named) {
      factors[q] *= 2.0;
      factors[(q + 1) % m] *= 1.5;
      factors[(q + m - 1) % m] *= 1.5;
    }
  }
  return nullptr;
}

// Each run's side cell (a0, a3, b3, b0) of the laid row becomes four quadrangles around two inner
// points. The runs where that fails (a quadrangle not convex, or no such side cell in the row) are
// listed by their first position instead, once each.
std::variant<Row, std::vector<std::size_t>> split_side_cells(const LoopView& v, const Runs& runs,
                                                             std::span<const std::size_t> kept, const Row& row) {
  const std::size_t n = v.n();
  Row out;
  out.new_points = row.new_points;
  out.ring = row.ring;
  std::vector<std::size_t> failed;
  std::vector<std::uint8_t> found(n, 0);
  const auto at = [&](const RowCorner& c) { return c.kind == 0 ? v.mesh.points[c.value] : out.new_points[c.value]; };
  for (std::size_t k = 0; k < row.cells.size(); ++k) {
    const auto& cell = row.cells[k];
    const std::size_t i = kept[row.origins[k]];
    const bool side_cell = runs.group[i] && cell[0] == RowCorner{0, v.nodes[i]} && cell[1].kind == 0 &&
                           cell[1].value == v.nodes[(i + 3) % n] && cell[2].kind == 1 && cell[3].kind == 1;
    if (!side_cell) {
      out.cells.push_back(cell);
      out.origins.push_back(i);
      continue;
    }
    found[i] = 1;
    const RowCorner a0 = cell[0], a3 = cell[1], b3 = cell[2], b0 = cell[3];
    const RowCorner a1{0, v.nodes[v.next(i)]}, a2{0, v.nodes[v.next(v.next(i))]};
    const Point2 p0 = at(b0), p3 = at(b3), q1 = at(a1), q2 = at(a2);
    const Point2 d{p3[0] - p0[0], p3[1] - p0[1]};
    const Point2 m1p{(q1[0] + p0[0] + d[0] / 3.0) / 2.0, (q1[1] + p0[1] + d[1] / 3.0) / 2.0};
    const Point2 m2p{(q2[0] + p0[0] + 2.0 * d[0] / 3.0) / 2.0, (q2[1] + p0[1] + 2.0 * d[1] / 3.0) / 2.0};
    const auto index = static_cast<std::uint32_t>(out.new_points.size());
    const RowCorner m1{1, index}, m2{1, index + 1};
    const std::array<std::array<RowCorner, 4>, 4> quads{std::array<RowCorner, 4>{a0, a1, m1, b0},
                                                        std::array<RowCorner, 4>{a1, a2, m2, m1},
                                                        std::array<RowCorner, 4>{a2, a3, b3, m2},
                                                        std::array<RowCorner, 4>{m1, m2, b3, b0}};
    out.new_points.push_back(m1p);
    out.new_points.push_back(m2p);
    if (!std::all_of(quads.begin(), quads.end(),
                     [&](const auto& c) { return quad_is_convex(at(c[0]), at(c[1]), at(c[2]), at(c[3])); })) {
      failed.push_back(i);
      continue;
    }
    for (const auto& c : quads) {
      out.cells.push_back(c);
      out.origins.push_back(i);
    }
  }
  for (const std::size_t i : kept)
    if (runs.group[i] && !found[i]) failed.push_back(i);
  if (!failed.empty()) return failed;
  return out;
}

// The row over the runs taken, laid and its runs' side cells split; else the runs whose split failed,
// or nothing when the row cannot be laid.
std::variant<Row, std::vector<std::size_t>, std::monostate> lay_runs(const LoopView& v, const FrontStore& store,
                                                                     Runs& runs, double factor) {
  const std::vector<std::size_t> kept = drop_sharp_ends(v, runs);
  if (kept.empty()) return std::monostate{};
  const std::size_t m = kept.size();
  std::vector<std::uint32_t> entries(m), kept_nodes(m);
  std::vector<Point2> kept_points(m);
  std::vector<double> kept_sizes(m);
  for (std::size_t r = 0; r < m; ++r) {
    entries[r] = v.loop[kept[r]];
    kept_nodes[r] = v.nodes[kept[r]];
    kept_points[r] = v.positions[kept[r]];
    kept_sizes[r] = v.sizes[kept[r]];
  }
  const std::vector<double> height = row_heights(kept_points, kept_sizes, factor);
  const PositionLength target = [&](std::uint64_t r) { return kept_sizes[r]; };
  const RowFrame frame(store, entries, kept_nodes, kept_points, target);
  const Row* laid = lay_raised(frame, v.mesh.points, height, kept_sizes);
  if (!laid) return std::monostate{};
  auto split = split_side_cells(v, runs, kept, *laid);
  if (auto* row = std::get_if<Row>(&split)) return std::move(*row);
  return std::get<std::vector<std::size_t>>(std::move(split));
}

}  // namespace

bool coarsens(const PavingMesh& mesh, std::uint32_t v) {
  return mesh.coarsen_inside || mesh.on_contour[v] != 0 || (v < mesh.fine_front.size() && mesh.fine_front[v] != 0);
}

std::optional<Row> coarsening_row(const PavingMesh& mesh, const FrontStore& store, std::span<const std::uint32_t> loop,
                                  std::span<const std::uint32_t> nodes, std::span<const Point2> positions,
                                  std::span<const double> sizes, double factor, bool* passed_over) {
  const LoopView v{mesh, loop, nodes, positions, sizes};
  const std::size_t n = loop.size();
  if (n < 7) return std::nullopt;
  bool passed = false;
  const std::vector<std::uint8_t> fine = short_edges(v, passed);
  if (passed_over) *passed_over = *passed_over || passed;
  if (std::none_of(fine.begin(), fine.end(), [](std::uint8_t f) { return f != 0; })) return std::nullopt;
  Runs runs = pick_runs(v, fine, side_positions(v));
  // A few short edges among longer ones are left to the rows: a quarter of the loop's edges at
  // least must go into runs.
  if (12 * static_cast<std::size_t>(std::count(runs.group.begin(), runs.group.end(), 1)) < n) return std::nullopt;
  // The runs whose split fails are dropped and the row laid again, a bounded number of times.
  for (int round = 0; round < kMaxRounds; ++round) {
    auto made = lay_runs(v, store, runs, factor);
    if (auto* row = std::get_if<Row>(&made)) return std::move(*row);
    const auto* failed = std::get_if<std::vector<std::size_t>>(&made);
    if (!failed) return std::nullopt;
    for (const std::size_t i : *failed) drop_run(v, runs, i);
    if (std::none_of(runs.group.begin(), runs.group.end(), [](std::uint8_t g) { return g != 0; })) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace pym::paving::internal
