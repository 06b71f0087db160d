// Truss: the axial bar's material and state names.
#pragma once
#include <string>
#include <vector>

#include "models/physics.hpp"

namespace pym {

std::vector<std::string> truss_material_components();  // "E", "A"
std::vector<std::string> truss_state_components();     // "n", also what its geometric block reads

}  // namespace pym
