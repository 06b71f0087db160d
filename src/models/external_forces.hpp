// The external nodal forces of a model: the terms to the right of its weak form (a distributed
// load, an imposed ambient), scattered onto their nodes.
#pragma once
#include "containers/element_field.hpp"
#include "containers/node_field.hpp"
#include "models/model.hpp"

namespace pym {

// Sub-models in order, each under its read lock, their external terms in order: each term's
// zone on its support with its dual names, the density read from the one zone of `materials`
// on the domain's space carrying its material components. The terms are summed on the model's
// dual layout (models/dual_layout.hpp), so each (node, dual) pair is held once and the
// result pairs zone by zone with the internal forces. A model without external term gives a
// field without zone. Fails with
// "<physics>: declares an integrated external term but no material subspace to read its density on",
// "<physics>: a constraint's imposed value `g` is not an external term yet — it still travels through the load field",
// the zone lookups' and kernel's errors, those of scatter_to_nodes, or "mismatched Coords".
NodeField compute_external_forces(const Model& model, const ElementField& materials);

}  // namespace pym
