// The frame of the sub-model builders: one sub-model per sub-space of a space, or a model of one.
#pragma once
#include <utility>

#include "containers/finite_element_space/finite_element_space.hpp"
#include "models/model.hpp"

namespace pym {

// make(sub-space) → the sub-model of each sub-space, in order; the first failure leaves nothing.
template <class Make>
Model model_per_subspace(const FiniteElementSpace& fespace, Make&& make) {
  Model m;
  for (const SubSpaceHandle& s : fespace.subs()) m.add_sub(make(s));
  return m;
}

// Model::single: a model holding the one sub-model.
inline Model model_single(SubModelHandle sub) {
  Model m;
  m.add_sub(std::move(sub));
  return m;
}

}  // namespace pym
