// BoundaryTransfer: exchange of every primal of its pairs with an ambient value through a film
// coefficient, on a boundary space: h ∫ N_a N_b in the stiffness of the model it couples into, the
// ambient term h · a_ext · ∫ N_a as an external force, h · u at the Gauss points as internal force.
#pragma once
#include <span>
#include <string>
#include <vector>

#include "models/physics.hpp"
#include "models/sub_model.hpp"
#include "models/transfer.hpp"

namespace pym {

// "h_<p>" for every primal of the pairs, then "a_ext_<p>" for every primal.
std::vector<std::string> boundary_transfer_material_components(std::span<const std::string> primals);

class BoundaryTransfer final : public Physics, public Domain {
 public:
  BoundaryTransfer(SubSpaceHandle fespace, SubMeshHandle support, std::vector<TransferPair> pairs,
                   PhysicsCategory nature);

  const std::vector<TransferPair>& pairs() const { return pairs_; }
  const SubMeshHandle& support() const { return support_; }
  PhysicsCategory nature() const { return nature_[0]; }

  // Physics
  std::vector<std::string> primal_vars() const override { return transfer_primals(pairs_); }
  std::vector<std::string> dual_vars() const override { return transfer_duals(pairs_); }
  std::span<const PhysicsCategory> physics() const override { return nature_; }
  const Domain* domain() const override { return this; }
  void element_block(BlockKind kind, const ElementArgs& args, std::span<double> out) const override;
  std::optional<BlockSpec> stiffness_layout() const override;
  std::vector<std::string> state_components() const override { return primal_vars(); }
  // Σ_g N_a · h_j · u_j · w at entry a·P + j; the state holds the primals at the Gauss points.
  void internal_forces(const ForceArgs& args, std::span<double> out) const override;
  // Σ_g N_a · h_j · a_ext_j · w at entry a·P + j.
  void external_force_element(const ForceArgs& args, std::span<double> out) const override;
  std::vector<BlockSpec> external_layouts() const override { return {*stiffness_layout()}; }
  std::string describe() const override;

  // Domain
  SubSpaceHandle fespace() const override { return fespace_; }
  std::vector<std::string> material_components() const override;
  ElementKernel element_kernel(BlockKind kind, const SubElementField& material,
                               const SubElementField* state) const override;
  // h_j ∫ N_a N_b on the diagonal sub-block of pair j.
  void element_matrix(const ElementArgs& args, std::span<double> out) const override;

 private:
  SubSpaceHandle fespace_;
  SubMeshHandle support_;
  std::vector<TransferPair> pairs_;
  PhysicsCategory nature_[1];
};

// BoundaryTransfer::new. Fails with "BoundaryTransfer: nothing to transfer — give at least one
// (primal, dual) pair, e.g. …", the messages of resolve_transfer_pairs, or the POI1 support's error.
SubModelHandle boundary_transfer(const SubSpaceHandle& fespace, const Model& target, std::vector<TransferPair> pairs);

// The refusal of an empty pair list by the builders of BoundaryTransfer and InterfaceTransfer.
[[noreturn]] void fail_nothing_to_transfer(std::string_view name);

}  // namespace pym
