#include "meshing/paving/given_up.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "base/error.hpp"
#include "meshing/paving/row_step.hpp"
#include "meshing/planar.hpp"

namespace pym::paving::internal {

namespace {

constexpr double kUlp = 0x1p-52;  // above the relative rounding of one operation

// The term of the signed area (doubled) of the edge from a to b, as polygon_signed_area takes it.
double area_term(const Point2& a, const Point2& b) { return a[0] * b[1] - b[0] * a[1]; }

// The window around the cut: positions t < kSide + kMargin of the synthetic loop are the new
// loop's first positions, the others its last; kSide positions on each side of the cut (and one
// more before it) are judged again, kMargin more on each side are read as they were.
constexpr std::size_t kSide = 6, kMargin = 6, kWindow = 2 * (kSide + kMargin);

bool judged(std::size_t t) { return t < kSide || t + kSide + 1 >= kWindow; }

}  // namespace

void BoundedSum::add(double part, double part_error, double part_magnitude, std::size_t count) {
  value = value + part;
  error += part_error + std::fabs(value) * kUlp;
  magnitude += part_magnitude;
  terms += count;
}

void BoundedSum::take(double part, double part_error, std::size_t count) {
  value = value - part;
  error += part_error + std::fabs(value) * kUlp;
  terms -= std::min(terms, count);
}

int BoundedSum::sign() const {
  // A float sum of m terms in any order lies within (m − 1)·u/(1 − (m − 1)·u) of the magnitudes'
  // sum from their exact sum.
  const double bound = 1.01 * (error + static_cast<double>(terms + 2) * kUlp * magnitude);
  if (!std::isfinite(value) || !std::isfinite(bound) || !(std::fabs(value) > 1e-290)) return 0;
  if (value > bound) return 1;
  if (value < -bound) return -1;
  return 0;
}

void GivenUpLoop::Pairs::clear(std::size_t slots) {
  sorted.clear();
  of.assign(slots, {});
}

void GivenUpLoop::Pairs::add(double d, std::uint32_t a, std::uint32_t b, std::uint32_t ka, std::uint32_t kb) {
  if (!sorted.insert({d, std::min(ka, kb), std::max(ka, kb)}).second) return;
  of[a].emplace_back(d, b);
  of[b].emplace_back(d, a);
}

void GivenUpLoop::Pairs::remove(std::uint32_t e, const std::vector<std::uint32_t>* key) {
  if (e >= of.size()) return;
  const auto k = [&](std::uint32_t x) { return key ? (*key)[x] : x; };
  for (const auto& [d, o] : of[e]) {
    sorted.erase({d, std::min(k(e), k(o)), std::max(k(e), k(o))});
    auto& back = of[o];
    back.erase(std::remove_if(back.begin(), back.end(), [&](const auto& x) { return x.second == e; }), back.end());
  }
  of[e].clear();
}

void GivenUpLoop::ring_parts(const RowFrame& frame, std::size_t positions, std::vector<double>& part,
                             std::vector<double>& error, std::vector<double>& magnitude,
                             std::vector<std::uint8_t>& count) {
  const Row& row = frame.last_row();
  const std::span<const std::uint32_t> from = frame.ring_from();
  part.assign(positions, 0.0);
  error.assign(positions, 0.0);
  magnitude.assign(positions, 0.0);
  count.assign(positions, 0);
  const std::size_t m = row.ring.size();
  for (std::size_t j = 0; j < m; ++j) {
    const std::uint32_t i = from[j];
    const double t = area_term(row.new_points[row.ring[j]], row.new_points[row.ring[j + 1 == m ? 0 : j + 1]]);
    part[i] = part[i] + t;
    error[i] += std::fabs(part[i]) * kUlp;
    magnitude[i] += std::fabs(t);
    ++count[i];
  }
}

bool GivenUpLoop::record(const PavingMesh& mesh, const FrontStore& store, std::uint32_t head, double h,
                         const RowFrame& frame) {
  state_ = State::Idle;
  pairs_made_ = false;
  followed_ = 0;
  touched_.clear();
  loop_ = store.walk(head);
  const std::size_t n = loop_.size();
  if (n < kLeast || !frame.laid_out()) return false;
  h_ = h;
  const std::size_t slots = store.entries.size();
  const std::span<const Point2> points = mesh.points;
  label_.assign(slots, 0);
  on_loop_.assign(slots, 0);
  sectors_.assign(n, 0);
  edge_.assign(n, 0.0);
  area_ = {};
  std::vector<Point2> pts(n);
  for (std::size_t i = 0; i < n; ++i) pts[i] = points[store.at(loop_[i]).node];
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t e = loop_[i];
    label_[e] = static_cast<std::uint32_t>(i);
    on_loop_[e] = 1;
    sectors_[i] = frame.sector_counts()[i];
    edge_[i] = area_term(pts[i], pts[i + 1 == n ? 0 : i + 1]);
    area_.add(edge_[i], 0.0, std::fabs(edge_[i]), 1);
  }
  const double a0 = polygon_signed_area(pts);
  std::vector<double> factors(n, 1.0), heights(n), part, error, magnitude;
  std::vector<std::uint8_t> count;
  for (std::size_t k = 0;; ++k) {
    Attempt& a = attempt_[k];
    a.height.assign(n, 0.0);
    a.tall_count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      heights[i] = h * factors[i];
      a.height[i] = heights[i];
      a.tall_count += tall(heights[i]) ? 1 : 0;
    }
    if (k == 8 || a.tall_count == 0) {
      attempts_ = k;
      break;
    }
    const auto made = frame.row(points, heights);
    a.bad.assign(n, 0);
    a.bad_count = 0;
    if (const auto* named = std::get_if<std::vector<std::uint64_t>>(&made)) {
      if (named->empty()) return false;
      a.named = true;
      for (const std::uint64_t p : *named) a.bad[p] = 1;
      a.bad_count = named->size();
      shrink_named(factors, *named);
      continue;
    }
    // A row: kept only when it turns the other way from the loop.
    const Row& row = *std::get<const Row*>(made);
    std::vector<Point2> ring;
    for (const std::uint32_t f : row.ring) ring.push_back(row.new_points[f]);
    const double a1 = polygon_signed_area(ring);
    if (!(ring.size() >= 3 && a0 != 0 && a1 != 0 && ((a0 > 0 && a1 < 0) || (a0 < 0 && a1 > 0)))) return false;
    a.named = false;
    ring_parts(frame, n, part, error, magnitude, count);
    a.part.assign(n, 0.0);
    a.part_error.assign(n, 0.0);
    a.part_magnitude.assign(n, 0.0);
    a.points.assign(n, 0);
    a.ring = {};
    for (std::size_t i = 0; i < n; ++i) {
      a.part[i] = part[i];
      a.part_error[i] = error[i];
      a.part_magnitude[i] = magnitude[i];
      a.points[i] = count[i];
      a.ring.add(part[i], error[i], magnitude[i], count[i]);
    }
    a.first = loop_[frame.ring_from().front()];
    a.last = loop_[frame.ring_from().back()];
    for (double& f : factors) f *= 0.55;
  }
  state_ = State::Held;
  return true;
}

bool GivenUpLoop::split_made(std::uint32_t a, std::uint32_t b) {
  if (state_ != State::Held || a >= on_loop_.size() || b >= on_loop_.size() || !on_loop_[a] || !on_loop_[b] ||
      !(position(a) < position(b))) {
    state_ = State::Idle;
    return false;
  }
  cut_ = {position(a), position(b)};
  touched_ = {a, b};
  state_ = State::Split;
  return true;
}

// The window around the cut and what gives_up_again works out on it.
struct GivenUpLoop::Window {
  // The synthetic loop of the window, by place t: its entry, node and position, and the position
  // in the new loop.
  std::vector<std::uint32_t> T, nodes;
  std::vector<Point2> pos;
  std::vector<std::size_t> place;
  // What the loop loses: its entries beyond the cut; with the window's judged entries, those whose
  // memo is replaced.
  std::vector<std::uint32_t> gone, replaced;
  // The loop's area with the cut's link in place of what it lost; the link's term and the entry it
  // leaves from.
  BoundedSum area;
  double link = 0;
  std::uint32_t last = 0;
};

// An attempt made again on the window, by place.
struct GivenUpLoop::Judged {
  std::vector<double> height;
  std::vector<std::uint8_t> bad;
  std::vector<double> part, error, magnitude;
  std::vector<std::uint8_t> count;
  BoundedSum ring;
  std::size_t bad_count = 0, tall_count = 0;
  std::uint32_t first = 0, last = 0;
};

bool GivenUpLoop::gives_up_again(const PavingMesh& mesh, const FrontStore& store) {
  const auto fail = [&] {
    state_ = State::Idle;
    return false;
  };
  if (state_ != State::Split) return fail();
  const auto [s, c] = cut_;
  const std::size_t n1 = c - s + 1;
  if (n1 < kLeast || n1 < 4 * kWindow) return fail();
  fit(store.entries.size());
  Window w;
  take_window(mesh, store, w);
  const double h = h_;
  const PositionLength target = [h](std::uint64_t) { return h; };
  const RowFrame frame(store, w.T, w.nodes, w.pos, target, nullptr);
  if (!frame.laid_out() || !sectors_hold(frame, w)) return fail();
  list_losses(w);
  cut_area(mesh, store, w);
  std::vector<Judged> out(attempts_ + 1);
  if (!judge_attempts(mesh.points, frame, w, out)) return fail();
  follow_new_loop(frame.sector_counts(), w, out);
  state_ = State::Held;
  return true;
}

// The synthetic loop of the window: the two sides of the cut, joined where they are far apart.
void GivenUpLoop::take_window(const PavingMesh& mesh, const FrontStore& store, Window& w) const {
  const std::span<const Point2> points = mesh.points;
  const std::size_t n1 = cut_.second - cut_.first + 1;
  constexpr std::size_t m = kWindow;
  w.T.resize(m);
  w.nodes.resize(m);
  w.pos.resize(m);
  w.place.resize(m);
  for (std::size_t t = 0; t < m; ++t) {
    w.place[t] = t < kSide + kMargin ? t : n1 - (m - t);
    w.T[t] = loop_[cut_.first + w.place[t]];
    w.nodes[t] = store.at(w.T[t]).node;
    w.pos[t] = points[w.nodes[t]];
  }
}

// No class of new points and no run of row ends passes the window's edges, and the sector
// counts beyond them are as they were.
bool GivenUpLoop::sectors_hold(const RowFrame& frame, const Window& w) const {
  constexpr std::size_t K = kSide, m = kWindow;
  const std::span<const int> sec = frame.sector_counts();
  for (const std::size_t t : {K - 1, K, K + 1, m - K - 2, m - K - 1, m - K})
    if (sec[t] < 2) return false;
  if (frame.sectors_before_pass()[m - K - 2] < 2) return false;
  for (const std::size_t t : {K, K + 1, m - K - 2})
    if (sec[t] != sectors_[label_[w.T[t]]]) return false;
  return true;
}

// What the loop loses: its entries beyond the cut, and what the window's entries held.
void GivenUpLoop::list_losses(Window& w) const {
  const auto [s, c] = cut_;
  for (std::size_t i = c + 1; i < loop_.size(); ++i) w.gone.push_back(loop_[i]);
  for (std::size_t i = 0; i < s; ++i) w.gone.push_back(loop_[i]);
  w.replaced = w.gone;
  for (std::size_t t = 0; t < kWindow; ++t)
    if (judged(t)) w.replaced.push_back(w.T[t]);
}

// The loop's area with the cut's link in place of what it lost.
void GivenUpLoop::cut_area(const PavingMesh& mesh, const FrontStore& store, Window& w) const {
  const std::span<const Point2> points = mesh.points;
  w.area = area_;
  for (const std::uint32_t e : w.gone) w.area.take(edge_[label_[e]], 0.0, 1);
  w.last = loop_[cut_.second];
  w.area.take(edge_[label_[w.last]], 0.0, 1);
  w.link = area_term(points[store.at(w.last).node], points[store.at(loop_[cut_.first]).node]);
  w.area.add(w.link, 0.0, std::fabs(w.link), 1);
}

// The step's attempts made again on the window, at the heights the step would give the new loop:
// each must end as it did on the loop followed. False when one does not, or the window cannot
// tell.
bool GivenUpLoop::judge_attempts(std::span<const Point2> points, const RowFrame& frame, const Window& w,
                                 std::vector<Judged>& out) const {
  constexpr std::size_t K = kSide, m = kWindow;
  std::vector<double> factor(m, 1.0);
  std::vector<double> heights(m);
  for (std::size_t k = 0; k <= attempts_; ++k) {
    const Attempt& was = attempt_[k];
    Judged& now = out[k];
    const std::ptrdiff_t tall_count = window_heights(was, w, factor, heights);
    now.height = heights;
    now.tall_count = static_cast<std::size_t>(tall_count);
    if (k == attempts_) {
      if (k < 8 && tall_count != 0) return false;
      break;
    }
    if (tall_count <= 0) return false;
    for (const std::size_t t : {K - 1, m - K - 1})
      if (heights[t] != was.height[label_[w.T[t]]]) return false;
    const auto made = frame.row(points, heights);
    (void)made;
    const std::optional<std::ptrdiff_t> bad_count = bad_cells_again(frame, w, was, now);
    if (!bad_count) return false;
    if (was.named) {
      if (*bad_count <= 0) return false;
      shrink_window(now, w, factor);
      continue;
    }
    if (*bad_count != 0 || !ring_turns_back(frame, w, was, now)) return false;
    for (std::size_t t = 0; t < m; ++t) factor[t] *= 0.55;
  }
  return true;
}

// An attempt's heights on the window: the step's own beyond the judged places, h times the
// window's factors at them. The attempt's count of tall heights on the new loop.
std::ptrdiff_t GivenUpLoop::window_heights(const Attempt& was, const Window& w, const std::vector<double>& factor,
                                           std::vector<double>& heights) const {
  const double h = h_;
  std::ptrdiff_t tall_count = static_cast<std::ptrdiff_t>(was.tall_count);
  for (const std::uint32_t e : w.replaced) tall_count -= tall(was.height[label_[e]]) ? 1 : 0;
  for (std::size_t t = 0; t < kWindow; ++t) {
    heights[t] = judged(t) ? h * factor[t] : was.height[label_[w.T[t]]];
    if (judged(t)) tall_count += tall(heights[t]) ? 1 : 0;
  }
  return tall_count;
}

// The positions of the window's last row that emitted cells not convex, as the step found them
// beside the window's edges. The attempt's count of them on the new loop, or none when the edges
// differ.
std::optional<std::ptrdiff_t> GivenUpLoop::bad_cells_again(const RowFrame& frame, const Window& w, const Attempt& was,
                                                          Judged& now) const {
  constexpr std::size_t K = kSide, m = kWindow;
  now.bad.assign(m, 0);
  const Row& row = frame.last_row();
  const std::span<const std::uint8_t> bad_cells = frame.bad_cells();
  for (std::size_t q = 0; q < row.cells.size(); ++q)
    if (bad_cells[q]) now.bad[row.origins[q]] = 1;
  for (const std::size_t t : {K - 1, K, m - K - 2, m - K - 1})
    if (now.bad[t] != was.bad[label_[w.T[t]]]) return std::nullopt;
  std::ptrdiff_t bad_count = static_cast<std::ptrdiff_t>(was.bad_count);
  for (const std::uint32_t e : w.replaced) bad_count -= was.bad[label_[e]];
  for (std::size_t t = 0; t < m; ++t)
    if (judged(t)) bad_count += now.bad[t];
  now.bad_count = static_cast<std::size_t>(bad_count);
  return bad_count;
}

// Each judged position shrinks for the named positions around it, in their loop order.
void GivenUpLoop::shrink_window(const Judged& now, const Window& w, std::vector<double>& factor) {
  constexpr std::size_t m = kWindow;
  std::vector<double> next = factor;
  for (std::size_t t = 0; t < m; ++t) {
    if (!judged(t)) continue;
    const std::size_t tp = t == 0 ? m - 1 : t - 1, tn = t + 1 == m ? 0 : t + 1;
    std::array<std::pair<std::size_t, double>, 3> ops;
    std::size_t count = 0;
    if (now.bad[tp]) ops[count++] = {w.place[tp], 0.8};
    if (now.bad[t]) ops[count++] = {w.place[t], 0.55};
    if (now.bad[tn]) ops[count++] = {w.place[tn], 0.8};
    for (std::size_t i = 1; i < count; ++i)  // sorted by place (at most three, each once)
      for (std::size_t j = i; j > 0 && ops[j] < ops[j - 1]; --j) std::swap(ops[j], ops[j - 1]);
    for (std::size_t q = 0; q < count; ++q) next[t] *= ops[q].second;
  }
  factor = std::move(next);
}

// Whether the row laid whole surely turns the other way from the new loop (its ring's area with
// the window's parts in place of those replaced), its ring's ends put by the window's two sides
// as the step's were by entries replaced.
bool GivenUpLoop::ring_turns_back(const RowFrame& frame, const Window& w, const Attempt& was, Judged& now) const {
  constexpr std::size_t K = kSide, m = kWindow;
  if (frame.last_row().ring.size() < 3) return false;
  const auto in_replaced = [&](std::uint32_t e) {
    return std::find(w.replaced.begin(), w.replaced.end(), e) != w.replaced.end();
  };
  ring_parts(frame, m, now.part, now.error, now.magnitude, now.count);
  const std::span<const std::uint32_t> from = frame.ring_from();
  if (from.front() >= K || from.back() + K + 1 < m || !in_replaced(was.first) || !in_replaced(was.last))
    return false;
  now.first = w.T[from.front()];
  now.last = w.T[from.back()];
  now.ring = was.ring;
  for (const std::uint32_t e : w.replaced) {
    const std::uint32_t l = label_[e];
    now.ring.take(was.part[l], was.part_error[l], was.points[l]);
  }
  for (std::size_t t = 0; t < m; ++t)
    if (judged(t)) now.ring.add(now.part[t], now.error[t], now.magnitude[t], now.count[t]);
  const int a0 = w.area.sign(), a1 = now.ring.sign();
  return !(a0 == 0 || a1 == 0 || a0 == a1);
}

// The step gives up on the new loop as well: the memo follows it.
void GivenUpLoop::follow_new_loop(std::span<const int> sectors, const Window& w, const std::vector<Judged>& out) {
  constexpr std::size_t m = kWindow;
  for (std::size_t k = 0; k <= attempts_; ++k) {
    Attempt& a = attempt_[k];
    const Judged& now = out[k];
    a.tall_count = now.tall_count;
    for (std::size_t t = 0; t < m; ++t)
      if (judged(t)) a.height[label_[w.T[t]]] = now.height[t];
    if (k == attempts_) break;
    a.bad_count = now.bad_count;
    for (std::size_t t = 0; t < m; ++t)
      if (judged(t)) a.bad[label_[w.T[t]]] = now.bad[t];
    if (a.named) continue;
    a.ring = now.ring;
    a.first = now.first;
    a.last = now.last;
    for (std::size_t t = 0; t < m; ++t) {
      if (!judged(t)) continue;
      const std::uint32_t l = label_[w.T[t]];
      a.part[l] = now.part[t];
      a.part_error[l] = now.error[t];
      a.part_magnitude[l] = now.magnitude[t];
      a.points[l] = now.count[t];
    }
  }
  for (std::size_t t = 0; t < m; ++t)
    if (judged(t)) sectors_[label_[w.T[t]]] = sectors[t];
  edge_[label_[w.last]] = w.link;
  area_ = w.area;
  for (const std::uint32_t e : w.gone) on_loop_[e] = 0;
  around_ = w.replaced;
  const auto [s, c] = cut_;
  loop_.erase(loop_.begin() + static_cast<std::ptrdiff_t>(c + 1), loop_.end());
  loop_.erase(loop_.begin(), loop_.begin() + static_cast<std::ptrdiff_t>(s));
}

void GivenUpLoop::fit(std::size_t slots) {
  if (label_.size() < slots) {
    label_.resize(slots, 0);
    on_loop_.resize(slots, 0);
  }
}

void GivenUpLoop::follow_pairs(const PavingMesh& mesh, const FrontStore& store, const NearFront& near) {
  const std::size_t slots = store.entries.size();
  fit(slots);
  if (!pairs_made_) {
    // Gathered once the loop was followed twice: a loop followed once is left to the full searches.
    if (++followed_ >= 2) {
      seams_.clear(slots);
      splits_.clear(slots);
      gather_pairs(mesh, store, near, loop_);
      pairs_made_ = true;
    }
  } else {
    std::vector<std::uint32_t> around = around_;
    around.insert(around.end(), touched_.begin(), touched_.end());
    std::sort(around.begin(), around.end());
    around.erase(std::unique(around.begin(), around.end()), around.end());
    seams_.of.resize(slots);
    splits_.of.resize(slots);
    for (const std::uint32_t e : around) {
      seams_.remove(e, nullptr);
      splits_.remove(e, &label_);
    }
    gather_pairs(mesh, store, near, around);
  }
  touched_.clear();
  around_.clear();
}

void GivenUpLoop::gather_pairs(const PavingMesh& mesh, const FrontStore& store, const NearFront& near,
                               std::span<const std::uint32_t> around) {
  const std::span<const Point2> points = mesh.points;
  // Split pairs up to twice the size, the split search's second radius: on a strip one size wide
  // every pair across lies at the size itself, past its first.
  const double split_reach = 2 * h_, seam_reach = kSeamReach * h_;
  const std::size_t n = loop_.size();
  const auto gap = [&](std::uint32_t from, std::uint32_t to) {
    const std::size_t a = position(from), b = position(to);
    return b >= a ? b - a : b + n - a;
  };
  // A seam from loop entry x to entry w, as find_seam passes them over.
  const auto seam_fits = [&](std::uint32_t x, std::uint32_t w) {
    const FrontEntry& ex = store.at(x);
    const FrontEntry& ew = store.at(w);
    if (w == ex.next || ew.next == x || ew.node == ex.node) return false;
    if (!on_loop_[w]) return true;
    const std::size_t g = gap(x, w);
    return !(g < 2 || g > n - 2);
  };
  std::vector<std::uint32_t> met;
  for (const std::uint32_t x : around) {
    if (x >= store.entries.size() || store.entries[x].alive != 1) continue;
    const Point2& p = points[store.at(x).node];
    met.clear();
    near.any_in_box({p[0] - split_reach, p[1] - split_reach}, {p[0] + split_reach, p[1] + split_reach},
                    [&](std::uint32_t w) {
                      met.push_back(w);
                      return false;
                    });
    std::sort(met.begin(), met.end());
    met.erase(std::unique(met.begin(), met.end()), met.end());
    for (const std::uint32_t w : met) {
      if (w == x || store.entries[w].alive != 1) continue;
      const Point2& q = points[store.at(w).node];
      const double exact = std::hypot(p[0] - q[0], p[1] - q[1]);
      const double d = mesh.round_ranks ? rank_rounded(exact) : exact;
      if (d < seam_reach && (on_loop_[x] ? seam_fits(x, w) : on_loop_[w] && seam_fits(w, x)))
        seams_.add(d, x, w, x, w);
      if (d < split_reach && on_loop_[x] && on_loop_[w]) {
        const std::size_t g = gap(x, w);
        if (g >= 3 && n - g >= 3 && !already_joined(store, x, w)) splits_.add(d, x, w, label_[x], label_[w]);
      }
    }
  }
}

GivenUpLoop::Found GivenUpLoop::seam(const PavingMesh& mesh, const FrontStore& store, const NearFront& near) const {
  if (state_ != State::Held || !pairs_made_ || seams_.sorted.size() > 64) return {};
  for (const auto& [d, a, b] : seams_.sorted)
    if (link_is_admissible(store, mesh.points, near, a, b)) return {true, true, {a, b}};
  return {true, false, {0, 0}};
}

GivenUpLoop::Found GivenUpLoop::split(const PavingMesh& mesh, const FrontStore& store, const NearFront& near) const {
  if (state_ != State::Held || !pairs_made_) return {};
  // The eight nearest in (distance, position, position) order: each pair goes both ways. The pairs
  // come by distance, then by their nearer end, so once eight candidates come before a pair's, no
  // later pair gives one of the eight.
  const std::uint32_t base = label_[loop_[0]];
  using Candidate = std::tuple<double, std::size_t, std::size_t>;
  std::vector<Candidate> nearest;
  for (const auto& [d, la, lb] : splits_.sorted) {
    const Candidate first{d, la - base, 0};
    if (std::count_if(nearest.begin(), nearest.end(), [&](const Candidate& x) { return x < first; }) >= 8) break;
    nearest.emplace_back(d, la - base, lb - base);
    nearest.emplace_back(d, lb - base, la - base);
  }
  if (nearest.size() < 8) return {};
  std::sort(nearest.begin(), nearest.end());
  nearest.resize(8);
  for (const auto& [d, s, c] : nearest)
    if (link_is_admissible(store, mesh.points, near, loop_[s], loop_[c]))
      return {true, true, {loop_[s], loop_[c]}};
  return {true, false, {0, 0}};
}

}  // namespace pym::paving::internal
