// The names and layout shared by the continuum solids (Elasticity, Plasticity, Damage) and Truss,
// the continuum record and the operations the three solids share.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/option_enums.hpp"
#include "models/physics.hpp"

namespace pym {

std::vector<std::string> displacement_vars(std::size_t dim);  // "u_x" …
std::vector<std::string> force_vars(std::size_t dim);         // "f_x" …
// The rule of the solids: "u_<axis>" / "f_<axis>" over as many axes as primals, at most three.
std::optional<VariableNames> continuum_variables(std::span<const std::string> primals);
// Single over one space and its support, NodesThenVars, symmetric.
BlockSpec continuum_layout(SubSpaceHandle space, SubMeshHandle support, std::size_t dim);

// Optional material of Elasticity and Damage.
inline constexpr std::string_view kContinuumOptionalMaterial[] = {"alpha", "rho"};

// Continuum stresses in Voigt order: 3-D xx yy zz yz xz xy; 2-D axisymmetric xx yy zz xy; 2-D xx yy xy.
std::vector<std::string> stress_component_names(std::size_t dim, Kinematics kinematics);
// The stored stress state of a continuum, also what its geometric block reads: the tensor names of
// "sigma", then "sigma_zz" when axisymmetric.
std::vector<std::string> continuum_state_components(std::size_t dim, bool axisymmetric);

// The record of every small-strain solid sub-model; immutable once built.
struct Continuum {
  SubSpaceHandle space;
  SubMeshHandle support;  // POI1 over the sub-space's distinct nodes
  std::size_t space_dim = 0;
  Kinematics kinematics = Kinematics::PlaneStrain;
  std::uint8_t physics_byte = 0;  // Elasticity: MaterialSymmetry; Plasticity: law index; Damage: law
};

// The record of one sub-space after checking its geometry against the kinematics, `name`
// opening every message: a manifold, a kinematics the dimension does not allow, an axisymmetric
// geometry under another kinematics and the reverse; the record carries `physics_byte`.
Continuum continuum_sub_model(const SubSpaceHandle& space, Kinematics kinematics, std::string_view name,
                              std::uint8_t physics_byte = 0);

// The operations the three solids share, over their continuum record. A physics adds its
// material, its kernels and its describe text.
class ContinuumSolid : public Physics, public Behavior {
 public:
  ContinuumSolid(const PhysicsKind& kind, Continuum record) : Physics(kind), c_(std::move(record)) {}

  const Continuum& continuum() const { return c_; }

  std::vector<std::string> primal_vars() const override { return displacement_vars(c_.space_dim); }
  std::vector<std::string> dual_vars() const override { return force_vars(c_.space_dim); }
  std::span<const PhysicsCategory> physics() const override { return kind().categories(); }
  const Domain* domain() const override { return this; }
  const Behavior* behavior() const override { return this; }
  std::optional<BlockSpec> stiffness_layout() const override { return layout(BlockKind::Stiffness); }
  std::optional<BlockSpec> mass_layout() const override { return layout(BlockKind::Mass); }
  std::optional<BlockSpec> geometric_layout() const override { return layout(BlockKind::Geometric); }
  std::optional<BlockSpec> tangent_layout() const override { return layout(BlockKind::Tangent); }
  std::vector<std::string> state_components() const override;

  SubSpaceHandle fespace() const override { return c_.space; }
  std::vector<std::string> optional_material_components() const override;
  std::vector<std::string> state_reads(BlockKind kind) const override;
  ElementKernel element_kernel(BlockKind kind, const SubElementField& material,
                               const SubElementField* state) const override;
  void element_mass(const ElementArgs& args, std::span<double> out) const override;
  void element_geometric(const ElementArgs& args, std::span<double> out) const override;

  std::vector<std::string> stress_components() const override;
  std::vector<std::string> strain_components() const override;
  // Zero stresses on the record's sub-space.
  SubElementField initial_state(const SubElementField& material) const override;

 protected:
  // The point kernel of the strain, `previous` from the state, the material and the optional one.
  // In plane strain the position of an "eps_zz" the deformation carries follows the strains
  // (kAbsentComponent without one): the out-of-plane strain the point is held at, such as the
  // negated thermal strain of deformation(u) − thermal_strain(…). Plane stress leaves it
  // unread: its out-of-plane strain is free.
  PointKernel solid_point_kernel(std::vector<std::string> previous, const SubElementField& deformation,
                                 const SubElementField& previous_state, const SubElementField& material) const;
  // The held out-of-plane strain of a plane-strain point: 0 without one, and in every other setting.
  double held_out_of_plane_strain(const PointArgs& args) const;
  // The isotropic elastic stiffness of the first two material components (E, ν) at each Gauss
  // point, once check_stiffness_material accepts the point's material: the assembly stiffness of
  // the solids whose law has no linear operator of its own.
  void isotropic_element_matrix(const ElementArgs& args, std::span<double> out) const;
  // Refuses the material of a point the stiffness reads; accepts any by default.
  virtual void check_stiffness_material(std::span<const double> /*values*/, const ElementKernel& /*kernel*/) const {}
  // "SubModel<head>" and the variable and support lines.
  std::string describe_with(std::span<const std::string_view> details) const;

 private:
  std::optional<BlockSpec> layout(BlockKind block) const;
  bool plane_strain() const { return c_.space_dim == 2 && c_.kinematics == Kinematics::PlaneStrain; }

  Continuum c_;
};

}  // namespace pym
