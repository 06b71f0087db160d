// InterfaceTransfer: exchange across an interface between two bodies that share no node,
// q·n = h (u_a − u_b) per (primal, dual) pair, coupling each cell of one side with the facing cell
// of the other: +h ∫ N N on each side, −h ∫ N_a N_b between them.
#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "models/physics.hpp"
#include "models/sub_model.hpp"
#include "models/transfer.hpp"

namespace pym {

std::vector<std::string> interface_jump_names(std::span<const std::string> primals);  // "jump_<p>"
// "SubModel<InterfaceTransfer>\n … \n  interface: n facing cell pair(s)"
std::string describe_interface(std::span<const std::string> primals, std::span<const std::string> duals,
                               std::size_t pairs);

class InterfaceTransfer final : public Physics, public Domain {
 public:
  InterfaceTransfer(std::vector<TransferPair> pairs, SubSpaceHandle side_a, SubSpaceHandle side_b,
                    SubMeshHandle support_a, SubMeshHandle support_b, PhysicsCategory nature);

  const std::vector<TransferPair>& pairs() const { return pairs_; }
  const SubSpaceHandle& side_a() const { return side_a_; }
  const SubSpaceHandle& side_b() const { return side_b_; }
  const SubMeshHandle& support_a() const { return support_a_; }
  const SubMeshHandle& support_b() const { return support_b_; }
  PhysicsCategory nature() const { return nature_[0]; }

  // Physics
  std::vector<std::string> primal_vars() const override { return transfer_primals(pairs_); }
  std::vector<std::string> dual_vars() const override { return transfer_duals(pairs_); }
  std::span<const PhysicsCategory> physics() const override { return nature_; }
  const Domain* domain() const override { return this; }
  void element_block(BlockKind kind, const ElementArgs& args, std::span<double> out) const override;
  // Stiffness: single a, single b, coupling a→b, coupling b→a (keys differing in their lowest bit).
  std::vector<BlockPlan> build_blocks(BlockKind kind,
                                      const std::optional<SubElementFieldHandle>& material) const override;
  std::vector<std::string> state_components() const override { return interface_jump_names(primal_vars()); }
  // Σ_g N_k · h_j · jump_j · w at entry k·P + j.
  void internal_forces(const ForceArgs& args, std::span<double> out) const override;
  // The jump on `space`: u_a − u_b on side a, u_b − u_a on side b; another space, or a side node
  // lacking a primal variable the solution carries, is refused.
  SubElementFieldHandle solution_at_gauss(const SubSpaceHandle& space, const NodeField& solution) const override;
  std::vector<BlockSpec> block_layouts() const override;
  std::string describe() const override;

  // Domain
  SubSpaceHandle fespace() const override { return side_a_; }
  std::vector<std::string> material_components() const override { return prefixed_h(); }
  ElementKernel element_kernel(BlockKind kind, const SubElementField& material,
                               const SubElementField* state) const override;
  // +h N Nᵀ on one cell; −h N_row N_colᵀ on a facing pair (row cell's weights, column shapes at
  // the same point).
  void element_matrix(const ElementArgs& args, std::span<double> out) const override;
  void coupling_element(const ElementArgs& args, std::span<double> out) const override;

 private:
  std::vector<std::string> prefixed_h() const;

  std::vector<TransferPair> pairs_;
  SubSpaceHandle side_a_, side_b_;
  SubMeshHandle support_a_, support_b_;
  PhysicsCategory nature_[1];
};

// InterfaceTransfer::new; the checks in order: tol (finite, zero or positive: "interface_transfer:
// tol = <v> must be …"), pairs, their resolution against `target`, element
// types, cell counts, node pairing within `tol` (a distance equal to tol passes), the supports.
SubModelHandle interface_transfer(const SubSpaceHandle& side_a, const SubSpaceHandle& side_b, const Model& target,
                                  std::vector<TransferPair> pairs, double tol);
// One sub-model per pair of sub-spaces of equal index; fails first as tol is refused above, then with
// "interface_transfer: the two sides must hold the same number of FE subspaces — a facing b".
Model interface_transfer_model(const FiniteElementSpace& side_a, const FiniteElementSpace& side_b,
                               const Model& target, const std::vector<TransferPair>& pairs, double tol);

}  // namespace pym
