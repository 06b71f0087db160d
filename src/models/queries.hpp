// Questions asked of a model as a whole: duals of primal variables, sub-models by nature, the
// spaces a model integrates on, where the multipliers live, and the right-hand sides of its
// constraints. Every query walks the sub-models in order, read-locking one at a time, leaves the
// model unchanged and returns new values.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "containers/matrix/sub_matrix.hpp"
#include "containers/mesh.hpp"
#include "containers/node_field.hpp"
#include "models/model.hpp"
#include "models/sub_model.hpp"

namespace pym::model {

// The dual paired with the first occurrence of `variable` among the primal names, or none.
// The sub-model is read-locked by the caller.
std::optional<std::string> dual_of(const SubModel& sub, std::string_view variable);
// The first answer over the sub-models in order.
std::optional<std::string> dual_of(const Model& model, std::string_view variable);

// The primal (dual) names of every sub-model in order, each kept at its first occurrence.
std::vector<std::string> primal_vars(const Model& model);
std::vector<std::string> dual_vars(const Model& model);

// The sub-models whose natures include `category`, in order, repeats kept.
Model filter(const Model& model, PhysicsCategory category);

// The behaviour space of every sub-model with a behaviour, in order, repeats kept; none fails
// with "Model::fespace: model has no domain sub-model to integrate on".
std::vector<SubSpaceHandle> fespace(const Model& model);

// The POI1 submeshes of the constraint's multipliers (empty without a constraint); a submesh on
// another Coords fails with "mismatched Coords".
Mesh multiplier_mesh(const SubModel& sub);
Mesh multiplier_mesh(const Model& model);

// Imposed values by multiplier node: (node id, value) → one zone per multiplier submesh of the
// single constraint, components its dual names, the values at their (multiplier, slot), 0 elsewhere.
NodeField constraint_rhs(const Model& model, std::span<const std::pair<std::uint32_t, double>> imposed);
// The same by relation index.
NodeField constraint_rhs_by_index(const Model& model, std::span<const std::pair<std::size_t, double>> imposed);
// −g₀ of every relation of the single Contact sub-model.
NodeField contact_gaps(const Model& model);

// The first nature of the first sub-model whose dual names hold `name`, or none.
std::optional<PhysicsCategory> find_sub_model_by_variable(std::span<const SubModelHandle> subs,
                                                          std::string_view name);

}  // namespace pym::model
