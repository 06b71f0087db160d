// Selection by value band: the part of a field's support where its values lie in a band.
#pragma once
#include "containers/element_field.hpp"
#include "containers/mesh.hpp"
#include "containers/node_field.hpp"

namespace pym::mesh_ops {

// One POI1 submesh per processed zone, of the nodes (in support order) whose tested components
// all pass the band; a zone lacking a listed component is skipped. New unsealed submeshes with
// the default face colour.
Mesh select(const NodeField& field, const ValueBand& band, const ComponentSelection& components);
// One submesh of the zone's kind per processed zone, of the cells (in order) whose tested
// components pass at every Gauss point.
Mesh select(const ElementField& field, const ValueBand& band, const ComponentSelection& components);
// The same on one zone, whose read lock the caller holds: a one-zone mesh, or an empty one when
// the zone is skipped.
Mesh select(const SubNodeField& zone, const ValueBand& band, const ComponentSelection& components);
Mesh select(const SubElementField& zone, const ValueBand& band, const ComponentSelection& components);

}  // namespace pym::mesh_ops
