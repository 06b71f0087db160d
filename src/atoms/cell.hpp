// Cell: a checked view of one cell of a zone (a SubMesh). It keeps the zone alive but holds no
// node reference; it reads the zone whenever asked. Zones never lose cells, so a view that was
// valid when made stays valid.
//
// The view is written over the zone type so that this layer needs no container: a zone answers
// cell_count(), cell(i), nodes_per_cell(), element_type() and coords() under its read lock.
// containers/submesh.hpp names the view of a SubMesh `Cell`.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "atoms/element_type.hpp"
#include "atoms/node.hpp"
#include "base/error.hpp"
#include "base/handle.hpp"

namespace pym {

// "cell index <i> out of range (cell_count=<n>)"
std::string cell_out_of_range(std::size_t index, std::size_t count);

template <class Zone>
class CellOf {
 public:
  using ZoneHandle = Handle<Zone>;

  // Fails with "cell index <i> out of range (cell_count=<n>)" (read-locks the zone).
  static CellOf create(ZoneHandle zone, std::size_t index) {
    {
      auto s = zone.read();
      if (index >= s->cell_count()) fail(cell_out_of_range(index, s->cell_count()));
    }
    return CellOf(std::move(zone), index);
  }

  const ZoneHandle& submesh() const { return zone_; }
  std::size_t index() const { return index_; }

  // A copy of the cell's node ids, in stored order.
  std::vector<std::uint32_t> node_ids() const {
    auto s = zone_.read();
    auto ids = s->cell(index_);
    return std::vector<std::uint32_t>(ids.begin(), ids.end());
  }
  // One Node per node of the cell, each holding one more reference; nothing changes when a node
  // is not live ("node <id> not found or collected"). The zone's lock is dropped before the
  // registry's is taken.
  std::vector<Node> nodes() const {
    CoordsHandle coords;
    std::vector<std::uint32_t> ids;
    {
      auto s = zone_.read();
      coords = s->coords();
      auto cell = s->cell(index_);
      ids.assign(cell.begin(), cell.end());
    }
    return Node::acquire_all(coords, ids);
  }
  std::size_t nodes_per_cell() const { return zone_.read()->nodes_per_cell(); }
  ElementType element_kind() const { return zone_.read()->element_type(); }

 private:
  CellOf(ZoneHandle zone, std::size_t index) : zone_(std::move(zone)), index_(index) {}
  ZoneHandle zone_;
  std::size_t index_ = 0;
};

}  // namespace pym
