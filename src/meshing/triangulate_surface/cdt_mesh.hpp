// The working store of the planar constrained Delaunay triangulation of one contour domain.
//
// Every decision on which side of a line a point lies (location, sides of a segment, whether a
// flip keeps both triangles valid, the ears of a cavity) takes the exact sign on the true points,
// and where that is zero (collinear points) the exact sign on a jittered copy of them, a
// perturbation far below every feature: the triangulation is one of a single point set in
// general position, consistent at any scale and rotation. Which valid diagonal is Delaunay is
// decided by the exact in-circle sign of the jittered points. Slots of removed triangles are
// reused last-in first-out; the slot list never shrinks.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/cancel.hpp"
#include "base/parallel.hpp"
#include "meshing/predicates.hpp"

namespace pym::mesh_ops::internal::cdt {

// Items per task of the loops whose work per item is light (a slot or point looked at, a point
// smoothed): a small mesh is gone through in one piece, without waking the pool.
constexpr std::size_t light_grain(std::size_t items) { return items < 4096 ? 4096 : par::kTaskGrain; }

struct CdtTriangle {
  std::array<std::uint32_t, 3> v{};  // counter-clockwise (by CdtMesh::turn)
  std::array<std::int32_t, 3> nbr{-1, -1, -1};  // across edge i = v[i] → v[i+1]
  std::array<std::uint8_t, 3> constrained{};
  std::uint8_t removed = 0;

  // The position of corner p, or 3.
  int corner(std::uint32_t p) const { return v[0] == p ? 0 : v[1] == p ? 1 : v[2] == p ? 2 : 3; }
  // The edge index of a → b, or 3.
  int edge(std::uint32_t a, std::uint32_t b) const {
    const int k = corner(a);
    return k < 3 && v[(k + 1) % 3] == b ? k : 3;
  }
};

// The turn of a, b, c: the exact orientation of the true points, or of the jittered ones where
// that is zero.
inline double turn(std::span<const Point2> points, std::span<const Point2> jittered, std::uint32_t a,
                   std::uint32_t b, std::uint32_t c) {
  const double o = orient2d(points[a], points[b], points[c]);
  return o != 0.0 ? o : orient2d(jittered[a], jittered[b], jittered[c]);
}

struct CdtMesh {
  std::vector<Point2> points;
  std::vector<Point2> jittered;
  std::vector<std::uint8_t> contour_flags;
  std::vector<std::uint8_t> interior;  // one per slot
  std::vector<CdtTriangle> triangles;
  std::vector<std::size_t> free_slots;
  std::size_t hint = 0;
  double jitter_eps = 0.0;
  std::size_t first_super = 0;
  // A slot last written with each point as a corner: where a search around a point starts. Kept
  // only while `track_corners` (the construction); later it may name a slot that lost the point.
  std::vector<std::uint32_t> point_slot;
  bool track_corners = true;
  // Scratch lists of insert_point, kept between insertions so that none allocates.
  std::vector<std::size_t> touched;
  std::vector<std::size_t> flip_stack;

  std::size_t slots() const { return triangles.size(); }
  double turn(std::uint32_t a, std::uint32_t b, std::uint32_t c) const {
    return cdt::turn(points, jittered, a, b, c);
  }
  // The turn of a, b and a point p not in the mesh, pj its jittered copy.
  double turn_to(std::uint32_t a, std::uint32_t b, const Point2& p, const Point2& pj) const {
    const double o = orient2d(points[a], points[b], p);
    return o != 0.0 ? o : orient2d(jittered[a], jittered[b], pj);
  }
  // Positive when s lies inside the circle through the counter-clockwise p, q, r: the exact
  // in-circle sign of the jittered points (of the true ones should those be co-circular). Which
  // of two valid diagonals to keep is the one choice left to the jitter: co-circular points, as
  // a grid's, and the near ties of circumcentres are settled alike at every scale.
  double in_circle(std::uint32_t p, std::uint32_t q, std::uint32_t r, std::uint32_t s) const {
    const double d = incircle(jittered[p], jittered[q], jittered[r], jittered[s]);
    return d != 0.0 ? d : incircle(points[p], points[q], points[r], points[s]);
  }
  bool live(std::int64_t s) const { return s >= 0 && static_cast<std::size_t>(s) < triangles.size() && !triangles[s].removed; }

  // Appends a point (true coordinates) with its jitter and contour flag; returns its index.
  std::uint32_t add_point(const Point2& p, std::uint8_t contour);
  // A slot from free_slots (last pushed first) or appended, blank, interior mark 0.
  std::size_t take_slot() {
    std::size_t s;
    if (!free_slots.empty()) {
      s = free_slots.back();
      free_slots.pop_back();
      triangles[s] = CdtTriangle{};
      interior[s] = 0;
    } else {
      s = triangles.size();
      triangles.emplace_back();
      interior.push_back(0);
    }
    return s;
  }
  // Writes a slot's corners, links and flags.
  void write(std::size_t slot, std::array<std::uint32_t, 3> v, std::array<std::int32_t, 3> nbr,
             std::array<std::uint8_t, 3> flags) {
    CdtTriangle& t = triangles[slot];
    t.v = v;
    t.nbr = nbr;
    t.constrained = flags;
    t.removed = 0;
    if (track_corners) note_corners(slot, v);
  }
  // point_slot of the three corners becomes the slot.
  void note_corners(std::size_t slot, std::array<std::uint32_t, 3> v);
  void remove(std::size_t slot) {
    triangles[slot].removed = 1;
    free_slots.push_back(slot);
  }
  // In live slot `nb`, the link of edge a → b is set to `to`.
  void relink(std::int32_t nb, std::uint32_t a, std::uint32_t b, std::int32_t to) {
    if (!live(nb)) return;
    CdtTriangle& t = triangles[nb];
    const int k = t.edge(a, b);
    if (k < 3) t.nbr[k] = to;
  }
  // The first live slot, or slots() when there is none.
  std::size_t first_live() const;
  // The live slots with p as a corner, found by turning around p from a known slot; false when
  // the links around p are not consistent (the caller then scans).
  bool star(std::uint32_t p, std::vector<std::uint32_t>& out) const;
  // The lowest live slot holding the directed edge a → b, or -1 (searched around a).
  std::int64_t find_edge(std::uint32_t a, std::uint32_t b) const;
};

// Displacement of point i for the given amplitude (each component in [−eps/2, eps/2)).
Point2 jitter(std::size_t i, double eps);
// (q − p) × (r − p), positive when p, q, r turn counter-clockwise (plain doubles).
inline double orient(const Point2& p, const Point2& q, const Point2& r) {
  return (q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0]);
}
// The smallest angle of a triangle (radians), 0 with a side of zero length.
double min_angle(const Point2& a, const Point2& b, const Point2& c);

// A loop of the domain: its first point and its point count.
struct LoopSpan {
  std::size_t start = 0;
  std::size_t count = 0;
};

// The constrained triangulation of the contour points (loops in order: outer, then holes) with
// every contour segment an edge, constrained on both sides, and the domain's triangles marked
// interior. Fails with "triangulate_surface: contour is degenerate (zero extent)", the recovery
// errors, "triangulate_surface: internal error recovering a boundary edge", "triangulate_surface:
// internal error locating the domain interior", or the cancellation check's error.
CdtMesh build(std::span<const Point2> contour, std::span<const LoopSpan> loops, const CancelCheck& check);

// The triangle holding p (pj its jittered copy), walking from `start`: one whose turns towards p
// are all ≥ 0, or one beyond whose edge p lies on the hull.
std::size_t locate_triangle(const CdtMesh& mesh, std::size_t start, const Point2& p, const Point2& pj);
// Inserts point i (already added), restoring the Delaunay property around it by flips; returns
// the touched slots (mesh.touched, valid until the next insertion).
const std::vector<std::size_t>& insert_point(CdtMesh& mesh, std::uint32_t i, std::size_t start,
                                             const CancelCheck& check);
std::array<std::size_t, 3> split_triangle(CdtMesh& mesh, std::size_t t, std::uint32_t i);
std::array<std::size_t, 4> split_edge_2(CdtMesh& mesh, std::size_t t, int h, std::uint32_t i);
std::array<std::size_t, 2> flip_edge(CdtMesh& mesh, std::size_t t, int k);
void rebuild_adjacency(CdtMesh& mesh);
void flood_interior(CdtMesh& mesh, std::size_t seed, const CancelCheck& check);
// Flips interior edges whose flip raises the smaller minimum angle of the pair by more than 1e-6.
void improve_min_angle(CdtMesh& mesh, int max_passes);
// The live interior triangles in slot order, three point indices each; their slots too on request.
std::vector<std::uint32_t> interior_triangles(const CdtMesh& mesh, std::vector<std::uint32_t>* slots = nullptr);

// Forces the contour segment a → b in (no live triangle holds it either way).
void recover_segment(CdtMesh& mesh, std::uint32_t a, std::uint32_t b);
// Ear clipping of a cavity chain (point indices from a segment's start to its end, the others on
// one side of it), by CdtMesh::turn on `points` and `jittered`: counter-clockwise triangles.
std::vector<std::array<std::uint32_t, 3>> clip_cavity_polygon(std::span<const std::uint32_t> chain,
                                                              std::span<const Point2> points,
                                                              std::span<const Point2> jittered);

}  // namespace pym::mesh_ops::internal::cdt
