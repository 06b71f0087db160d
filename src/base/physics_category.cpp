/*
 * Maps a physics category to its lower-case word and panics on a value that is no enumerator.
 */
#include "base/physics_category.hpp"

#include "base/error.hpp"

namespace pym {

std::string_view physics_category_word(PhysicsCategory category) {
  switch (category) {
    case PhysicsCategory::Mechanical: return "mechanical";
    case PhysicsCategory::Thermal: return "thermal";
    case PhysicsCategory::Constraint: return "constraint";
    case PhysicsCategory::Other: return "other";
    case PhysicsCategory::Diffusion: return "diffusion";
    case PhysicsCategory::Radiation: return "radiation";
    case PhysicsCategory::Shell: return "shell";
  }
  // The cases all return, so only a value cast from outside the enum gets here.
  panic("physics_category_word: unknown category");
}

}  // namespace pym
