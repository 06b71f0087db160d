// Principal values and axes of a symmetric tensor given as xx, yy, zz, yz, xz, xy.
#pragma once
#include <array>

#include "models/damage/law.hpp"

namespace pym {

// The three eigenvalues, in no particular order (iterative symmetric solver).
std::array<double, 3> principal_values(const Sym6& t);

struct PrincipalAxes {
  std::array<double, 3> values{};
  std::array<double, 9> vectors{};  // vector k in entries 3k … 3k + 2, unit length
};
PrincipalAxes principal_axes(const Sym6& t);

}  // namespace pym
