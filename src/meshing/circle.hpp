// One-dimensional generators on existing nodes: straight lines, circular arcs and circles.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "atoms/element_type.hpp"
#include "atoms/node.hpp"
#include "containers/mesh.hpp"

namespace pym::mesh_ops {

// n_elems cells from a to b, node i at a + (b − a)·(i / n_elems); SEG3 through to_quadratic.
Mesh line(const Node& a, const Node& b, std::uint64_t n_elems, ElementType element_type = ElementType::SEG2);
// n_elems cells along the shorter arc from a to b about center, at a's radius.
Mesh arc(const Node& a, const Node& center, const Node& b, std::uint64_t n_elems,
         ElementType element_type = ElementType::SEG2);
// A closed ring of n_elems cells of the given radius about center, in the plane orthogonal to
// normal, starting on plane_basis's u and turning counter-clockwise about the normal.
Mesh circle(const Node& center, std::span<const double> normal, double radius, std::uint64_t n_elems,
            ElementType element_type = ElementType::SEG2);
// "circle: normal must have exactly 3 components, got <length>"
std::string circle_normal_message(std::size_t length);

struct PlaneBasis {
  std::array<double, 3> u;
  std::array<double, 3> v;
};
// An orthonormal basis of the plane orthogonal to the unit vector n: u from the axis along
// which n has its smallest component (ties to the lower axis), v = n × u.
PlaneBasis plane_basis(const std::array<double, 3>& n);

}  // namespace pym::mesh_ops
