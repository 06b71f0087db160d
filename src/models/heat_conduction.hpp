// HeatConduction: the thermal names and layout, shared with the other thermal physics.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "models/physics.hpp"

namespace pym {

std::vector<std::string> thermal_primal_vars();  // "T"
std::vector<std::string> thermal_dual_vars();    // "q"
// The rule of the thermal physics: "T" / "q" whatever the primals.
std::optional<VariableNames> thermal_variables(std::span<const std::string> primals);
// Single over one space and its support, NodesThenVars, symmetric.
BlockSpec thermal_layout(SubSpaceHandle space, SubMeshHandle support);
std::vector<std::string> heat_flux_names(std::size_t dim);  // "flux_x" …

}  // namespace pym
