#include "atoms/cell.hpp"

#include <string>

namespace pym {

Cell Cell::create(SubMeshHandle submesh, std::size_t index) {
  {
    auto s = submesh.read();
    const std::size_t count = s->cell_count();
    if (index >= count) {
      fail("cell index " + std::to_string(index) + " out of range (cell_count=" + std::to_string(count) + ")");
    }
  }
  return Cell(std::move(submesh), index);
}

std::vector<std::uint32_t> Cell::node_ids() const {
  auto s = submesh_.read();
  auto ids = s->cell(index_);
  return std::vector<std::uint32_t>(ids.begin(), ids.end());
}

std::vector<Node> Cell::nodes() const {
  CoordsHandle coords;
  std::vector<std::uint32_t> ids;
  {
    auto s = submesh_.read();
    coords = s->coords();
    auto cell = s->cell(index_);
    ids.assign(cell.begin(), cell.end());
  }
  return Coords::acquire_all(coords, ids);
}

std::size_t Cell::nodes_per_cell() const { return submesh_.read()->nodes_per_cell(); }

ElementType Cell::element_kind() const { return submesh_.read()->element_type(); }

}  // namespace pym
