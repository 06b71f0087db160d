// Flux: a distributed load feeding one dual variable.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "models/physics.hpp"

namespace pym {

std::vector<std::string> flux_material_components(std::string_view dual);  // "phi_<dual>"
// "Flux<category> sur n maille(s) → dual"
std::string describe_flux(PhysicsCategory category, std::size_t cells, std::string_view dual);

}  // namespace pym
