// Plasticity laws: one stateless table per law, gathered in a catalogue whose order is the law
// index a Plasticity sub-model stores.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pym {

class PlasticityLaw {
 public:
  // What a law file fills in.
  struct Table {
    std::string_view name{};
    std::span<const std::string_view> material{};           // required; "E", "nu" first
    std::span<const std::string_view> optional_material{};
    std::span<const std::string_view> internal_variables{};
    std::span<const std::string_view> initial_state{};  // material components seeding the internal variables
    bool rate_dependent = false;
    bool local_iterations = false;
  };

  constexpr explicit PlasticityLaw(const Table& t) : t_(t) {}
  PlasticityLaw(const PlasticityLaw&) = delete;
  PlasticityLaw& operator=(const PlasticityLaw&) = delete;

  std::string_view name() const { return t_.name; }
  std::vector<std::string> material_components() const { return owned(t_.material); }
  std::vector<std::string> optional_material_components() const { return owned(t_.optional_material); }
  std::vector<std::string> internal_variables() const { return owned(t_.internal_variables); }
  std::vector<std::string> initial_state_components() const { return owned(t_.initial_state); }
  bool is_rate_dependent() const { return t_.rate_dependent; }
  bool needs_local_iterations() const { return t_.local_iterations; }

 private:
  static std::vector<std::string> owned(std::span<const std::string_view> names) {
    return std::vector<std::string>(names.begin(), names.end());
  }

  Table t_;
};

// The optional material of every law but drucker_prager.
inline constexpr std::string_view kPlasticityOptionalMaterial[] = {"alpha", "rho"};

// The laws in index order ("perfect" … "gurson").
std::span<const PlasticityLaw* const> plasticity_laws();
// The law of an index; an index past the catalogue is an internal error.
const PlasticityLaw& plasticity_law(std::uint8_t index);

}  // namespace pym
