/*
 * Words the failure CellOf::create raises when index reaches the zone's cell_count.
 */
#include "atoms/cell.hpp"

namespace pym {

std::string cell_out_of_range(std::size_t index, std::size_t count) {
  return "cell index " + std::to_string(index) + " out of range (cell_count=" + std::to_string(count) + ")";
}

}  // namespace pym
