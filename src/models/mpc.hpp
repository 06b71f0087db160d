// Mpc: the multiplier and right-hand-side names of multi-point constraints.
#pragma once
#include <string>
#include <vector>

#include "models/physics.hpp"

namespace pym {

std::vector<std::string> mpc_primal_vars();  // "lambda_mpc"
std::vector<std::string> mpc_dual_vars();    // "mpc_rhs"

}  // namespace pym
