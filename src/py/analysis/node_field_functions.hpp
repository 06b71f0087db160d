// Bodies shared by node-field methods and module functions.
#pragma once
#include "containers/element_field.hpp"
#include "containers/finite_element_space/finite_element_space.hpp"
#include "containers/node_field.hpp"
#include "py/field_common.hpp"

namespace pym::py {

// The masks of the mask methods and mask_node (the band checked before any zone is read).
NodeField mask_node_field_impl(const NodeField& field, const BandArgs& bounds);
SubNodeFieldHandle mask_sub_node_field_impl(const SubNodeFieldHandle& zone, const BandArgs& bounds);

// The node field at the Gauss points of every sub-space of `space`, with its component names
// (interp_to_gauss and NodeField.interp_to_gauss).
ElementField interp_to_gauss(const NodeField& field, const FiniteElementSpace& space);

}  // namespace pym::py
