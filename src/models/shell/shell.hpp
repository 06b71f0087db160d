// Shell: the names of the thick and Kirchhoff shells.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include "models/physics.hpp"
#include "models/sub_model.hpp"

namespace pym {

std::vector<std::string> shell_primal_vars();  // u_x u_y u_z r_x r_y r_z
std::vector<std::string> shell_dual_vars();    // f_x f_y f_z m_x m_y m_z
std::vector<std::string> shell_optional_material(bool kirchhoff);  // thick "rho", "k_s"; Kirchhoff "rho"
std::vector<std::string> shell_state_components(bool kirchhoff);
std::string_view shell_theory_text(std::uint8_t theory);  // 0 "thick", else "kirchhoff"
std::vector<std::string> shell_strain_components(bool kirchhoff);

enum class ShellModel : std::uint8_t { Thick = 0, Kirchhoff = 1 };
inline constexpr auto kShellModelWords = option_words<ShellModel>(
    "shell model", {{"thick", ShellModel::Thick}, {"kirchhoff", ShellModel::Kirchhoff}}, {"thick", "kirchhoff"});
// "thick" or "kirchhoff", blanks around and ASCII case ignored; else
// "unknown shell model '<word>' (expected thick|kirchhoff)".
ShellModel parse_shell_model(std::string_view word);

// A shell of flat TRI3 or QUA4 facets in 3-D, six DOFs per node. Thick: Mindlin bending and the
// assumed transverse shear of MITC4/MITC3 at the points of its space (the companion
// LAGRANGE1/REDUCED space stays in the stiffness layout and the archive, unread by the element).
// Kirchhoff: discrete-Kirchhoff facets.
class Shell final : public Physics, public Behavior {
 public:
  Shell(SubSpaceHandle fespace, SubMeshHandle support, std::optional<SubSpaceHandle> shear, ShellModel model);

  ShellModel model() const { return model_; }
  bool kirchhoff() const { return model_ == ShellModel::Kirchhoff; }
  const std::optional<SubSpaceHandle>& shear_space() const { return shear_; }
  const SubMeshHandle& support() const { return support_; }

  // Physics
  std::vector<std::string> primal_vars() const override { return shell_primal_vars(); }
  std::vector<std::string> dual_vars() const override { return shell_dual_vars(); }
  std::span<const PhysicsCategory> physics() const override { return kind().categories(); }
  const Domain* domain() const override { return this; }
  const Behavior* behavior() const override { return this; }
  std::optional<BlockSpec> stiffness_layout() const override;
  std::vector<std::string> state_components() const override { return stress_components(); }
  void internal_forces(const ForceArgs& args, std::span<double> out) const override;
  std::string describe() const override;

  // Domain
  SubSpaceHandle fespace() const override { return fespace_; }
  std::vector<std::string> material_components() const override { return {"E", "nu", "h"}; }
  std::vector<std::string> optional_material_components() const override { return shell_optional_material(kirchhoff()); }
  ElementKernel element_kernel(BlockKind kind, const SubElementField& material,
                               const SubElementField* state) const override;
  void element_matrix(const ElementArgs& args, std::span<double> out) const override;

  // Behavior
  std::vector<std::string> stress_components() const override { return shell_state_components(kirchhoff()); }
  std::vector<std::string> strain_components() const override { return shell_strain_components(kirchhoff()); }
  bool one_material_per_cell() const override { return true; }
  PointKernel point_kernel(const SubElementField& deformation, const SubElementField& previous_state,
                           const SubElementField& material) const override;
  SubElementField initial_state(const SubElementField& material) const override;
  void integrate_point(const PointArgs& args, std::span<double> out) const override;

 private:
  SubSpaceHandle fespace_;
  SubMeshHandle support_;
  std::optional<SubSpaceHandle> shear_;
  ShellModel model_;
};

// Steps 2 and 3 of Shell::new on a space: "<who>: a shell is a surface in space — …", then
// "<who> (<word>): expected TRI3 or QUA4, got <type>".
void check_shell_space(const SubFiniteElementSpace& space, ShellModel model, std::string_view who);

// One point per cell (quadrature REDUCED) leaves a TRI3 Kirchhoff facet and a QUA4 of either model
// zero-energy modes beyond the rigid motions that no mesh of them holds; a thick TRI3 keeps the ones a
// mesh holds. Those three are refused: "<who> (<word>): a <TYPE> space with quadrature REDUCED …".
void check_shell_quadrature(const SubFiniteElementSpace& space, ShellModel model, std::string_view who);

// Shell::new: the checks in order (dimensions, then TRI3/QUA4, then the quadrature), the companion space of a thick
// shell, the POI1 support; as a sub-model.
SubModelHandle shell(const SubSpaceHandle& fespace, ShellModel model);

}  // namespace pym
