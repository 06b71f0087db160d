// Truss: straight two-node bars carrying an axial force only, in 1, 2 or 3 dimensions.
//
// The unknowns are the continua's displacements "u_x" … at the nodes; the single state component
// "n" is the axial force, E·A times the axial strain eᵀεe. Element blocks are 2d × 2d, node-major,
// from the cell's first two nodes; the section (E, A, rho) is one per cell, a section varying within
// a cell refused, and the state is read at the cell's first Gauss point.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "containers/finite_element_space/sub_space.hpp"
#include "models/physics.hpp"
#include "models/sub_model.hpp"

namespace pym {

std::vector<std::string> truss_material_components();  // "E", "A"
std::vector<std::string> truss_state_components();     // "n", also what its geometric block reads

// The unit axis of a cell (first to second node, d components, the rest zero) and its length.
struct TrussAxis {
  std::array<double, 3> e{};
  double length = 0.0;
};
// Fails with "Truss: cell {} has zero length" when d is 0 or the length is at most 2.22e-16.
TrussAxis truss_cell_axis(const CellGeometry& cell, std::size_t dim);

class Truss final : public Physics, public Behavior {
 public:
  Truss(SubSpaceHandle space, SubMeshHandle support, std::size_t dim);

  std::size_t dimension() const { return dim_; }
  const SubMeshHandle& support() const { return support_; }

  // Physics
  std::vector<std::string> primal_vars() const override;
  std::vector<std::string> dual_vars() const override;
  std::span<const PhysicsCategory> physics() const override { return kind().categories(); }
  const Domain* domain() const override { return this; }
  const Behavior* behavior() const override { return this; }
  std::optional<BlockSpec> stiffness_layout() const override;
  std::optional<BlockSpec> mass_layout() const override { return stiffness_layout(); }
  std::optional<BlockSpec> geometric_layout() const override { return stiffness_layout(); }
  std::vector<std::string> state_components() const override { return truss_state_components(); }
  // −n·e on the first node, +n·e on the second, n at the cell's first Gauss point.
  void internal_forces(const ForceArgs& args, std::span<double> out) const override;
  std::string describe() const override;

  // Domain
  SubSpaceHandle fespace() const override { return space_; }
  std::vector<std::string> material_components() const override { return truss_material_components(); }
  std::vector<std::string> optional_material_components() const override { return {"rho"}; }
  std::vector<std::string> state_reads(BlockKind kind) const override;
  ElementKernel element_kernel(BlockKind kind, const SubElementField& material,
                               const SubElementField* state) const override;
  // (E·A/L)·[[eeᵀ, −eeᵀ], [−eeᵀ, eeᵀ]]
  void element_matrix(const ElementArgs& args, std::span<double> out) const override;
  // (ρ·A·L/6)·[[2I, I], [I, 2I]]; "Truss mass matrix: material component `rho` (density) is required".
  void element_mass(const ElementArgs& args, std::span<double> out) const override;
  // (n/L)·[[P, −P], [−P, P]], P = I − eeᵀ.
  void element_geometric(const ElementArgs& args, std::span<double> out) const override;

  // Behavior
  std::vector<std::string> stress_components() const override { return truss_state_components(); }
  std::vector<std::string> strain_components() const override;
  bool one_material_per_cell() const override { return true; }
  PointKernel point_kernel(const SubElementField& deformation, const SubElementField& previous_state,
                           const SubElementField& material) const override;
  SubElementField initial_state(const SubElementField& material) const override;
  // n = E·A·(eᵀεe), ε from the tensor strain components (eps_xy is half the engineering shear).
  void integrate_point(const PointArgs& args, std::span<double> out) const override;

 private:
  SubSpaceHandle space_;
  SubMeshHandle support_;
  std::size_t dim_;
};

// Truss::new. Fails with "Truss: axisymmetric geometries are not supported — a segment in a
// meridian plane is a shell of revolution, not a bar", "Truss: a bar needs SEG2 elements, got {}"
// or "Truss: a bar lives in a 1-, 2- or 3-D space, got {}-D".
SubModelHandle truss(const SubSpaceHandle& fespace);

}  // namespace pym
