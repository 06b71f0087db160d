// Radiation: the emitting surface's material, state and point-kernel names.
#pragma once
#include <string>
#include <vector>

#include "models/kernel.hpp"
#include "models/physics.hpp"

namespace pym {

std::vector<std::string> radiation_material_components();  // "emis", "T_inf"
std::vector<std::string> radiation_optional_material();    // "sigma"
std::vector<std::string> radiation_state_components();     // "flux"
PointKernelNames radiation_point_names();

}  // namespace pym
