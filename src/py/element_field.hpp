// Python classes ElementField and SubElementField, and the pieces the module functions on
// fields share with them: the value kernels, the components argument and the mask bodies.
#pragma once
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "containers/element_field.hpp"
#include "py/classes.hpp"
#include "py/field_common.hpp"

PYM_CLASS_NAME(pym::SubElementFieldHandle, "SubElementField");
PYM_CLASS_NAME(pym::ElementField, "ElementField");

namespace pym::py {

// The masks of mask methods and mask_element, shared with the model functions.
ElementField mask_element_field_impl(const ElementField& field, const BandArgs& bounds);
SubElementFieldHandle mask_sub_element_field_impl(const SubElementFieldHandle& zone, const BandArgs& bounds);

}  // namespace pym::py
