// The names, layout and optional material shared by the beams (Timoshenko, Bernoulli).
#pragma once
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "models/physics.hpp"

namespace pym {

std::vector<std::string> beam_primal_vars(BeamConfiguration config);
std::vector<std::string> beam_dual_vars(BeamConfiguration config);
// The configuration whose primals these are; frame_2d when none.
BeamConfiguration beam_configuration_of(std::span<const std::string> primals);
// The rule of the beams: the names of the configuration the primals reveal.
std::optional<VariableNames> beam_variables(std::span<const std::string> primals);
// Single over one space and its support, NodesThenVars, symmetric.
BlockSpec beam_layout(SubSpaceHandle space, SubMeshHandle support, BeamConfiguration config);
// The section strains of the shear-deformable layout (Timoshenko, beam_deformation).
std::vector<std::string> beam_strain_names(BeamConfiguration config);
std::vector<std::string> beam_optional_material(BeamConfiguration config);  // planar "A", "rho"; frames "rho"

}  // namespace pym
