// The dual layout of a model, on which its force fields are laid out (ops/zone_sum.hpp), so that
// each (node, dual) pair of a force field is held once, by the first row support holding it, and a
// solve reads it in full. A force field keeps only the supports its terms wrote into.
//
// The dual layout is one zone per row support of the model: per sub-model in order, the row
// supports of its blocks and its multiplier submeshes; then the supports of the external terms.
// A zone carries the union of the duals declared on its support. Pairs no zone holds (a
// constraint on nodes outside every domain) go to one more zone on a new POI1 submesh.
#pragma once
#include <cstddef>
#include <vector>

#include "containers/node_field.hpp"
#include "models/model.hpp"
#include "models/non_finite.hpp"
#include "ops/zone_sum.hpp"

namespace pym {

// The row supports of `model` in layout order, entries on one support merged (names united in
// order). Each sub-model is read-locked in turn.
std::vector<DualSupport> dual_layout(const Model& model);

// The sum, on the dual layout of `model`, of the terms that terms(physics, list, index) appends for
// each sub-model in order, under the sub-model's read lock; the terms are laid out once every lock is
// released. Supports no term wrote into are left out; no term at all gives a field without zone.
template <class Terms>
NodeField sum_per_sub_model(const Model& model, Terms&& terms) {
  std::vector<ForceTerm> list;
  for (std::size_t index = 0; index < model.size(); ++index) {
    const auto sub = model.subs()[index].read();
    in_sub_model(index, sub->record().name(), [&] { terms(sub->record(), list, index); });
  }
  if (list.empty()) return NodeField();
  ForceSum sum(dual_layout(model));
  for (ForceTerm& t : list) {
    if (auto* z = std::get_if<SubNodeField>(&t)) {
      sum.add(std::move(*z));
    } else {
      sum.add(std::get<PairSum>(t));
    }
  }
  return sum.take();
}

}  // namespace pym
