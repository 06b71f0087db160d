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

// The id of a node of `coords`; "mismatched Coords" for a node of another Coords.
std::uint32_t node_id_on(const Node& node, const CoordsHandle& coords);
// The Coords of a zone's support.
CoordsHandle zone_coords(const SubNodeFieldHandle& zone);

}  // namespace pym::py::node_fields
