// A scalar field carried by a second-order material tensor over one sub-space: the record shared by
// HeatConduction (T, q, k) and Fick (c_<s>, j_<s>, D). The physics add their names, material lists,
// storage coefficient and texts; the matrices, the point flux and the internal forces are here.
//
// Stiffness: ∫ ∇N_a · K ∇N_b, K at each Gauss point. Storage: ∫ c N_a N_b, c at each Gauss point.
// Point flux: K ∇u with a plus sign, each point's own material. Internal forces: ∫ ∇N_a · φ, φ the flux state. Every
// tensor read is checked first: k (D) positive, oriented constants positive (orthotropic) or a
// positive definite tensor (anisotropic), the axes finite.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "base/option_enums.hpp"
#include "models/physics.hpp"

namespace pym {

class ScalarTransport : public Physics, public Behavior {
 public:
  ScalarTransport(const PhysicsKind& kind, SubSpaceHandle fespace, SubMeshHandle support, std::size_t dim,
                  MaterialSymmetry symmetry);

  const SubMeshHandle& support() const { return support_; }
  std::size_t dim() const { return dim_; }
  std::size_t space_dim() const { return dim_; }
  MaterialSymmetry symmetry() const { return symmetry_; }

  // Physics
  std::span<const PhysicsCategory> physics() const override { return kind().categories(); }
  const Domain* domain() const override { return this; }
  const Behavior* behavior() const override { return this; }
  std::optional<BlockSpec> stiffness_layout() const override { return layout(); }
  std::optional<BlockSpec> mass_layout() const override { return layout(); }
  std::vector<std::string> state_components() const override { return stress_components(); }
  // w · Σ_k ∂N_a/∂x_k φ_k at every Gauss point, φ the flux state.
  void internal_forces(const ForceArgs& args, std::span<double> out) const override;

  // Domain
  SubSpaceHandle fespace() const override { return fespace_; }
  ElementKernel element_kernel(BlockKind kind, const SubElementField& material,
                               const SubElementField* state) const override;
  void element_matrix(const ElementArgs& args, std::span<double> out) const override;

  // Behavior
  PointKernel point_kernel(const SubElementField& deformation, const SubElementField& previous_state,
                           const SubElementField& material) const override;
  SubElementField initial_state(const SubElementField& material) const override;
  void integrate_point(const PointArgs& args, std::span<double> out) const override;

 protected:
  // Single over the space and its support, the record's dual and primal, symmetric.
  BlockSpec layout() const;
  // One factor of the storage coefficient: optional material component `optional`, named `name`,
  // whose `role` a refusal of its absence quotes.
  struct StorageFactor {
    std::size_t optional;
    const char* name;
    const char* role;
  };
  // ∫ c N_a N_b into `out` (n × n), c at each Gauss point the product of the factors there. A
  // factor the material lacks is refused as "<what>: material component `<name>` (<role>) is
  // required", a value below zero as "<what>: <name> = <value> must be zero or positive".
  void add_storage(const ElementArgs& args, const char* what, std::span<const StorageFactor> factors,
                   std::span<double> out) const;
  // "SubModel<Name(symmetry)>" and the variable and support lines.
  std::string describe_with_symmetry() const;
  // What the tensor carries, after the symmetry in a refusal: "conduction", "diffusion".
  virtual std::string_view law_name() const = 0;
  // The tensor's constants and axes at a point, read through the material positions; refused as
  // "<symmetry> <law>: <name> = <value> must be positive" (finite for the axes and the anisotropic
  // entries), or "anisotropic <law>: <entries> must form a positive definite tensor".
  void check_tensor(std::span<const double> values, std::span<const std::uint32_t> positions) const;

 private:
  SubSpaceHandle fespace_;
  SubMeshHandle support_;
  std::size_t dim_;
  MaterialSymmetry symmetry_;
};

}  // namespace pym
