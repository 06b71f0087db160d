/*
 * Turns component names into positions within a field's component list, through one linear search
 * shared by a strict and a lenient resolver. The strict one ends the build through fail() when a
 * name is missing, while the lenient one records a sentinel. The two builders apply them to each
 * list of names a kernel needs. Entry i of a result belongs to name i of the request, so a
 * consumer must read a kernel's vectors in the order of the name lists it passed.
 */
#include "models/kernel.hpp"

#include <string>

#include "containers/field.hpp"
#include "base/error.hpp"

namespace pym {
namespace {

// In a zone {"E", "nu", "E"}, the name "E" gives 0, "nu" gives 1 and "rho" gives the sentinel.
std::uint32_t first_position(std::span<const std::string> zone_components, const std::string& name) {
  for (std::size_t i = 0; i < zone_components.size(); ++i)
    if (zone_components[i] == name) return static_cast<std::uint32_t>(i);
  return kAbsentComponent;
}

}  // namespace

std::vector<std::uint32_t> resolve_components(std::span<const std::string> names,
                                              std::span<const std::string> zone_components, std::string_view role) {
  std::vector<std::uint32_t> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    const std::uint32_t at = first_position(zone_components, name);
    // Stopping here keeps the sentinel out of the result, so a caller may index with each returned
    // value without testing it.
    if (at == kAbsentComponent) {
      fail(std::string(role) + ": missing component '" + name + "' — expected " + name_list(names) +
           ", this field carries " + name_list(zone_components));
    }
    out.push_back(at);
  }
  return out;
}

std::vector<std::uint32_t> resolve_optional_components(std::span<const std::string> names,
                                                       std::span<const std::string> zone_components) {
  std::vector<std::uint32_t> out;
  out.reserve(names.size());
  // The sentinel is stored rather than skipped, which keeps the result as long as `names`: {"a",
  // "b"} looked up in {"b"} gives {kAbsentComponent, 0}. Consumers must test an entry before
  // indexing with it.
  for (const std::string& name : names) out.push_back(first_position(zone_components, name));
  return out;
}

ElementKernel build_element_kernel(BlockKind kind, std::span<const std::string> required,
                                   std::span<const std::string> optional, std::span<const std::string> state_reads,
                                   const SubElementField& material, const SubElementField* state) {
  ElementKernel k;
  // A null `state` is accepted only when no state component is read, and k.state then stays empty.
  // The pointer has to be tested before the call below dereferences it.
  if (!state_reads.empty()) {
    if (state == nullptr) {
      fail(std::string(block_kind_text(kind)) + ": this kernel reads " + name_list(state_reads) +
           " from the state field, and none was supplied");
    }
    k.state = resolve_components(state_reads, state->components(), "state");
  }
  k.material = resolve_components(required, material.components(), "material");
  k.optional_material = resolve_optional_components(optional, material.components());
  return k;
}

PointKernel build_point_kernel(const PointKernelNames& names, const SubElementField& deformation,
                               const SubElementField& previous_state, const SubElementField& material) {
  PointKernel k;
  k.deformation = resolve_components(names.deformation, deformation.components(), "deformation");
  k.previous_state = resolve_components(names.previous_state, previous_state.components(), "previous state");
  k.material = resolve_components(names.material, material.components(), "material");
  k.optional_material = resolve_optional_components(names.optional_material, material.components());
  return k;
}

}  // namespace pym
