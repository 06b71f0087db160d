#include "models/boundary_transfer.hpp"

#include "models/naming.hpp"

namespace pym {

std::vector<std::string> boundary_transfer_material_components(std::span<const std::string> primals) {
  std::vector<std::string> out = prefixed_names("h_", primals);
  for (std::string& a : prefixed_names("a_ext_", primals)) out.push_back(std::move(a));
  return out;
}

extern constinit const PhysicsKind kBoundaryTransferKind{PhysicsKind::Table{
    .name = "BoundaryTransfer",
    .domain = true,
    .layouts = {LayoutShape::Own, LayoutShape::None, LayoutShape::None, LayoutShape::None},
    .states = [](const NameContext& c) { return std::vector<std::string>(c.primals.begin(), c.primals.end()); },
    .material = [](const NameContext& c) { return boundary_transfer_material_components(c.primals); },
}};

}  // namespace pym
