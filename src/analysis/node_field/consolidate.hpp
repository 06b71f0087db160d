// Consolidation of node fields, and the compositions that end in it (|, merge, slicing).
//
// Zones on the same support handle are fused into one zone carrying the union of their names;
// every value two zones both define must agree exactly (-0.0 equals 0.0, NaN equals nothing).
// A zone alone on its support is kept as the same handle. Inputs are only read.
#pragma once
#include <cstddef>
#include <span>

#include "containers/node_field.hpp"

namespace pym::node_field {

// Fails with "incoherent NodeField on shared support: node <id>, component <name>: <a> ≠ <b>"
// inside a group, or with NodeField::check's message across supports.
NodeField consolidate(const NodeField& field);
// a | b for two fields: a's zones, then b's not held yet, consolidated; "mismatched Coords"
// when they hang off different Coords.
NodeField merge(const NodeField& a, const NodeField& b);
// a | b for two zones.
NodeField union_of(const SubNodeFieldHandle& a, const SubNodeFieldHandle& b);
// field | zone
NodeField union_with_sub(const NodeField& field, const SubNodeFieldHandle& zone);
// zone | field
NodeField sub_union(const SubNodeFieldHandle& zone, const NodeField& field);
// The zones at the given positions, consolidated; fails with "index <i> out of bounds (len=<n>)".
NodeField slice(const NodeField& field, std::span<const std::size_t> indices);

}  // namespace pym::node_field
