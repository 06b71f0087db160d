// Radiation: a boundary losing heat to infinity, q·n = σ ε (T⁴ − T∞⁴), on the variables "T" and "q"
// of the heat conduction beneath it. Stiffness: the film linearised about the far field,
// 4σεT∞³ ∫ N_a N_b; tangent: 4σεT³ ∫ N_a N_b; internal forces: ∫ N_a σ ε (T⁴ − T∞⁴) from the flux
// state. Without "sigma" in the material σ = 5.670374419e-8 (T absolute). Every point read refuses ε
// outside [0, 1], T∞ below 0 (an absolute temperature) and σ below 0.
#pragma once
#include <span>
#include <string>
#include <vector>

#include "models/kernel.hpp"
#include "models/physics.hpp"
#include "models/point_closures.hpp"
#include "models/sub_model.hpp"

namespace pym {

std::vector<std::string> radiation_material_components();  // "emis", "T_inf"
std::vector<std::string> radiation_optional_material();    // "sigma"
std::vector<std::string> radiation_state_components();     // "flux"
PointKernelNames radiation_point_names();

inline constexpr double kFourStefanBoltzmann = 2.2681497676e-7;

// Σ_g w_g · 4σεT_g³ · N_a N_b of one cell into `out` (n × n), T, ε and σ read through the point
// kernel's first deformation, material and optional positions.
void radiation_element_tangent(std::span<const CellGeometry> cells, const PointKernel& kernel,
                               const SubElementField& deformation, const SubElementField& previous_state,
                               const SubElementField& material, std::span<double> out);

class Radiation final : public Physics, public Behavior {
 public:
  Radiation(SubSpaceHandle fespace, SubMeshHandle support);

  const SubMeshHandle& support() const { return support_; }

  // Physics
  std::vector<std::string> primal_vars() const override;
  std::vector<std::string> dual_vars() const override;
  std::span<const PhysicsCategory> physics() const override { return kind().categories(); }
  const Domain* domain() const override { return this; }
  const Behavior* behavior() const override { return this; }
  std::optional<BlockSpec> stiffness_layout() const override;
  std::optional<BlockSpec> tangent_layout() const override { return stiffness_layout(); }
  std::vector<std::string> state_components() const override { return radiation_state_components(); }
  // Σ_g N_a · φ · w, φ the flux state.
  void internal_forces(const ForceArgs& args, std::span<double> out) const override;
  std::string describe() const override;

  // Domain
  SubSpaceHandle fespace() const override { return fespace_; }
  std::vector<std::string> material_components() const override { return radiation_material_components(); }
  std::vector<std::string> optional_material_components() const override { return radiation_optional_material(); }
  ElementKernel element_kernel(BlockKind kind, const SubElementField& material,
                               const SubElementField* state) const override;
  // The film linearised about the far field.
  void element_matrix(const ElementArgs& args, std::span<double> out) const override;

  // Behavior
  std::vector<std::string> stress_components() const override { return radiation_state_components(); }
  std::vector<std::string> strain_components() const override { return {"T"}; }
  PointKernel point_kernel(const SubElementField& deformation, const SubElementField& previous_state,
                           const SubElementField& material) const override;
  void element_tangent(const ElementArgs& args, std::span<double> out) const override;
  SubElementField initial_state(const SubElementField& material) const override;
  // 4σεT³.
  std::size_t tangent_point(const PointArgs& args, std::span<double> out) const override;
  // σ ε (T⁴ − T∞⁴).
  void integrate_point(const PointArgs& args, std::span<double> out) const override;

 private:
  SubSpaceHandle fespace_;
  SubMeshHandle support_;
};

// Radiation::new: refuses a target that does not assemble ("T", "q") with the message of
// resolve_transfer_pairs under "Radiation"; passes the POI1 support's error.
SubModelHandle radiation(const SubSpaceHandle& fespace, const Model& target);

}  // namespace pym
