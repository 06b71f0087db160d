// The normal of a yield function by central differences on a stress.
#pragma once
#include "models/plasticity/law.hpp"

namespace pym {

// ∂F/∂σ as a tensor, by the fourth-order central difference of steps h and 2h:
// (8·(F(σ + h) − F(σ − h)) − (F(σ + 2h) − F(σ − 2h)))/(12h). Its error is O(h⁴), so h can be large
// enough that rounding in F hardly moves the normal, and a return built on it stays smooth in the
// trial stress. A shear entry's difference counts both symmetric entries, so it is halved.
template <class F>
Vec6 difference_normal(const F& yield, const Vec6& s, double h) {
  Vec6 n;
  for (std::size_t i = 0; i < 6; ++i) {
    Vec6 up = s, down = s, up2 = s, down2 = s;
    up[i] += h;
    down[i] -= h;
    up2[i] += 2.0 * h;
    down2[i] -= 2.0 * h;
    const double near = yield(up) - yield(down), far = yield(up2) - yield(down2);
    n[i] = (8.0 * near - far) / (12.0 * h) * (i < 3 ? 1.0 : 0.5);
  }
  return n;
}

}  // namespace pym
