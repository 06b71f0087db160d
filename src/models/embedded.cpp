/*
 * Ties each distinct node of an immersed mesh to the interpolation of the host cell that contains
 * it, with one equation per node and variable. `embedded` does the checks and the search once and
 * stores node ids and shape values; `build_blocks` and `relations` later turn these bindings into
 * matrix entries and into explicit equations. Index k stands for the same immersed node in the
 * paired points and in the bindings, so their orders must stay aligned. The multipliers are the
 * constraint's primals and the imposed values its duals.
 */
#include "models/embedded.hpp"

#include "base/error.hpp"
#include "models/dirichlet.hpp"
#include "models/naming.hpp"
#include "models/parameter_check.hpp"
#include "models/tied_nodes.hpp"
#include "meshing/geom/locate.hpp"
#include "meshing/barycenter.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Constraint};

}  // namespace

extern constinit const PhysicsKind kEmbeddedKind{PhysicsKind::Table{
    .name = "Embedded",
    .categories = kCategories,
    .constraint = true,
    .variables = multiplier_variables,
}};

Embedded::Embedded(Mesh immersed, Mesh multipliers, Mesh support, std::vector<HostBinding> bindings,
                   std::vector<Component> components)
    : ConstraintPhysics(kEmbeddedKind, std::move(multipliers)),
      immersed_(std::move(immersed)),
      support_(std::move(support)),
      bindings_(std::move(bindings)),
      components_(std::move(components)) {}

SubModelHandle embedded(const Model& target, const Mesh& immersed, const Mesh& host,
                        const std::vector<std::string>& variables, double tol) {
  checked_parameter(ParameterOwner{{}, "embedded"}, "tol", tol, ParameterRange::NonNegative);
  std::vector<Embedded::Component> components;
  for (const std::string& v : variables) {
    std::string dual = constrained_dual(target, v, "Embedded");
    components.push_back({v, std::move(dual), multiplier_name(v), imposed_value_name(v)});
  }
  if (components.empty()) fail("Embedded: at least one component is required");
  const CoordsHandle coords = immersed.coords();
  if (!host.coords().same(coords)) fail("Embedded: immersed and host meshes must share a Coords");
  // Sets the order that `positions`, `located` and `bindings` follow; an index in the error
  // message below refers to this list, not to a node id.
  const std::vector<std::uint32_t> ids = distinct_mesh_nodes(immersed);
  if (ids.empty()) fail("Embedded: immersed mesh carries no node");
  Mesh immersed_mesh = poi1_mesh(coords, ids);
  const std::size_t d = coords.read()->dim();
  const std::vector<double> positions = node_positions(coords, ids);
  std::vector<std::optional<PointLocation>> located = locate_points(host, positions, d, tol);
  std::size_t outside = 0, first = 0;
  // Runs backwards so that the last write to `first` is the smallest index outside. With five
  // nodes and 1 and 3 outside, k = 3 sets first to 3, then k = 1 sets it to 1, and `outside` ends
  // at 2.
  for (std::size_t k = located.size(); k-- > 0;) {
    if (located[k]) continue;
    ++outside;
    first = k;
  }
  if (outside > 0) {
    fail("Embedded: " + std::to_string(outside) + " immersed node(s) lie outside the host mesh (first at index " +
         std::to_string(first) + "); the immersed mesh must be contained in the host");
  }
  std::vector<Embedded::HostBinding> bindings;
  bindings.reserve(located.size());
  // The failure above leaves only optionals that hold a value, so `at->` is defined here.
  // `located` is not read again, so its vectors can be moved out.
  for (std::optional<PointLocation>& at : located) bindings.push_back({std::move(at->nodes), std::move(at->shape_values)});
  Mesh multipliers = mesh_ops::barycenter(immersed_mesh);
  // Must be computed before the return statement, which moves `bindings` into the record.
  const std::vector<std::uint32_t> support = tie_support_ids<Embedded::HostBinding>(ids, bindings);
  return SubModel::make<Embedded>(std::move(immersed_mesh), std::move(multipliers), poi1_mesh(coords, support),
                                  std::move(bindings), std::move(components));
}

std::vector<std::string> Embedded::primal_vars() const {
  std::vector<std::string> out;
  for (const Component& c : components_) out.push_back(c.multiplier);
  return out;
}

std::vector<std::string> Embedded::dual_vars() const {
  std::vector<std::string> out;
  for (const Component& c : components_) out.push_back(c.imposed_value);
  return out;
}

std::vector<BlockPlan> Embedded::build_blocks(BlockKind kind, const std::optional<SubElementFieldHandle>&) const {
  std::vector<BlockPlan> out;
  // The constraint contributes to the stiffness alone; another kind gets an empty plan, not an
  // error.
  if (kind != BlockKind::Stiffness) return out;
  std::vector<std::uint32_t> tied, mults;
  {
    // The ids are copied out so that the paired view ends with this scope, before the blocks are
    // built.
    const PairedPoints at(immersed_, multipliers_);
    tied.assign(at.first().begin(), at.first().end());
    mults.assign(at.second().begin(), at.second().end());
  }
  PYM_ASSERT(tied.size() >= bindings_.size() && mults.size() >= bindings_.size(),
             "Embedded: fewer immersed or multiplier nodes than host bindings");
  std::size_t entries = 0;
  // One entry per host node plus one for the immersed node itself: a four-node host cell counts 5.
  // The total is the same for each component, so it is computed once.
  for (const HostBinding& b : bindings_) entries += b.nodes.size() + 1;
  std::vector<SubMatrix> blocks;
  for (const Component& c : components_) {
    const std::string key_names[] = {c.variable, c.target_dual, c.multiplier, c.imposed_value};
    // Only submesh 0 of the multiplier and support meshes is used, so each must hold all its nodes
    // there.
    TiePair pair(multipliers_.sub(0), support_.sub(0), c.imposed_value, {c.variable}, {c.target_dual}, c.multiplier,
                 key_names);
    pair.reserve(entries);
    for (std::size_t k = 0; k < bindings_.size(); ++k) {
      const HostBinding& b = bindings_[k];
      // One row of the constraint: 1 on the immersed node, minus the shape value on each host
      // node. Halfway along a two-node segment the weights are 0.5 and 0.5, giving u(a) − 0.5
      // u(h0) − 0.5 u(h1) = g.
      pair.add(mults[k], tied[k], 0, 1.0);
      for (std::size_t i = 0; i < std::min(b.nodes.size(), b.weights.size()); ++i)
        pair.add(mults[k], b.nodes[i], 0, -b.weights[i]);
    }
    auto [cb, ct] = std::move(pair).take();
    blocks.push_back(std::move(cb));
    blocks.push_back(std::move(ct));
  }
  out.push_back(BlockPlan::literal(std::move(blocks)));
  return out;
}

// States the same equations as `build_blocks`, with the same coefficients and signs; a change to
// one has to be made in the other. With 3 nodes and 2 components, relation 4 is component 1 at
// node 1.
std::vector<ConstraintRelation> Embedded::relations() const {
  std::vector<ConstraintRelation> out;
  out.reserve(bindings_.size() * components_.size());
  const PairedPoints at(immersed_, multipliers_);
  PYM_ASSERT(at.first().size() >= bindings_.size() && at.second().size() >= bindings_.size(),
             "Embedded: fewer immersed or multiplier nodes than host bindings");
  for (const Component& c : components_) {
    for (std::size_t k = 0; k < bindings_.size(); ++k) {
      const HostBinding& b = bindings_[k];
      ConstraintRelation rel;
      rel.multiplier = at.second()[k];
      rel.imposed_value = c.imposed_value;
      const std::size_t n = std::min(b.nodes.size(), b.weights.size());
      rel.terms.reserve(n + 1);
      rel.terms.push_back(RelationTerm{at.first()[k], c.variable, c.target_dual, 1.0});
      for (std::size_t i = 0; i < n; ++i)
        rel.terms.push_back(RelationTerm{b.nodes[i], c.variable, c.target_dual, -b.weights[i]});
      rel.sense = RelationSense::Equal;
      out.push_back(std::move(rel));
    }
  }
  return out;
}

std::string Embedded::type_label() const {
  return "SubModel<Embedded>: " + std::to_string(bindings_.size()) + " immersed node(s), " +
         std::to_string(components_.size()) + " component(s)";
}

std::string Embedded::describe() const {
  std::string out = "SubModel<Embedded>\n  immersed nodes: " + std::to_string(bindings_.size()) + "\n  components:";
  for (const Component& c : components_) {
    out += "\n    " + c.variable + " (dual " + c.target_dual + ", multiplier " + c.multiplier + ", imposed " +
           c.imposed_value + ")";
  }
  return out;
}

}  // namespace pym
