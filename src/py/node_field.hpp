// Python classes NodeField and SubNodeField.
#pragma once
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "containers/node_field.hpp"
#include "py/binding/convert.hpp"
#include "py/classes.hpp"
#include "py/field_common.hpp"

PYM_CLASS_NAME(pym::SubNodeFieldHandle, "SubNodeField");
PYM_CLASS_NAME(pym::NodeField, "NodeField");

namespace pym::py::node_fields {

// A str gives one name, a sequence of str its names in order; anything else none.
std::optional<std::vector<std::string>> component_names(PyObject* o);

}  // namespace pym::py::node_fields
