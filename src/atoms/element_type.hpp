// The element types: one byte each, their names and node counts.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/option_words.hpp"

namespace pym {

// The numeric values are indices into the name and node-count tables below, so a new type must
// take the same position in the enum and in both tables.
enum class ElementType : std::uint8_t {
  POI1 = 0, SEG2, TRI3, QUA4, TET4, PENTA6, PYRA5, HEX8,
  SEG3, TRI6, QUA8, TET10, PENTA15, HEX20, QUA9, HEX27,
};
// Lies outside the valid range 0 to 15 and must not be used as a table index.
inline constexpr std::uint8_t kNoElementType = 255;
inline constexpr int kElementTypeCount = 16;
inline constexpr int kMaxNodesPerCell = 27;

inline constexpr auto kElementTypeNames = std::to_array<std::string_view>({
    "POI1", "SEG2", "TRI3", "QUA4", "TET4", "PENTA6", "PYRA5", "HEX8",
    "SEG3", "TRI6", "QUA8", "TET10", "PENTA15", "HEX20", "QUA9", "HEX27"});
// Catches a missing or extra entry, since the array takes its size from the list; two entries in
// the wrong order still pass.
static_assert(kElementTypeNames.size() == kElementTypeCount, "one name per element type");

inline constexpr auto kNodesPerCell = std::to_array<std::uint8_t>({
    1, 2, 3, 4, 4, 6, 5, 8, 3, 6, 8, 10, 15, 20, 9, 27});
static_assert(kNodesPerCell.size() == kElementTypeCount, "one node count per element type");
// Ties the constant to the table in both directions: a larger type, or the removal of HEX27, stops
// the build.
static_assert(std::ranges::max(kNodesPerCell) == kMaxNodesPerCell, "kMaxNodesPerCell: the largest node count");

constexpr std::string_view element_type_name(ElementType t) {
  // No range check: t must be one of the sixteen enumerators.
  return kElementTypeNames[static_cast<std::uint8_t>(t)];
}
constexpr int nodes_per_cell(ElementType t) { return kNodesPerCell[static_cast<std::uint8_t>(t)]; }
constexpr std::optional<ElementType> element_type_from_index(unsigned v) {
  // The argument is unsigned, so a negative number converted to it becomes huge and is rejected
  // too; 15 gives HEX27 and 16 gives nothing.
  if (v >= kElementTypeCount) return std::nullopt;
  return static_cast<ElementType>(v);
}

// The names as option words, in type order.
inline constexpr auto kElementTypeWords = [] {
  OptionWords<ElementType, kElementTypeCount, kElementTypeCount> t{"element type", {}, {}};
  for (int i = 0; i < kElementTypeCount; ++i) {
    // Relies on the enum values running from 0 without gaps, so that i is both table index and
    // type.
    t.words[i] = {kElementTypeNames[i], static_cast<ElementType>(i)};
    t.canonical[i] = kElementTypeNames[i];
  }
  return t;
}();

// ASCII case-insensitive lookup of a name (only A-Z fold onto a-z).
constexpr std::optional<ElementType> element_type_from_name(std::string_view s) {
  return find_word(kElementTypeWords, s);
}

}  // namespace pym
