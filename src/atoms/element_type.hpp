// The 16 element types: one byte, their names and node counts.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pym {

enum class ElementType : std::uint8_t {
  POI1 = 0, SEG2, TRI3, QUA4, TET4, PENTA6, PYRA5, HEX8,
  SEG3, TRI6, QUA8, TET10, PENTA15, HEX20, QUA9, HEX27,
};
inline constexpr std::uint8_t kNoElementType = 255;
inline constexpr int kElementTypeCount = 16;
inline constexpr int kMaxNodesPerCell = 27;

inline constexpr std::array<std::string_view, kElementTypeCount> kElementTypeNames = {
    "POI1", "SEG2", "TRI3", "QUA4", "TET4", "PENTA6", "PYRA5", "HEX8",
    "SEG3", "TRI6", "QUA8", "TET10", "PENTA15", "HEX20", "QUA9", "HEX27"};

inline constexpr std::array<std::uint8_t, kElementTypeCount> kNodesPerCell = {
    1, 2, 3, 4, 4, 6, 5, 8, 3, 6, 8, 10, 15, 20, 9, 27};

constexpr std::string_view element_type_name(ElementType t) {
  return kElementTypeNames[static_cast<std::uint8_t>(t)];
}
constexpr int nodes_per_cell(ElementType t) { return kNodesPerCell[static_cast<std::uint8_t>(t)]; }
constexpr std::optional<ElementType> element_type_from_index(unsigned v) {
  if (v >= kElementTypeCount) return std::nullopt;
  return static_cast<ElementType>(v);
}

// ASCII case-insensitive lookup of a name (only A-Z fold onto a-z).
constexpr std::optional<ElementType> element_type_from_name(std::string_view s) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (int i = 0; i < kElementTypeCount; ++i) {
    std::string_view n = kElementTypeNames[i];
    if (n.size() != s.size()) continue;
    bool eq = true;
    for (std::size_t k = 0; k < n.size() && eq; ++k) eq = lower(n[k]) == lower(s[k]);
    if (eq) return static_cast<ElementType>(i);
  }
  return std::nullopt;
}

}  // namespace pym
