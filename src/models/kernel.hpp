// Kernel component indices: names resolved once into positions within the zones a kernel reads.
//
// Before a kernel runs over cells or Gauss points, every component name it needs is looked up in
// the zone it will read; the per-cell and per-point code then indexes the zones directly and
// never searches a name. A record is built on the caller's thread under the zones' read locks,
// then shared read-only by the workers for one assembly or integration.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "containers/element_field.hpp"
#include "containers/matrix/sub_matrix.hpp"

namespace pym {

// Index of an optional component the zone does not carry.
inline constexpr std::uint32_t kAbsentComponent = 0xffffffffu;

// Indices read by the element operations of one block kind.
struct ElementKernel {
  std::vector<std::uint32_t> material;           // one per required material component
  std::vector<std::uint32_t> optional_material;  // one per optional one, kAbsentComponent if missing
  std::vector<std::uint32_t> state;              // one per state component the block reads
};

// Indices read by a constitutive update at a point.
struct PointKernel {
  std::vector<std::uint32_t> deformation;
  std::vector<std::uint32_t> previous_state;
  std::vector<std::uint32_t> material;
  std::vector<std::uint32_t> optional_material;
};

// The position of each name in `zone_components` (first equal name). The first missing one fails
// with "<role>: missing component '<name>' — expected [...], this field carries [...]". An empty
// list resolves without reading the zone.
std::vector<std::uint32_t> resolve_components(std::span<const std::string> names,
                                              std::span<const std::string> zone_components, std::string_view role);
// The same, with kAbsentComponent for a missing name; never fails.
std::vector<std::uint32_t> resolve_optional_components(std::span<const std::string> names,
                                                       std::span<const std::string> zone_components);

// The element kernel of a block kind. When `state_reads` is not empty the state zone is required
// ("<Kind>: this kernel reads [...] from the state field, and none was supplied") and resolved
// first (role "state"); then the required material (role "material"), then the optional one.
ElementKernel build_element_kernel(BlockKind kind, std::span<const std::string> required,
                                   std::span<const std::string> optional, std::span<const std::string> state_reads,
                                   const SubElementField& material, const SubElementField* state);

// Names a point update reads, by zone.
struct PointKernelNames {
  std::vector<std::string> deformation;
  std::vector<std::string> previous_state;
  std::vector<std::string> material;
  std::vector<std::string> optional_material;
};

// The point kernel: deformation (role "deformation"), previous state ("previous state"), required
// material ("material"), then optional material; the first failure ends the build. A zone whose
// list is empty is not read.
PointKernel build_point_kernel(const PointKernelNames& names, const SubElementField& deformation,
                               const SubElementField& previous_state, const SubElementField& material);

}  // namespace pym
