// The node-reference rule of the mesh generators: every check first, then the new nodes in one
// Coords::add_nodes block (one creation reference each), the cells that use them through
// SubMesh::from_connectivity, and one Coords::decref_all of the creation references, so that the
// cells alone hold the new nodes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "containers/submesh.hpp"
#include "atoms/coords.hpp"

namespace pym::mesh_ops {

// A block of new nodes whose creation references are given back by release(), or on
// destruction when a later step fails, so a refused call never leaves a node nobody can
// collect. Never destroy one while holding the lock of its Coords.
class NewNodes {
 public:
  NewNodes() = default;
  // Appends the positions (dim values per node) under the Coords write lock; add_nodes's
  // errors pass through and then nothing is added. The ids are listed before the append, so that
  // giving them back never needs memory.
  NewNodes(CoordsHandle coords, std::span<const double> positions);
  NewNodes(NewNodes&& o) noexcept;
  NewNodes& operator=(NewNodes&&) = delete;
  NewNodes(const NewNodes&) = delete;
  ~NewNodes();

  std::uint32_t first() const { return first_; }
  std::size_t count() const { return ids_.size(); }
  // Drops the creation references, once; the cells built on the nodes hold them from now on.
  void release();

 private:
  CoordsHandle coords_;
  std::uint32_t first_ = 0;
  std::vector<std::uint32_t> ids_;
  bool held_ = false;  // creation references not given back yet
};

// The commit of a generator: the positions appended as new nodes, the cells `cells(first)` built
// over them (first: the id of the first new node), then the creation references given back, so
// the cells alone hold the new nodes. Errors of add_nodes and from_connectivity pass through; a
// failure after the append gives the new nodes' references back.
template <class Cells>
SubMesh commit_cells(const CoordsHandle& coords, std::span<const double> positions, ElementType type, Cells&& cells) {
  NewNodes nodes(coords, positions);
  SubMesh sub = SubMesh::from_connectivity(coords, type, cells(nodes.first()));
  nodes.release();
  return sub;
}

// Fails with "<op>: <name> must be finite" when a value is NaN or infinite.
void check_finite(std::string_view op, std::string_view name, std::span<const double> values);
void check_finite(std::string_view op, std::string_view name, double value);

// n new nodes, refused before any buffer is sized when the registry has no room for them, with
// its own message: "<op>: <n> new node(s) would pass the 4294967295 ids a Coords can hand out".
std::size_t checked_node_count(std::string_view op, const CoordsHandle& coords, std::uint64_t n);

}  // namespace pym::mesh_ops
