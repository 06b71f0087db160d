// The drawable items of a plot scene, in world coordinates, and their builders from a SubMesh.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "atoms/element_type.hpp"
#include "containers/submesh.hpp"
#include "coords.hpp"

namespace pym {

using Point3 = std::array<double, 3>;

struct ScenePrimitive {
  enum class Kind : std::uint8_t { Point = 0, Segment = 1, Polygon = 2, Outline = 3 };
  Kind kind = Kind::Point;
  Rgb color{0, 0, 0};
  bool outlined = false;       // a Polygon whose boundary is also drawn in the outline style
  std::vector<Point3> points;  // one for a Point, two for a Segment

  static ScenePrimitive point(Rgb c, const Point3& p) { return {Kind::Point, c, false, {p}}; }
  static ScenePrimitive segment(Rgb c, const Point3& a, const Point3& b) { return {Kind::Segment, c, false, {a, b}}; }
  static ScenePrimitive polygon(Rgb c, bool outlined, std::vector<Point3> pts) {
    return {Kind::Polygon, c, outlined, std::move(pts)};
  }
  static ScenePrimitive outline(std::vector<Point3> pts) { return {Kind::Outline, Rgb{0, 0, 0}, false, std::move(pts)}; }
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

// The opaque view of a submesh (caller holds its read lock): points, segments, faces, the outer
// skin of volumes, in the face colour or one colour per cell. Fails with "node <id> not found or
// collected" or "submesh_primitives_with_colors: got <n> colors for <m> cells".
Scene submesh_primitives_with_colors(const SubMesh& submesh, std::optional<std::span<const Rgb>> colors);
// Every distinct edge (or half-edge) of a submesh once, in its face colour.
Scene submesh_wireframe_primitives(const SubMesh& submesh);

}  // namespace pym
