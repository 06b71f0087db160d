// Flux: a distributed load feeding one dual variable.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/physics.hpp"

namespace pym {

std::vector<std::string> flux_material_components(std::string_view dual);  // "phi_<dual>"
// "Flux<category> sur n maille(s) → dual"
std::string describe_flux(PhysicsCategory category, std::size_t cells, std::string_view dual);

// A load that a beam takes as its element's consistent load, on all the rows of the beam of the
// space's dimension ("f_w", "m_theta"; "f_x", "f_y", "m_z"; "f_x" … "m_z"), `row` the loaded one
// among them: over a HERMITE3 subspace the Euler-Bernoulli beam's, over a MODEL_EMBEDDED subspace of
// SEG2 cells the Timoshenko beam's, whose interpolation depends on its shear ratios; outside the
// axisymmetric frame.
struct BeamLoad {
  BeamConfiguration config;
  std::size_t row;
  bool timoshenko;
};
std::optional<BeamLoad> beam_load_of(Interpolation interpolation, ElementType type, std::size_t space_dim,
                                     bool axisymmetric, std::string_view dual);
std::optional<BeamLoad> beam_load_of(const SubSpaceHandle& fespace, std::string_view dual);
// The section components a Timoshenko load reads for its shear ratios, after "phi_<dual>":
// "E", "I", "G", "A_s" in 1-D and 2-D; "E", "I_y", "I_z", "G", "A_sy", "A_sz" in 3-D.
std::vector<std::string> timoshenko_load_section(BeamConfiguration config);
// The MODEL_EMBEDDED refusal ("shape values") of a sub-space that is not a Timoshenko beam's load.
void check_flux_space(const SubSpaceHandle& fespace, std::string_view dual);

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
  // Σ_g N_a · (w φ_g) for every node a, N the geometric shape values (one per node); a point
  // where w φ is exactly zero adds nothing. A beam load gives instead the beam's consistent loads
  // on all its rows (add_beam_load), φ the polynomial through its values at the Gauss points, a
  // Timoshenko beam's with the shear ratios of the section at the cell's first Gauss point.
  void external_force_element(const ForceArgs& args, std::span<double> out) const override;
  // Onto [dual], or the beam's rows for a beam load.
  std::vector<BlockSpec> external_layouts() const override;
  const std::optional<BeamLoad>& beam_load() const { return beam_; }
  std::string describe() const override;

  // Domain
  SubSpaceHandle fespace() const override { return fespace_; }
  // "phi_<dual>", then the section of a Timoshenko load (timoshenko_load_section).
  std::vector<std::string> material_components() const override;
  ElementKernel element_kernel(BlockKind kind, const SubElementField& material,
                               const SubElementField* state) const override;

 private:
  SubSpaceHandle fespace_;
  SubMeshHandle support_;
  std::string dual_;
  PhysicsCategory category_[1];
  std::optional<BeamLoad> beam_;
};

// Flux::new. Fails with "Flux: name the dual row this load feeds, e.g. "q" for a heat source or
// "f_x" for a traction", "Flux: `d` is not a dual row of the model it loads — it declares [...]",
// the MODEL_EMBEDDED refusal ("shape values") unless the load is a Timoshenko beam's, the refusal of a
// beam load whose target lacks a row of the beam, or the error of the POI1 support.
SubModelHandle flux(const SubSpaceHandle& fespace, const Model& target, std::string dual);

}  // namespace pym
