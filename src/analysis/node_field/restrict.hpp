// A node field carried over onto other supports.
//
// Each new zone starts at 0.0 and is filled through NodeFieldView::gather: a node's component
// comes from the first source zone that holds the node and carries the component, as
// NodeField::value reads it; a node or a component no source zone has stays 0.0. The new zones
// are built before the source's zones are read-locked (a new zone may stand on a source
// support), and filled on the pool.
#pragma once
#include "containers/mesh.hpp"
#include "containers/node_field.hpp"

namespace pym::node_field {

// One zone per submesh of `mesh`, on its POI1 support, with every component of `field` in
// first-seen order. Fails with "coords: mesh has no submeshes", "index 0 out of bounds (len=0)"
// for a field without zones, or "restrict: mesh is not attached to the same Coords".
NodeField restrict(const NodeField& field, const Mesh& mesh);
// One zone per zone of `target`, on the same support, with the same components in the same
// order. Fails as above, with "restrict_like: target is not attached to the same Coords".
NodeField restrict_like(const NodeField& field, const NodeField& target);

}  // namespace pym::node_field
