// Seams and splits of front loops: cutting what is left of a region in two where two stretches of
// front come close, by merging two nodes (seam) or by a straight link between them (split).
#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "meshing/paving/front.hpp"
#include "meshing/paving/proximity.hpp"
#include "meshing/planar.hpp"
#include "meshing/quad_mesh/paving_mesh.hpp"

namespace pym::paving::internal {

using EntryPair = std::pair<std::uint32_t, std::uint32_t>;

// The straight link from entry i's node to entry j's starts into the unmeshed side at both ends
// and crosses no front segment.
bool link_is_admissible(const FrontStore& store, std::span<const Point2> points, const ProximityGrid& grid,
                        std::uint32_t i, std::uint32_t j);

// The same over a front grid that follows the front.
bool link_is_admissible(const FrontStore& store, std::span<const Point2> points, const NearFront& grid,
                        std::uint32_t i, std::uint32_t j);

// One node, or two nodes a front segment already joins: on a loop through a node twice a link
// between them adds nothing.
bool already_joined(const FrontStore& store, std::uint32_t i, std::uint32_t j);

constexpr std::uint32_t kOffLoop = 0xffffffffu;

// Searches by rings of doubling radius over a front grid whose cells fit the front, not the size,
// so that a loop shrunk far below the size still spreads over many cells: every pair of a ring is
// closer than any pair of the next, so the nearest pairs are met first whatever the cells.
class LoopSearch {
 public:
  // Pairs up to `reach` apart are sought: the front beyond the loop's box widened by it is left out.
  // The store and the positions must stay as they are while the search is used. With
  // `round_ranks`, distances come rank_rounded.
  LoopSearch(const FrontStore& store, std::span<const Point2> points, std::uint32_t head, double reach,
             bool round_ranks = false)
      : round_ranks_(round_ranks),
        store_(store),
        points_(points),
        loop_(store.walk(head)),
        at_(positions_of(store, loop_)),
        own_(std::in_place, store, points, 0.0,
             ProximityGrid::box_around(store.entry_positions(points, loop_), reach)),
        front_(*own_) {}

  // The same over a front grid already made, which must follow the front while the search is used
  // and should hold the loop's box widened by `reach` in its window.
  LoopSearch(const FrontStore& store, std::span<const Point2> points, std::uint32_t head, const NearFront& front,
             bool round_ranks = false)
      : round_ranks_(round_ranks), store_(store), points_(points), loop_(store.walk(head)), at_(positions_of(store, loop_)), front_(front) {}
  LoopSearch(const LoopSearch&) = delete;
  LoopSearch& operator=(const LoopSearch&) = delete;

  const FrontStore& store() const { return store_; }
  std::span<const Point2> points() const { return points_; }
  const std::vector<std::uint32_t>& loop() const { return loop_; }
  // The loop position of entry w, kOffLoop off the loop.
  std::uint32_t position(std::uint32_t w) const { return at_[w]; }
  // Whether the straight link between entries i and j is admissible.
  bool admits(std::uint32_t i, std::uint32_t j) const;
  // The first ring's outer radius when searching up to r.
  double first_radius(double r) const {
    if (loop_.empty()) return r;
    const Point2& p = points_[store_.at(loop_.front()).node];
    return std::min(r, std::max(front_.grid(p, p).cell(), r / 1024));
  }

  // The first ring from 0 gathers and keeps every pair up to `radius` apart, when that is farther
  // than the ring itself: later rings within it are answered from them.
  void keep_pairs_within(double radius) { keep_ = radius; }

  // Calls f(k, w, d) for each loop position k and each live entry w other than loop[k] whose node
  // lies at a distance d, inner ≤ d < outer, from the node of loop[k]. The pairs come in no fixed
  // order: the callers' results do not depend on it.
  template <class F>
  void ring(double inner, double outer, F&& f) {
    if (outer <= kept_) {
      if (kept_near_) {
        for (std::size_t k = 0; k < loop_.size(); ++k)
          for (const auto& [w, d] : (*kept_near_)[loop_[k]])
            if (d < outer && !(d < inner)) f(k, w, d);
        return;
      }
      for (const Pair& t : kept_pairs_)
        if (t.d < outer && !(t.d < inner)) f(t.k, t.w, t.d);
      return;
    }
    const bool keep = inner == 0 && keep_ > outer;
    const double reach = keep ? keep_ : outer;
    for (std::size_t k = 0; k < loop_.size(); ++k) {
      around(k, inner, reach, [&](std::uint32_t w, double d) {
        if (keep) kept_pairs_.push_back({k, w, d});
        if (d < outer && !(d < inner)) f(k, w, d);
      });
    }
    if (keep) kept_ = reach;
  }

  // Calls f(w, d) for each live entry w other than loop[k] whose node lies at a distance d,
  // inner ≤ d < reach, from the node of loop[k] (rank_rounded with round_ranks).
  template <class F>
  void around(std::size_t k, double inner, double reach, F&& f) {
    // Squared distances clearly inside the inner radius or clearly beyond the outer one are passed
    // over before the exact distance is taken (the margin far above their rounding, and above the
    // distances' rank_rounded rounding when they are ranked so).
    const double margin = round_ranks_ ? 1e-5 : 1e-9;
    const double below = inner * inner * (1 - margin), beyond = reach * reach * (1 + margin);
    const Point2& p = points_[store_.at(loop_[k]).node];
    const Point2 lo{p[0] - reach, p[1] - reach}, hi{p[0] + reach, p[1] + reach};
    // An entry met in several cells of a query is taken once.
    if (++mark_ == 0) {
      std::fill(seen_.begin(), seen_.end(), 0);
      mark_ = 1;
    }
    front_.any_in_box(lo, hi, [&](std::uint32_t w) {
      if (seen_[w] == mark_) return false;
      seen_[w] = mark_;
      if (w == loop_[k]) return false;
      const Point2& q = points_[store_.at(w).node];
      const double dx = p[0] - q[0], dy = p[1] - q[1], d2 = dx * dx + dy * dy;
      if (d2 < below || d2 >= beyond) return false;
      const double exact = std::hypot(p[0] - q[0], p[1] - q[1]);
      const double d = round_ranks_ ? rank_rounded(exact) : exact;
      if (d < reach && !(d < inner)) f(w, d);
      return false;
    });
  }

  // The radius within which the first ring from 0 keeps its pairs (0: none).
  double keeps_within() const { return keep_; }
  // Hands in the pairs that the first ring from 0 up to keeps_within() would gather: (w, d) in
  // near[loop()[k]] for the pair (k, w, d). Later rings within that radius are answered from them;
  // `near` must stay as it is while the search is used.
  void keep_pairs(const std::vector<std::vector<std::pair<std::uint32_t, double>>>& near) {
    kept_pairs_.clear();
    kept_near_ = &near;
    kept_ = keep_;
  }
  // Calls f(w) for every live entry whose segment's box meets the box of p and q, until f returns
  // true.
  template <class F>
  bool any_segment_in_box(const Point2& p, const Point2& q, F&& f) const {
    return front_.any_in_box(p, q, std::forward<F>(f));
  }

 private:
  static std::vector<std::uint32_t> positions_of(const FrontStore& store, const std::vector<std::uint32_t>& loop);

  bool round_ranks_;
  const FrontStore& store_;
  std::span<const Point2> points_;
  std::vector<std::uint32_t> loop_;
  std::vector<std::uint32_t> at_;
  std::optional<NearFront> own_;
  const NearFront& front_;
  std::vector<std::uint32_t> seen_ = std::vector<std::uint32_t>(store_.entries.size(), 0);
  std::uint32_t mark_ = 0;
  struct Pair {
    std::size_t k;
    std::uint32_t w;
    double d;
  };
  double keep_ = 0, kept_ = 0;
  std::vector<Pair> kept_pairs_;
  const std::vector<std::vector<std::pair<std::uint32_t, double>>>* kept_near_ = nullptr;
};

// How far a seam reaches, in target sizes.
constexpr double kSeamReach = 0.72;

// What the seam searches of a front found out, kept from one search to the next: the state of
// every entry, for each entry of the loop last searched its pairs up to the kept radius, and that
// none of that loop's pairs was an admissible seam. A later search that keeps its pairs within
// the same radius redoes only the entries of its loop near what changed since.
class SeamMemo {
 public:
  struct State {
    std::uint8_t alive = 2;  // 2: never seen
    std::uint32_t node = 0, prev = 0, next = 0;
    std::array<Point2, 3> at{};  // the nodes' positions: own, previous, next
  };
  std::vector<State> states;
  std::vector<std::uint8_t> on_loop;
  std::vector<std::vector<std::pair<std::uint32_t, double>>> near;
  double radius = 0;
  bool valid = false;
};

// The closest admissible seam from an entry of the loop, within 0.72 × size (smaller entry first).
// With a search, on its loop; its reach must be at least 0.72 × size.
std::optional<EntryPair> find_seam(LoopSearch& search, double size, bool all_quad);
// The same, from what `memo` kept when the search keeps its pairs in one first ring (and not
// all_quad); the memo then holds what this search found out.
std::optional<EntryPair> find_seam(LoopSearch& search, double size, bool all_quad, SeamMemo& memo);
std::optional<EntryPair> find_seam(const FrontStore& store, std::span<const Point2> points, std::uint32_t head,
                                   double size, bool all_quad, bool round_ranks = false);
// Merges the nodes of a and b and re-links the front at the merged node; pushes the loops it
// makes. False, nothing changed, when neither merge direction is valid.
bool seam_loop(PavingMesh& mesh, FrontStore& store, std::uint32_t a, std::uint32_t b, std::vector<FrontTask>& stack);

// The first admissible split of the loop over the radii size, 2, 4 and 8 × size. With a search,
// on its loop; its reach must be at least 8 × size.
std::optional<EntryPair> find_split(LoopSearch& search, double size, bool all_quad);
std::optional<EntryPair> find_split(const FrontStore& store, std::span<const Point2> points, std::uint32_t head,
                                    double size, bool all_quad, bool round_ranks = false);
// Links b back to a and makes two loops sharing that link; the mesh is not touched.
void split_loop(FrontStore& store, std::uint32_t a, std::uint32_t b, std::vector<FrontTask>& stack);

}  // namespace pym::paving::internal
