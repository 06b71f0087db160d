// Flux: a distributed load feeding one dual variable.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "models/physics.hpp"

namespace pym {

std::vector<std::string> flux_material_components(std::string_view dual);  // "phi_<dual>"
// "Flux<category> sur n maille(s) → dual"
std::string describe_flux(PhysicsCategory category, std::size_t cells, std::string_view dual);

}  // namespace pym

#include "models/sub_model.hpp"

namespace pym {

// A distributed density "phi_<dual>" over a sub-space turned into consistent nodal loads ∫ φ N_a
// in the dual row of another model. No variable, no block; only an external term.
class Flux final : public Physics, public Domain {
 public:
  Flux(SubSpaceHandle fespace, SubMeshHandle support, std::string dual, PhysicsCategory category);

  const std::string& dual() const { return dual_; }
  const SubMeshHandle& support() const { return support_; }
  PhysicsCategory category() const { return category_[0]; }

  // Physics
  std::vector<std::string> primal_vars() const override { return {}; }
  std::vector<std::string> dual_vars() const override { return {dual_}; }
  std::span<const PhysicsCategory> physics() const override { return category_; }
  const Domain* domain() const override { return this; }
  void element_block(BlockKind kind, const ElementArgs& args, std::span<double> out) const override;
  std::vector<BlockPlan> build_blocks(BlockKind, const std::optional<SubElementFieldHandle>&) const override {
    return {};
  }
  std::vector<BlockSpec> block_layouts() const override { return {}; }
  // Σ_g N_a · (w φ_g) for every node a, N the geometric shape values (one per node, also on
  // HERMITE3 spaces); a point where w φ is exactly zero adds nothing.
  void external_force_element(const ForceArgs& args, std::span<double> out) const override;
  std::vector<BlockSpec> external_layouts() const override;
  std::string describe() const override;

  // Domain
  SubSpaceHandle fespace() const override { return fespace_; }
  std::vector<std::string> material_components() const override { return flux_material_components(dual_); }
  ElementKernel element_kernel(BlockKind kind, const SubElementField& material,
                               const SubElementField* state) const override;

 private:
  SubSpaceHandle fespace_;
  SubMeshHandle support_;
  std::string dual_;
  PhysicsCategory category_[1];
};

// Flux::new. Fails with "Flux: name the dual row this load feeds, e.g. "q" for a heat source or
// "f_x" for a traction", "Flux: `d` is not a dual row of the model it loads — it declares [...]",
// the MODEL_EMBEDDED refusal ("shape values"), or the error of the POI1 support.
SubModelHandle flux(const SubSpaceHandle& fespace, const Model& target, std::string dual);

}  // namespace pym
