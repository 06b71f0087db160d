// A test-only physics, whole in this file: its kind, declared with designated initializers, and a
// builder of its sub-models. Nothing in the library knows it; the test catalogue lists it.
#pragma once
#include "model_fixtures.hpp"

namespace model_fixtures {

inline constexpr PhysicsCategory kProbeCategories[] = {PhysicsCategory::Other};
inline constexpr std::string_view kProbeOptional[] = {"rho"};

// A scalar "p" balanced by "r", with its own stiffness layout and a gradient state.
inline constinit const PhysicsKind kProbeKind{PhysicsKind::Table{
    .name = "Probe",
    .categories = kProbeCategories,
    .domain = true,
    .behavior = true,
    .layouts = {LayoutShape::Own, LayoutShape::None, LayoutShape::None, LayoutShape::None},
    .computed_blocks = true,
    .optional_material = kProbeOptional,
    .variables = [](std::span<const std::string>) {
      return std::optional<VariableNames>(VariableNames{{"p"}, {"r"}});
    },
    .states = [](const NameContext& c) { return axis_names("grad_p_", c.dim); },
    .material = [](const NameContext&) { return Names{"kappa"}; },
}};

inline SubModelHandle probe(const SubSpaceHandle& space, const SubMeshHandle& support) {
  DomainSpec s;
  s.kind = &kProbeKind;
  s.space = space;
  s.support = support;
  s.primals = {"p"};
  s.duals = {"r"};
  s.categories = kProbeKind.categories();
  s.required = {"kappa"};
  s.optional = kProbeKind.fixed_optional_material();
  s.states = axis_names("grad_p_", space.read()->space_dim());
  s.layouts[0] = BlockSpec::single({space}, s.duals, s.primals, support);
  return domain_sub(std::move(s));
}

}  // namespace model_fixtures
