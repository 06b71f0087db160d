// Bodies shared by node-field methods and module functions.
#pragma once
#include "containers/node_field.hpp"
#include "py/field_common.hpp"

namespace pym::py {

// The masks of the mask methods and mask_node (the band checked before any zone is read).
NodeField mask_node_field_impl(const NodeField& field, const BandArgs& bounds);
SubNodeFieldHandle mask_sub_node_field_impl(const SubNodeFieldHandle& zone, const BandArgs& bounds);

}  // namespace pym::py
