// The drawable items of a plot scene, in world coordinates, and their builders from a SubMesh.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "atoms/element_type.hpp"
#include "containers/submesh.hpp"
#include "atoms/coords.hpp"

namespace pym {

using Point3 = std::array<double, 3>;

// A short list of points held inline (faces have 3 or 4 corners), on the heap beyond N.
template <class P, std::size_t N>
class SmallPoints {
 public:
  SmallPoints() = default;
  SmallPoints(std::initializer_list<P> list) { append(list.begin(), list.end()); }
  template <class It>
  SmallPoints(It first, It last) {
    append(first, last);
  }
  SmallPoints(const std::vector<P>& v) { append(v.begin(), v.end()); }  // NOLINT: a list of points
  SmallPoints(const SmallPoints&) = default;
  SmallPoints& operator=(const SmallPoints&) = default;
  // A moved-from list is empty.
  SmallPoints(SmallPoints&& o) noexcept
      : inline_(o.inline_), heap_(std::move(o.heap_)), size_(std::exchange(o.size_, 0)) {}
  SmallPoints& operator=(SmallPoints&& o) noexcept {
    inline_ = o.inline_;
    heap_ = std::move(o.heap_);
    size_ = std::exchange(o.size_, 0);
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  P* data() { return size_ > N ? heap_.data() : inline_.data(); }
  const P* data() const { return size_ > N ? heap_.data() : inline_.data(); }
  P* begin() { return data(); }
  P* end() { return data() + size_; }
  const P* begin() const { return data(); }
  const P* end() const { return data() + size_; }
  P& operator[](std::size_t i) { return data()[i]; }
  const P& operator[](std::size_t i) const { return data()[i]; }
  void reserve(std::size_t n) {
    if (n > N) heap_.reserve(n);
  }
  void push_back(const P& p) {
    if (size_ < N) {
      inline_[size_++] = p;
      return;
    }
    if (size_ == N) heap_.assign(inline_.begin(), inline_.end());
    heap_.push_back(p);
    ++size_;
  }
  friend bool operator==(const SmallPoints& a, const std::vector<P>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  template <class It>
  void append(It first, It last) {
    for (; first != last; ++first) push_back(*first);
  }
  std::array<P, N> inline_{};
  std::vector<P> heap_;
  std::size_t size_ = 0;
};

using PointList = SmallPoints<Point3, 4>;

struct ScenePrimitive {
  enum class Kind : std::uint8_t { Point = 0, Segment = 1, Polygon = 2, Outline = 3 };
  Kind kind = Kind::Point;
  Rgb color{0, 0, 0};
  // A Polygon whose boundary is also drawn in the outline style; a Segment that is (a piece of) a
  // line cell, drawn wide and edged in the outline style; a Point that marks a node of line cells.
  bool outlined = false;
  PointList points;  // one for a Point, two for a Segment

  static ScenePrimitive point(Rgb c, const Point3& p) { return {Kind::Point, c, false, {p}}; }
  static ScenePrimitive segment(Rgb c, const Point3& a, const Point3& b) { return {Kind::Segment, c, false, {a, b}}; }
  static ScenePrimitive member(Rgb c, const Point3& a, const Point3& b) { return {Kind::Segment, c, true, {a, b}}; }
  static ScenePrimitive node_mark(const Point3& p) { return {Kind::Point, Rgb{0, 0, 0}, true, {p}}; }
  static ScenePrimitive polygon(Rgb c, bool outlined, PointList pts) {
    return {Kind::Polygon, c, outlined, std::move(pts)};
  }
  static ScenePrimitive outline(PointList pts) { return {Kind::Outline, Rgb{0, 0, 0}, false, std::move(pts)}; }
};

using Scene = std::vector<ScenePrimitive>;

// Per-axis bounds; NaN coordinates are ignored. Empty while min x > max x.
struct BoundingBox {
  Point3 min{kInf, kInf, kInf};
  Point3 max{-kInf, -kInf, -kInf};

  bool empty() const { return min[0] > max[0]; }
  void add(const Point3& p);
  void add(const BoundingBox& b);
  Point3 centre() const;
  // Length of max - min; 0 when empty.
  double diagonal() const;

 private:
  static constexpr double kInf = __builtin_huge_val();
};

// The box of every coordinate of every primitive.
BoundingBox scene_box(std::span<const ScenePrimitive> scene);

// The positions of the ids as 3-D points (missing axes 0), read under the Coords read lock. Fails
// with "node <id> not found or collected".
std::vector<Point3> gather_positions(const CoordsHandle& coords, std::span<const std::uint32_t> ids);

// The box of a submesh's nodes (caller holds its read lock) and of every zone of a mesh.
BoundingBox submesh_bounding_box(const SubMesh& submesh);

// Which (cell, side) pairs of a volume submesh lie on its skin: none (no filter) for kinds without
// volume cells, else the sides met once, as cell * 8 + side.
std::optional<std::unordered_set<std::uint64_t>> outer_faces(ElementType type,
                                                             std::span<const std::uint32_t> connectivity);
inline std::uint64_t face_key(std::uint64_t cell, std::size_t side) { return cell * 8 + side; }

// The local node pairs that draw a cell's edges; quadratic edges split at their mid-side node.
std::vector<std::array<std::uint8_t, 2>> drawing_edges(ElementType type);

// Node marks where line cells end (their corner nodes), each node once, after `out`'s members.
void append_node_marks(std::span<const std::uint32_t> connectivity, std::span<const Point3> positions,
                       std::size_t nodes_per_cell, Scene& out);

// The opaque view of a submesh (caller holds its read lock): points, members and their node marks,
// faces, the outer skin of volumes, in the face colour or one colour per cell. Fails with "node <id> not found or
// collected" or "submesh_primitives_with_colors: got <n> colors for <m> cells".
Scene submesh_primitives_with_colors(const SubMesh& submesh, std::optional<std::span<const Rgb>> colors);
// Every distinct edge (or half-edge) of a submesh once, in its face colour; line cells as in the
// opaque view.
Scene submesh_wireframe_primitives(const SubMesh& submesh);

}  // namespace pym
