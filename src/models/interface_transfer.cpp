#include "models/interface_transfer.hpp"

#include "models/naming.hpp"

namespace pym {

std::vector<std::string> interface_jump_names(std::span<const std::string> primals) {
  return prefixed_names("jump_", primals);
}

std::string describe_interface(std::span<const std::string> primals, std::span<const std::string> duals,
                               std::size_t pairs) {
  return plain_type_label("InterfaceTransfer") + variable_lines(primals, duals) + "\n  interface: " +
         std::to_string(pairs) + " facing cell pair(s)";
}

extern constinit const PhysicsKind kInterfaceTransferKind{PhysicsKind::Table{
    .name = "InterfaceTransfer",
    .domain = true,
    .states = [](const NameContext& c) { return interface_jump_names(c.primals); },
    .extent = "interface",
}};

}  // namespace pym
