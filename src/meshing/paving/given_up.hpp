// A long front loop that rows gave up on and that is then split near one place, again and again
// (a thin strip shortened from one end): what its row step, seam search and split search found,
// kept by entry, so that the loop left by the split is judged from a window around the cut
// instead of from scratch. Whatever the window cannot settle is left to the full computation.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "meshing/paving/front.hpp"
#include "meshing/paving/proximity.hpp"
#include "meshing/paving/row.hpp"
#include "meshing/paving/seam.hpp"
#include "meshing/quad_mesh/paving_mesh.hpp"

namespace pym::paving::internal {

// A float sum of terms with a bound on its distance to their exact sum, and the bound of the
// rounding of a float sum of the same terms in any order.
struct BoundedSum {
  double value = 0, error = 0;
  double magnitude = 0;  // at least the sum of the terms' magnitudes
  std::size_t terms = 0;
  // Adds (or takes off) a part: a float sum of `count` terms within `part_error` of their exact sum,
  // of magnitudes summing to `part_magnitude`.
  void add(double part, double part_error, double part_magnitude, std::size_t count);
  void take(double part, double part_error, std::size_t count);
  // +1 or −1 when any float sum of the terms has that sign (never 0); 0 when that is not certain.
  int sign() const;
};

#ifdef PYM_TEST_HOOKS
// Test builds: whether the driver follows such loops, and how many loops it judged by a window.
inline std::atomic<bool> follow_given_up = true;
inline std::atomic<std::size_t> given_up_followed = 0;
#endif

class GivenUpLoop {
 public:
  // Loops this long or longer are followed.
  static constexpr std::size_t kLeast = 96;

  // Keeps the row attempts of a row step that gave up on the loop of `head` (sizes h everywhere,
  // no frozen entry in the store), made again on `frame`, a frame of that loop. False, nothing kept,
  // when an attempt ends in a way the window cannot follow.
  bool record(const PavingMesh& mesh, const FrontStore& store, std::uint32_t head, double h, const RowFrame& frame);
  bool held() const { return state_ != State::Idle; }
  void drop() { state_ = State::Idle; }
  // The loop kept (from its head).
  const std::vector<std::uint32_t>& loop() const { return loop_; }

  // The loop kept was split into (a, b): the loop from a to b comes next, once the other one was
  // finished. False (dropped) when the loop from a to b passes the kept loop's head.
  bool split_made(std::uint32_t a, std::uint32_t b);
  // Whether the loop from a to b of the last split is what the task names.
  bool expects(const FrontTask& task) const {
    return state_ == State::Split && task.head == loop_[cut_.first] && task.row_failures == 0;
  }
  // The length of the loop from a to b of the last split.
  std::size_t expected_length() const { return cut_.second - cut_.first + 1; }
  // Entries that changed since the split besides the two split ends (the finished loop's).
  void touched(std::span<const std::uint32_t> entries) {
    touched_.insert(touched_.end(), entries.begin(), entries.end());
  }
  const std::vector<std::uint32_t>& touched() const { return touched_; }

  // Whether the memo is waiting for the loop its last split left.
  bool split_pending() const { return state_ == State::Split; }
  // Whether the task is the loop followed taken up again unchanged, or the loop its split left.
  bool follows(const FrontTask& task, bool repeat) const {
    return state_ == State::Held ? repeat && task.head == loop_[0] : expects(task);
  }

  // Whether a row step on the loop from a to b would give up. When it does, the memo follows that
  // loop; when this cannot be settled (false), the memo is dropped.
  bool gives_up_again(const PavingMesh& mesh, const FrontStore& store);

  // The seam and split searches on the loop followed, over the front grid `near` (refreshed), as
  // find_seam and find_split give them (not all_quad); nothing when the kept pairs cannot settle
  // it.
  struct Found {
    bool settled = false;  // else the full search must tell
    bool found = false;
    EntryPair pair{0, 0};
  };
  Found seam(const PavingMesh& mesh, const FrontStore& store, const NearFront& near) const;
  Found split(const PavingMesh& mesh, const FrontStore& store, const NearFront& near) const;
  // After gives_up_again: the pairs of the loop followed brought up to date, over `near` refreshed
  // for touched().
  void follow_pairs(const PavingMesh& mesh, const FrontStore& store, const NearFront& near);

 private:
  enum class State : std::uint8_t { Idle, Held, Split };
  struct Attempt {
    bool named = false;  // else a row refused for turning the other way
    // By place (label_) of the entry:
    std::vector<double> height;
    std::vector<std::uint8_t> bad;  // a cell it emitted is not convex
    // its terms of the new ring's area (from each of its ring points to the next)
    std::vector<double> part, part_error, part_magnitude;
    std::vector<std::uint8_t> points;
    BoundedSum ring;
    std::size_t bad_count = 0, tall_count = 0;
    std::uint32_t first = 0, last = 0;  // the entries that put the ring's first and last point
  };
  // Pairs of entries up to a distance, as a sorted set and per entry.
  struct Pairs {
    std::set<std::tuple<double, std::uint32_t, std::uint32_t>> sorted;
    std::vector<std::vector<std::pair<double, std::uint32_t>>> of;
    void clear(std::size_t slots);
    void add(double d, std::uint32_t a, std::uint32_t b, std::uint32_t ka, std::uint32_t kb);
    void remove(std::uint32_t e, const std::vector<std::uint32_t>* key);
  };

  std::uint32_t position(std::uint32_t e) const { return label_[e] - label_[loop_[0]]; }
  bool tall(double height) const { return height >= 0.5 * h_; }
  // Ring parts of the positions of `frame`'s last row, by position.
  static void ring_parts(const RowFrame& frame, std::size_t positions, std::vector<double>& part,
                         std::vector<double>& error, std::vector<double>& magnitude,
                         std::vector<std::uint8_t>& count);
  void fit(std::size_t slots);
  // The steps of gives_up_again, on a window around the cut.
  struct Window;
  struct Judged;
  void take_window(const PavingMesh& mesh, const FrontStore& store, Window& w) const;
  bool sectors_hold(const RowFrame& frame, const Window& w) const;
  void list_losses(Window& w) const;
  void cut_area(const PavingMesh& mesh, const FrontStore& store, Window& w) const;
  bool judge_attempts(std::span<const Point2> points, const RowFrame& frame, const Window& w,
                      std::vector<Judged>& out) const;
  std::ptrdiff_t window_heights(const Attempt& was, const Window& w, const std::vector<double>& factor,
                                std::vector<double>& heights) const;
  std::optional<std::ptrdiff_t> bad_cells_again(const RowFrame& frame, const Window& w, const Attempt& was,
                                                Judged& now) const;
  static void shrink_window(const Judged& now, const Window& w, std::vector<double>& factor);
  bool ring_turns_back(const RowFrame& frame, const Window& w, const Attempt& was, Judged& now) const;
  void follow_new_loop(std::span<const int> sectors, const Window& w, const std::vector<Judged>& out);
  void gather_pairs(const PavingMesh& mesh, const FrontStore& store, const NearFront& near,
                    std::span<const std::uint32_t> around);

  State state_ = State::Idle;
  double h_ = 0;
  std::vector<std::uint32_t> loop_;
  // Per entry, its place in the loop first kept: positions follow from it, and what is kept by
  // entry is stored by it.
  std::vector<std::uint32_t> label_;
  std::vector<std::uint8_t> on_loop_;
  // By place: the sector count, and the edge's term of the loop's area.
  std::vector<int> sectors_;
  std::vector<double> edge_;
  BoundedSum area_;
  std::size_t attempts_ = 0;          // the attempts made; the step gave up at the next one
  std::array<Attempt, 9> attempt_;
  std::pair<std::size_t, std::size_t> cut_{0, 0};  // positions of the last split's ends
  std::vector<std::uint32_t> touched_, around_;
  bool pairs_made_ = false;
  std::size_t followed_ = 0;  // loops followed since the memo was made
  Pairs seams_, splits_;
};

}  // namespace pym::paving::internal
