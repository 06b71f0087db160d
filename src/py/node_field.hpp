// Python classes NodeField and SubNodeField.
#pragma once
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "containers/node_field.hpp"
#include "analysis/node_field/consolidate.hpp"
#include "py/aggregate.hpp"
#include "py/binding/convert.hpp"
#include "py/classes.hpp"
#include "py/field_common.hpp"

PYM_CLASS_NAME(pym::SubNodeFieldHandle, "SubNodeField");
PYM_CLASS_NAME(pym::NodeField, "NodeField");

namespace pym::py {

// The `|` slot of both node-field classes.
constexpr auto node_field_or = &compose<NodeField, SubNodeFieldHandle, &node_field::union_of, &node_field::merge,
                                        &node_field::union_with_sub, &node_field::sub_union>;

}  // namespace pym::py
