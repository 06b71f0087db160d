// Row generation: one row of quadrangles laid along a whole front ring, on its unmeshed (left)
// side. Reads the front and the positions only; the caller commits the row.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <variant>
#include <vector>

#include "meshing/paving/front.hpp"
#include "meshing/predicates.hpp"

namespace pym::paving::internal {

// A corner of a row cell: an existing working node (kind 0) or an index into the row's new
// points (kind 1).
struct RowCorner {
  std::uint32_t kind = 0;
  std::uint32_t value = 0;
  bool operator==(const RowCorner&) const = default;
};

struct Row {
  std::vector<Point2> new_points;           // final new points, by their first raw point
  std::vector<std::uint32_t> ring;          // the new ring, as indices into new_points
  std::vector<std::array<RowCorner, 4>> cells;  // counter-clockwise quadrangles
  std::vector<std::uint64_t> origins;       // the ring position that emitted each cell
};

// A ring position → a length (row height or target size); pure, may be called more than once.
using PositionLength = std::function<double(std::uint64_t)>;

// What a row frame works out at a loop corner from the positions of the corner and its two
// neighbours alone (the angle, and the directions of its points for a sector count), kept by entry
// from one frame to the next and used again while those positions are the same bits.
class RowFrameCache {
 public:
  struct Corner {
    std::array<Point2, 3> at{};  // previous, own and next position
    double theta = 0, stretch = 0;
    int sectors = 0;  // that the directions were made for; 0: none kept
    std::array<Point2, 5> dirs{};
    bool valid = false;
  };
  std::vector<Corner> corners;
};

// What a row along one ring owes to the ring and the target sizes alone: angles, sector counts,
// directions of the new points, how they merge and the cells they make. Rows of several heights
// along the same ring (as the row step's attempts) share it; the ring and positions must not
// change meanwhile. Not for use from several threads at once.
class RowFrame {
 public:
  RowFrame(const FrontStore& front, std::uint32_t head, std::span<const Point2> points,
           const PositionLength& target_size);
  // The same along the loop's entries as walk gives them from its head, with the corners kept in
  // `cache` when given.
  RowFrame(const FrontStore& front, std::span<const std::uint32_t> loop, std::span<const Point2> points,
           const PositionLength& target_size, RowFrameCache* cache = nullptr);
  // The same with the loop's nodes and their positions, in loop order, already taken.
  RowFrame(const FrontStore& front, std::span<const std::uint32_t> loop, std::vector<std::uint32_t> nodes,
           std::vector<Point2> positions, const PositionLength& target_size, RowFrameCache* cache = nullptr);
  // The row of these heights, or the positions where it cannot be laid, as generate_row. The row
  // is the frame's own, valid until its next call.
  std::variant<const Row*, std::vector<std::uint64_t>> row(std::span<const Point2> points,
                                                           const PositionLength& row_height) const;
  // The same with the heights given, one per position (those beyond are not read).
  std::variant<const Row*, std::vector<std::uint64_t>> row(std::span<const Point2> points,
                                                           std::vector<double> heights) const;

  // What the frame and its last row worked out position by position, for callers that follow a
  // row's parts from one loop to the next. Empty for a loop of fewer than 3 positions.
  // Whether a row is made at all: no position stops it (a zero-length edge, a target size that is
  // not positive).
  bool laid_out() const { return n_ >= 3 && bad_target_ == SIZE_MAX && stop_ == SIZE_MAX; }
  // Sector counts before and after the pass that parts two row ends side by side.
  std::span<const int> sectors_before_pass() const { return local_sectors_; }
  std::span<const int> sector_counts() const { return sectors_; }
  // The position that put each point of the new ring there (in ring order).
  std::span<const std::uint32_t> ring_from() const { return ring_from_; }
  // The last row's cells, points and ring, and per cell whether it is not strictly convex; valid
  // after a row() that was laid out, whatever it returned.
  const Row& last_row() const { return made_; }
  std::span<const std::uint8_t> bad_cells() const { return bad_; }

 private:
  RowFrame(const FrontStore& front, std::span<const std::uint32_t> loop, std::vector<std::uint32_t> nodes,
           std::vector<Point2> positions, const PositionLength& target_size, RowFrameCache* cache,
           std::span<const Point2> points);
  struct Join {
    std::uint64_t position;
    Point2 v;
    double v2, length;
    std::uint32_t a, b;  // the raw points it joins
  };
  // The constructor's steps, in order; one that returns false leaves the frame not laid out.
  struct Layout;
  class Classes;
  void take_positions(std::vector<std::uint32_t> nodes, std::vector<Point2> positions, std::span<const Point2> points);
  void measure_corners(Layout& at) const;
  bool count_sectors(const PositionLength& target_size, Layout& at);
  bool make_raws(Layout& at);
  bool join_row_ends(const Layout& at, Classes& classes);
  void gather_classes(Classes& classes);
  void link_ring();
  void lay_cells(const Layout& at);
  void index_cells();

  std::size_t prev(std::size_t i) const { return i == 0 ? n_ - 1 : i - 1; }
  std::size_t next(std::size_t i) const { return i + 1 == n_ ? 0 : i + 1; }
  bool none_made(std::size_t i) const { return first_[i] == first_[i + 1]; }
  std::uint32_t first_made(std::size_t i) const { return first_[i]; }
  std::uint32_t last_made(std::size_t i) const { return first_[i + 1] - 1; }
  std::uint32_t final_point(std::uint32_t r) const { return final_of_root_[root_[r]]; }

  void place_raws(std::size_t i, double h) const;
  void place_end(std::size_t k, double h) const;
  void place_final(std::uint32_t f) const;
  void judge_cell(std::span<const Point2> points, std::size_t k) const;

  std::size_t n_ = 0;
  std::vector<std::uint32_t> node_;
  std::vector<Point2> P_;
  std::size_t bad_target_ = SIZE_MAX;  // the first position with a target size that is not positive
  std::size_t stop_ = SIZE_MAX;        // the first position whose points cannot be made
  std::vector<std::uint32_t> first_;   // raw points of position i: first_[i] … first_[i + 1] − 1
  std::vector<Point2> dir_;            // per raw point, the direction from its position
  std::vector<double> stretch_;        // per raw point, 1 or the diagonal stretch of its position
  std::vector<std::uint8_t> stretched_;
  std::vector<std::uint32_t> override_;  // per raw point, the row end that places it, or none
  std::vector<std::uint32_t> root_;    // per raw point, the first raw point of its class
  std::vector<std::uint32_t> final_of_root_;
  std::vector<std::uint32_t> roots_;   // the class roots, in order
  std::vector<Join> joins_;            // the row ends, in position order
  std::vector<std::uint32_t> join_at_;  // per position, its row end or none
  std::vector<std::uint32_t> member_start_, members_;  // per new point, its raw points
  std::vector<std::uint32_t> cell_start_, final_cells_;  // per new point, the cells at it
  std::vector<int> local_sectors_, sectors_;
  std::vector<std::uint32_t> ring_from_;

  // The last row's heights, points and verdicts, which the next row starts from.
  mutable std::vector<double> last_heights_;
  mutable const Point2* last_points_ = nullptr;
  mutable std::vector<Point2> raw_, ends_;
  mutable std::vector<std::uint8_t> bad_;
  mutable Row made_;  // the ring, cells and origins, and the last row's points
  mutable std::vector<std::uint32_t> mark_;
};

// The row along the ring of `head`, or the ring positions where it cannot be laid: empty for a
// ring of fewer than 3 positions, [i] for the first position with a size or height that is not
// positive, [i] for a zero-length edge from a non-end position, else the positions that emitted
// cells that are not strictly convex, ascending and each once.
std::variant<Row, std::vector<std::uint64_t>> generate_row(const FrontStore& front, std::uint32_t head,
                                                            std::span<const Point2> points,
                                                            const PositionLength& row_height,
                                                            const PositionLength& target_size);

}  // namespace pym::paving::internal
