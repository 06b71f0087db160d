// Triangulation of the inside of a closed contour: constrained Delaunay, refinement to a target
// size, smoothing, and optionally pairing into quadrangles. The contour is never touched.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "atoms/element_type.hpp"
#include "base/cancel.hpp"
#include "containers/mesh.hpp"
#include "meshing/contour.hpp"

namespace pym::mesh_ops {

// The stages of triangulate_surface.
namespace internal {

struct DomainTriangulation {
  std::vector<std::uint32_t> nodes;     // the loops' node ids: outer, then holes
  std::vector<Point2> points;           // contour points (in `nodes` order), then the new ones
  std::vector<std::uint32_t> triangles;  // TRI3 mode
  std::vector<std::uint32_t> quads;      // QUA4 mode
  std::vector<std::uint32_t> quad_triangles;  // QUA4 mode, left unpaired
  std::size_t boundary_count = 0;
};

// One domain in its meshing plane; `size` > 0 and finite, or absent for the mean contour edge.
DomainTriangulation triangulate_domain(const ContourDomain& domain, ElementType element_type,
                                       std::optional<double> size, const CancelCheck& check);

// Whether cell_fault finds nothing wrong with triangle t (three point indices), sooner: one exact
// turn stands for its three corners, and an obtuse corner's sine is judged on squares while well
// clear of kMinCornerSine. False when unsure (cell_fault then decides).
bool surely_valid_triangle(std::span<const Point2> points, const std::uint32_t* t);

}  // namespace internal

struct TriangulateSurfaceOptions {
  std::optional<double> size{};  // > 0 and finite; absent: the mean contour edge of each domain
};

// A new mesh on the contour's Coords: TRI3 cells, or QUA4 cells then the unpaired TRI3 cells.
// Fails with "triangulate_surface: element_type must be TRI3 or QUA4, got <TYPE>",
// "triangulate_surface: size must be > 0, got <size>", "triangulate_surface: size
// must be finite, got inf", the contour's errors, the meshing errors or the check's; on failure
// the Coords keeps no new node.
Mesh triangulate_surface(const Mesh& contour, ElementType element_type, const TriangulateSurfaceOptions& options,
                         const CancelCheck& check);

}  // namespace pym::mesh_ops
