// Structured layers of cells: ruled surfaces and solid layers between two meshes, extrusion
// along a vector and revolution about a point or an axis.
//
// Levels 0 … n_layers of nodes: level 0 is the source, the other levels are new nodes (the last
// one is the second mesh of a sweep, or the source again when a revolution closes a full turn).
// Cells of layer l join level l (bottom) to level l + 1 (top), listed layer by layer, and within a
// layer in source-cell order. sweep and sweep_solid reorient no cell; extrude and revolve write a
// cell whose Jacobian would be negative in its kind's reversed order. Every check runs before the
// new nodes are appended in one block; a failure after that gives their creation references back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "containers/mesh.hpp"

namespace pym::mesh_ops {

// The first node of cell 0 then the second node of every cell (cells + 1 ids) of a SEG2 submesh
// with at least one cell; consecutive cells are not checked to meet.
std::vector<std::uint32_t> seg2_chain(const SubMesh& sub);

// The active positions of `ids`, dim values each, read under one Coords read lock; a node that
// is not live fails with "node <id> not found or collected".
std::vector<double> gather_positions(const CoordsHandle& coords, std::span<const std::uint32_t> ids);

// QUA4 cells between two SEG2 chains, paired position by position; two submeshes without cells
// give an empty QUA4 mesh.
Mesh sweep(const Mesh& mesh_a, const Mesh& mesh_b, std::uint64_t n_layers);
// PENTA6 (TRI3 faces) or HEX8 (QUA4 faces) between two surfaces read in step, node k of mesh_a's
// connectivity paired with node k of mesh_b's.
Mesh sweep_solid(const Mesh& mesh_a, const Mesh& mesh_b, std::uint64_t n_layers);

// The distinct nodes of a mesh in submesh and connectivity order, with their positions, and a
// snapshot of every submesh's kind and cells.
struct LayerSource {
  struct Zone {
    ElementType type;
    std::vector<std::uint32_t> connectivity;
  };
  CoordsHandle coords;
  std::size_t dim = 0;
  std::vector<std::uint32_t> nodes;  // distinct ids, first appearance first
  std::vector<double> positions;     // dim values per distinct node
  std::vector<Zone> zones;
  std::shared_ptr<const NodeIndex> index;  // id -> position in `nodes`

  std::size_t size() const { return nodes.size(); }
};
// Fails with "<op>: mesh has no cells" when no submesh uses a node, or with the position error.
LayerSource layer_source(const Mesh& mesh, std::string_view op);
// The node standing for source node `id` at `level`: the source node at level 0 and at the
// last level of a closed ring, otherwise first + (level − 1)·m + j (j its rank in the source).
std::uint32_t layer_node(const LayerSource& source, std::uint64_t level, bool closed, std::uint64_t n_layers,
                         std::uint32_t first, std::uint32_t id);

// Every cell swept along `direction` (the whole displacement) in n_layers layers: SEG2 → QUA4,
// TRI3 → PENTA6, QUA4 → HEX8; one result submesh per source submesh. Cells are right-handed
// whichever way the sweep goes (a QUA4 in 3-D keeps the pattern's order).
Mesh extrude(const Mesh& mesh, std::span<const double> direction, std::uint64_t n_layers);
// "extrude: direction has <k> components but node dimension is <dim>"
std::string direction_size_message(std::size_t length, std::size_t dim);
// The same swept by `angle` radians about `center` (2-D; `axis` ignored) or about the line
// through `center` along `axis` (3-D); a full turn (±2π) closes the ring onto the source.
Mesh revolve(const Mesh& mesh, double angle, std::uint64_t n_layers, std::span<const double> center,
             std::optional<std::span<const double>> axis);

}  // namespace pym::mesh_ops
