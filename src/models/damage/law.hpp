// Damage laws: one stateless table per law, gathered in a catalogue whose order is the law index
// a Damage sub-model stores.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pym {

class DamageLaw {
 public:
  // What a law file fills in.
  struct Table {
    std::string_view name{};
    std::span<const std::string_view> constants{};  // "E", "nu" first
    bool material_axes = false;                   // the constants are followed by the material axes
  };

  constexpr explicit DamageLaw(const Table& t) : t_(t) {}
  DamageLaw(const DamageLaw&) = delete;
  DamageLaw& operator=(const DamageLaw&) = delete;

  std::string_view name() const { return t_.name; }
  // The constants, then "V1X", "V1Y" in 2-D or "V1X" … "V2Z" otherwise for a law with material axes.
  std::vector<std::string> material_components(std::size_t dim) const;

 private:
  Table t_;
};

// The laws in index order: "mazars", "damage_tc", "sic_sic".
std::span<const DamageLaw* const> damage_laws();
// The law of an index; an index past the catalogue is an internal error.
const DamageLaw& damage_law(std::uint8_t index);
// The name of the law of an index.
std::string_view damage_law_text(std::uint8_t index);

}  // namespace pym
