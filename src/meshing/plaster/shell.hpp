// Of pave_volume's layer growth (plaster/, see front.hpp).
// Closure and orientation of an envelope held as plaster facets.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "meshing/plaster/front.hpp"

namespace pym::mesh_ops::internal::plaster {

// Every edge must join exactly two facets running it in opposite directions; fails with a message
// prefixed by `name`, naming the nodes by their Coords ids. Edges are named in the order they
// first appear.
void check_closed_shell(std::string_view name, std::span<const std::uint32_t> node_ids,
                        std::span<const PlasterFacet> facets);

}  // namespace pym::mesh_ops::internal::plaster
