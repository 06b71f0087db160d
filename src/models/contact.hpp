// Contact: frictionless, linearised contact of the nodes of a slave mesh against an oriented
// master surface, one unilateral relation per slave node through a Lagrange multiplier.
//
// Each distinct slave node s is paired at build time with its nearest master facet (its nodes h_j,
// the weights w_j of the projection, the unit normal n and the initial signed gap g₀); the relation
// reads Σ_o n_o·(u_o(s) − Σ_j w_j·u_o(h_j)) ≥ g, g read from the load field in "contact_gap" at the
// slave's multiplier node (Model::contact_gaps writes −g₀ there).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "containers/mesh.hpp"
#include "models/dirichlet.hpp"
#include "models/physics.hpp"
#include "models/sub_model.hpp"

namespace pym {

std::vector<std::string> contact_primal_vars();  // "lambda_contact"
std::vector<std::string> contact_dual_vars();    // "contact_gap"

class Contact final : public ConstraintPhysics {
 public:
  // One displacement component and its dual row in the target.
  struct Component {
    std::string variable;
    std::string target_dual;
  };
  // A slave node's master facet.
  struct Pairing {
    std::vector<std::uint32_t> nodes;
    std::vector<double> weights;
    std::vector<double> normal;
    double gap = 0.0;
  };

  Contact(Mesh slaves, Mesh multipliers, Mesh support, std::vector<Pairing> pairings,
          std::vector<Component> components);

  const Mesh& slave_mesh() const { return slaves_; }
  const Mesh& support_mesh() const { return support_; }
  const std::vector<Pairing>& pairings() const { return pairings_; }
  const std::vector<Component>& components() const { return components_; }

  // Physics
  std::vector<std::string> primal_vars() const override { return contact_primal_vars(); }
  std::vector<std::string> dual_vars() const override { return contact_dual_vars(); }
  // Stiffness: one literal pair C, Cᵀ over every slave; else nothing.
  std::vector<BlockPlan> build_blocks(BlockKind kind, const std::optional<SubElementFieldHandle>& material) const override;
  std::string type_label() const override;
  std::string describe() const override;

  // ConstraintModel
  // One ">=" relation per slave node, carrying its initial gap.
  std::vector<ConstraintRelation> relations() const override;

 private:
  Mesh slaves_;
  Mesh support_;
  std::vector<Pairing> pairings_;
  std::vector<Component> components_;
};

// Contact::new. Fails, in this order, with "Contact: `v` is not a primal of the model it constrains
// — it declares [...]", the Coords failure of a mesh without submeshes, "Contact: slave and master
// meshes must share a Coords", "Contact: c component(s) for a d-D space — the normal couples every
// displacement component, give one variable name per dimension, in ambient order",
// "Contact: slave mesh carries no node", then the failures of the node positions and of
// project_points, "Contact: every slave node lies behind the master surface …" (a master given in
// the reverse node order: every slave node behind it, or on it with its cells of `slave` behind
// it), then the failures of barycenter. Creates one multiplier node per slave
// node. A facet's normal is its tangent turned clockwise in 2-D (a SEG2 a→b faces the right of
// a→b), its right-hand normal in 3-D; the slave side is the side it points to.
SubModelHandle contact(const Model& target, const Mesh& slave, const Mesh& master,
                       const std::vector<std::string>& variables);

}  // namespace pym
