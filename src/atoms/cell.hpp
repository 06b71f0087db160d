// Cell: a checked view of one cell of a SubMesh. It keeps the submesh alive but holds no node
// reference; it reads the submesh whenever asked. Submeshes never lose cells, so a view that
// was valid when made stays valid.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "atoms/element_type.hpp"
#include "atoms/node.hpp"
#include "containers/submesh.hpp"

namespace pym {

class Cell {
 public:
  // Fails with "cell index <i> out of range (cell_count=<n>)" (read-locks the submesh).
  static Cell create(SubMeshHandle submesh, std::size_t index);

  const SubMeshHandle& submesh() const { return submesh_; }
  std::size_t index() const { return index_; }

  // A copy of the cell's node ids, in stored order.
  std::vector<std::uint32_t> node_ids() const;
  // One Node per node of the cell, each holding one more reference; nothing changes when a node
  // is not live ("node <id> not found or collected").
  std::vector<Node> nodes() const;
  std::size_t nodes_per_cell() const;
  ElementType element_kind() const;

 private:
  Cell(SubMeshHandle submesh, std::size_t index) : submesh_(std::move(submesh)), index_(index) {}
  SubMeshHandle submesh_;
  std::size_t index_ = 0;
};

}  // namespace pym
