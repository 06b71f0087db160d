// The natures of a physics: what a sub-model, and every matrix block it hands out, is tagged with.
#pragma once
#include <cstdint>
#include <string_view>

#include "base/option_words.hpp"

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

// The words that select a category (every one but "shell").
inline constexpr auto kPhysicsCategoryWords = option_words<PhysicsCategory>(
    "physics",
    {{"mechanical", PhysicsCategory::Mechanical}, {"thermal", PhysicsCategory::Thermal},
     {"constraint", PhysicsCategory::Constraint}, {"other", PhysicsCategory::Other},
     {"diffusion", PhysicsCategory::Diffusion}, {"radiation", PhysicsCategory::Radiation}},
    {"mechanical", "thermal", "constraint", "other", "diffusion", "radiation"});

}  // namespace pym
