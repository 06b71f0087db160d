// The value type behind each Python class of the module.
#pragma once
#include "atoms/node.hpp"
#include "atoms/coords.hpp"
#include "py/binding/types.hpp"

PYM_CLASS_NAME(pym::CoordsHandle, "Coords");
PYM_CLASS_NAME(pym::Node, "Node");
#include "containers/mesh.hpp"
#include "containers/submesh.hpp"

PYM_CLASS_NAME(pym::Cell, "Cell");
PYM_CLASS_NAME(pym::SubMeshHandle, "SubMesh");
PYM_CLASS_NAME(pym::Mesh, "Mesh");

#include "containers/finite_element_space/element.hpp"
#include "containers/finite_element_space/finite_element_space.hpp"
#include "containers/finite_element_space/sub_space.hpp"

PYM_CLASS_NAME(pym::Element, "Element");
PYM_CLASS_NAME(pym::SubSpaceHandle, "SubFiniteElementSpace");
PYM_CLASS_NAME(pym::FiniteElementSpace, "FiniteElementSpace");

namespace pym::py {

// Reads an index: a signed 64-bit integer (the note names `idx`).
std::int64_t read_index(PyObject* key);
// Counts a negative index once from the end; none when outside [0, n).
std::optional<std::size_t> resolve_index(std::int64_t i, std::size_t n);
// x[key] of an aggregate with n zones: the zone position, or TypeError
// "<Class> indices must be integers or slices" / IndexError "<Class> index i out of range (len=n)".
std::size_t aggregate_index(PyObject* key, const char* class_name, std::size_t n);
// The positions a slice selects out of n, in order.
std::vector<std::size_t> slice_positions(PyObject* slice, std::size_t n);

}  // namespace pym::py
