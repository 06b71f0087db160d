// Boundary layers over a tetrahedral core in one conforming mesh: HEX8 and PENTA6 layers grown
// inward from a closed QUA4/TRI3 envelope, PYRA5 junctions under the quadrangles left on the
// front, and the void filled by triangulate_volume. New nodes go to the envelope's Coords.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "containers/mesh.hpp"

namespace pym::mesh_ops {

struct PaveVolumeOptions {
  std::uint64_t layers = 1;
  std::optional<double> thickness{};  // absent: the mean envelope edge
  std::optional<double> size{};       // the core's target edge; absent: its default
};

// Refuses `layers` 0, a thickness or a size that is not > 0 or not finite before the envelope is
// read. A call that fails or is interrupted leaves the Coords with the live nodes it had: the
// nodes it made are collected before the failure is passed on.
Mesh pave_volume(const Mesh& envelope, const PaveVolumeOptions& options, const CancelCheck& cancel);

// The stages of pave_volume.
namespace internal {

// The core mesher's failure as this operation's message (an interruption is passed through
// unchanged by the caller).
Error wrap_core_error(const Error& core);

// The layer cells in Coords ids, in their own node order.
template <std::size_t N>
std::vector<std::uint32_t> global_cell_nodes(std::span<const std::array<std::uint32_t, N>> cells,
                                             std::span<const std::uint32_t> node_ids);

// Appends a submesh of the cells unless there are none.
void add_cells_submesh(Mesh& result, const CoordsHandle& coords, ElementType type, std::vector<std::uint32_t> cells);

// HEX8, PENTA6, PYRA5 (each when not empty), then the core's submeshes.
Mesh assemble_paved_mesh(const CoordsHandle& coords, std::vector<std::uint32_t> hexes,
                         std::vector<std::uint32_t> prisms, std::vector<std::uint32_t> pyramids, const Mesh& core);

}  // namespace internal
}  // namespace pym::mesh_ops
