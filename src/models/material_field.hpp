// Material fields from uniform (component, value) pairs: one element-field zone per sub-model that
// integrates over cells, on that sub-model's Domain space.
//
// A zone carries the physics' required components in their declared order, then the optional
// components the caller supplied, in their declared order; every point holds the same values.
// The first pair of a name counts; names the physics does not read are dropped without a word (a
// misspelt optional name leaves that parameter at its default), so the zone's components are
// what was kept.
#pragma once
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "containers/element_field.hpp"
#include "models/model.hpp"
#include "models/sub_model.hpp"

namespace pym {

using MaterialPair = std::pair<std::string, double>;

// One sub-model (read-locked by the caller). Fails with "material_field: this sub-model does not
// need material data" or "material_field: missing required component '<name>' (this physics
// expects: [...])", then as the zone creation.
SubElementField material_field(const SubModel& sub, std::span<const MaterialPair> pairs);

// Every sub-model with a Domain, in order, with the same pairs; the others are skipped.
ElementField material_field(const Model& model, std::span<const MaterialPair> pairs);

// List i for sub-model i; an empty list skips its sub-model. Fails first with
// "material_field_per_sub_model: <k> list(s) supplied for <n> sub-model(s)", then with the
// refusal of a list followed by " — in sub-model <i> (<physics>)".
ElementField material_field_per_sub_model(std::span<const SubModelHandle> subs,
                                          std::span<const std::vector<MaterialPair>> lists);

}  // namespace pym
