// A physics kind: what the framework fixes about the answers of one physics, declared by that
// physics in its own file and gathered in the catalogue (models/physics_catalogue).
//
// A record answers the Physics, Domain, Behavior and ConstraintModel interfaces itself; its kind
// says which interfaces it offers, its natures, its layouts by block kind, its fixed lists and the
// naming rules of its variables, states and material. Kinds are compared by identity.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/physics_category.hpp"
#include "containers/matrix/sub_matrix.hpp"

namespace pym {

enum class BeamConfiguration : std::uint8_t { Planar1D = 0, Frame2D = 1, Frame3D = 2 };

// What a layout of a given block kind is, for one physics.
enum class LayoutShape : std::uint8_t {
  None = 0,       // no block of that kind
  Thermal = 1,    // Single: dual "q", primal "T"
  Continuum = 2,  // Single: forces / displacements of the record's dimension
  Beam = 3,       // Single: the names of the beam configuration
  Own = 4,        // built by the physics itself
  ByBeam = 5,     // Beam for frame_2d and frame_3d, None for planar_1d
  OwnByBeam = 6,  // Own for frame_2d and frame_3d, None for planar_1d
};

// Where an optional-material list comes from.
enum class OptionalSource : std::uint8_t { Fixed = 0, ByBeam = 1, ByShellTheory = 2, ByPlasticityLaw = 3 };

// Paired variable names: dual i pairs with primal i.
struct VariableNames {
  std::vector<std::string> primals;
  std::vector<std::string> duals;
};

// What a fixed list may depend on: the Domain space's dimension and axisymmetry, and the
// record's variables.
struct NameContext {
  std::size_t dim = 0;
  bool axisymmetric = false;
  std::span<const std::string> primals;
  std::span<const std::string> duals;
};

class PhysicsKind {
 public:
  // The variables a physics must carry given its primals; none when the primals break its rule.
  using VariablesFn = std::optional<VariableNames> (*)(std::span<const std::string> primals);
  using NamesFn = std::vector<std::string> (*)(const NameContext& context);

  // What a physics file fills in; unnamed fields keep these defaults.
  struct Table {
    std::string_view name{};                        // opens every message of the physics
    std::span<const PhysicsCategory> categories{};  // empty: the record stores one nature
    bool domain = false;
    bool behavior = false;  // implies domain
    bool constraint = false;
    bool load = false;  // no primal, one dual, no block, one external-force layout
    bool external = false;  // one external-force layout beside its blocks (an ambient term)
    std::array<LayoutShape, 4> layouts{};  // by BlockKind
    bool computed_blocks = false;          // build_blocks: the computed block of each layout
    OptionalSource optional_source = OptionalSource::Fixed;
    std::span<const std::string_view> optional_material{};  // OptionalSource::Fixed
    VariablesFn variables = nullptr;                      // null: free names
    NamesFn states = nullptr;                             // null: set by the record
    NamesFn material = nullptr;                           // null: by symmetry or law
    std::string_view extent = "support";                  // describe's last line: "<extent>: …"
  };

  constexpr explicit PhysicsKind(const Table& t) : t_(t) {}
  PhysicsKind(const PhysicsKind&) = delete;
  PhysicsKind& operator=(const PhysicsKind&) = delete;

  bool operator==(const PhysicsKind& other) const { return this == &other; }

  std::string_view name() const { return t_.name; }
  // Fixed natures; empty when the record stores its own one tag (chosen at construction).
  std::span<const PhysicsCategory> categories() const { return t_.categories; }
  bool own_category() const { return t_.categories.empty(); }
  bool domain() const { return t_.domain; }
  bool behavior() const { return t_.behavior; }
  bool constraint() const { return t_.constraint; }
  bool load() const { return t_.load; }
  bool external_layouts() const { return t_.load || t_.external; }
  bool computed_blocks() const { return t_.computed_blocks; }
  OptionalSource optional_source() const { return t_.optional_source; }
  std::string_view extent() const { return t_.extent; }

  // The layout shape of a block kind, a beam configuration settling the By* shapes.
  LayoutShape layout(BlockKind block, BeamConfiguration beam = BeamConfiguration::Frame2D) const;
  // The fixed optional list (OptionalSource::Fixed), as owned names.
  std::vector<std::string> fixed_optional_material() const;

  // The naming rules. A kind without a variable rule leaves the names to its record; with one,
  // none means the primals break the rule. States and material: none where the record decides.
  bool names_variables() const { return t_.variables != nullptr; }
  std::optional<VariableNames> expected_variables(std::span<const std::string> primals) const;
  std::optional<std::vector<std::string>> expected_states(const NameContext& context) const;
  std::optional<std::vector<std::string>> expected_material(const NameContext& context) const;

 private:
  Table t_;
};

// The static one-tag list of a nature chosen at construction (Mechanical … Radiation).
std::span<const PhysicsCategory> own_category_list(PhysicsCategory category);

}  // namespace pym
