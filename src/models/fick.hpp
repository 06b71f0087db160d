// Fick: the concentration and flux names of one species.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "models/physics.hpp"

namespace pym {

std::vector<std::string> fick_primal_vars(std::string_view species);  // "c_<species>"
std::vector<std::string> fick_dual_vars(std::string_view species);    // "j_<species>"

}  // namespace pym
