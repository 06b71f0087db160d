// Exact intersection tests between envelope triangles and segments, with closed sets (touching
// counts as meeting): every decision is a sign of orient3d or orient2d; floating point only picks
// the coordinate plane a coplanar configuration is projected on.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "meshing/predicates.hpp"

namespace pym::mesh_ops::internal::tet {

struct Triangle {
  const Point3& p0;
  const Point3& p1;
  const Point3& p2;
};

// The two coordinates kept, in cyclic order, when a plane with the triangle's normal is projected:
// the axis of the largest normal component is dropped, ties to z, then y.
std::array<std::size_t, 2> projection_axes(const Point3& p0, const Point3& p1, const Point3& p2);

// The closed segments ab and cd of the plane have a common point.
bool segments_meet_2d(const Point2& a, const Point2& b, const Point2& c, const Point2& d);
// The closed segment pq and the closed triangle t have a common point.
bool segment_meets_triangle(const Point3& p, const Point3& q, const Triangle& t);
// One of the edges s0s1, s1s2, s2s0 meets t.
bool triangle_edges_meet(const Triangle& s, const Triangle& t);
// The closed triangles have a common point.
bool triangles_meet(const Triangle& s, const Triangle& t);

// The segment pq passes strictly through the inside of triangle r: its ends strictly on both
// sides of r's plane, strictly inside its three edges.
bool segment_crosses_triangle(const Point3& p, const Point3& q, const Point3& r0, const Point3& r1, const Point3& r2);

// Segments ef and pq lying in one plane (orient3d(e, f, p, q) exactly 0) cross: each strictly
// separates the other's ends, tested against a point lifted off their plane.
bool coplanar_segments_cross(const Point3& e, const Point3& f, const Point3& p, const Point3& q);

// The pair (i, j), i < j, of facets that meet beyond the nodes they share (sharing none, or one
// whose opposite edge on either side meets the other facet): the smallest i, then the smallest j
// for it; none when the facets pass through nothing. Runs on the worker pool; the answer does
// not depend on the thread count.
std::optional<std::pair<std::uint32_t, std::uint32_t>> find_crossing_facets(
    std::span<const Point3> points, std::span<const std::array<std::uint32_t, 3>> facets);

// A point the two meeting triangles have in common, approximately: where an edge of one meets the
// other (for reporting a crossing).
Point3 meeting_point(const Triangle& s, const Triangle& t);

// Per facet, 1 when it meets a facet with which it shares no point. Runs on the worker pool; the
// answer does not depend on the thread count.
std::vector<std::uint8_t> facets_meeting_others(std::span<const Point3> points,
                                                std::span<const std::array<std::uint32_t, 3>> facets);

}  // namespace pym::mesh_ops::internal::tet
