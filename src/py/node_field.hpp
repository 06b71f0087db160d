// Python classes NodeField and SubNodeField.
#pragma once
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "containers/node_field.hpp"
#include "ops/node_field/consolidate.hpp"
#include "py/aggregate.hpp"
#include "py/binding/convert.hpp"
#include "py/classes.hpp"
#include "py/field_common.hpp"

PYM_CLASS_NAME(pym::SubNodeFieldHandle, "SubNodeField");
PYM_CLASS_NAME(pym::NodeField, "NodeField");

namespace pym::py::node_fields {

<<<<<<< HEAD
// A str gives one name, a sequence of str its names in order; anything else none.
std::optional<std::vector<std::string>> component_names(PyObject* o);
=======
// The id of a node of `coords`; "mismatched Coords" for a node of another Coords.
std::uint32_t node_id_on(const Node& node, const CoordsHandle& coords);
// The Coords of a zone's support.
CoordsHandle zone_coords(const SubNodeFieldHandle& zone);
>>>>>>> main

}  // namespace pym::py::node_fields

namespace pym::py {

// The `|` slot of both node-field classes.
constexpr auto node_field_or = &compose<NodeField, SubNodeFieldHandle, &node_field::union_of, &node_field::merge,
                                        &node_field::union_with_sub, &node_field::sub_union>;

}  // namespace pym::py
