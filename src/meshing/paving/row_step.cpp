#include "meshing/paving/row_step.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "meshing/paving/close.hpp"
#include "meshing/paving/coarsen.hpp"
#include "meshing/paving/fill_loop.hpp"
#include "meshing/paving/finish_loop.hpp"
#include "meshing/paving/proximity.hpp"
#include "meshing/paving/row.hpp"
#include "meshing/planar.hpp"

namespace pym::paving::internal {

namespace {

bool quads_convex_at(const PavingMesh& mesh, std::uint32_t v) {
  for (const std::uint32_t q : mesh.node_quads[v]) {
    const Quad& c = mesh.quads[q];
    const Point2 &a = mesh.points[c[0]], &b = mesh.points[c[1]], &d = mesh.points[c[2]], &e = mesh.points[c[3]];
    if (!(orient2d(e, a, b) > 0) || !(orient2d(a, b, d) > 0) || !(orient2d(b, d, e) > 0) ||
        !(orient2d(d, e, a) > 0))
      return false;
  }
  return true;
}

constexpr std::uint32_t kNewNode = 0xffffffffu;
constexpr double kSoundCorner = 1.0471975511965976;  // 60°

// Entry flags: 1 for the entries listed.
std::vector<std::uint8_t> flags_of(const FrontStore& store, std::span<const std::uint32_t> listed) {
  std::vector<std::uint8_t> out(store.entries.size(), 0);
  for (const std::uint32_t e : listed) out[e] = 1;
  return out;
}

// Whether an entry of another loop than the `own` ones (flags by entry) lies in the cell or a
// segment of one crosses it; `nodes` names each corner's node (kNewNode for a point not laid yet).
bool meets_other_loop(const std::array<Point2, 4>& c, const std::array<std::uint32_t, 4>& nodes,
                      const FrontStore& store, std::span<const Point2> points, const NearFront& grid,
                      std::span<const std::uint8_t> own) {
  Point2 lo = c[0], hi = c[0];
  for (const Point2& p : c) {
    lo = {std::min(lo[0], p[0]), std::min(lo[1], p[1])};
    hi = {std::max(hi[0], p[0]), std::max(hi[1], p[1])};
  }
  return grid.any_in_box(lo, hi, [&](std::uint32_t e) {
    if (own[e] != 0) return false;
    const FrontEntry& fe = store.at(e);
    const std::uint32_t na = fe.node, nb = store.at(fe.next).node;
    return segment_enters_cell(c, nodes, points[na], points[nb], na, nb);
  });
}

// The points of the row's new loop, in order.
std::vector<Point2> ring_points(const Row& row) {
  std::vector<Point2> ring;
  ring.reserve(row.ring.size());
  for (const std::uint32_t k : row.ring) ring.push_back(row.new_points[k]);
  return ring;
}

// The length of the closed polygon.
double perimeter(std::span<const Point2> loop) {
  double sum = 0;
  for (std::size_t k = 0; k < loop.size(); ++k) {
    const Point2& p = loop[k];
    const Point2& q = loop[(k + 1) % loop.size()];
    sum += std::hypot(q[0] - p[0], q[1] - p[1]);
  }
  return sum;
}

// Whether the row's new loop turns as the old one, crosses no front and is simple.
bool ring_fits(const Row& row, const FrontStore& store, std::span<const Point2> points, const NearFront& grid,
               double a0) {
  const std::vector<Point2> ring = ring_points(row);
  const double a1 = polygon_signed_area(ring);
  if (a0 != 0 && a1 != 0 && !((a0 > 0 && a1 > 0) || (a0 < 0 && a1 < 0))) return false;
  const std::size_t m = ring.size();
  for (std::size_t k = 0; k < m; ++k) {
    const Point2& p = ring[k];
    const Point2& q = ring[(k + 1) % m];
    const bool crossed = grid.any_in_box(p, q, [&](std::uint32_t e) {
      const FrontEntry& fe = store.at(e);
      return segments_intersect(p, q, points[fe.node], points[store.at(fe.next).node]);
    });
    if (crossed) return false;
  }
  return polygon_is_simple(ring);
}

// Whether no other loop enters the row's cells; a row closing its loop included.
bool cells_clear(const Row& row, const FrontStore& store, std::span<const Point2> points, const NearFront& grid,
                 std::span<const std::uint8_t> own) {
  for (const auto& cell : row.cells) {
    std::array<Point2, 4> c;
    std::array<std::uint32_t, 4> nodes;
    for (int k = 0; k < 4; ++k) {
      const bool laid = cell[k].kind == 0;
      c[k] = laid ? points[cell[k].value] : row.new_points[cell[k].value];
      nodes[k] = laid ? cell[k].value : kNewNode;
    }
    if (meets_other_loop(c, nodes, store, points, grid, own)) return false;
  }
  return true;
}

// The box of the contour nodes, taken once per step when a row first needs it.
class ContourBox {
 public:
  explicit ContourBox(const PavingMesh& mesh) : mesh_(mesh) {}
  const std::array<Point2, 2>& get() const {
    if (!made_) {
      Point2 lo = mesh_.points[0], hi = mesh_.points[0];
      for (std::size_t v = 0; v < mesh_.contour_ids.size(); ++v) {
        lo = {std::min(lo[0], mesh_.points[v][0]), std::min(lo[1], mesh_.points[v][1])};
        hi = {std::max(hi[0], mesh_.points[v][0]), std::max(hi[1], mesh_.points[v][1])};
      }
      box_ = {lo, hi};
      made_ = true;
    }
    return box_;
  }

 private:
  const PavingMesh& mesh_;
  mutable bool made_ = false;
  mutable std::array<Point2, 2> box_{};
};

// A row with a point beyond the box of the contour nodes was laid on the wrong side of the domain
// (a loop left with nothing around it would otherwise grow row after row without end).
bool leaves_contour_box(const Row& row, const PavingMesh& mesh, const ContourBox& box) {
  if (mesh.contour_ids.empty()) return false;
  const std::array<Point2, 2>& b = box.get();
  const Point2& lo = b[0];
  const Point2& hi = b[1];
  return std::any_of(row.new_points.begin(), row.new_points.end(), [&](const Point2& p) {
    return !(lo[0] <= p[0] && p[0] <= hi[0] && lo[1] <= p[1] && p[1] <= hi[1]);
  });
}

bool quads_meet_other_loop(const PavingMesh& mesh, const FrontStore& store, std::uint32_t v,
                           const NearFront& grid, std::span<const std::uint8_t> own) {
  for (const std::uint32_t q : mesh.node_quads[v]) {
    const Quad& c = mesh.quads[q];
    const std::array<Point2, 4> p{mesh.points[c[0]], mesh.points[c[1]], mesh.points[c[2]], mesh.points[c[3]]};
    if (meets_other_loop(p, c, store, mesh.points, grid, own)) return true;
  }
  return false;
}

// The target size at each position: h, or near frozen points the spacing that fits a whole number
// of cells between the position and the nearest of them.
std::vector<double> local_sizes(const FrontStore& store, std::span<const Point2> points, std::span<const Point2> pts,
                                double h) {
  const std::size_t n = pts.size();
  std::vector<double> sizes(n, h);
  const std::vector<Point2> frozen = store.frozen_positions(points);
  if (frozen.empty()) return sizes;
  // Only frozen points within the reach of the loop can be nearest to one of its points.
  const ProximityGrid fg = ProximityGrid::from_points(frozen, h, ProximityGrid::box_around(pts, 4.5 * h));
  for (std::size_t i = 0; i < n; ++i) {
    if (const auto f = fg.nearest_point(frozen, pts[i], 4.5 * h)) {
      const double d = std::hypot(frozen[*f][0] - pts[i][0], frozen[*f][1] - pts[i][1]);
      const double k = std::round(d / h);
      sizes[i] = std::clamp(d / std::max(k, 1.0), 0.5 * h, 2 * h);
    }
  }
  return sizes;
}

// The loop's longest edge; the exact length is taken only of the edges whose squared lengths come
// near the longest's.
double longest_edge(std::span<const Point2> pts) {
  const std::size_t n = pts.size();
  std::vector<double> squared(n);
  double most = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Point2& a = pts[i];
    const Point2& b = pts[i + 1 == n ? 0 : i + 1];
    const double dx = b[0] - a[0], dy = b[1] - a[1];
    squared[i] = dx * dx + dy * dy;
    if (!(squared[i] <= most)) most = squared[i];
  }
  double longest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (squared[i] < most * (1 - 1e-9)) continue;
    const Point2& a = pts[i];
    const Point2& b = pts[i + 1 == n ? 0 : i + 1];
    longest = std::max(longest, std::hypot(b[0] - a[0], b[1] - a[1]));
  }
  return longest;
}

// The front near the loop, as far as a row's points reach (a side or corner point up to 4 h away,
// a joined end point up to its two edges); a query beyond goes to the whole front. The grid kept
// from an earlier step serves while its window holds this one's and is not much larger.
NearFront& near_front(const PavingMesh& mesh, const FrontStore& store, std::span<const Point2> pts, double h,
                      std::optional<NearFront>* kept, std::optional<NearFront>& local) {
  const ProximityGrid::Box window = ProximityGrid::box_around(pts, 8 * h + 2 * longest_edge(pts));
  std::optional<NearFront>& slot = kept ? *kept : local;
  if (slot && slot->fits(window)) {
    slot->refresh(mesh.points);
  } else {
    slot.emplace(store, mesh.points, h, window, kept != nullptr);
  }
  return *slot;
}

// One step on one loop: what it reads of the loop and the front, and how it tries and lays rows.
class Step {
 public:
  Step(PavingMesh& mesh, FrontStore& store, std::uint32_t head, double h, FrontRelaxation relax,
       std::optional<NearFront>* kept)
      : mesh_(mesh),
        store_(store),
        head_(head),
        h_(h),
        relax_(relax),
        kept_(kept),
        loop_(store.walk(head)),
        nodes_(store.loop_nodes(loop_)),
        pts_(node_positions(mesh.points, nodes_)),
        sizes_(local_sizes(store, mesh.points, pts_, h)),
        grid_(near_front(mesh, store, pts_, h, kept, local_)),
        own_(loop_),
        own_flags_(flags_of(store, own_)),
        a0_(loop_.size() >= 3 ? polygon_signed_area(pts_) : 0.0),
        contour_box_(mesh) {}

  // Edges far shorter than the size along the contour are coarsened first, a third at a time.
  std::optional<RowStepResult> coarsen() {
    for (const double factor : {1.0, 0.55}) {
      const std::optional<Row> coarse = coarsening_row(mesh_, store_, loop_, nodes_, pts_, sizes_, factor, &mesh_.fine_inside);
      if (coarse && fits(*coarse)) return lay(*coarse, true);
    }
    return std::nullopt;
  }

  // Rows of the target sizes, shrunk where they cannot be laid or do not fit.
  RowStepResult rows(RowFrameCache* cache) {
    const std::size_t n = loop_.size();
    const PositionLength target = [&](std::uint64_t i) {
      PYM_ASSERT(i < n, "row_step: position out of range");
      return sizes_[i];
    };
    const RowFrame frame(store_, loop_, std::move(nodes_), std::move(pts_), target, cache);
    std::vector<double> factors(n, 1.0);
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::vector<double> heights(n);
      bool tall = false;
      for (std::size_t i = 0; i < n; ++i) {
        heights[i] = sizes_[i] * factors[i];
        tall = tall || heights[i] >= 0.5 * h_;
      }
      if (!tall) return {};
      auto made = frame.row(mesh_.points, std::move(heights));
      if (auto* named = std::get_if<std::vector<std::uint64_t>>(&made)) {
        if (named->empty()) return {};
        shrink_named(factors, *named);
        continue;
      }
      const Row& row = *std::get<const Row*>(made);
      if (!fits(row)) {
        for (double& f : factors) f *= 0.55;
        continue;
      }
      if (attempt > 0 && leaves_sliver(row))
        if (auto closed = closing_by_chords(row)) return lay_closed(*closed);
      if (collapses(row))
        if (auto closed = close_instead()) return *closed;
      return lay(row, false);
    }
    return {};
  }

 private:
  bool fits(const Row& row) const {
    return !leaves_contour_box(row, mesh_, contour_box_) &&
           (row.ring.size() < 3 || ring_fits(row, store_, mesh_.points, grid_, a0_)) &&
           cells_clear(row, store_, mesh_.points, grid_, own_flags_);
  }

  // Whether the row's new loop is next to nothing: fewer than three points, or on average narrower
  // than a quarter of the size (rows from facing sides meeting halfway).
  bool leaves_sliver(const Row& row) const {
    if (row.ring.size() < 3) return true;
    const std::vector<Point2> ring = ring_points(row);
    return 2 * std::abs(polygon_signed_area(ring)) < 0.25 * h_ * perimeter(ring);
  }

  // Whether the row's new loop would fit along one cell side (perimeter below the size): rows
  // converging on a point, whose cells there would be far below the size.
  bool collapses(const Row& row) const { return row.ring.size() >= 3 && perimeter(ring_points(row)) < h_; }

  // The loop closed at the size as the driver finishes one, when it is simple, turns
  // counter-clockwise and no other loop comes into its box (a hole it may enclose).
  std::optional<RowStepResult> close_instead() {
    const std::vector<std::uint32_t> ids = store_.loop_nodes(loop_);
    const std::vector<Point2> pts = node_positions(mesh_.points, ids);
    if (!(polygon_signed_area(pts) > 0) || !polygon_is_simple(pts)) return std::nullopt;
    Point2 lo = pts[0], hi = pts[0];
    for (const Point2& p : pts) {
      lo = {std::min(lo[0], p[0]), std::min(lo[1], p[1])};
      hi = {std::max(hi[0], p[0]), std::max(hi[1], p[1])};
    }
    if (grid_.any_in_box(lo, hi, [&](std::uint32_t e) { return own_flags_[e] == 0; })) return std::nullopt;
    // Edges far below the size there: a paving coarsened inside would have had fewer.
    if (perimeter(pts) <= kFineEdge * h_ * static_cast<double>(pts.size())) mesh_.closed_fine = true;
    store_.remove_loop(head_);
    close_at_size(mesh_, ids, h_);
    return laid({RowOutcome::Closed, 0});
  }

  // A small loop that takes no row of its sizes, and whose shrunk row leaves a sliver, is closed by
  // chords between its nodes instead when they give quadrangles as sound as the row's, every corner
  // within 60° to 120° (the far end of a strip one cell wide). The chords must cover the
  // loop and meet no other loop.
  std::optional<ClosedCells> closing_by_chords(const Row& row) const {
    constexpr std::size_t kSmallLoop = 22;  // the closing examines every split of such loops
    if (loop_.size() > kSmallLoop) return std::nullopt;
    const std::vector<std::uint32_t> ids = store_.loop_nodes(loop_);
    const auto first = static_cast<std::uint32_t>(mesh_.node_count());
    ClosedCells chords;
    close_loop(mesh_.points, ids, first, chords, mesh_.round_ranks);
    if (!chords.triangles.empty()) return std::nullopt;
    ClosedCells laid;
    laid.new_points = row.new_points;
    for (const auto& cell : row.cells) {
      Quad q;
      for (int c = 0; c < 4; ++c) q[c] = cell[c].kind == 0 ? cell[c].value : first + cell[c].value;
      laid.quads.push_back(q);
    }
    const double sound = smallest_angle(mesh_.points, chords, first, 1.0);
    if (!(sound >= kSoundCorner) || !(sound >= smallest_angle(mesh_.points, laid, first, 1.0))) return std::nullopt;
    double covered = 0;
    for (const Quad& q : chords.quads) {
      std::array<Point2, 4> c;
      for (int k = 0; k < 4; ++k) c[k] = q[k] >= first ? chords.new_points[q[k] - first] : mesh_.points[q[k]];
      std::array<std::uint32_t, 4> nodes;
      for (int k = 0; k < 4; ++k) nodes[k] = q[k] >= first ? kNewNode : q[k];
      if (!quad_is_convex(c[0], c[1], c[2], c[3]) || meets_other_loop(c, nodes, store_, mesh_.points, grid_, own_flags_))
        return std::nullopt;
      covered += polygon_signed_area(c);
    }
    if (!(std::abs(covered - a0_) <= 1e-9 * std::abs(a0_))) return std::nullopt;
    return chords;
  }

  RowStepResult lay_closed(const ClosedCells& cells) {
    for (const Point2& p : cells.new_points) mesh_.add_node(p, 1, 0);
    for (const Quad& q : cells.quads) mesh_.add_quad(q);
    store_.remove_loop(head_);
    return laid({RowOutcome::Closed, 0});
  }

  // Commits the row's points and cells and puts its ring in the loop's place.
  RowStepResult lay(const Row& row, bool coarse) {
    const auto base = static_cast<std::uint32_t>(mesh_.node_count());
    for (const Point2& p : row.new_points) mesh_.add_node(p, 1, 0);
    for (const auto& cell : row.cells) {
      Quad q;
      for (int c = 0; c < 4; ++c) q[c] = cell[c].kind == 0 ? cell[c].value : base + cell[c].value;
      mesh_.add_quad(q);
    }
    store_.remove_loop(head_);
    // A laid row changes the whole loop: the kept grid would be made again anyway.
    if (row.ring.size() < 3) return laid({RowOutcome::Closed, 0});
    std::vector<std::uint32_t> ring;
    ring.reserve(row.ring.size());
    for (const std::uint32_t k : row.ring) ring.push_back(base + k);
    if (coarse) {
      mesh_.fine_front.resize(mesh_.node_count(), 0);
      for (const std::uint32_t v : ring) mesh_.fine_front[v] = 1;
    }
    const std::uint32_t fresh = store_.add_loop(ring);
    if (ring.size() >= 4 && relax_ != FrontRelaxation::None) relax(fresh);
    return laid({RowOutcome::NewLoop, fresh});
  }

  RowStepResult laid(RowStepResult r) {
    if (kept_) kept_->reset();
    return r;
  }

  // The grid holds the front as it was before the row; a query leaving its window reads the front
  // as it is now, so the new loop's entries are passed over as well as the old ones.
  void relax(std::uint32_t fresh) {
    const std::vector<std::uint32_t> laid = store_.walk(fresh);
    own_.insert(own_.end(), laid.begin(), laid.end());
    std::sort(own_.begin(), own_.end());
    own_.erase(std::unique(own_.begin(), own_.end()), own_.end());
    grid_.repoint(mesh_.points);
    relax_new_loop(mesh_, store_, fresh, relax_, grid_, own_);
  }

  PavingMesh& mesh_;
  FrontStore& store_;
  std::uint32_t head_;
  double h_;
  FrontRelaxation relax_;
  std::optional<NearFront>* kept_;
  std::vector<std::uint32_t> loop_, nodes_;
  std::vector<Point2> pts_;
  std::vector<double> sizes_;
  std::optional<NearFront> local_;
  NearFront& grid_;
  std::vector<std::uint32_t> own_;
  std::vector<std::uint8_t> own_flags_;
  double a0_;
  ContourBox contour_box_;
};

}  // namespace

RowStepResult row_step(PavingMesh& mesh, FrontStore& store, std::uint32_t head, double h, FrontRelaxation relax,
                       std::optional<NearFront>* kept, RowFrameCache* cache, bool coarsen_only) {
  Step step(mesh, store, head, h, relax, kept);
  if (auto laid = step.coarsen()) return *laid;
  if (coarsen_only) return {};
  return step.rows(cache);
}

void shrink_named(std::span<double> factors, std::span<const std::uint64_t> named) {
  const std::size_t n = factors.size();
  for (const std::uint64_t p : named) {
    factors[p] *= 0.55;
    factors[(p + 1) % n] *= 0.8;
    factors[(p + n - 1) % n] *= 0.8;
  }
}

void relax_new_loop(PavingMesh& mesh, const FrontStore& store, std::uint32_t head, FrontRelaxation relax,
                    const NearFront& grid, std::span<const std::uint32_t> own) {
  const std::vector<std::uint32_t> nodes = store.loop_nodes(store.walk(head));
  const std::size_t m = nodes.size();
  const std::vector<Point2> p0 = node_positions(mesh.points, nodes);
  const std::vector<std::uint8_t> own_flags = flags_of(store, own);
  const bool simple0 = polygon_is_simple(p0);
  const double area0 = polygon_signed_area(p0);
  std::vector<Point2> snap(m);
  for (int sweep = 0; sweep < 4; ++sweep) {
    for (std::size_t i = 0; i < m; ++i) snap[i] = mesh.points[nodes[i]];
    for (std::size_t i = 0; i < m; ++i) {
      const std::uint32_t v = nodes[i];
      if (!mesh.movable[v]) continue;
      const Point2& prev = snap[(i + m - 1) % m];
      const Point2& next = snap[(i + 1) % m];
      const Point2& cur = snap[i];
      Point2 d{((prev[0] + next[0]) / 2 - cur[0]) * 0.5, ((prev[1] + next[1]) / 2 - cur[1]) * 0.5};
      const Point2 t{next[0] - prev[0], next[1] - prev[1]};
      const double t2 = t[0] * t[0] + t[1] * t[1];
      if (relax == FrontRelaxation::Along) {
        if (t2 == 0) continue;
        const double len = std::sqrt(t2);
        const Point2 u{t[0] / len, t[1] / len};
        const double s = d[0] * u[0] + d[1] * u[1];
        d = {u[0] * s, u[1] * s};
      } else if (const double back = t[0] * d[1] - t[1] * d[0]; t2 > 0 && back < 0) {
        // Never back towards the row just laid (the unmeshed side is left of the chord t): where
        // the loop bends away from it, as around a hole, the averaging would pull the loop back
        // onto the old front row after row and leave cells of no area.
        d = {d[0] + t[1] * back / t2, d[1] - t[0] * back / t2};
      }
      const Point2 to{cur[0] + d[0], cur[1] + d[1]};
      const Point2 before = mesh.points[v];
      mesh.points[v] = to;
      if (!quads_convex_at(mesh, v) || quads_meet_other_loop(mesh, store, v, grid, own_flags)) mesh.points[v] = before;
    }
  }
  // A loop that came out crossed or turned the other way goes back as the row laid it.
  const std::vector<Point2> p1 = node_positions(mesh.points, nodes);
  const double area1 = polygon_signed_area(p1);
  if ((simple0 && !polygon_is_simple(p1)) || (area0 > 0 && !(area1 > 0)) || (area0 < 0 && !(area1 < 0)))
    for (std::size_t i = 0; i < m; ++i) mesh.points[nodes[i]] = p0[i];
}

}  // namespace pym::paving::internal
