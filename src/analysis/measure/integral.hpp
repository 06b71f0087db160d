// Integrals of one component of a field over its support, with the finite-element quadrature
// (|J| times the rule weight, times 2πr in an axisymmetric Coords).
#pragma once
#include <string_view>

#include "containers/element_field.hpp"
#include "containers/finite_element_space/finite_element_space.hpp"
#include "containers/node_field.hpp"

namespace pym {

// Σ over the zones carrying `component` of Σ_cells Σ_g value·weight. Fails with
// "integral: no sub-field defines component <name>" when no zone carries it, or
// "node <id> not found or collected".
double integral(const ElementField& field, std::string_view component);

// The component interpolated with the geometric shape values at the Gauss points of every
// sub-space of `space`, integrated. Fails with the MODEL_EMBEDDED refusal ("shape values"),
// "no subfield defines (node <id>, component <name>)" or "node <id> not found or collected".
double integral(const NodeField& field, const FiniteElementSpace& space, std::string_view component);

}  // namespace pym
