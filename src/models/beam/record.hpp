// The part of the Timoshenko and Bernoulli records both beams share: construction checks,
// names and layouts, the Physics texts, the kernel and point-kernel builders, the initial state
// and the internal forces. Each theory's file adds its matrices and section law.
#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/physics.hpp"

namespace pym {

class BeamRecord : public Physics, public Behavior {
 public:
  // What the construction reads from the space once its checks pass.
  struct Setup {
    SubSpaceHandle space;
    SubMeshHandle support;
    BeamConfiguration config;
  };
  // The builder's steps in order: SEG2, the theory's interpolation (refused with
  // `interpolation_message` + the name + `interpolation_tail`), the dimension, the meridian plane,
  // the POI1 support; every message prefixed with the kind's name.
  static Setup setup(const SubSpaceHandle& space, const PhysicsKind& kind, Interpolation interpolation,
                     std::string_view interpolation_message, std::string_view interpolation_tail);

  BeamRecord(const PhysicsKind& kind, Setup setup);

  BeamConfiguration configuration() const { return config_; }
  const SubMeshHandle& support() const { return support_; }
  // Section forces per point before any shear ratio: those of the strain rows (2, 3 or 6) by
  // default; the state components that are not ratios.
  virtual std::size_t section_force_count() const;
  // "<Name>: cell {} has zero length" below kZeroLength; the length otherwise.
  double checked_length(const CellGeometry& cell) const;

  // Physics
  std::vector<std::string> primal_vars() const override;
  std::vector<std::string> dual_vars() const override;
  std::span<const PhysicsCategory> physics() const override { return kind().categories(); }
  const Domain* domain() const override { return this; }
  const Behavior* behavior() const override { return this; }
  std::optional<BlockSpec> stiffness_layout() const override;
  std::optional<BlockSpec> mass_layout() const override { return stiffness_layout(); }
  std::optional<BlockSpec> geometric_layout() const override;
  std::vector<std::string> state_components() const override { return stress_components(); }
  // beam_internal_forces over the first section_force_count() indices, the rest as ratios.
  void internal_forces(const ForceArgs& args, std::span<double> out) const override;
  std::string describe() const override;

  // Domain
  SubSpaceHandle fespace() const override { return space_; }
  std::vector<std::string> optional_material_components() const override;
  std::vector<std::string> state_reads(BlockKind kind) const override;
  ElementKernel element_kernel(BlockKind kind, const SubElementField& material,
                               const SubElementField* state) const override;

  // Behavior
  bool one_material_per_cell() const override { return true; }
  PointKernel point_kernel(const SubElementField& deformation, const SubElementField& previous_state,
                           const SubElementField& material) const override;
  SubElementField initial_state(const SubElementField& material) const override;

 protected:
  // The cell's value of required component i (CellMaterial::held), through section_value.
  double required(const ElementArgs& a, std::size_t i) const;
  // Required component i of a section: every one is a stiffness, refused unless positive and
  // finite with "<Name>: <component> = <value> must be positive"; the torsion constant J of a
  // 3-D frame may be zero (a member free to twist, held by its neighbours or its supports).
  double section_value(double value, std::size_t i) const;
  // Optional component i, or "<Name> mass matrix: material component `<name>` is required"; a
  // density below zero and an area not above it are refused like section_value.
  double optional_or_fail(const ElementArgs& a, std::size_t i, const char* name) const;
  // The axial force N of the cell's first Gauss point; the pure-bending refusal in planar_1d.
  double axial_force(const ElementArgs& a) const;

 private:
  SubSpaceHandle space_;
  SubMeshHandle support_;
  BeamConfiguration config_;
};

}  // namespace pym
