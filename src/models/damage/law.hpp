// Damage laws: one stateless table per law, gathered in a catalogue whose order is the law index
// a Damage sub-model stores.
//
// A law turns the full strain tensor of a point and the point's history into the damaged stress,
// a damage indicator and the new history. Tensors are six entries xx, yy, zz, yz, xz, xy holding
// tensor components (shears not doubled). Updates are pure and allocate nothing.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/parameter_check.hpp"

namespace pym {

using Sym6 = std::array<double, 6>;

inline constexpr std::size_t kMaxDamageInternal = 8;
// Every damage is clamped to [0, kDamageCeiling]: twelve nines, never 1.
inline constexpr double kDamageCeiling = 0.999999999999;

// The material of a point: component k of the law's list is values[indices[k]].
struct DamageMaterial {
  std::span<const double> values;
  std::span<const std::uint32_t> indices;

  double at(std::size_t k) const { return values[indices[k]]; }
};

// The result of one update.
struct DamageUpdate {
  std::array<double, kMaxDamageInternal> state{};  // the law's internal variables, then zeros
  Sym6 stress{};
  double damage = 0.0;
  std::size_t count = 0;  // internal variables written
};

class DamageLaw {
 public:
  // strain, previous internal variables (as many as given), material, space dimension.
  using UpdateFn = DamageUpdate (*)(const Sym6& strain, std::span<const double> previous,
                                    const DamageMaterial& material, std::size_t dim);

  // What a law file fills in.
  struct Table {
    std::string_view name{};
    std::span<const std::string_view> constants{};  // "E", "nu" first
    std::span<const ParameterRange> ranges{};        // of each constant, in order
    bool material_axes = false;                   // the constants are followed by the material axes
    std::span<const std::string_view> internal_variables{};
    UpdateFn update = nullptr;
  };

  // Built at compile time only, where an incomplete table stops the compilation (see below).
  consteval explicit DamageLaw(const Table& t) : t_(t) { check_table(t); }
  DamageLaw(const DamageLaw&) = delete;
  DamageLaw& operator=(const DamageLaw&) = delete;

  std::string_view name() const { return t_.name; }
  // The constants, then "V1X", "V1Y" in 2-D or "V1X" … "V2Z" otherwise for a law with material axes.
  std::vector<std::string> material_components(std::size_t dim) const;
  std::size_t material_count(std::size_t dim) const;
  std::vector<std::string> internal_variables() const;
  std::size_t internal_count() const { return t_.internal_variables.size(); }
  // Refuses the first component outside its range (the axes must be finite), naming the law, the
  // component and its value: "damage (<law>): <name> = <value> must be …".
  void check_material(const DamageMaterial& material, std::size_t dim) const;
  // The update of one point, after check_material; the material view must resolve every component
  // of the law (an internal error otherwise). Fails otherwise only with the material-frame message
  // of a law with axes.
  DamageUpdate update(const Sym6& strain, std::span<const double> previous, const DamageMaterial& material,
                      std::size_t dim) const;

 private:
  // A table needs a name, an update, one range per constant and at most kMaxDamageInternal
  // internal variables: a table that misses one reaches the call of a function that is not
  // constexpr, which the compiler names in its error.
  static consteval void check_table(const Table& t) {
    if (t.name.empty()) damage_law_table_without_a_name();
    if (t.update == nullptr) damage_law_table_without_an_update();
    if (t.ranges.size() != t.constants.size()) damage_law_table_without_a_range_per_constant();
    if (t.internal_variables.size() > kMaxDamageInternal)
      damage_law_table_with_more_than_kMaxDamageInternal_variables();
  }
  static void damage_law_table_without_a_name() {}
  static void damage_law_table_without_an_update() {}
  static void damage_law_table_without_a_range_per_constant() {}
  static void damage_law_table_with_more_than_kMaxDamageInternal_variables() {}

  Table t_;
};

// The laws, one file each (models/damage/<law>.cpp).
extern const DamageLaw kMazarsLaw, kDamageTcLaw, kSicSicLaw;

// The laws in index order: "mazars", "damage_tc", "sic_sic"; the index is what a sub-model stores.
std::span<const DamageLaw* const> damage_laws();
// The law of an index; an index past the catalogue is an internal error.
const DamageLaw& damage_law(std::uint8_t index);
// The index of a law; a law outside the catalogue is an internal error.
std::uint8_t damage_law_index(const DamageLaw& law);
// The name of the law of an index.
std::string_view damage_law_text(std::uint8_t index);

// ---- What the laws share ----

struct Lame {
  double lambda = 0.0;
  double mu = 0.0;
};
// λ = Eν / ((1 − 2ν)(1 + ν)), μ = E / (2(1 + ν)).
Lame lame_constants(double young, double poisson);
// σ̃ = λ tr(ε) I + 2μ ε, componentwise.
Sym6 effective_stress(const Sym6& strain, const Lame& lame);
// d clamped to [0, kDamageCeiling].
inline double clamp_damage(double d) { return d < 0.0 ? 0.0 : (d > kDamageCeiling ? kDamageCeiling : d); }

}  // namespace pym
