/*
 * Expands the catalogue list into one table of kind addresses and converts between kind and
 * position, so reordering that list changes every index.
 */
#include "models/physics_catalogue.hpp"

namespace pym {
namespace {

#define PYM_PHYSICS_KIND_ADDRESS(name) &k##name##Kind,
constinit const PhysicsKind* const kKinds[] = {PYM_PHYSICS_KINDS(PYM_PHYSICS_KIND_ADDRESS)};
#undef PYM_PHYSICS_KIND_ADDRESS

}  // namespace

std::span<const PhysicsKind* const> physics_kinds() { return kKinds; }

std::optional<std::size_t> physics_kind_index(const PhysicsKind& kind) {
  // Compares addresses, so a copy of equal content would not match.
  for (std::size_t i = 0; i < std::size(kKinds); ++i)
    if (kKinds[i] == &kind) return i;
  return std::nullopt;
}

const PhysicsKind* physics_kind_from_index(std::size_t index) {
  return index < std::size(kKinds) ? kKinds[index] : nullptr;
}

}  // namespace pym
