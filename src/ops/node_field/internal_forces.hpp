// The internal nodal forces of a model: the terms of its weak form that respond to the solution,
// computed from the integrated state (∫ Bᵀσ), the solution at the integration points, or a
// constraint's relations (Cᵀλ on the constrained rows, C·u on the multiplier rows).
#pragma once
#include <optional>

#include "containers/element_field.hpp"
#include "containers/node_field.hpp"
#include "models/model.hpp"

namespace pym {

// Sub-models in order, each under its read lock, their internal terms in order. An integrated
// term reads its material zone (the one on the domain's space carrying its components) and its
// state: the zone of `state` on the behaviour's space, or the solution at the integration points
// for a physics without behaviour. A reaction term gives a zone of its own on the sorted
// distinct nodes of its relations, with the byte-sorted distinct dual names. Zones on one
// support are summed. Fails with "<physics>: declares a computed internal force but no material
// subspace to integrate it on", "<physics>: declares a reaction but imposes no relation",
// "<physics>: relation writes `<name>`, which is not one of its duals", "mismatched Coords" for a
// solution read on another registry than the model's, or the errors of the zone lookups,
// resolve_components (roles "state", "material"), solution_at_gauss, scatter_to_nodes and the kernels.
NodeField compute_internal_forces(const Model& model, const ElementField& state, const NodeField& solution,
                                  const ElementField& materials);

// The reaction zone of one constraint at `solution` (see above), none without relation;
// `physics` names it in messages.
std::optional<SubNodeField> reaction_zone(const Physics& physics, const NodeField& solution);

}  // namespace pym
