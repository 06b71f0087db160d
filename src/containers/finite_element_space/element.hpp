// Element: one cell seen through a sub-space. A value holding the sub-space handle and the cell
// index; every query reads the sub-space (and, for per-cell quantities, its submesh and Coords)
// at the moment it is asked. Copies share the handle.
#pragma once
#include <cstddef>
#include <vector>

#include "containers/submesh.hpp"
#include "containers/finite_element_space/sub_space.hpp"

namespace pym {

class Element {
 public:
  // Read-locks the space for its cell count; fails with
  // "element index <i> out of range (cell_count=<n>)".
  static Element create(SubSpaceHandle space, std::size_t index);

  const SubSpaceHandle& fespace() const { return space_; }
  std::size_t index() const { return index_; }

  // The cell view of the space's submesh (the space's read lock only while its submesh handle
  // is cloned); fails with "cell index <i> out of range (cell_count=<n>)".
  Cell cell() const;

  // The space's cell operations at this cell, under the space's read lock.
  std::vector<double> jacobian(std::size_t g) const;
  double det_jacobian(std::size_t g) const;
  std::vector<double> dn_dx(std::size_t g) const;

 private:
  Element(SubSpaceHandle space, std::size_t index) : space_(std::move(space)), index_(index) {}
  SubSpaceHandle space_;
  std::size_t index_ = 0;
};

}  // namespace pym
