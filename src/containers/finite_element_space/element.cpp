/*
 * Pairs a sub-space handle with a cell index that is checked once, at creation, and forwards every
 * later query to the sub-space with that index. The Gauss index g is passed on as given, because
 * the sub-space checks it itself.
 */
#include "containers/finite_element_space/element.hpp"

#include <string>
#include <utility>

#include "base/error.hpp"

namespace pym {

Element Element::create(SubSpaceHandle space, std::size_t index) {
  const std::size_t count = space.read()->cell_count();
  // The count is read once, so the test and the message agree. With 4 cells, index 3 passes and
  // index 4 fails.
  if (index >= count)
    fail("element index " + std::to_string(index) + " out of range (cell_count=" + std::to_string(count) + ")");
  return Element(std::move(space), index);
}

Cell Element::cell() const {
  SubMeshHandle submesh = space_.read()->submesh();
  return Cell::create(std::move(submesh), index_);
}

std::vector<double> Element::jacobian(std::size_t g) const { return space_.read()->jacobian(index_, g); }

double Element::det_jacobian(std::size_t g) const { return space_.read()->det_jacobian(index_, g); }

std::vector<double> Element::dn_dx(std::size_t g) const { return space_.read()->dn_dx(index_, g); }

}  // namespace pym
