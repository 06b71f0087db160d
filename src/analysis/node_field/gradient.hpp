// Gradient and small strains of a node field at the Gauss points of a space.
#pragma once
#include "containers/element_field.hpp"
#include "containers/finite_element_space/finite_element_space.hpp"
#include "containers/node_field.hpp"

namespace pym {

// One zone per sub-space with "grad_<c>_<axis>" for every component c (in NodeField::components
// order) and axis, component-major. Fails with the nodal_pointwise refusals.
ElementField gradient(const NodeField& field, const FiniteElementSpace& space);

// ε = ½(∇u + ∇uᵀ) with "eps_xx", "eps_xy", … and, in the axisymmetric frame, the hoop strain
// "eps_zz" = u_r / r; the field's components are the displacements along x, y, z in order.
// Fails with the MODEL_EMBEDDED refusal, "deformation: the displacement field carries <n>
// component(s) but the FE space is <d>-D — expected exactly one displacement component per axis"
// or the nodal_pointwise refusals.
ElementField deformation(const NodeField& u, const FiniteElementSpace& space);

}  // namespace pym
