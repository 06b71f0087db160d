#include "meshing/paving/pave_surface.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/format.hpp"
#include "meshing/convert.hpp"
#include "meshing/new_nodes.hpp"
#include "meshing/paving/fill_loop.hpp"
#include "meshing/paving/finish_loop.hpp"
#include "meshing/paving/front.hpp"
#include "meshing/paving/given_up.hpp"
#include "meshing/paving/grid.hpp"
#include "meshing/paving/grid2.hpp"
#include "meshing/paving/join_loop.hpp"
#include "meshing/paving/mend.hpp"
#include "meshing/paving/row.hpp"
#include "meshing/paving/row_step.hpp"
#include "meshing/paving/seam.hpp"
#include "meshing/paving/strip.hpp"
#include "meshing/planar.hpp"
#include "meshing/validity.hpp"

namespace pym::paving {
namespace internal {

namespace {

// Rows that give up again and again on what splits leave have no grip on the loop: past this many
// splits in a row (besides those shortening a loop from its head) it is joined or finished as it
// is, when choices rank rounded values. Equally near split pairs then go to the loop's head, and
// on an even fine loop each split would cut one more cell off there, after a full give-up and seam
// search each time.
constexpr std::size_t kMostSplitsInARow = 16;

std::string with(std::string_view name, const std::string& text) { return std::string(name) + ": " + text; }

// Seams a loop at its best pair; false when there is none or neither merge holds.
bool try_seam(PavingMesh& mesh, FrontStore& store, std::uint32_t head, double h, bool all_quad,
              std::vector<FrontTask>& stack) {
  const auto pair = find_seam(store, mesh.points, head, h, all_quad, mesh.round_ranks);
  return pair && seam_loop(mesh, store, pair->first, pair->second, stack);
}
bool try_seam(PavingMesh& mesh, FrontStore& store, LoopSearch& search, double h, bool all_quad,
              std::vector<FrontTask>& stack, SeamMemo& memo) {
  const auto pair = find_seam(search, h, all_quad, memo);
  return pair && seam_loop(mesh, store, pair->first, pair->second, stack);
}

// A loop that still encloses a hole is joined to it and goes back to the work (true); any other is
// finished.
bool join_or_finish(PavingMesh& mesh, FrontStore& store, std::uint32_t head, double h, std::string_view name,
                    std::vector<FrontTask>& stack) {
  if (const auto joined = join_enclosed_loop(mesh, store, head, h, name)) {
    stack.push_back({*joined, 0});
    return true;
  }
  finish_loop(mesh, store, head, h, name);
  return false;
}

// The grid core of a grid mode, laid into the mesh; the loops of the band it leaves.
std::vector<FrontLoop> grid_loops(PavingMesh& mesh, const mesh_ops::ContourDomain& domain,
                                  const std::vector<FrontLoop>& contour_fronts, double h, const PaveOptions& options,
                                  const CancelCheck& check, std::string_view name) {
  std::vector<std::vector<std::uint32_t>> contour;
  for (const FrontLoop& f : contour_fronts) contour.push_back(f.nodes);
  check();
  if (options.mode == MesherMode::Grid2)
    return build_grid2_core(mesh, domain, contour, h, options.band, check, name);
  return grid_front_loops(mesh, domain, contour, h, options.band, check, name);
}

// For a 2-D contour, per axis, the lattice coordinates of the contour nodes and their input
// coordinates, so that a new node on a line through contour nodes (a grid line, within two lattice
// steps) lands exactly on it.
class ContourAxes {
 public:
  explicit ContourAxes(const mesh_ops::ContourDomains& domains) {
    if (domains.plane) return;
    const auto coords = domains.coords.read();
    const auto add = [&](const mesh_ops::ContourLoop& loop) {
      for (std::size_t k = 0; k < loop.nodes.size(); ++k) {
        const std::span<const double> x = coords->position(loop.nodes[k]);
        for (int a = 0; a < 2; ++a) axes_[a].emplace_back(loop.points[k][a], x[a]);
      }
    };
    for (const mesh_ops::ContourDomain& d : domains.domains) {
      add(d.outer);
      for (const mesh_ops::ContourLoop& hole : d.holes) add(hole);
    }
    for (auto& axis : axes_) {
      std::sort(axis.begin(), axis.end());
      axis.erase(std::unique(axis.begin(), axis.end()), axis.end());
    }
  }

  // The input coordinate on axis a of the nearest contour lattice value within reach of v, when that
  // value stands for one input coordinate only.
  std::optional<double> input(int a, double v) const {
    constexpr double kReach = 2.0 / mesh_ops::kSnapSteps;
    const auto& axis = axes_[a];
    auto it = std::lower_bound(axis.begin(), axis.end(), std::pair<double, double>{v - kReach, -INFINITY});
    std::optional<std::size_t> best;
    for (; it != axis.end() && it->first <= v + kReach; ++it) {
      const auto k = static_cast<std::size_t>(it - axis.begin());
      if (!best || std::abs(it->first - v) < std::abs(axis[*best].first - v)) best = k;
    }
    if (!best) return std::nullopt;
    const double at = axis[*best].first;
    const bool alone = (*best == 0 || axis[*best - 1].first != at) &&
                       (*best + 1 == axis.size() || axis[*best + 1].first != at);
    return alone ? std::optional<double>(axis[*best].second) : std::nullopt;
  }

 private:
  std::array<std::vector<std::pair<double, double>>, 2> axes_;
};

// Whether the cells hold on the true contour points (mended there when they do not). Only the
// cells at contour nodes can change.
bool holds_on(PavedMesh& m, const mesh_ops::ContourDomain& exact, const CancelCheck& check) {
  check();
  std::vector<Point2> points = m.points;
  std::size_t k = 0;
  for (const Point2& p : exact.outer.points) points[k++] = p;
  for (const mesh_ops::ContourLoop& hole : exact.holes)
    for (const Point2& p : hole.points) points[k++] = p;
  const auto valid = [&] {
    const auto at_contour = [&](std::span<const std::uint32_t> cell) {
      return std::any_of(cell.begin(), cell.end(), [&](std::uint32_t v) { return v < k; });
    };
    for (const Quad& q : m.quads)
      if (at_contour(q) && cell_fault(points, q)) return false;
    for (const Tri& t : m.triangles)
      if (at_contour(t) && cell_fault(points, t)) return false;
    return true;
  };
  if (valid()) return true;
  mend_unsound_cells(points, m.quads, m.triangles, check);
  return valid();
}

// A domain paved on its rounded points, which scale alike; when a contour run straight or folded
// to within the rounding leaves a cell that fails on the true points, or the paving fails, paved
// again on the true points.
PavedMesh pave_rounded_or_exact(const mesh_ops::ContourDomain& d, const mesh_ops::ContourDomains& domains,
                                const PaveOptions& options, const CancelCheck& check, std::string_view name,
                                const PlaceFrame& place) {
  std::exception_ptr first;
  const std::optional<mesh_ops::ContourDomain> exact = mesh_ops::unrounded_domain(d, domains);
  // grid_surface2 paves in the contour's own frame, so that a turned contour gets the turned mesh;
  // in the plane's frame when that fails or when the contour has parts too close for rounding.
  if (options.mode == MesherMode::Grid2 && domains.snapped) {
    if (const std::optional<OwnFrame> own = own_frame(exact ? *exact : d)) {
      PaveOptions turned = options;
      if (options.size) turned.size = *options.size / own->scale;
      try {
        PavedMesh m = pave_domain(own->domain, turned, check, name, place);
        own->back(m, d);
        if (holds_on(m, exact ? *exact : d, check)) return m;
      } catch (const Error& e) {
        if (e.kind() != Error::Kind::Message) throw;
      }
    }
  }
  try {
    PavedMesh m = pave_domain(d, options, check, name, place);
    if (!exact || holds_on(m, *exact, check)) return m;
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::Message) throw;
    first = std::current_exception();
    if (!exact) throw;
  }
  try {
    return pave_domain(*exact, options, check, name, place);
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::Message || !first) throw;
  }
  std::rethrow_exception(first);
}

// A grid mode whose band cannot be paved tries once more with the core a cell further in; the
// first error stands when that fails too.
PavedMesh pave_with_wider_band(const mesh_ops::ContourDomain& d, const mesh_ops::ContourDomains& domains,
                               const PaveOptions& options, const CancelCheck& check, std::string_view name,
                               const PlaceFrame& place) {
  std::exception_ptr first;
  try {
    return pave_rounded_or_exact(d, domains, options, check, name, place);
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::Message || options.mode == MesherMode::Pave) throw;
    first = std::current_exception();
  }
  PaveOptions wider = options;
  ++wider.band;
  try {
    return pave_rounded_or_exact(d, domains, wider, check, name, place);
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::Message) throw;
  }
  std::rethrow_exception(first);
}

void freeze_loop(FrontStore& store, std::uint32_t head) {
  for (const std::uint32_t e : store.walk(head)) store.entries[e].frozen = 1;
}

// The loop of fronts, turn by turn: the loops queued, the front grid and search a row step leaves
// for the searches after it, and the loop rows gave up on, followed from split to split.
class FrontRun {
 public:
  FrontRun(PavingMesh& mesh, FrontStore& store, FrontWork work, double h, const PaveOptions& options,
           std::uint64_t edges, std::uint64_t budget, const CancelCheck& check, std::string_view name)
      : mesh_(mesh),
        store_(store),
        pending_(std::move(work.pending)),
        stack_(std::move(work.stack)),
        h_(h),
        options_(options),
        edges_(edges),
        budget_(budget),
        check_(check),
        name_(name) {
#ifdef PYM_TEST_HOOKS
    follow_ = follow_ && follow_given_up;
#endif
  }

  void run();

 private:
  void coarsen_first(FrontTask& task);
  FrontTask next_task();
  void turn(const FrontTask& task, bool repeat);
  std::size_t loop_length(const FrontTask& task, bool repeat) const;
  void keep_or_drop_given_up(const FrontTask& task, std::size_t n, bool repeat);
  void check_budget() const;
  void row_turn(const FrontTask& task, std::size_t n, bool repeat);
  void seam_followed_loop(const FrontTask& task, std::size_t n);
  bool seam_after_give_up(std::uint32_t head);
  void seamed();
  void retry_later(const FrontTask& task, std::size_t n);
  bool split_turn(const FrontTask& task, std::size_t n);
  std::optional<EntryPair> split_pair(const FrontTask& task);
  void record_given_up(const FrontTask& task, const std::vector<std::uint32_t>& loop, const EntryPair& split);

  PavingMesh& mesh_;
  FrontStore& store_;
  std::deque<FrontTask> pending_;
  std::vector<FrontTask> stack_;
  const double h_;
  const PaveOptions& options_;
  const std::uint64_t edges_, budget_;
  const CancelCheck& check_;
  const std::string_view name_;
  std::uint64_t turns_ = 0;
  // A row step that gave up and found no seam leaves the mesh and the front as they were: taken up
  // again on the very next turn, the loop would give the same outcome, so the step is not redone,
  // and the split search reuses the seam search's loop and front grid.
  std::optional<FrontTask> unchanged_;
  std::size_t unchanged_length_ = 0;
  std::optional<NearFront> near_;  // the front grid the row steps keep, read by the searches after them
  std::optional<LoopSearch> search_;
  RowFrameCache corners_;
  SeamMemo seams_;
  // A long loop that rows gave up on and that splits shorten from one end, followed by entry from
  // one split to the next. Its row steps must size every position h: no frozen loop (a grid mode
  // whose core laid no cell has none).
  GivenUpLoop given_up_;
  bool follow_ = !options_.all_quad && std::none_of(store_.entries.begin(), store_.entries.end(),
                                                    [](const FrontEntry& e) { return e.alive && e.frozen; });
  // Splits made since rows or a seam last got on, besides those that shorten a loop from its head.
  std::size_t splits_in_a_row_ = 0;
};

void FrontRun::run() {
  // Every loop queued is coarsened along its contour first, before any loop meets another.
  for (FrontTask& task : pending_) coarsen_first(task);
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) coarsen_first(*it);
  while (!pending_.empty() || !stack_.empty()) {
    const FrontTask task = next_task();
    const bool repeat =
        unchanged_ && unchanged_->head == task.head && unchanged_->row_failures == task.row_failures;
    unchanged_.reset();
    if (!repeat) search_.reset();
    if (task.head >= store_.entries.size() || !store_.entries[task.head].alive) continue;
    check_();
    ++turns_;
    turn(task, repeat);
  }
}

// Coarsening rows on the loop while it has edges far shorter than the size along the contour.
void FrontRun::coarsen_first(FrontTask& task) {
  while (task.head < store_.entries.size() && store_.entries[task.head].alive &&
         store_.loop_length(task.head) >= 7) {
    check_();
    const RowStepResult r = row_step(mesh_, store_, task.head, h_, options_.relax, nullptr, nullptr, true);
    if (r.outcome != RowOutcome::NewLoop) return;
    task.head = r.head;
  }
}

// The pending loops first, in order; then the stack, last pushed first.
FrontTask FrontRun::next_task() {
  FrontTask task;
  if (!pending_.empty()) {
    task = pending_.front();
    pending_.pop_front();
  } else {
    task = stack_.back();
    stack_.pop_back();
  }
  return task;
}

// A live loop: removed below three entries, joined or finished below seven, else a row on it, or
// a split when rows gave up on it thrice, or joined or finished when there is none.
void FrontRun::turn(const FrontTask& task, bool repeat) {
  const std::size_t n = loop_length(task, repeat);
  keep_or_drop_given_up(task, n, repeat);
  if (n < 3) {
    store_.remove_loop(task.head);
    return;
  }
  check_budget();
  if (n < 7) {
    if (join_or_finish(mesh_, store_, task.head, h_, name_, stack_)) given_up_.drop();
    return;
  }
  if (task.row_failures <= 2) {
    row_turn(task, n, repeat);
    return;
  }
  if (n >= 8 && split_turn(task, n)) return;
  given_up_.drop();
  join_or_finish(mesh_, store_, task.head, h_, name_, stack_);
}

// The loop's length: as the unchanged step left it, as the loop followed expects it, or walked.
std::size_t FrontRun::loop_length(const FrontTask& task, bool repeat) const {
  return repeat                     ? unchanged_length_
         : given_up_.expects(task) ? given_up_.expected_length()
                                   : store_.loop_length(task.head);
}

// Besides the loop followed, only the small loop its split left may be finished meanwhile.
void FrontRun::keep_or_drop_given_up(const FrontTask& task, std::size_t n, bool repeat) {
  if (!given_up_.held() || given_up_.follows(task, repeat)) return;
  if (given_up_.split_pending() && n < 7)
    given_up_.touched(store_.walk(task.head));
  else
    given_up_.drop();
}

void FrontRun::check_budget() const {
  if (turns_ > budget_)
    fail(with(name_, "the advancing front did not converge — it has taken " + std::to_string(turns_) +
                         " turns on a contour of " + std::to_string(edges_) +
                         " segments and is still not done. This is what a front that cannot settle looks like: "
                         "try the default front relaxation (relax = \"free\"), a target size closer to the "
                         "contour's own spacing, or a contour discretised more evenly."));
}

// A row step on the loop, and a seam on the new loop it leaves or on the loop it gave up on; the
// loop the last split left is followed instead when rows give up on it as well.
void FrontRun::row_turn(const FrontTask& task, std::size_t n, bool repeat) {
  if (repeat) {
    retry_later(task, n);
    return;
  }
  if (given_up_.expects(task) && near_ && given_up_.gives_up_again(mesh_, store_)) {
    seam_followed_loop(task, n);
    return;
  }
  given_up_.drop();
  const RowStepResult r = row_step(mesh_, store_, task.head, h_, options_.relax, &near_, &corners_);
  if (r.outcome != RowOutcome::GaveUp) splits_in_a_row_ = 0;
  if (r.outcome == RowOutcome::NewLoop) {
    if (!try_seam(mesh_, store_, r.head, h_, options_.all_quad, stack_)) stack_.push_back({r.head, 0});
  } else if (r.outcome == RowOutcome::GaveUp) {
    if (!seam_after_give_up(task.head))
      retry_later(task, n);
    else
      seamed();
  }
}

// The loop its last split left, when the memo shows that rows give up on it as well: its seam
// from the memo's pairs, or searched when the memo cannot settle it.
void FrontRun::seam_followed_loop(const FrontTask& task, std::size_t n) {
#ifdef PYM_TEST_HOOKS
  ++given_up_followed;
#endif
  near_->refresh(mesh_.points, given_up_.touched());
  given_up_.follow_pairs(mesh_, store_, *near_);
  bool found = false;
  if (const GivenUpLoop::Found pair = given_up_.seam(mesh_, store_, *near_); pair.settled) {
    found = pair.found && seam_loop(mesh_, store_, pair.pair.first, pair.pair.second, stack_);
  } else {
    found = seam_after_give_up(task.head);
  }
  if (found)
    seamed();
  else
    retry_later(task, n);
}

// The seam search after a row step gave up on the loop of `head`, over the step's front grid.
bool FrontRun::seam_after_give_up(std::uint32_t head) {
  // The step's grid serves when its cells fit the front as the search's own would.
  if (near_ && near_->sized_by_front())
    search_.emplace(store_, mesh_.points, head, *near_, mesh_.round_ranks);
  else
    search_.emplace(store_, mesh_.points, head, 8 * h_, mesh_.round_ranks);
  // The seam's pairs and the split's first ring gathered in one pass, when the seam takes
  // its whole reach in one ring anyway (a front not dense for the size).
  if (search_->first_radius(kSeamReach * h_) == kSeamReach * h_) search_->keep_pairs_within(h_);
  return try_seam(mesh_, store_, *search_, h_, options_.all_quad, stack_, seams_);
}

// A seam was made: the loop followed and the search over the loop no longer hold.
void FrontRun::seamed() {
  splits_in_a_row_ = 0;
  given_up_.drop();
  search_.reset();
}

// The loop back on the stack with one more row failure, as it is.
void FrontRun::retry_later(const FrontTask& task, std::size_t n) {
  stack_.push_back({task.head, task.row_failures + 1});
  unchanged_ = stack_.back();
  unchanged_length_ = n;
}

// Whether the split (a, b) of the loop, given from its head, leaves the loop from a to b and cuts
// only a few entries off around the head; `least` is the fewest entries from a to b.
bool shortens_from_head(const std::vector<std::uint32_t>& loop, const EntryPair& split, std::size_t least) {
  const auto s = static_cast<std::size_t>(std::find(loop.begin(), loop.end(), split.first) - loop.begin());
  const auto c = static_cast<std::size_t>(std::find(loop.begin(), loop.end(), split.second) - loop.begin());
  return s < c && c - s + 1 >= least && loop.size() - (c - s) < 6;
}

// A split of the loop, when one is found; the loop followed is kept or begun when the split cuts
// off little.
bool FrontRun::split_turn(const FrontTask& task, std::size_t n) {
  if (mesh_.round_ranks && splits_in_a_row_ >= kMostSplitsInARow) return false;
  const std::optional<EntryPair> split = split_pair(task);
  if (!split) return false;
#ifdef PYM_TEST_HOOKS
  ++splits_made;
#endif
  const bool record = !given_up_.held() && follow_ && n >= GivenUpLoop::kLeast;
  if (!given_up_.held() && (record || mesh_.round_ranks)) {
    const std::vector<std::uint32_t> loop = store_.walk(task.head);
    if (!shortens_from_head(loop, *split, 0)) ++splits_in_a_row_;
    if (record) record_given_up(task, loop, *split);
  }
  if (given_up_.held()) given_up_.split_made(split->first, split->second);
  split_loop(store_, split->first, split->second, stack_);
  return true;
}

// The loop followed settles the split when it can; else the split search, over the seam search's
// loop and grid when the step is unchanged.
std::optional<EntryPair> FrontRun::split_pair(const FrontTask& task) {
  std::optional<EntryPair> split;
  const GivenUpLoop::Found kept =
      given_up_.held() && near_ ? given_up_.split(mesh_, store_, *near_) : GivenUpLoop::Found{};
  if (kept.settled) {
    if (kept.found) split = kept.pair;
  } else {
    if (!search_) search_.emplace(store_, mesh_.points, task.head, 8 * h_, mesh_.round_ranks);
    split = find_split(*search_, h_, options_.all_quad);
  }
  search_.reset();
  return split;
}

// The loop (walked from the head) is as the row step that gave up left it: when the split cuts a
// few entries off around its head and leaves the rest as the loop from a to b, its attempts are
// kept.
void FrontRun::record_given_up(const FrontTask& task, const std::vector<std::uint32_t>& loop, const EntryPair& split) {
  if (shortens_from_head(loop, split, GivenUpLoop::kLeast)) {
    const double h = h_;
    const PositionLength size = [h](std::uint64_t) { return h; };
    given_up_.record(mesh_, store_, task.head, h_, RowFrame(store_, loop, mesh_.points, size, &corners_));
  }
}

}  // namespace

void run_fronts(PavingMesh& mesh, FrontStore& store, FrontWork work, double h, const PaveOptions& options,
                std::uint64_t edges, std::uint64_t budget, const CancelCheck& check, std::string_view name) {
  FrontRun(mesh, store, std::move(work), h, options, edges, budget, check, name).run();
}

namespace {

// The corner bounds a paved mesh is held to: no corner under 10°, or under half the contour's
// sharpest corner where that is under 20°; no quadrangle corner over 170°.
constexpr double kLeastCorner = 0.17453292519943295;  // 10°
constexpr double kMostQuadCorner = std::numbers::pi - kLeastCorner;
// A mesh whose shape margin (below) is under this is paved again coarsened: a corner under 15°, or
// a quadrangle corner over 165°, against the bounds above.
constexpr double kRetryMargin = 1.5;

double sharpest_contour_corner(const mesh_ops::ContourDomain& domain) {
  double least = std::numbers::pi;
  const auto scan = [&](const std::vector<Point2>& p) {
    const std::size_t n = p.size();
    for (std::size_t k = 0; k < n; ++k) {
      double a = corner_angle(p[(k + n - 1) % n], p[k], p[(k + 1) % n]);
      if (a < 0) a += 2 * std::numbers::pi;
      least = std::min(least, a);
    }
  };
  scan(domain.outer.points);
  for (const mesh_ops::ContourLoop& hole : domain.holes) scan(hole.points);
  return least;
}

// The worst cell of a paved mesh against the bounds: its smallest corner over the least allowed,
// a quadrangle corner's supplement counted against the bound's; under 1 when a cell is out. The
// cells are measured in slices, the least of theirs, with a check before each.
double shape_margin(const PavedMesh& m, double least_allowed, const CancelCheck& check) {
  constexpr std::size_t kSlice = 65536;
  const double flat = least_allowed / (std::numbers::pi - kMostQuadCorner);
  const auto first_new = static_cast<std::uint32_t>(m.points.size());
  double least = std::numbers::pi;
  ClosedCells slice;
  const auto measure = [&](const auto& cells, auto& part) {
    for (std::size_t i = 0; i < cells.size(); i += kSlice) {
      check();
      part.assign(cells.begin() + static_cast<std::ptrdiff_t>(i),
                  cells.begin() + static_cast<std::ptrdiff_t>(std::min(cells.size(), i + kSlice)));
      least = std::min(least, smallest_angle(m.points, slice, first_new, flat));
    }
    part.clear();
  };
  measure(m.quads, slice.quads);
  measure(m.triangles, slice.triangles);
  return least / least_allowed;
}

// Whether the worst corners of the mesh against the bounds, those that give it `margin`
// (shape_margin's), are held by the contour: each within the length of a contour edge of the node
// where that edge meets one at least ten times shorter. The cells there grade from the short
// edge's size to the long one's within a few rows whatever the choices of a paving: paving again
// cannot lift them.
constexpr double kEdgeJump = 10;

bool worst_held_by_contour(const PavedMesh& m, const mesh_ops::ContourDomain& domain, double least_allowed,
                           double margin, const CancelCheck& check) {
  // The nodes where the contour's edge length jumps, with the longer edge's length.
  std::vector<std::pair<Point2, double>> jumps;
  const auto scan_loop = [&](const std::vector<Point2>& p) {
    const std::size_t n = p.size();
    for (std::size_t k = 0; k < n; ++k) {
      const Point2 &a = p[(k + n - 1) % n], &b = p[k], &c = p[(k + 1) % n];
      const double before = std::hypot(b[0] - a[0], b[1] - a[1]), after = std::hypot(c[0] - b[0], c[1] - b[1]);
      const double longer = std::max(before, after);
      if (longer >= kEdgeJump * std::min(before, after)) jumps.emplace_back(b, longer);
    }
  };
  scan_loop(domain.outer.points);
  for (const mesh_ops::ContourLoop& hole : domain.holes) scan_loop(hole.points);
  if (jumps.empty()) return false;
  const auto near_jump = [&](const Point2& v) {
    return std::any_of(jumps.begin(), jumps.end(), [&](const auto& j) {
      return std::hypot(v[0] - j.first[0], v[1] - j.first[1]) <= j.second;
    });
  };
  // As shape_margin measures a corner: a quadrangle corner's supplement counted against its bound.
  const double worst = margin * least_allowed, flat = least_allowed / (std::numbers::pi - kMostQuadCorner);
  const auto held = [&](const auto& cells, bool quads) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i % 65536 == 0) check();
      const auto& c = cells[i];
      const std::size_t n = c.size();
      for (std::size_t k = 0; k < n; ++k) {
        const Point2& v = m.points[c[k]];
        const double a = corner_angle(m.points[c[(k + n - 1) % n]], v, m.points[c[(k + 1) % n]]);
        const double measured = quads ? std::min(a, flat * (std::numbers::pi - a)) : a;
        if (measured <= worst && !near_jump(v)) return false;
      }
    }
    return true;
  };
  return held(m.quads, true) && held(m.triangles, false);
}

PavedMesh pave_once(const mesh_ops::ContourDomain& domain, const PaveOptions& options, const CancelCheck& check,
                    std::string_view name, const PlaceFrame& place, bool coarsen_inside, bool round_ranks,
                    bool* fine_inside = nullptr, bool* closed_fine = nullptr) {
  if (fine_inside) *fine_inside = true;  // until the run tells
  PavingMesh mesh;
  mesh.place = place;
  mesh.coarsen_inside = coarsen_inside;
  mesh.round_ranks = round_ranks;
  std::vector<const mesh_ops::ContourLoop*> loops{&domain.outer};
  for (const auto& hole : domain.holes) loops.push_back(&hole);
  std::vector<FrontLoop> fronts;
  std::vector<std::size_t> loop_sizes;
  double perimeter = 0, area = 0;
  std::size_t edges = 0;
  for (const mesh_ops::ContourLoop* loop : loops) {
    const auto first = static_cast<std::uint32_t>(mesh.node_count());
    mesh.add_contour_loop(loop->nodes, loop->points);
    const std::size_t n = loop->points.size();
    FrontLoop front;
    for (std::size_t k = 0; k < n; ++k) {
      front.nodes.push_back(first + static_cast<std::uint32_t>(k));
      const Point2& a = loop->points[k];
      const Point2& b = loop->points[(k + 1) % n];
      perimeter += std::hypot(b[0] - a[0], b[1] - a[1]);
    }
    area += polygon_signed_area(loop->points);
    edges += n;
    loop_sizes.push_back(n);
    fronts.push_back(std::move(front));
  }
  const double h = options.size ? *options.size : perimeter / static_cast<double>(std::max<std::size_t>(edges, 1));
  if (!(h > 0) || !std::isfinite(h)) fail(with(name, "could not determine a positive element size"));
  // The grid mode refuses a tiny size on its own count of cells, which bounds this one.
  if (options.mode != MesherMode::Grid && !(std::abs(area) / (h * h) < 2147483648.0))
    fail(with(name, "the estimated cell count " + format_shortest(std::floor(std::abs(area) / (h * h))) +
                        " is beyond the 2^31 working ids; ask for a larger target size"));
  if (options.all_quad) {
    for (std::size_t l = 0; l < loops.size(); ++l) {
      const std::size_t n = loops[l]->nodes.size();
      if (n % 2 == 1)
        fail(with(name, "all_quad was asked for, but the " + std::string(l == 0 ? "outer boundary" : "hole") +
                            " loop has " + std::to_string(n) +
                            " segments — an odd number. A polygon with an odd number of sides has no filling by "
                            "quadrangles alone, and paving cannot change that parity. Re-mesh that loop with an "
                            "even number of segments."));
    }
  }

  // A strip one cell wide is its one row, in every mode; coarsened, it is the same row.
  if (const std::optional<StripRow> row = strip_row(domain, h, options.all_quad, check)) {
    if (fine_inside) *fine_inside = false;
    for (const Quad& q : row->quads) mesh.add_quad(q);
    for (const Tri& t : row->triangles) mesh.add_triangle(t);
    return finish_mesh(std::move(mesh), loop_sizes, area, h, name, check);
  }
  if (options.mode != MesherMode::Pave) fronts = grid_loops(mesh, domain, fronts, h, options, check, name);

  FrontStore store;
  FrontWork work;
  for (const FrontLoop& f : fronts) {
    if (f.nodes.size() < 3) continue;
    const std::uint32_t head = store.add_loop(f.nodes);
    if (f.frozen) {
      freeze_loop(store, head);
    } else if (options.mode == MesherMode::Pave) {
      work.pending.push_back({head, 0});
    } else {
      work.stack.push_back({head, 0});
    }
  }
  run_fronts(mesh, store, std::move(work), h, options, edges, 64 * static_cast<std::uint64_t>(edges) + 4096, check,
             name);
  if (fine_inside) *fine_inside = mesh.fine_inside;
  if (closed_fine) *closed_fine = mesh.closed_fine;
  return finish_mesh(std::move(mesh), loop_sizes, area, h, name, check);
}

}  // namespace

PavedMesh pave_domain(const mesh_ops::ContourDomain& domain, const PaveOptions& options, const CancelCheck& check,
                      std::string_view name, const PlaceFrame& place) {
  // The grid modes pave their bands choosing by the exact values.
  if (options.mode != MesherMode::Pave) return pave_once(domain, options, check, name, place, false, false);
  bool fine_inside = false;
  bool closed_fine = false;
  PavedMesh best = pave_once(domain, options, check, name, place, false, true, &fine_inside, &closed_fine);
  // Rows that keep the contour's node count all the way in close on edges far below the size and
  // leave slivers there; such a mesh is paved again with every front coarsened as it shrinks. Its
  // worst corner moves with the ties the rows broke, so a mesh within half the bounds again of
  // them is paved again coarsened too, and when neither comes out beyond that, with the choices
  // made by the exact values (coarsened as well where that one is out of the bounds); the best of
  // them is kept, the first of equals. A paving that met no short edge off the contour and the
  // fronts coarsening rows left is the same paving coarsened: that one is not made. A paving whose
  // rows converged on a loop of such edges and closed it there is paved again coarsened whatever
  // its corners (that one only, when its corners were within the bounds).
  const double least_allowed = std::min(kLeastCorner, 0.5 * sharpest_contour_corner(domain));
  double margin = shape_margin(best, least_allowed, check);
  const bool shaped = !(margin < kRetryMargin);
  if ((shaped && !closed_fine) || worst_held_by_contour(best, domain, least_allowed, margin, check)) return best;
  const auto try_also = [&](bool coarsen_inside, bool round_ranks) {
    try {
      check();
      if (coarsen_inside && !fine_inside) return margin;
      PavedMesh other = pave_once(domain, options, check, name, place, coarsen_inside, round_ranks, &fine_inside);
      const double m = shape_margin(other, least_allowed, check);
      if (m > margin) {
        best = std::move(other);
        margin = m;
      }
      return m;
    } catch (const Error& e) {
      if (e.kind() != Error::Kind::Message) throw;
    }
    return -std::numeric_limits<double>::infinity();
  };
  if (try_also(true, true) >= kRetryMargin || shaped) return best;
  if (try_also(false, false) < 1) try_also(true, false);
  return best;
}

Mesh assemble_paved_mesh(const mesh_ops::ContourDomains& domains, const std::vector<PavedMesh>& meshes,
                         std::string_view name, const CancelCheck& check) {
  const ContourAxes axes(domains);
  constexpr std::uint32_t kNew = 0x80000000u;
  std::vector<double> coords;
  std::vector<std::uint32_t> quad_ids, tri_ids;
  std::uint32_t added = 0;
  for (const PavedMesh& m : meshes) {
    PYM_ASSERT(m.contour_ids.size() <= m.points.size(), "assemble_paved_mesh: more contour ids than nodes");
    std::vector<std::uint32_t> map(m.contour_ids);
    for (std::size_t i = m.contour_ids.size(); i < m.points.size(); ++i) {
      if ((i - m.contour_ids.size()) % 4096 == 0) check();
      std::vector<double> x = mesh_ops::lift_from_plane(domains, m.points[i]);
      for (int a = 0; a < 2 && !domains.plane; ++a)
        if (const auto v = axes.input(a, m.points[i][a])) x[a] = *v;
      coords.insert(coords.end(), x.begin(), x.end());
      PYM_ASSERT(added < kNew, "assemble_paved_mesh: too many nodes");
      map.push_back(kNew | added++);
    }
    for (const Quad& q : m.quads)
      for (const std::uint32_t v : q) {
        PYM_ASSERT(v < map.size(), "assemble_paved_mesh: node out of range");
        quad_ids.push_back(map[v]);
      }
    for (const Tri& t : m.triangles)
      for (const std::uint32_t v : t) {
        PYM_ASSERT(v < map.size(), "assemble_paved_mesh: node out of range");
        tri_ids.push_back(map[v]);
      }
  }
  if (quad_ids.empty() && tri_ids.empty()) fail(with(name, "produced no cell"));
  check();
  const CoordsHandle& handle = domains.coords;
  Mesh out;
  mesh_ops::NewNodes nodes(handle, coords);
  const std::uint32_t first = nodes.first();
  for (auto* ids : {&quad_ids, &tri_ids})
    for (std::uint32_t& v : *ids)
      if (v & kNew) v = first + (v & ~kNew);
  if (!quad_ids.empty())
    out.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(handle, ElementType::QUA4, quad_ids)));
  if (!tri_ids.empty())
    out.add_sub(SubMeshHandle::make(SubMesh::from_connectivity(handle, ElementType::TRI3, tri_ids)));
  nodes.release();
  return out;
}

Mesh surface_mesh(const Mesh& contour, ElementType element_type, const PaveOptions& options, const CancelCheck& check,
                  std::string_view name) {
  if (element_type != ElementType::QUA4 && element_type != ElementType::QUA8 && element_type != ElementType::QUA9)
    fail(with(name, "element_type must be QUA4, QUA8 or QUA9, got " + std::string(element_type_name(element_type))));
  if (options.size) {
    const double s = *options.size;
    if (!(s > 0)) fail(with(name, "size must be > 0, got " + format_number(s)));
    if (!std::isfinite(s)) fail(with(name, "size must be finite, got " + format_number(s)));
  }
  // Meshed in the frame of the contour's bounding box, whose points are the same at any scale.
  const mesh_ops::ContourDomains domains =
      mesh_ops::contour_domains(contour, std::string(name), mesh_ops::ContourFrame::Normalised);
  PaveOptions scaled = options;
  if (options.size) {
    scaled.size = mesh_ops::plane_length(domains, *options.size);
    // Sizes in the plane past this leave their squares finite, and are far past the contour anyway.
    constexpr double kLargestPlaneSize = 1e150;
    if (!(*scaled.size <= kLargestPlaneSize))
      fail(with(name, "size = " + format_repr(*options.size) + " is too large for the contour: more than " +
                          format_repr(kLargestPlaneSize / 2) + " times its extent " + format_repr(2 * domains.scale) +
                          "; ask for a size near its edge lengths"));
  }
  // Places in messages: the plane in the input's units (the input's own coordinates for a 2-D contour).
  PlaceFrame place;
  place.scale = domains.scale;
  if (!domains.plane) place.offset = {domains.offset[0], domains.offset[1]};
  std::vector<PavedMesh> meshes;
  for (const mesh_ops::ContourDomain& d : domains.domains)
    meshes.push_back(pave_with_wider_band(d, domains, scaled, check, name, place));
  Mesh mesh = assemble_paved_mesh(domains, meshes, name, check);
  meshes.clear();
  return mesh_ops::quad_mesh_to_element_type(std::move(mesh), element_type, name);
}
}  // namespace internal

Mesh pave_surface(const Mesh& contour, ElementType element_type, const PaveOptions& options,
                  const CancelCheck& check) {
  PaveOptions paving = options;
  paving.mode = MesherMode::Pave;
  paving.band = 0;
  return internal::surface_mesh(contour, element_type, paving, check, "pave_surface");
}

}  // namespace pym::paving
