// Shell: the names of the thick and Kirchhoff shells.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/physics.hpp"

namespace pym {

std::vector<std::string> shell_primal_vars();  // u_x u_y u_z r_x r_y r_z
std::vector<std::string> shell_dual_vars();    // f_x f_y f_z m_x m_y m_z
std::vector<std::string> shell_optional_material(bool kirchhoff);  // thick "rho", "k_s"; Kirchhoff "rho"
std::vector<std::string> shell_state_components(bool kirchhoff);
std::string_view shell_theory_text(std::uint8_t theory);  // 0 "thick", else "kirchhoff"

}  // namespace pym
