// Dirichlet: one primal variable of a target model imposed at nodes through Lagrange multipliers.
//
// Constrained node r of imposed submesh i is paired with multiplier node r of multiplier submesh
// i; each pair is one relation u(node, variable) (sense) g, g read from the load field at the
// multiplier node in "imposed_<variable>". Its blocks are the literal pair C (multiplier rows ×
// constrained columns) and Cᵀ, one pair per submesh pair.
//
// What the four constraints (Dirichlet, Mpc, Contact, Embedded) share is here too.
#pragma once
#include <string>
#include <vector>

#include "containers/mesh.hpp"
#include "models/physics.hpp"
#include "models/sub_model.hpp"

namespace pym {

// The constraint layout list: one BlockSpec of the constraint form (nothing but the mark).
std::vector<BlockSpec> constraint_block_layouts();
// The target's dual of `variable`, or "<who>: `variable` is not a primal of the model it
// constrains — it declares [...]" with the target's primal names.
std::string constrained_dual(const Model& target, const std::string& variable, std::string_view who);
// "index i out of bounds (len=n)" unless i < n: the guard of the pairing of two submesh lists.
void check_pair_index(std::size_t i, std::size_t n);

// The answers the four constraints share: their natures from the kind, the record itself as its
// ConstraintModel, no layout, the constraint layout list, and the multiplier mesh.
class ConstraintPhysics : public Physics, public ConstraintModel {
 public:
  ConstraintPhysics(const PhysicsKind& kind, Mesh multipliers) : Physics(kind), multipliers_(std::move(multipliers)) {}

  std::span<const PhysicsCategory> physics() const override { return kind().categories(); }
  const ConstraintModel* constraint_model() const override { return this; }
  std::optional<BlockSpec> layout_for(BlockKind) const override { return std::nullopt; }
  std::vector<BlockSpec> block_layouts() const override { return constraint_block_layouts(); }
  const Mesh& multiplier_submesh() const override { return multipliers_; }

 protected:
  Mesh multipliers_;
};

class Dirichlet final : public ConstraintPhysics {
 public:
  Dirichlet(std::string variable, std::string target_dual, Mesh imposed, Mesh multipliers, RelationSense sense);

  const std::string& variable() const { return variable_; }
  const std::string& target_dual() const { return target_dual_; }
  const Mesh& imposed_mesh() const { return imposed_; }
  RelationSense sense() const { return sense_; }

  // Physics
  std::vector<std::string> primal_vars() const override { return {multiplier_}; }
  std::vector<std::string> dual_vars() const override { return {imposed_value_}; }
  // Stiffness: C₀, C₀ᵀ, C₁, C₁ᵀ, … as one literal entry; any other kind: nothing.
  std::vector<BlockPlan> build_blocks(BlockKind kind, const std::optional<SubElementFieldHandle>& material) const override;
  std::string type_label() const override;
  std::string describe() const override;

  // ConstraintModel
  std::vector<ConstraintRelation> relations() const override;

 private:
  std::string variable_;
  std::string target_dual_;
  std::string multiplier_;
  std::string imposed_value_;
  Mesh imposed_;
  RelationSense sense_;
};

// Dirichlet::new. Fails, in this order, with "Dirichlet: `v` is not a primal of the model it
// constrains — it declares [...]", "Dirichlet: imposed_mesh must constrain at least one node",
// "Dirichlet: imposed_mesh has a submesh(es) but multiplier_mesh has b", "Dirichlet: imposed_mesh
// and multiplier_mesh must share a Coords", then per submesh pair i "… submesh i must be POI1, got
// T" (imposed, then multiplier) and "Dirichlet: submesh i has a constrained node(s) but b
// multiplier(s)".
SubModelHandle dirichlet(const Model& target, const std::string& variable, const Mesh& imposed_mesh,
                         const Mesh& multiplier_mesh, RelationSense sense);

}  // namespace pym
