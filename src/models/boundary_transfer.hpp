// BoundaryTransfer: exchange of every primal with an outside value through a coefficient.
#pragma once
#include <span>
#include <string>
#include <vector>

#include "models/physics.hpp"

namespace pym {

// "h_<p>" for every primal of the pairs, then "a_ext_<p>" for every primal.
std::vector<std::string> boundary_transfer_material_components(std::span<const std::string> primals);

}  // namespace pym
