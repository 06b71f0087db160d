// The catalogue of the physics: every kind, in index order (the index a sub-model's kind has and an
// archive stores). Each kind is defined in its physics' own file; adding a physics adds that file
// and one line to PYM_PHYSICS_KINDS.
#pragma once
#include <cstddef>
#include <optional>
#include <span>

#include "models/physics_kind.hpp"

namespace pym {

// The physics in index order, one line each: X(Name) names the kind kNameKind, defined with
// designated initializers in the physics' own file.
#define PYM_PHYSICS_KINDS(X) \
  X(HeatConduction)      \
  X(BoundaryTransfer)    \
  X(Dirichlet)           \
  X(Mpc)                 \
  X(Embedded)            \
  X(Contact)             \
  X(Truss)               \
  X(Elasticity)          \
  X(Plasticity)          \
  X(Damage)              \
  X(Timoshenko)          \
  X(Fick)                \
  X(InterfaceTransfer)   \
  X(Radiation)           \
  X(Bernoulli)           \
  X(Shell)               \
  X(Flux)

#define PYM_DECLARE_PHYSICS_KIND(name) extern const PhysicsKind k##name##Kind;
PYM_PHYSICS_KINDS(PYM_DECLARE_PHYSICS_KIND)
#undef PYM_DECLARE_PHYSICS_KIND

// Every kind, in index order.
std::span<const PhysicsKind* const> physics_kinds();
std::optional<std::size_t> physics_kind_index(const PhysicsKind& kind);  // none outside the catalogue
const PhysicsKind* physics_kind_from_index(std::size_t index);           // null past the end

}  // namespace pym
