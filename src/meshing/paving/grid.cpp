/*
 * Fills the middle of a contour with a structured grid of quads and returns the front loops that
 * bound the band left to be paved. Control runs from grid_front_loops to build_tensor_grid, which
 * turns the contour into an aligned frame and places the lines, then to build_grid_core, which
 * finds the cells inside, and to lay_core, which trims them, adds the quads and traces the loops.
 * The steps share row-major cell masks (cell ix, iy at iy·nx + ix) over vertices numbered nx + 1
 * by ny + 1. Grid work is done in turned coordinates; new nodes are turned back as they enter the
 * mesh. The trimming must be finished before the first quad is added, because the outline is read
 * from the same final mask.
 */
#include "meshing/paving/grid.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <queue>
#include <string>
#include <unordered_map>

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/saturate.hpp"
#include "meshing/bucket_grid.hpp"

namespace pym::paving::internal {

namespace {

constexpr double kQuarter = std::numbers::pi / 2;
// In radians, a little under one degree: two directions closer than this modulo π/2 count as
// aligned.
constexpr double kAlignTol = 0.017;
constexpr double kAlignHigh = 1.5537963267948967;  // π/2 − 0.017

// A sum kept as an unevaluated pair hi + lo (error-free additions).
struct Sum2 {
  double hi = 0.0, lo = 0.0;
  // The rounding error of the addition to hi goes into lo, so it is still there when value() adds
  // the two at the end.
  Sum2 plus(double x) const {
    const TwoDoubles t = two_sum(hi, x);
    return {t.x, lo + t.y};
  }
  Sum2 plus(const Sum2& o) const {
    const TwoDoubles t = two_sum(hi, o.hi);
    return {t.x, lo + o.lo + t.y};
  }
  // Used to take one prefix sum from another: the carried errors keep a short window accurate even
  // when both prefixes are long.
  Sum2 minus(const Sum2& o) const { return plus(Sum2{-o.hi, -o.lo}); }
  double value() const { return hi + lo; }
};

// A directed edge packed with its start in the high half, so sorting by key groups the edges by
// start node; band_loops relies on this to find a node's leaving edges as one range.
std::uint64_t edge_key(std::uint32_t from, std::uint32_t to) { return (std::uint64_t{from} << 32) | to; }

}  // namespace

std::size_t cell_of(std::span<const double> lines, double v) {
  PYM_ASSERT(lines.size() >= 2, "cell_of: fewer than two lines");
  const auto m = static_cast<std::size_t>(std::upper_bound(lines.begin(), lines.end(), v) - lines.begin());
  if (m == 0) return 0;
  return std::min(m - 1, lines.size() - 2);
}

// Rotation by minus the frame's angle, so that a direction at that angle lands on the x axis. The
// identity case returns the point itself, free of any rounding.
Point2 GridFrame::to_frame(const Point2& p) const {
  if (identity()) return p;
  return {c * p[0] + s * p[1], c * p[1] - s * p[0]};
}

// The inverse rotation of to_frame (the transposed matrix), used to put grid vertices back into
// the mesh's own coordinates.
Point2 GridFrame::from_frame(const Point2& p) const {
  if (identity()) return p;
  return {c * p[0] - s * p[1], s * p[0] + c * p[1]};
}

GridFrame GridFrame::turned(double theta) {
  if (theta == 0.0) return {};
  return {std::cos(theta), std::sin(theta)};
}

// Vertices are stored row by row, each at kNone until set, which is how callers tell a vertex that
// has no node yet.
NodeMap::NodeMap(std::size_t columns, std::size_t rows)
    : columns_(columns), rows_(rows), nodes_(columns * rows, kNone) {}

std::uint32_t NodeMap::find(std::size_t ix, std::size_t iy) const {
  PYM_ASSERT(ix < columns_ && iy < rows_, "NodeMap: vertex out of range");
  return nodes_[iy * columns_ + ix];
}

void NodeMap::set(std::size_t ix, std::size_t iy, std::uint32_t node) {
  PYM_ASSERT(ix < columns_ && iy < rows_, "NodeMap: vertex out of range");
  nodes_[iy * columns_ + ix] = node;
}

// An edge is aligned when its smaller extent is at most a quarter of its larger one, about 14° off
// the axis. (4, 1) is x-aligned, (4, 2) is oblique. The tests against zero make an edge of no
// length oblique instead of x-aligned.
EdgeClass edge_class(const Point2& p, const Point2& q) {
  const double dx = q[0] - p[0], dy = q[1] - p[1];
  if (dx != 0.0 && std::abs(dy) <= 0.25 * std::abs(dx)) return EdgeClass::XAligned;
  if (dy != 0.0 && std::abs(dx) <= 0.25 * std::abs(dy)) return EdgeClass::YAligned;
  return EdgeClass::Oblique;
}

namespace {

// The contour edge direction (mod π/2) gathering the most aligned length (ties: the smallest
// angle), that length, the length aligned with the axes and the perimeter.
struct Alignment {
  // The start of −1 is below any real length, so the first direction tried replaces it. With no
  // usable edge it stays −1, and both orientation functions then refuse the edge direction.
  double best = 0.0, best_length = -1.0, axes = 0.0, perimeter = 0.0;
};

// Reduces each edge to a direction in [0, π/2) and a length, sorts them by direction, and scores
// each distinct direction by the length aligned with it. Prefix sums and binary searches make a
// score logarithmic in the number of edges instead of linear.
Alignment edge_alignment(const mesh_ops::ContourDomain& domain) {
  struct Dir {
    double a, l;
  };
  std::vector<Dir> dirs;
  const auto add = [&](const mesh_ops::ContourLoop& loop) {
    const std::size_t n = loop.points.size();
    for (std::size_t i = 0; i < n; ++i) {
      const Point2& p = loop.points[i];
      const Point2& q = loop.points[(i + 1) % n];
      const double dx = q[0] - p[0], dy = q[1] - p[1];
      const double d2 = dx * dx + dy * dy;
      // Repeated points give an edge without a direction.
      if (d2 == 0.0) continue;
      // fmod keeps the sign of its first argument, so edges pointing down give a negative
      // remainder that is shifted up by π/2: −30° becomes 60°. Opposite and perpendicular edges
      // thus share one direction.
      double a = std::fmod(std::atan2(dy, dx), kQuarter);
      if (a < 0) a += kQuarter;
      if (a >= kQuarter) a = 0.0;  // a tiny negative remainder rounds up to π/2, which is 0
      // A NaN would break the ordering that the sort and the partition searches below depend on.
      PYM_ASSERT(!std::isnan(a) && !std::isnan(d2), "grid_orientation: direction is not a number");
      dirs.push_back({a, std::sqrt(d2)});
    }
  };
  add(domain.outer);
  for (const auto& hole : domain.holes) add(hole);
  if (dirs.empty()) return {};
  std::stable_sort(dirs.begin(), dirs.end(), [](const Dir& x, const Dir& y) { return x.a < y.a; });

  // Prefix sums of the lengths in direction order: an aligned length is a few windows of them.
  const std::size_t n = dirs.size();
  // prefix[k] is the length of the first k directions, so the directions i to j − 1 together
  // measure prefix[j] − prefix[i].
  std::vector<Sum2> prefix(n + 1);
  for (std::size_t k = 0; k < n; ++k) prefix[k + 1] = prefix[k].plus(dirs[k].l);
  const auto first = [&](std::size_t lo, std::size_t hi, auto&& below) {  // first k in [lo, hi) not below
    return static_cast<std::size_t>(
        std::partition_point(dirs.begin() + static_cast<std::ptrdiff_t>(lo),
                             dirs.begin() + static_cast<std::ptrdiff_t>(hi), [&](const Dir& d) { return below(d.a); }) -
        dirs.begin());
  };
  const auto window = [&](std::size_t i, std::size_t j) { return prefix[j].minus(prefix[i]); };
  // Length of the edges whose direction lies within kAlignTol of t, either side, modulo π/2. The
  // offset r of a direction from t counts when it is near 0 or near π/2. With t = 1.565 and a =
  // 0.001, r = 0.001 − 1.565 + 1.5708 ≈ 0.007, so the two match across the wrap.
  const auto aligned = [&](double t) {
    const std::size_t mid = first(0, n, [&](double a) { return a < t; });
    // a ≥ t: r = a − t; a < t: r = (a − t) + π/2.
    const std::size_t near_end = first(mid, n, [&](double a) { return a - t <= kAlignTol; });
    const std::size_t far_start = first(mid, n, [&](double a) { return a - t < kAlignHigh; });
    const std::size_t wrap_end = first(0, mid, [&](double a) { return (a - t) + kQuarter <= kAlignTol; });
    const std::size_t wrap_start = first(0, mid, [&](double a) { return (a - t) + kQuarter < kAlignHigh; });
    // r grows with a on each side of mid, so each side gives one window at its start and one at
    // its end. The max keeps those two from overlapping, so no edge is counted twice.
    Sum2 s = window(mid, near_end).plus(window(std::max(far_start, near_end), n));
    s = s.plus(window(0, wrap_end)).plus(window(std::max(wrap_start, wrap_end), mid));
    return s.value();
  };
  Alignment out;
  out.perimeter = prefix[n].value();
  out.axes = aligned(0.0);
  for (std::size_t k = 0; k < n; ++k) {
    // Equal directions are neighbours after the sort and would give the same score.
    if (k > 0 && dirs[k].a == dirs[k - 1].a) continue;
    const double length = aligned(dirs[k].a);
    // Strictly greater, with directions tried in ascending order, so a tie keeps the smallest
    // angle.
    if (length > out.best_length) {
      out.best = dirs[k].a;
      out.best_length = length;
    }
  }
  return out;
}

// The direction (mod π/2) of the major principal axis of the outer loop's area, 0 when it has none
// (second moments equal within 1e-6).
double principal_direction(const mesh_ops::ContourLoop& loop) {
  if (loop.points.size() < 3) return 0.0;
  // Moments are taken relative to a point of the loop, which keeps the products small when the
  // contour lies far from the origin.
  const AreaMoments m = area_moments(std::span<const std::vector<Point2>>(&loop.points, 1), loop.points[0]);
  // Written as a negation so that a NaN area is turned away together with a zero one.
  if (!(m.area != 0)) return 0.0;
  const double ixx = m.xx, iyy = m.yy, ixy = m.xy;
  // A nearly isotropic area has no axis but the rounding's.
  if (!(std::hypot(ixx - iyy, 2 * ixy) > 1e-6 * (std::abs(ixx) + std::abs(iyy)))) return 0.0;
  // Half the angle of (xx − yy, 2·xy) is the axis of the larger second moment. A loop run the
  // other way negates all three moments, which turns this by π/2 and so disappears in the
  // reduction below.
  const double t = 0.5 * std::atan2(2 * ixy, ixx - iyy);
  if (!std::isfinite(t)) return 0.0;
  double r = std::fmod(t, kQuarter);
  if (r < 0) r += kQuarter;
  return r >= kQuarter ? 0.0 : r;
}

}  // namespace

// Area, centroid and second moments of the region bounded by the loops, summed edge by edge over
// the triangles from o. Loops of opposite direction subtract, so holes must run against the outer
// loop to be taken out.
AreaMoments area_moments(std::span<const std::vector<Point2>> loops, const Point2& o) {
  double a = 0, cx = 0, cy = 0, xx = 0, yy = 0, xy = 0;
  for (const auto& pts : loops) {
    const std::size_t n = pts.size();
    for (std::size_t i = 0; i < n; ++i) {
      const double x0 = pts[i][0] - o[0], y0 = pts[i][1] - o[1];
      const double x1 = pts[(i + 1) % n][0] - o[0], y1 = pts[(i + 1) % n][1] - o[1];
      // Twice the signed area of the triangle formed by o and the edge; each sum below weights it
      // by a polynomial in the edge's ends.
      const double c = x0 * y1 - x1 * y0;
      a += c;
      cx += (x0 + x1) * c;
      cy += (y0 + y1) * c;
      xx += (x0 * x0 + x0 * x1 + x1 * x1) * c;
      yy += (y0 * y0 + y0 * y1 + y1 * y1) * c;
      xy += (x0 * y1 + 2 * x0 * y0 + 2 * x1 * y1 + x1 * y0) * c;
    }
  }
  AreaMoments m;
  m.area = a * 0.5;
  // Without an area (zero or NaN) there is nothing to divide by: the centroid and second moments
  // stay at their defaults, so callers must test the area first.
  if (!(m.area != 0)) return m;
  cx /= 6 * m.area;
  cy /= 6 * m.area;
  m.centroid = {o[0] + cx, o[1] + cy};
  // Shifts the moments from o to the centroid. For a unit square with o at its corner the sum is
  // 4, so 4/12 − 1·0.5² = 1/12.
  m.xx = xx / 12 - m.area * cx * cx;
  m.yy = yy / 12 - m.area * cy * cy;
  m.xy = xy / 24 - m.area * cx * cy;
  return m;
}

// Turns the grid only when that clearly pays: the best direction must hold at least a fifth of the
// perimeter and beat the axes by more than 2 % of it. With perimeter 100 and 30 along the axes, a
// best length of 31 leaves the grid unturned and 33 turns it.
double grid_orientation(const mesh_ops::ContourDomain& domain) {
  const Alignment al = edge_alignment(domain);
  if (!(al.best_length > al.axes) || 0.2 * al.perimeter > al.best_length ||
      al.best_length <= al.axes + 0.02 * al.perimeter)
    return 0.0;
  return al.best;
}

// Unlike grid_orientation this does not favour the axes: any direction holding a fifth of the
// perimeter is taken, and otherwise the outer loop's principal axis decides.
double contour_orientation(const mesh_ops::ContourDomain& domain) {
  const Alignment al = edge_alignment(domain);
  if (al.best_length >= 0.2 * al.perimeter && al.best_length > 0) return al.best;
  return principal_direction(domain.outer);
}

// Only the points are turned; the node numbers are copied, so entry i of both lists still
// describes the same contour node.
mesh_ops::ContourLoop rotate_loop(const mesh_ops::ContourLoop& loop, const GridFrame& frame) {
  mesh_ops::ContourLoop out{loop.nodes, {}};
  out.points.reserve(loop.points.size());
  for (const Point2& p : loop.points) out.points.push_back(frame.to_frame(p));
  return out;
}

mesh_ops::ContourDomain rotate_domain(const mesh_ops::ContourDomain& domain, const GridFrame& frame) {
  mesh_ops::ContourDomain out{rotate_loop(domain.outer, frame), {}};
  for (const auto& hole : domain.holes) out.holes.push_back(rotate_loop(hole, frame));
  return out;
}

// Splits the closed contour into maximal chains of edges of one aligned class. Each run gets its
// points' coordinates along the axis, from the lower end to the upper, and the mean of their other
// coordinate. Oblique edges belong to no run.
std::vector<AxisRun> axis_runs(std::span<const Point2> points) {
  const std::size_t n = points.size();
  std::vector<AxisRun> runs;
  if (n < 2) return runs;
  std::vector<EdgeClass> cls(n);
  for (std::size_t k = 0; k < n; ++k) cls[k] = edge_class(points[k], points[(k + 1) % n]);
  // Start where the class changes, so that a run passing over the end of the list is not cut in
  // two. When all edges share one class there is no such place and 0 serves as well.
  std::size_t s = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (cls[(k + n - 1) % n] != cls[k]) {
      s = k;
      break;
    }
  }
  std::size_t pos = 0;
  while (pos < n) {
    const EdgeClass c = cls[(s + pos) % n];
    if (c == EdgeClass::Oblique) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    while (pos < n && cls[(s + pos) % n] == c) ++pos;
    const std::size_t axis = c == EdgeClass::XAligned ? 0 : 1;
    AxisRun run;
    run.edge_class = c;
    double cross = 0.0;
    // Inclusive of pos: a run of m edges has m + 1 points, the last being the start of the edge
    // that ended the run.
    for (std::size_t k = start; k <= pos; ++k) {
      const Point2& p = points[(s + k) % n];
      run.along.push_back(p[axis]);
      cross += p[1 - axis];
    }
    run.cross = cross / static_cast<double>(run.along.size());
    // The contour may travel either way along the axis, while subdivide_gaps reads along[0] as the
    // lower end. Only the ends are compared; points between them may still step back.
    if (run.along.front() > run.along.back()) std::reverse(run.along.begin(), run.along.end());
    runs.push_back(std::move(run));
  }
  return runs;
}

// Replaces clusters of nearby values by their means. A value joins while it is within tol of the
// mean so far, not of its neighbour, so a chain of small steps cannot grow without limit: 0, 0.4,
// 0.8 with tol 0.5 give 0.2 and 0.8, since 0.8 − 0.2 exceeds 0.5.
std::vector<double> merge_close_lines(std::vector<double> values, double tol) {
  for (const double v : values) PYM_ASSERT(!std::isnan(v), "merge_close_lines: a line is not a number");
  std::stable_sort(values.begin(), values.end());
  std::vector<double> out;
  double sum = 0.0;
  std::size_t count = 0;
  for (const double v : values) {
    if (count == 0 || v - sum / static_cast<double>(count) <= tol) {
      sum += v;
      ++count;
    } else {
      out.push_back(sum / static_cast<double>(count));
      sum = v;
      count = 1;
    }
  }
  // The last cluster is still open when the values run out; an empty list has none and gives an
  // empty result.
  if (count > 0) out.push_back(sum / static_cast<double>(count));
  return out;
}

// Keeps the given lines and fills the gaps between them. A gap spanned by a contour side takes
// over that side's spacing, so that grid vertices can meet contour nodes; other gaps are cut
// evenly into steps near size.
std::vector<double> subdivide_gaps(std::span<const double> lines, std::span<const AxisRun> runs, double size) {
  const std::size_t n = lines.size();
  if (n < 2) return {lines.begin(), lines.end()};
  const auto even = [](std::vector<double>& out, double e, double g, std::uint64_t d, std::uint64_t from,
                       std::uint64_t to) {
    for (std::uint64_t i = from; i < to; ++i) out.push_back(e + static_cast<double>(i) * g / static_cast<double>(d));
  };
  std::vector<double> out;
  // With this many lines the matching is skipped and the inner lines are dropped: only the first
  // and last stay, with even steps between them.
  if (n > 4096) {
    const double first = lines.front(), last = lines.back();
    const std::uint64_t m = std::max<std::uint64_t>(1, saturating_cast<std::uint64_t>(std::round((last - first) / size)));
    even(out, first, last - first, m, 0, m + 1);
    return out;
  }
  // The runs that can side a gap, by their first value (ties in list order).
  std::vector<std::size_t> sides;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const auto& a = runs[r].along;
    if (a.size() < 2) continue;
    // A run can side a gap only if each of its steps is between half and twice the size, which
    // also rules out runs that step backwards.
    bool steady = true;
    for (std::size_t i = 0; i + 1 < a.size() && steady; ++i) {
      const double step = a[i + 1] - a[i];
      steady = step >= 0.5 * size && step <= 2 * size;
    }
    if (steady) sides.push_back(r);
  }
  for (const std::size_t r : sides) PYM_ASSERT(!std::isnan(runs[r].along[0]), "subdivide_gaps: side not a number");
  std::stable_sort(sides.begin(), sides.end(),
                   [&](std::size_t x, std::size_t y) { return runs[x].along[0] < runs[y].along[0]; });
  const double reach = 0.25 * size;
  out.push_back(lines[0]);
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const double e = lines[k], f = lines[k + 1], g = f - e;
    // The sides are sorted by first value, so those starting within reach of e form one range;
    // their other end is tested one by one below.
    const auto lo = std::partition_point(sides.begin(), sides.end(),
                                         [&](std::size_t r) { return runs[r].along[0] - e < -reach; });
    const auto hi = std::partition_point(lo, sides.end(), [&](std::size_t r) { return runs[r].along[0] - e <= reach; });
    const AxisRun* chosen = nullptr;
    std::size_t chosen_index = 0;
    double chosen_score = 0.0;
    for (auto it = lo; it != hi; ++it) {
      const auto& a = runs[*it].along;
      if (!(std::abs(a[0] - e) <= reach && std::abs(a.back() - f) <= reach)) continue;
      // How far the side's mean step, stretched to the gap, is from size, as a ratio: too coarse
      // and too fine weigh alike. For a gap of 10 and size 1, nine steps score |ln(10/9)| ≈ 0.105
      // and twelve |ln(10/12)| ≈ 0.182, so the nine win.
      const double score = std::abs(std::log(g / static_cast<double>(a.size() - 1) / size));
      // Ties go to the run that comes first in the caller's list, which the sorted order of the
      // sides does not follow by itself.
      if (!chosen || score < chosen_score || (score == chosen_score && *it < chosen_index)) {
        chosen = &runs[*it];
        chosen_index = *it;
        chosen_score = score;
      }
    }
    if (chosen) {
      const auto& a = chosen->along;
      // Maps the side linearly onto the gap, its ends onto e and f; only inner points are added,
      // since the two lines themselves are pushed outside this branch.
      for (std::size_t i = 1; i + 1 < a.size(); ++i) out.push_back(e + (a[i] - a[0]) * g / (a.back() - a[0]));
    } else {
      // The inner points of q equal steps: a gap of 2.6 at size 1 gives q = 3 and points 0.867 and
      // 1.733 past e. With q of 0 or 1 nothing is added, and the max only keeps the divisor from
      // being zero.
      const std::uint64_t q = saturating_cast<std::uint64_t>(std::round(g / size));
      even(out, e, g, std::max<std::uint64_t>(q, 1), 1, q);
    }
    out.push_back(f);
  }
  return out;
}

// Grids up to 2^31 cells pass. A NaN count fails the comparison and is refused as well.
void refuse_large_grid(double cells, std::string_view name) {
  if (cells <= 2147483648.0) return;
  // The integer conversion is used only where the count surely fits 64 bits; larger, infinite or
  // NaN counts are printed as floating point.
  const std::string count = cells < 1e18 ? std::to_string(static_cast<std::uint64_t>(cells)) : format_shortest(cells);
  fail(std::string(name) + ": the grid would hold about " + count + " cells, more than 2147483648");
}

// Chooses the frame, turns the domain and places the grid lines: the box of the outer loop, plus a
// line along each long enough aligned side of the outer loop and the holes.
TensorGridSetup build_tensor_grid(const mesh_ops::ContourDomain& domain, double size, std::string_view name) {
  TensorGridSetup out;
  out.frame = GridFrame::turned(grid_orientation(domain));
  out.rotated = rotate_domain(domain, out.frame);
  double xmin = std::numeric_limits<double>::infinity(), ymin = xmin, xmax = -xmin, ymax = -xmin;
  for (const Point2& p : out.rotated.outer.points) {
    if (p[0] < xmin) xmin = p[0];
    if (p[0] > xmax) xmax = p[0];
    if (p[1] < ymin) ymin = p[1];
    if (p[1] > ymax) ymax = p[1];
  }
  const auto at_least_one = [](double v) { return v < 1.0 ? 1.0 : v; };  // NaN stays NaN
  // A first estimate from the box alone, made before the subdivision so that a tiny size is
  // refused before it fills long lists of lines. The exact count is checked at the end.
  refuse_large_grid(at_least_one((xmax - xmin) / size) * at_least_one((ymax - ymin) / size), name);

  TensorGrid& grid = out.grid;
  grid.x_lines = {xmin, xmax};
  grid.y_lines = {ymin, ymax};
  std::vector<AxisRun> x_sides, y_sides;
  // An x-aligned run lies at a nearly constant y: it pins a y line, while its points are x values
  // and can side gaps between x lines. Runs shorter than size pin no line but can still lend their
  // spacing.
  const auto pin = [&](const mesh_ops::ContourLoop& loop) {
    for (AxisRun& run : axis_runs(loop.points)) {
      const bool x = run.edge_class == EdgeClass::XAligned;
      if (run.along.back() - run.along.front() >= size) (x ? grid.y_lines : grid.x_lines).push_back(run.cross);
      (x ? x_sides : y_sides).push_back(std::move(run));
    }
  };
  pin(out.rotated.outer);
  for (const auto& hole : out.rotated.holes) pin(hole);
  // Merging at half a size leaves lines more than half a size apart, so no sliver cells arise
  // between two almost equal sides. A box narrower than that collapses to a single line, which
  // gives no cells.
  grid.x_lines = subdivide_gaps(merge_close_lines(std::move(grid.x_lines), 0.5 * size), x_sides, size);
  grid.y_lines = subdivide_gaps(merge_close_lines(std::move(grid.y_lines), 0.5 * size), y_sides, size);
  if (grid.x_lines.size() >= 2 && grid.y_lines.size() >= 2)
    refuse_large_grid(static_cast<double>(grid.x_lines.size() - 1) * static_cast<double>(grid.y_lines.size() - 1),
                      name);
  return out;
}

// Keeps the order of the nodes, so an index found among these points is also the index into the
// node list.
std::vector<Point2> gather_rotated_points(std::span<const std::uint32_t> nodes, const GridFrame& frame,
                                          std::span<const Point2> points) {
  std::vector<Point2> out;
  out.reserve(nodes.size());
  for (const std::uint32_t v : nodes) {
    PYM_ASSERT(v < points.size(), "gather_rotated_points: node out of range");
    out.push_back(frame.to_frame(points[v]));
  }
  return out;
}

// Clears cells until none has fewer than two kept edge neighbours and no 2×2 window holds just two
// diagonal cells, whose outline would touch itself at a vertex. It ends because each step clears a
// cell and none is set again.
void prune_core_mask(CellMask& mask, std::size_t nx, std::size_t ny, const CancelCheck& check) {
  if (nx == 0 || ny == 0) return;
  PYM_ASSERT(mask.size() == nx * ny, "prune_core_mask: mask size");
  // The passes of the rule, run in row-major order with immediate effect; after the first
  // repetition only the cells and windows next to a change are looked at again, in the same
  // order, which gives the same mask as full repetitions.
  using Heap = std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>>;
  // Min-heaps, so that what waits is visited in row-major order: the "now" pair within the current
  // repetition, the "next" pair in the following one.
  Heap cells_now, cells_next, windows_now, windows_next;
  const bool windows = nx >= 2 && ny >= 2;
  // At ix = 0 the caller's ix − 1 wraps to the largest value and fails ix < nx, so cells outside
  // the grid read as not kept without separate tests.
  const auto kept = [&](std::size_t ix, std::size_t iy) { return ix < nx && iy < ny && mask[iy * nx + ix]; };
  const auto sparse = [&](std::size_t c) {
    const std::size_t ix = c % nx, iy = c / nx;
    const int count = kept(ix + 1, iy) + kept(ix - 1, iy) + kept(ix, iy + 1) + kept(ix, iy - 1);
    return count <= 1;
  };
  // Windows (by lower-left cell) that hold cell c.
  const auto for_windows = [&](std::size_t c, auto&& f) {
    if (!windows) return;
    const std::size_t ix = c % nx, iy = c / nx;
    // A window is named by its lower-left cell, so cell c is in those starting at c or one cell
    // left or below, clipped where the grid has no such window.
    for (std::size_t wy = iy == 0 ? 0 : iy - 1; wy <= std::min(iy, ny - 2); ++wy)
      for (std::size_t wx = ix == 0 ? 0 : ix - 1; wx <= std::min(ix, nx - 2); ++wx) f(wy * nx + wx);
  };
  const auto for_neighbours = [&](std::size_t c, auto&& f) {
    const std::size_t ix = c % nx, iy = c / nx;
    if (ix + 1 < nx) f(c + 1);
    if (ix > 0) f(c - 1);
    if (iy + 1 < ny) f(c + nx);
    if (iy > 0) f(c - nx);
  };
  // The cell a window clears, or nx·ny.
  const auto window_clears = [&](std::size_t w) {
    // Of two diagonal cells the one in the lower row is cleared.
    const std::size_t ll = w, lr = w + 1, ul = w + nx, ur = w + nx + 1;
    if (mask[ll] && mask[ur] && !mask[lr] && !mask[ul]) return ll;
    if (mask[lr] && mask[ul] && !mask[ll] && !mask[ur]) return lr;
    return nx * ny;
  };
  // Clearing c can make its neighbours sparse. Those before c were already passed and wait for the
  // next repetition; those after it are still ahead. In the full first pass later cells are
  // visited anyway, as are all windows, so nothing is queued for them.
  const auto neighbour_cleared = [&](std::size_t c, bool full) {
    mask[c] = 0;
    for_neighbours(c, [&](std::size_t o) {
      if (o < c) cells_next.push(o);
      else if (!full) cells_now.push(o);
    });
    if (!full) for_windows(c, [&](std::size_t w) { windows_now.push(w); });
  };
  // The cell pass of this repetition is over, so all neighbours wait for the next one. Windows are
  // split around w in the same way as cells; w itself has one cell left and cannot clear again.
  const auto window_cleared = [&](std::size_t w, std::size_t c, bool full) {
    mask[c] = 0;
    for_neighbours(c, [&](std::size_t o) { cells_next.push(o); });
    for_windows(c, [&](std::size_t o) {
      if (o < w) windows_next.push(o);
      else if (o > w && !full) windows_now.push(o);
    });
  };
  // First repetition: every cell and every window.
  for (std::size_t iy = 0; iy < ny; ++iy) {
    check();
    for (std::size_t c = iy * nx; c < (iy + 1) * nx; ++c)
      if (mask[c] && sparse(c)) neighbour_cleared(c, true);
  }
  for (std::size_t wy = 0; windows && wy + 1 < ny; ++wy) {
    check();
    for (std::size_t wx = 0; wx + 1 < nx; ++wx)
      if (const std::size_t c = window_clears(wy * nx + wx); c < nx * ny) window_cleared(wy * nx + wx, c, true);
  }
  // Entries queued several times come out next to each other and are handled once. Work pushed to
  // the same heap meanwhile lies after x, so the order stays ascending.
  const auto drain = [](Heap& heap, auto&& f) {
    std::size_t last = std::numeric_limits<std::size_t>::max();
    while (!heap.empty()) {
      const std::size_t x = heap.top();
      heap.pop();
      if (x != last) f(x);
      last = x;
    }
  };
  // The "now" heaps are empty at each swap, so the swap also empties the "next" heaps for this
  // repetition.
  while (!cells_next.empty() || !windows_next.empty()) {
    check();
    std::swap(cells_now, cells_next);
    std::swap(windows_now, windows_next);
    drain(cells_now, [&](std::size_t c) {
      if (mask[c] && sparse(c)) neighbour_cleared(c, false);
    });
    drain(windows_now, [&](std::size_t w) {
      if (const std::size_t c = window_clears(w); c < nx * ny) window_cleared(w, c, false);
    });
  }
}

// Traces the boundary of the kept cells as node loops with the cells on their right, so the outer
// boundary runs clockwise, against a counter-clockwise contour. That opposition lets band_loops
// cancel the edges both share.
std::vector<std::vector<std::uint32_t>> core_outline_loops(const CellMask& mask, std::size_t nx, std::size_t ny,
                                                           const NodeMap& nodes) {
  std::vector<std::vector<std::uint32_t>> loops;
  if (nx == 0 || ny == 0) return loops;
  const std::size_t vx = nx + 1;
  // Leaving direction of each vertex: 1 −x, 2 −y, 3 +x, 4 +y; the last side recorded wins.
  std::vector<std::uint8_t> step((nx + 1) * (ny + 1), 0);
  const auto kept = [&](std::size_t ix, std::size_t iy) { return ix < nx && iy < ny && mask[iy * nx + ix]; };
  for (std::size_t iy = 0; iy < ny; ++iy) {
    for (std::size_t ix = 0; ix < nx; ++ix) {
      if (!mask[iy * nx + ix]) continue;
      // An open side is stored at the vertex it leaves from. For the bottom side that is the
      // lower-right corner, going −x.
      if (!kept(ix, iy - 1)) step[iy * vx + ix + 1] = 1;
      if (!kept(ix + 1, iy)) step[(iy + 1) * vx + ix + 1] = 2;
      if (!kept(ix, iy + 1)) step[(iy + 1) * vx + ix] = 3;
      if (!kept(ix - 1, iy)) step[iy * vx + ix] = 4;
    }
  }
  std::vector<std::uint8_t> visited(step.size(), 0);
  const auto node = [&](std::size_t v) {
    const std::uint32_t id = nodes.find(v % vx, v / vx);
    PYM_ASSERT(id != NodeMap::kNone, "core_outline_loops: a corner of a kept cell has no node");
    return id;
  };
  for (std::size_t ix = 0; ix <= nx; ++ix) {
    for (std::size_t iy = 0; iy <= ny; ++iy) {
      const std::size_t start = iy * vx + ix;
      // Zero marks a vertex off the boundary; visited ones already belong to a loop.
      if (!step[start] || visited[start]) continue;
      std::vector<std::uint32_t> loop;
      std::size_t v = start;
      for (;;) {
        visited[v] = 1;
        loop.push_back(node(v));
        if (step[v] == 1) v -= 1;
        else if (step[v] == 2) v -= vx;
        else if (step[v] == 3) v += 1;
        else if (step[v] == 4) v += vx;
        else break;
        if (v == start || visited[v]) break;
      }
      // The smallest outline, around a single cell, has four nodes.
      if (loop.size() >= 4) loops.push_back(std::move(loop));
    }
  }
  return loops;
}

// Joins contour and core outline into the loops around the area between them. Edges present in
// both directions cancel, since there the core lies against the contour and leaves no band; the
// remaining edges are walked into loops. A loop is frozen only if all its edges come from the core
// outline.
std::vector<FrontLoop> band_loops(std::span<const std::vector<std::uint32_t>> contour,
                                  std::span<const std::vector<std::uint32_t>> outline) {
  std::unordered_map<std::uint64_t, std::uint8_t> edges;
  const auto enter = [&](const std::vector<std::uint32_t>& loop, std::uint8_t flag) {
    const std::size_t n = loop.size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t from = loop[i], to = loop[(i + 1) % n];
      // Contour edge 5→6 and outline edge 6→5 remove each other.
      if (const auto it = edges.find(edge_key(to, from)); it != edges.end()) {
        edges.erase(it);
      } else {
        edges[edge_key(from, to)] = flag;
      }
    }
  };
  for (const auto& loop : contour) enter(loop, 0);
  for (const auto& loop : outline) enter(loop, 1);
  struct Out {
    std::uint64_t key;
    std::uint8_t flag;
  };
  std::vector<Out> left;
  left.reserve(edges.size());
  for (const auto& [key, flag] : edges) left.push_back({key, flag});
  // The map's iteration order is unspecified; sorting makes the loops reproducible and puts each
  // node's leaving edges side by side.
  std::sort(left.begin(), left.end(), [](const Out& a, const Out& b) { return a.key < b.key; });
  // Each node's leaving edges are one range of `left`; a walk takes them from the end.
  std::vector<std::uint32_t> from_nodes;
  std::vector<std::size_t> begin, end;
  for (std::size_t k = 0; k < left.size(); ++k) {
    const auto from = static_cast<std::uint32_t>(left[k].key >> 32);
    if (from_nodes.empty() || from_nodes.back() != from) {
      from_nodes.push_back(from);
      begin.push_back(k);
      end.push_back(k);
    }
    end.back() = k + 1;
  }
  // A node without leaving edges gets the past-the-end slot, which has_edges answers with false.
  const auto slot = [&](std::uint32_t v) -> std::size_t {
    const auto it = std::lower_bound(from_nodes.begin(), from_nodes.end(), v);
    if (it == from_nodes.end() || *it != v) return from_nodes.size();
    return static_cast<std::size_t>(it - from_nodes.begin());
  };
  const auto has_edges = [&](std::size_t s) { return s < from_nodes.size() && end[s] > begin[s]; };
  std::vector<FrontLoop> out;
  for (std::size_t k = 0; k < from_nodes.size(); ++k) {
    const std::uint32_t start = from_nodes[k];
    // A node where several loops meet has more than one leaving edge and can start several walks.
    while (has_edges(k)) {
      FrontLoop loop{{start}, true};
      std::size_t at = k;
      for (;;) {
        // Taking the edge also removes it, so each edge is used once and the walk must end.
        const Out& e = left[--end[at]];
        loop.frozen = loop.frozen && e.flag;
        const auto next = static_cast<std::uint32_t>(e.key & 0xffffffffu);
        if (next == start) break;
        at = slot(next);
        if (!has_edges(at)) break;
        loop.nodes.push_back(next);
      }
      // Fewer than three nodes enclose no area.
      if (loop.nodes.size() >= 3) out.push_back(std::move(loop));
    }
  }
  return out;
}

namespace {

struct LoopEdge {
  std::uint32_t loop, point;  // from the point before `point` to `point`
};

struct LoopCrossing {
  std::uint32_t loop;
  double x;
};

// The steps of inside_cells: the loops' edges bucketed by the rows whose test heights they can
// reach, then each row's cells tested by the parity of the crossings to their right.
class InsideCells {
 public:
  InsideCells(std::span<const std::vector<Point2>> loops, std::size_t nx, std::size_t ny, const RowPoints& row_points,
              const CancelCheck& check)
      : loops_(loops), nx_(nx), ny_(ny), row_points_(row_points), check_(check), row_(nx), lows_(ny), highs_(ny),
        offsets_(ny + 1, 0) {}

  // The order matters: the buckets need the rows' height spans, and the tests need the buckets.
  // Each row's points are requested twice, so row_points must give the same points both times.
  CellMask run(const CellMask& skip) {
    CellMask out(nx_ * ny_, 0);
    row_spans();
    bucket_edges();
    for (std::size_t iy = 0; iy < ny_; ++iy) test_row(iy, skip, out);
    return out;
  }

 private:
  // Each row's span of test heights, made monotone (suffix minimum of the lows, prefix maximum of
  // the highs) so that the rows an edge can reach are one range found by binary search.
  void row_spans() {
    for (std::size_t iy = 0; iy < ny_; ++iy) {
      check_();
      row_points_(iy, row_);
      double lo = std::numeric_limits<double>::infinity(), hi = -lo;
      for (const Point2& p : row_) {
        lo = std::min(lo, p[1]);
        hi = std::max(hi, p[1]);
      }
      lows_[iy] = lo;
      highs_[iy] = hi;
    }
    // Widening the spans this way may put an edge into rows it does not reach; that costs time
    // only, because crossing() tests the exact height again.
    for (std::size_t iy = ny_ - 1; iy > 0; --iy) lows_[iy - 1] = std::min(lows_[iy - 1], lows_[iy]);
    for (std::size_t iy = 1; iy < ny_; ++iy) highs_[iy] = std::max(highs_[iy], highs_[iy - 1]);
  }

  // f(row, edge) for every edge and every row it can reach.
  template <class F>
  void for_edges(F&& f) const {
    for (std::size_t l = 0; l < loops_.size(); ++l) {
      const auto& pts = loops_[l];
      for (std::size_t i = 0; i < pts.size(); ++i) {
        const Point2& a = pts[i];
        const Point2& b = pts[(i + pts.size() - 1) % pts.size()];
        const double lo = std::min(a[1], b[1]), hi = std::max(a[1], b[1]);
        if (!(lo < hi)) continue;  // horizontal or not a number: never crossed
        // From the first row whose highest point reaches lo to the last whose lowest is not above
        // hi. With rows at 0.5, 1.5 and 2.5, an edge from y = 1 to 2 gives r0 = 1, r1 = 2, so row
        // 1 alone.
        const auto r0 = static_cast<std::size_t>(std::lower_bound(highs_.begin(), highs_.end(), lo) - highs_.begin());
        const auto r1 = static_cast<std::size_t>(std::upper_bound(lows_.begin(), lows_.end(), hi) - lows_.begin());
        for (std::size_t r = r0; r < r1; ++r) f(r, LoopEdge{static_cast<std::uint32_t>(l), static_cast<std::uint32_t>(i)});
      }
    }
  }

  // A counting sort in two passes over the same edges: count per row, sum into offsets, then
  // place. Row r's edges end up in bucket_ from offsets_[r] to offsets_[r + 1].
  void bucket_edges() {
    for_edges([&](std::size_t r, const LoopEdge&) { ++offsets_[r + 1]; });
    for (std::size_t r = 0; r < ny_; ++r) offsets_[r + 1] += offsets_[r];
    bucket_.resize(offsets_[ny_]);
    std::vector<std::size_t> fill(offsets_.begin(), offsets_.end() - 1);
    for_edges([&](std::size_t r, const LoopEdge& e) { bucket_[fill[r]++] = e; });
  }

  // Crossing abscissa of the edge at height y, when the edge counts there.
  bool crossing(const LoopEdge& e, double y, double& x) const {
    const auto& pts = loops_[e.loop];
    const Point2& cur = pts[e.point];
    const Point2& prev = pts[(e.point + pts.size() - 1) % pts.size()];
    // An edge counts when exactly one end is strictly above y. A vertex lying at y is thus counted
    // once where the contour passes through it and zero or two times at a peak, which keeps the
    // parity right. It also means the divisor below is not zero.
    if ((y < cur[1]) == (y < prev[1])) return false;
    x = (y - cur[1]) * (prev[0] - cur[0]) / (prev[1] - cur[1]) + cur[0];
    return true;
  }

  // A row at one height: its edges' crossings sorted by loop, then abscissa, in runs per loop.
  void sort_crossings(std::span<const LoopEdge> edges, double y) {
    xs_.clear();
    for (const LoopEdge& e : edges) {
      double x;
      if (crossing(e, y, x) && !std::isnan(x)) xs_.push_back({e.loop, x});
    }
    std::sort(xs_.begin(), xs_.end(), [](const LoopCrossing& a, const LoopCrossing& b) {
      return a.loop != b.loop ? a.loop < b.loop : a.x < b.x;
    });
    seg_.clear();
    seg_loop_.clear();
    for (std::size_t k = 0; k < xs_.size(); ++k) {
      if (k == 0 || xs_[k].loop != xs_[k - 1].loop) {
        seg_.push_back(k);
        seg_loop_.push_back(xs_[k].loop);
      }
    }
    // The end marker lets odd_in read seg_[s + 1] for the last run too.
    seg_.push_back(xs_.size());
  }

  // Whether run s has an odd count of crossings to the right of x.
  bool odd_in(std::size_t s, double x) const {
    const auto b = xs_.begin() + static_cast<std::ptrdiff_t>(seg_[s]), e = xs_.begin() + static_cast<std::ptrdiff_t>(seg_[s + 1]);
    // The first crossing strictly right of x, matching the strict comparison of inside_loop_at, so
    // both ways judge a point on a crossing alike.
    const auto it = std::upper_bound(b, e, x, [](double v, const LoopCrossing& c) { return v < c.x; });
    return (e - it) % 2 == 1;
  }

  // General rows: every edge of the row, for loop l.
  bool inside_loop_at(std::span<const LoopEdge> edges, std::size_t l, const Point2& c) const {
    bool odd = false;
    double x;
    for (const LoopEdge& e : edges)
      if (e.loop == l && crossing(e, c[1], x) && c[0] < x) odd = !odd;
    return odd;
  }

  void test_row(std::size_t iy, const CellMask& skip, CellMask& out) {
    check_();
    row_points_(iy, row_);
    const std::span<const LoopEdge> edges(bucket_.data() + offsets_[iy], offsets_[iy + 1] - offsets_[iy]);
    // When all points of the row share one height the crossings are sorted once and each cell
    // needs only binary searches; otherwise each point goes through the row's edges for every
    // loop.
    bool uniform = true;
    for (const Point2& p : row_) uniform = uniform && p[1] == row_[0][1];
    if (uniform) sort_crossings(edges, row_[0][1]);
    for (std::size_t ix = 0; ix < nx_; ++ix) {
      const std::size_t c = iy * nx_ + ix;
      // Skipped cells keep their initial 0, so they come out as not inside.
      if (skip[c]) continue;
      const Point2& p = row_[ix];
      bool in;
      // Loop 0 is the outer one and the rest are holes: a point is inside with an odd count in
      // loop 0 and an even count in all others. If the first run is not loop 0's, the outer loop
      // does not cross this height and the whole row is outside.
      if (uniform) {
        in = !seg_loop_.empty() && seg_loop_[0] == 0 && odd_in(0, p[0]);
        for (std::size_t s = 1; in && s + 1 < seg_.size(); ++s) in = !odd_in(s, p[0]);
      } else {
        in = inside_loop_at(edges, 0, p);
        for (std::size_t l = 1; in && l < loops_.size(); ++l) in = !inside_loop_at(edges, l, p);
      }
      out[c] = in;
    }
  }

  std::span<const std::vector<Point2>> loops_;
  std::size_t nx_, ny_;
  // The arguments are held by reference, so the object must not outlive them; inside_cells builds
  // and runs it in one expression.
  const RowPoints& row_points_;
  const CancelCheck& check_;
  std::vector<Point2> row_;
  std::vector<double> lows_, highs_;
  std::vector<std::size_t> offsets_;
  std::vector<LoopEdge> bucket_;
  std::vector<LoopCrossing> xs_;
  std::vector<std::size_t> seg_;  // start of each loop's crossings in xs_, then the end
  std::vector<std::uint32_t> seg_loop_;
};

}  // namespace

CellMask inside_cells(std::span<const std::vector<Point2>> loops, std::size_t nx, std::size_t ny,
                      const CellMask& skip, const RowPoints& row_points, const CancelCheck& check) {
  // The outer loop must exist, and row_spans counts down from ny − 1, which would wrap for an
  // empty grid.
  if (loops.empty() || loops[0].empty() || nx == 0 || ny == 0) return CellMask(nx * ny, 0);
  return InsideCells(loops, nx, ny, row_points, check).run(skip);
}

// Marks kept cells next to the gap between grid and contour: those with an open side that is not
// itself a contour edge, and those at an inner corner, where two adjacent neighbours are kept but
// the cell diagonally between them is not.
CellMask danger_cells(const CellMask& kept, std::size_t nx, std::size_t ny, const PavingMesh& mesh,
                      const VertexNode& contour_node, const CancelCheck& check) {
  CellMask danger(nx * ny, 0);
  const auto in = [&](std::size_t ix, std::size_t iy) { return ix < nx && iy < ny && kept[iy * nx + ix]; };
  // Tells whether a cell side from a to b coincides with the contour: both ends must match contour
  // nodes, and these must be joined by a contour edge.
  const auto clean = [&](std::size_t ax, std::size_t ay, std::size_t bx, std::size_t by) {
    const std::uint32_t u = contour_node(ax, ay);
    if (u == NodeMap::kNone) return false;
    const std::uint32_t v = contour_node(bx, by);
    return v != NodeMap::kNone && mesh.is_contour_edge(u, v);
  };
  for (std::size_t iy = 0; iy < ny; ++iy) {
    check();
    for (std::size_t ix = 0; ix < nx; ++ix) {
      if (!kept[iy * nx + ix]) continue;
      bool bad = (!in(ix + 1, iy) && !clean(ix + 1, iy, ix + 1, iy + 1)) ||
                 (!in(ix - 1, iy) && !clean(ix, iy + 1, ix, iy)) ||
                 (!in(ix, iy + 1) && !clean(ix + 1, iy + 1, ix, iy + 1)) ||
                 (!in(ix, iy - 1) && !clean(ix, iy, ix + 1, iy));
      if (!bad) {
        const bool e = in(ix + 1, iy), w = in(ix - 1, iy), n = in(ix, iy + 1), s = in(ix, iy - 1);
        bad = (e && n && !in(ix + 1, iy + 1)) || (e && s && !in(ix + 1, iy - 1)) || (w && n && !in(ix - 1, iy + 1)) ||
              (w && s && !in(ix - 1, iy - 1));
      }
      danger[iy * nx + ix] = bad;
    }
  }
  return danger;
}

// Clears the core cells within `band` cells of a dangerous one, diagonals included; a band of 0
// clears the dangerous cells alone. A danger at (5, 5) with band 2 clears columns and rows 3 to 7.
// The cost does not depend on the band.
void clear_band(CellMask& core, const CellMask& danger, std::size_t nx, std::size_t ny, std::uint64_t band,
                const CancelCheck& check) {
  if (nx == 0 || ny == 0) return;
  // A Chebyshev window is a row window then a column window; a band past the grid reaches all.
  const std::size_t b = static_cast<std::size_t>(std::min<std::uint64_t>(band, std::max(nx, ny)));
  constexpr std::size_t kFar = std::numeric_limits<std::size_t>::max();
  const auto near = [&](std::size_t at, std::size_t seen) { return seen != kFar && (at > seen ? at - seen : seen - at) <= b; };
  CellMask rows(nx * ny, 0);
  for (std::size_t iy = 0; iy < ny; ++iy) {
    check();
    const std::uint8_t* d = danger.data() + iy * nx;
    std::uint8_t* r = rows.data() + iy * nx;
    // The sweep remembers the last danger behind it; the sweep back covers the dangers on the
    // other side.
    std::size_t seen = kFar;
    for (std::size_t ix = 0; ix < nx; ++ix) {
      if (d[ix]) seen = ix;
      r[ix] = near(ix, seen);
    }
    seen = kFar;
    for (std::size_t ix = nx; ix-- > 0;) {
      if (d[ix]) seen = ix;
      r[ix] = r[ix] || near(ix, seen);
    }
  }
  // One memory per column, so the column windows can be computed while walking the masks row by
  // row.
  std::vector<std::size_t> seen(nx, kFar);
  CellMask hit(nx * ny, 0);
  for (std::size_t iy = 0; iy < ny; ++iy) {
    check();
    for (std::size_t ix = 0; ix < nx; ++ix) {
      if (rows[iy * nx + ix]) seen[ix] = iy;
      hit[iy * nx + ix] = near(iy, seen[ix]);
    }
  }
  std::fill(seen.begin(), seen.end(), kFar);
  for (std::size_t iy = ny; iy-- > 0;) {
    check();
    for (std::size_t ix = 0; ix < nx; ++ix) {
      const std::size_t c = iy * nx + ix;
      if (rows[c]) seen[ix] = iy;
      if (hit[c] || near(iy, seen[ix])) core[c] = 0;
    }
  }
}

// Trims the kept cells to the core, adds its quads and returns the loops around the band. Danger
// is judged on the full set of kept cells, and pruning follows the clearing, since the clearing
// can leave thin strips and diagonal contacts.
std::vector<FrontLoop> lay_core(PavingMesh& mesh, const CellMask& kept, std::size_t nx, std::size_t ny,
                                std::span<const std::vector<std::uint32_t>> contour, std::uint64_t band,
                                const VertexNode& contour_node, const VertexNode& vertex_node,
                                const CancelCheck& check) {
  CellMask core = kept;
  {
    const CellMask danger = danger_cells(kept, nx, ny, mesh, contour_node, check);
    clear_band(core, danger, nx, ny, band, check);
  }
  prune_core_mask(core, nx, ny, check);
  NodeMap nodes(nx + 1, ny + 1);
  // Each vertex is asked for once and then remembered. Neighbouring quads thus share their nodes,
  // and vertex_node, which may add a node, is not called twice for one vertex.
  const auto corner = [&](std::size_t ix, std::size_t iy) {
    std::uint32_t v = nodes.find(ix, iy);
    if (v == NodeMap::kNone) {
      v = vertex_node(ix, iy);
      PYM_ASSERT(v < mesh.node_count(), "lay_core: corner without a node");
      nodes.set(ix, iy, v);
    }
    return v;
  };
  for (std::size_t iy = 0; iy < ny; ++iy) {
    check();
    // Corners go counter-clockwise from the lower left, and the braced list evaluates them in that
    // order, so new nodes get reproducible numbers.
    for (std::size_t ix = 0; ix < nx; ++ix)
      if (core[iy * nx + ix])
        mesh.add_quad({corner(ix, iy), corner(ix + 1, iy), corner(ix + 1, iy + 1), corner(ix, iy + 1)});
  }
  // Must follow the quads: every corner of a core cell has its node by now, which the outline walk
  // asserts.
  const auto outline = core_outline_loops(core, nx, ny, nodes);
  return band_loops(contour, outline);
}

std::vector<FrontLoop> build_grid_core(PavingMesh& mesh, std::span<const std::vector<std::uint32_t>> contour,
                                       const TensorGridSetup& setup, double size, std::uint64_t band,
                                       const CancelCheck& check) {
  const std::vector<double>& xl = setup.grid.x_lines;
  const std::vector<double>& yl = setup.grid.y_lines;
  PYM_ASSERT(xl.size() >= 2 && yl.size() >= 2, "build_grid_core: fewer than two lines");
  const std::size_t nx = xl.size() - 1, ny = yl.size() - 1;
  // The outer loop goes first because inside_cells takes loop 0 as the outer boundary and the
  // others as holes.
  std::vector<std::vector<Point2>> loops{setup.rotated.outer.points};
  for (const auto& hole : setup.rotated.holes) loops.push_back(hole.points);

  // Cut cells: a contour edge meets the cell shrunk by 1e-9 of its smaller side.
  CellMask cut(nx * ny, 0);
  for (const auto& pts : loops) {
    for (std::size_t k = 0; k < pts.size(); ++k) {
      check();
      const Point2& p0 = pts[k];
      const Point2& p1 = pts[(k + 1) % pts.size()];
      // Only the cells under the edge's bounding box are tested; cell_of clamps ends that lie
      // outside the lines.
      const std::size_t c0 = cell_of(xl, std::min(p0[0], p1[0])), c1 = cell_of(xl, std::max(p0[0], p1[0]));
      const std::size_t r0 = cell_of(yl, std::min(p0[1], p1[1])), r1 = cell_of(yl, std::max(p0[1], p1[1]));
      for (std::size_t iy = r0; iy <= r1; ++iy) {
        for (std::size_t ix = c0; ix <= c1; ++ix) {
          // The shrinking lets a contour edge run along a grid line without cutting the cells
          // beside it, so the core can reach right up to such a side.
          const double e = 1e-9 * std::min(xl[ix + 1] - xl[ix], yl[iy + 1] - yl[iy]);
          const double lo[2] = {xl[ix] + e, yl[iy] + e}, hi[2] = {xl[ix + 1] - e, yl[iy + 1] - e};
          // Clips the edge, as a parameter range from 0 to 1, against the cell's x and then y
          // extent. For the cell [0, 1]² and an edge from (−1, 0.5) to (1, 0.5), x leaves about
          // 0.5 to 1 and y excludes nothing, so the cell is cut.
          double t_in = 0.0, t_out = 1.0;
          bool meets = true;
          for (int a = 0; a < 2 && meets; ++a) {
            const double d = p1[a] - p0[a];
            // An edge with no extent along this axis is either within the cell's range or misses
            // it; dividing by d is not possible.
            if (d == 0.0) {
              meets = p0[a] >= lo[a] && p0[a] <= hi[a];
            } else {
              double ta = (lo[a] - p0[a]) / d, tb = (hi[a] - p0[a]) / d;
              // An edge running towards smaller coordinates meets the upper bound first.
              if (ta > tb) std::swap(ta, tb);
              t_in = std::max(t_in, ta);
              t_out = std::min(t_out, tb);
            }
          }
          if (meets && t_in <= t_out) cut[iy * nx + ix] = 1;
        }
      }
    }
  }
  // Cut cells are passed as the ones to skip and so stay out. No edge enters the rest beyond the
  // tiny margin, so the centre answers for the whole cell.
  const CellMask inside = inside_cells(loops, nx, ny, cut, [&](std::size_t iy, std::span<Point2> out) {
    const double yc = (yl[iy] + yl[iy + 1]) / 2;
    for (std::size_t ix = 0; ix < nx; ++ix) out[ix] = {(xl[ix] + xl[ix + 1]) / 2, yc};
  }, check);

  // Contour lookup: a vertex within 0.0025·size of a contour node is that node.
  std::vector<std::uint32_t> ids;
  for (const auto& loop : contour) ids.insert(ids.end(), loop.begin(), loop.end());
  const std::vector<Point2> at = gather_rotated_points(ids, setup.frame, mesh.points);
  const ProximityGrid lookup = ProximityGrid::from_points(at, size);
  // Works in turned coordinates, like `at`. An index found there leads back to the mesh node
  // through ids, which has the same order.
  const VertexNode match = [&](std::size_t ix, std::size_t iy) {
    const auto k = lookup.nearest_point(at, {xl[ix], yl[iy]}, 0.0025 * size);
    return k ? ids[*k] : NodeMap::kNone;
  };
  // Reusing the contour's node where one matches is what lets core and contour share edges that
  // later cancel in band_loops; otherwise a node is added at the vertex turned back into mesh
  // coordinates.
  const VertexNode vertex = [&](std::size_t ix, std::size_t iy) {
    const std::uint32_t v = match(ix, iy);
    return v != NodeMap::kNone ? v : mesh.add_node(setup.frame.from_frame({xl[ix], yl[iy]}), 0, 0);
  };
  return lay_core(mesh, inside, nx, ny, contour, band, match, vertex, check);
}

// The contour loops as they are, none frozen: the whole domain is then left to the front.
std::vector<FrontLoop> plain_loops(std::span<const std::vector<std::uint32_t>> contour) {
  std::vector<FrontLoop> out;
  for (const auto& loop : contour) out.push_back({loop, false});
  return out;
}

std::vector<FrontLoop> grid_front_loops(PavingMesh& mesh, const mesh_ops::ContourDomain& domain,
                                        std::span<const std::vector<std::uint32_t>> contour, double size,
                                        std::uint64_t band, const CancelCheck& check, std::string_view name) {
  const TensorGridSetup setup = build_tensor_grid(domain, size, name);
  check();
  if (setup.grid.x_lines.size() < 2 || setup.grid.y_lines.size() < 2) return plain_loops(contour);
  return build_grid_core(mesh, contour, setup, size, band, check);
}

}  // namespace pym::paving::internal
