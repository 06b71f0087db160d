// Contour domains: the closed SEG2 loops of a contour mesh laid in one meshing plane, sorted into
// outer loops (counter-clockwise) and the holes (clockwise) inside them. Shared by the 2-D meshers.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "containers/mesh.hpp"
#include "meshing/predicates.hpp"

namespace pym::mesh_ops {

// The normalised frame's grid: 2^−40 of the half-extent, about 1e-12 of the contour's size.
inline constexpr double kSnapSteps = 1099511627776.0;  // 2^40

// The largest coordinate magnitude a contour may have, a thousandth of the largest double: the
// meshers' boxes, with their margins, and sums of coordinates stay finite.
inline constexpr double kLargestCoordinate = 1e305;

// The range of a contour's extent (the largest side of its box) in which the areas of its cells,
// down to 2^-100 of the extent's square, stay normal finite doubles.
inline constexpr double kSmallestExtent = 1e-135;
inline constexpr double kLargestExtent = 1e150;

struct ContourLoop {
  std::vector<std::uint32_t> nodes;  // walk order, each once; the loop closes back to the first
  std::vector<Point2> points;        // the nodes in the meshing plane
};

struct ContourDomain {
  ContourLoop outer;               // positive signed area
  std::vector<ContourLoop> holes;  // negative signed area, in submesh order
};

// The frame of a 3-D contour's plane: u × v is its unit normal.
struct MeshingPlane {
  Point3 origin{};
  Point3 u{};
  Point3 v{};
};

struct ContourDomains {
  std::optional<MeshingPlane> plane;  // absent for a 2-D contour
  std::vector<ContourDomain> domains;
  CoordsHandle coords;
  std::uint8_t dim = 2;
  // A position p is taken as (p − offset) / scale before its projection on the plane: in the
  // normalised frame offset is the centre of the contour's bounding box and scale its largest
  // half-extent, so the plane points lie in [−1, 1], and the result is
  // rounded to a multiple of 2^−40 (`snapped`), so that the same contour scaled by any factor gives
  // the same plane points; else 0, 1 and no rounding. The rounding is dropped (`snapped` false)
  // for a contour whose loops it would make cross or nest otherwise (parts closer than about
  // 1e-12 of its size).
  Point3 offset{};
  double scale = 1.0;
  bool snapped = false;
};

enum class ContourFrame : std::uint8_t {
  Input,       // plane points in the input's units
  Normalised,  // plane points relative to the contour's bounding box
};

// Reads a contour (one closed SEG2 loop per submesh, on a 2-D or 3-D Coords). Messages begin
// with `op`: "<op>: contour must be 2-D or 3-D, got dim=<d>", "... contour submeshes must be
// SEG2, got <TYPE>", "... a boundary loop needs at least 3 segments", "... a boundary submesh has a
// zero-length segment: segment <k> runs from node <id> to itself; remove it", "... a boundary
// submesh is not a simple loop (branching)" / "(repeated node)", "... a boundary submesh is not closed",
// "... contour node <id> has a non-finite coordinate", "... contour node <id> has a coordinate out of
// range: <x|y|z> = <value>, beyond ±1e305", "... contour has no boundary loop",
// "... empty contour", "... contour points are collinear or degenerate", "... a boundary loop has
// zero area" (a loop on one line; a bow-tie is named as a crossing), "... a contour loop crosses itself: segment <a>–<b> and segment <c>–<d> meet at
// (<point>); ..." (consecutive segments folding back included), "... two contour loops cross or
// overlap: ..." (the same, touching and coinciding loops included), "... no counter-clockwise
// (outer) loop found", "... two outer (counter-clockwise) loops overlap: the loop through node <i>
// lies inside the loop through node <j>, at (<point>); ...", "... a hole (clockwise) loop lies
// inside another hole: ...", "... a hole (clockwise) loop is not contained in any outer loop"; a
// dead node fails with "node <id> not found or collected". A hole goes to the innermost outer loop
// containing it (smallest area, ties by order). Crossings and nesting are found on a grid of the
// segments, never by comparing every pair. `frame` chooses the plane points' frame.
ContourDomains contour_domains(const Mesh& contour, const std::string& op, ContourFrame frame = ContourFrame::Input);

// The plane point of a position (its first two coordinates without a plane).
Point2 to_plane(const std::optional<MeshingPlane>& plane, const double* position);
// origin + x·u + y·v with a plane (3 values), else (x, y).
std::vector<double> lift_from_plane(const std::optional<MeshingPlane>& plane, const Point2& p);
// The same in the domains' frame (offset, scale and rounding honoured).
Point2 to_plane(const ContourDomains& domains, const double* position);
// Without the rounding of the normalised frame: where a node truly lies in the plane.
Point2 unrounded_plane_point(const ContourDomains& domains, const double* position);
// The domain with its contour points where they truly lie, or none when the rounding moved none.
std::optional<ContourDomain> unrounded_domain(const ContourDomain& d, const ContourDomains& domains);
std::vector<double> lift_from_plane(const ContourDomains& domains, const Point2& p);
// The same written to out (3 values with a plane, else 2).
void lift_from_plane(const ContourDomains& domains, const Point2& p, double* out);
// A length of the input in plane units (rounded to 40 significant bits in the normalised frame,
// for the same reason as the points), and back.
double plane_length(const ContourDomains& domains, double input_length);
double input_length(const ContourDomains& domains, double plane_length);

}  // namespace pym::mesh_ops
