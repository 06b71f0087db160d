/*
 * Answers from a kind's constant table: layout shapes are settled by the beam configuration, and
 * naming rules run through function pointers that may be null.
 */
#include "models/physics_kind.hpp"

#include "base/error.hpp"

namespace pym {

LayoutShape PhysicsKind::layout(BlockKind block, BeamConfiguration beam) const {
  const auto i = static_cast<std::size_t>(block);
  PYM_ASSERT(i < t_.layouts.size(), "PhysicsKind::layout: unknown block kind");
  const LayoutShape s = t_.layouts[i];
  const bool planar = beam == BeamConfiguration::Planar1D;
  // With Frame3D, ByBeam becomes Beam and OwnByBeam becomes Own; with Planar1D both become None,
  // so callers never receive a By* shape.
  if (s == LayoutShape::ByBeam) return planar ? LayoutShape::None : LayoutShape::Beam;
  if (s == LayoutShape::OwnByBeam) return planar ? LayoutShape::None : LayoutShape::Own;
  return s;
}

std::vector<std::string> PhysicsKind::fixed_optional_material() const {
  PYM_ASSERT(t_.optional_source == OptionalSource::Fixed,
             "fixed_optional_material: the list of " + std::string(t_.name) + " depends on the record");
  return std::vector<std::string>(t_.optional_material.begin(), t_.optional_material.end());
}

std::optional<VariableNames> PhysicsKind::expected_variables(std::span<const std::string> primals) const {
  // An empty result already means the primals break the rule, so a kind without a rule must be
  // excluded first through names_variables().
  PYM_ASSERT(t_.variables != nullptr, "expected_variables: " + std::string(t_.name) + " has no variable rule");
  return t_.variables(primals);
}

std::optional<std::vector<std::string>> PhysicsKind::expected_states(const NameContext& context) const {
  // Here an empty optional means the record decides, which differs from a rule returning an empty
  // list.
  if (t_.states == nullptr) return std::nullopt;
  return t_.states(context);
}

std::optional<std::vector<std::string>> PhysicsKind::expected_material(const NameContext& context) const {
  if (t_.material == nullptr) return std::nullopt;
  return t_.material(context);
}

std::span<const PhysicsCategory> own_category_list(PhysicsCategory category) {
  using C = PhysicsCategory;
  // Order must follow the enum's numeric values, because the cast category indexes this array.
  static constexpr PhysicsCategory kOwnTags[] = {C::Mechanical, C::Thermal,   C::Constraint,
                                                 C::Other,      C::Diffusion, C::Radiation};
  const auto i = static_cast<std::size_t>(category);
  PYM_ASSERT(i < std::size(kOwnTags), "own_category_list: a physics stores a tag among the first six");
  // The one-element view points into static storage, so it stays valid after the call.
  return std::span<const PhysicsCategory>(kOwnTags + i, 1);
}

}  // namespace pym
