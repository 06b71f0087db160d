// InterfaceTransfer: exchange across facing cell pairs.
#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "models/physics.hpp"

namespace pym {

std::vector<std::string> interface_jump_names(std::span<const std::string> primals);  // "jump_<p>"
// "SubModel<InterfaceTransfer>\n … \n  interface: n facing cell pair(s)"
std::string describe_interface(std::span<const std::string> primals, std::span<const std::string> duals,
                               std::size_t pairs);

}  // namespace pym
