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

// The band of ge/gt/le/lt (its refusal raised as RuntimeError), then the mask of every zone
// into new handles.
ElementField mask_element_field_impl(const ElementField& field, std::optional<double> ge, std::optional<double> gt,
                                     std::optional<double> le, std::optional<double> lt,
                                     const ComponentSelection& components);
// The same for one zone, read-locked while it is masked; the result in a new handle.
SubElementFieldHandle mask_sub_element_field_impl(const SubElementFieldHandle& zone, std::optional<double> ge,
                                                  std::optional<double> gt, std::optional<double> le,
                                                  std::optional<double> lt, const ComponentSelection& components);

}  // namespace pym::py
