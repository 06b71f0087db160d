// HeatConduction: the thermal names and layout, shared with the other thermal physics.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "models/physics.hpp"
#include "models/sub_model.hpp"

namespace pym {

std::vector<std::string> thermal_primal_vars();  // "T"
std::vector<std::string> thermal_dual_vars();    // "q"
// The rule of the thermal physics: "T" / "q" whatever the primals.
std::optional<VariableNames> thermal_variables(std::span<const std::string> primals);
// Single over one space and its support, NodesThenVars, symmetric.
BlockSpec thermal_layout(SubSpaceHandle space, SubMeshHandle support);
std::vector<std::string> heat_flux_names(std::size_t dim);  // "flux_x" …

}  // namespace pym

namespace pym {

// The heat-conduction record over one sub-space: temperature "T" balanced by the heat-flow row
// "q". Conductivity k (isotropic, per Gauss point) or an oriented tensor (orthotropic,
// anisotropic; one per cell, from its first point); consistent capacity ρ·c_p; flux K∇T at a point.
class HeatConduction final : public Physics, public Behavior {
 public:
  HeatConduction(SubSpaceHandle fespace, SubMeshHandle support, std::size_t dim, MaterialSymmetry symmetry);

  const SubMeshHandle& support() const { return support_; }
  std::size_t space_dim() const { return dim_; }
  MaterialSymmetry symmetry() const { return symmetry_; }

  // Physics
  std::vector<std::string> primal_vars() const override { return thermal_primal_vars(); }
  std::vector<std::string> dual_vars() const override { return thermal_dual_vars(); }
  std::span<const PhysicsCategory> physics() const override { return kind().categories(); }
  const Domain* domain() const override { return this; }
  const Behavior* behavior() const override { return this; }
  std::optional<BlockSpec> stiffness_layout() const override { return thermal_layout(fespace_, support_); }
  std::optional<BlockSpec> mass_layout() const override { return thermal_layout(fespace_, support_); }
  std::vector<std::string> state_components() const override { return heat_flux_names(dim_); }
  // w · Σ_k ∂N_a/∂x_k φ_k at every Gauss point, φ the flux state.
  void internal_forces(const ForceArgs& args, std::span<double> out) const override;
  std::string describe() const override;

  // Domain
  SubSpaceHandle fespace() const override { return fespace_; }
  std::vector<std::string> material_components() const override;
  std::vector<std::string> optional_material_components() const override { return {"rho", "cp"}; }
  ElementKernel element_kernel(BlockKind kind, const SubElementField& material,
                               const SubElementField* state) const override;
  void element_matrix(const ElementArgs& args, std::span<double> out) const override;
  void element_mass(const ElementArgs& args, std::span<double> out) const override;

  // Behavior
  std::vector<std::string> stress_components() const override;
  std::vector<std::string> strain_components() const override;  // "grad_T_x" …
  PointKernel point_kernel(const SubElementField& deformation, const SubElementField& previous_state,
                           const SubElementField& material) const override;
  SubElementField initial_state(const SubElementField& material) const override;
  void integrate_point(const PointArgs& args, std::span<double> out) const override;

 private:
  SubSpaceHandle fespace_;
  SubMeshHandle support_;
  std::size_t dim_;
  MaterialSymmetry symmetry_;
};

// HeatConduction::new: the record over `fespace` and its submesh's POI1 support, as a sub-model.
// A MODEL_EMBEDDED space is refused (its capacity would read shape values it lacks); the error of
// the POI1 support passes through.
SubModelHandle heat_conduction(const SubSpaceHandle& fespace, MaterialSymmetry symmetry);

}  // namespace pym
