// The names and layout shared by the continuum solids (Elasticity, Plasticity, Damage) and Truss.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/option_enums.hpp"
#include "models/physics.hpp"

namespace pym {

std::vector<std::string> displacement_vars(std::size_t dim);  // "u_x" …
std::vector<std::string> force_vars(std::size_t dim);         // "f_x" …
// The rule of the solids: "u_<axis>" / "f_<axis>" over as many axes as primals, at most three.
std::optional<VariableNames> continuum_variables(std::span<const std::string> primals);
// Single over one space and its support, NodesThenVars, symmetric.
BlockSpec continuum_layout(SubSpaceHandle space, SubMeshHandle support, std::size_t dim);

// Optional material of Elasticity and Damage.
inline constexpr std::string_view kContinuumOptionalMaterial[] = {"alpha", "rho"};

// Continuum stresses in Voigt order: 3-D xx yy zz yz xz xy; 2-D axisymmetric xx yy zz xy; 2-D xx yy xy.
std::vector<std::string> stress_component_names(std::size_t dim, Kinematics kinematics);
// The stored stress state of a continuum, also what its geometric block reads: the tensor names of
// "sigma", then "sigma_zz" when axisymmetric.
std::vector<std::string> continuum_state_components(std::size_t dim, bool axisymmetric);

}  // namespace pym
