// The natures of a physics: what a sub-model, and every matrix block it hands out, is tagged with.
#pragma once
#include <cstdint>
#include <string_view>

namespace pym {

enum class PhysicsCategory : std::uint8_t {
  Mechanical = 0,
  Thermal = 1,
  Constraint = 2,
  Other = 3,
  Diffusion = 4,
  Radiation = 5,
  Shell = 6,
};

// "mechanical", "thermal", "constraint", "other", "diffusion", "radiation", "shell".
std::string_view physics_category_word(PhysicsCategory category);

}  // namespace pym
