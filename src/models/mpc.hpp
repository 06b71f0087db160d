// Mpc: multi-point constraints Σₖ aₖ·u(nodeₖ(r), varₖ) (sense) g_r through one Lagrange multiplier
// per relation.
//
// Every term is one coefficient on one primal variable over a mesh of POI1 submeshes; relation r
// of submesh i takes cell r of submesh i of every term mesh and of the multiplier mesh. g_r is
// read from the load field at multiplier node r in "mpc_rhs". The blocks are one literal pair per
// (multiplier submesh, term), submesh major.
#pragma once
#include <string>
#include <vector>

#include "containers/mesh.hpp"
#include "models/dirichlet.hpp"
#include "models/physics.hpp"
#include "models/sub_model.hpp"

namespace pym {

std::vector<std::string> mpc_primal_vars();  // "lambda_mpc"
std::vector<std::string> mpc_dual_vars();    // "mpc_rhs"

struct MpcTerm {
  Mesh mesh;
  std::string variable;
  std::string target_dual;
  double coefficient = 0.0;
};

// MpcTerm::new: the target's dual of `variable` ("MpcTerm: `v` is not a primal of the model it
// constrains — it declares [...]") and a new mesh over the given mesh's submeshes.
MpcTerm mpc_term(const Model& target, const Mesh& mesh, const std::string& variable, double coefficient);

class Mpc final : public ConstraintPhysics {
 public:
  Mpc(std::vector<MpcTerm> terms, Mesh multipliers, RelationSense sense);

  const std::vector<MpcTerm>& terms() const { return terms_; }
  RelationSense sense() const { return sense_; }

  // Physics
  std::vector<std::string> primal_vars() const override { return mpc_primal_vars(); }
  std::vector<std::string> dual_vars() const override { return mpc_dual_vars(); }
  // Stiffness: C and Cᵀ of every (multiplier submesh, term) as one literal entry; else nothing.
  std::vector<BlockPlan> build_blocks(BlockKind kind, const std::optional<SubElementFieldHandle>& material) const override;
  std::string type_label() const override;
  std::string describe() const override;

  // ConstraintModel
  std::vector<ConstraintRelation> relations() const override;

 private:
  std::vector<MpcTerm> terms_;
  RelationSense sense_;
};

// Mpc::new. Fails, in this order, with "Mpc: at least one term is required", "Mpc:
// multiplier_mesh must carry at least one node", the Coords failure of an empty mesh, "Mpc:
// multiplier_mesh submesh i must be POI1, got T", then per term k "Mpc: term k mesh and
// multiplier_mesh must share a Coords", "Mpc: multiplier_mesh has a submesh(es) but term k has b",
// "Mpc: term k submesh i must be POI1, got T", "Mpc: term k submesh i has a node(s) but multiplier
// has b".
SubModelHandle mpc(std::vector<MpcTerm> terms, const Mesh& multiplier_mesh, RelationSense sense);

}  // namespace pym
