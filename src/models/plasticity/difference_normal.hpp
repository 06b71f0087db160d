// The normal of a yield function by central differences on a stress.
#pragma once
#include "models/plasticity/law.hpp"

namespace pym {

// ∂F/∂σ as a tensor with step h: a shear entry's difference counts both symmetric entries, so it is
// halved.
template <class F>
Vec6 difference_normal(const F& yield, const Vec6& s, double h) {
  Vec6 n;
  for (std::size_t i = 0; i < 6; ++i) {
    Vec6 up = s, down = s;
    up[i] += h;
    down[i] -= h;
    n[i] = (yield(up) - yield(down)) / (2.0 * h) * (i < 3 ? 1.0 : 0.5);
  }
  return n;
}

}  // namespace pym
