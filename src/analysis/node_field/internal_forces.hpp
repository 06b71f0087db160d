// The internal nodal forces of a model: the terms of its weak form that respond to the solution,
// computed from the integrated state (∫ Bᵀσ), the solution at the integration points, or a
// constraint's relations (Cᵀλ on the constrained rows, C·u on the multiplier rows).
#pragma once
#include "containers/element_field.hpp"
#include "containers/node_field.hpp"
#include "models/model.hpp"
#include "ops/zone_sum.hpp"

namespace pym {

// Sub-models in order, each under its read lock, their internal terms in order. An integrated
// term reads its material zone (the one on the domain's space carrying its components) and its
// state: the zone of `state` on the behaviour's space, or the solution at the integration points
// for a physics without behaviour. A reaction term gives Cᵀλ on the constrained pairs and C·u on
// the multiplier pairs. The terms are summed on the model's dual layout (models/dual_layout.hpp), so each
// (node, dual) pair is held once; no term gives no zone. Fails with "<physics>: declares a
// computed internal force but no material subspace to integrate it on", "<physics>: declares a
// reaction but imposes no relation", "<physics>: relation writes `<name>`, which is not one of
// its duals", "mismatched Coords" for a solution read on another registry than the model's or a
// model over several registries, or the errors of the zone lookups, resolve_components (roles
// "state", "material"), solution_at_gauss, scatter_to_nodes and the kernels.
NodeField compute_internal_forces(const Model& model, const ElementField& state, const NodeField& solution,
                                  const ElementField& materials);

// The reactions of one constraint at `solution` (none without relation): Σ coefficient × λ at
// each (constrained node, dual), Σ coefficient × u at each (multiplier node, relation name);
// `physics` names it in messages.
PairSum reactions(const Physics& physics, const NodeField& solution);

}  // namespace pym
