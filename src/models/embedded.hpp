// Embedded: every node of an immersed mesh tied to the interpolation of a host mesh that shares none
// of its nodes, u(a) − Σ_i N_i(a)·u(h_i) = g per tied variable, through one Lagrange multiplier
// per immersed node and variable ("lambda_<v>", right-hand side "imposed_<v>").
//
// The host cell of each distinct immersed node and its shape values there are found once, at
// build time; one literal pair per variable.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "containers/mesh.hpp"
#include "models/dirichlet.hpp"
#include "models/physics.hpp"
#include "models/sub_model.hpp"

namespace pym {

class Embedded final : public ConstraintPhysics {
 public:
  // An immersed node's host cell: its node ids and the shape values at the node.
  struct HostBinding {
    std::vector<std::uint32_t> nodes;
    std::vector<double> weights;
  };
  struct Component {
    std::string variable;
    std::string target_dual;
    std::string multiplier;     // "lambda_<variable>"
    std::string imposed_value;  // "imposed_<variable>"
  };

  Embedded(Mesh immersed, Mesh multipliers, Mesh support, std::vector<HostBinding> bindings,
           std::vector<Component> components);

  const Mesh& immersed_mesh() const { return immersed_; }
  const Mesh& support_mesh() const { return support_; }
  const std::vector<HostBinding>& host_bindings() const { return bindings_; }
  const std::vector<Component>& components() const { return components_; }

  // Physics
  std::vector<std::string> primal_vars() const override;
  std::vector<std::string> dual_vars() const override;
  // Stiffness: C₁, C₁ᵀ, C₂, C₂ᵀ, … one pair per component; else nothing.
  std::vector<BlockPlan> build_blocks(BlockKind kind, const std::optional<SubElementFieldHandle>& material) const override;
  std::string type_label() const override;
  std::string describe() const override;

  // ConstraintModel
  // n × c equalities, component-major.
  std::vector<ConstraintRelation> relations() const override;

 private:
  Mesh immersed_;
  Mesh support_;
  std::vector<HostBinding> bindings_;
  std::vector<Component> components_;
};

// Embedded::new. Fails, in this order, with "Embedded: `v` is not a primal of the model it
// constrains — it declares [...]", "Embedded: at least one component is required", the Coords
// failure of a mesh without submeshes, "Embedded: immersed and host meshes must share a Coords",
// "Embedded: immersed mesh carries no node", the failures of the node positions and of
// locate_points, then "Embedded: {} immersed node(s) lie outside the host mesh (first at index {});
// the immersed mesh must be contained in the host". Creates one multiplier node per immersed node.
SubModelHandle embedded(const Model& target, const Mesh& immersed, const Mesh& host,
                        const std::vector<std::string>& variables, double tol);

}  // namespace pym
