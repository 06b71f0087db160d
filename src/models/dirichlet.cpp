// Dirichlet: Lagrange-multiplier constraints "lambda_<v>" paired with "imposed_<v>".
#include "models/dirichlet.hpp"

#include "models/naming.hpp"
#include "models/physics_kind.hpp"
#include "containers/field.hpp"
#include "models/queries.hpp"
#include "ops/matrix/literal_block.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Constraint};

}  // namespace

extern constinit const PhysicsKind kDirichletKind{PhysicsKind::Table{
    .name = "Dirichlet",
    .categories = kCategories,
    .constraint = true,
    .variables = multiplier_variables,
}};

std::vector<BlockSpec> constraint_block_layouts() { return {BlockSpec::constraint()}; }

// Looks the variable up among the target's primals and returns the name of its dual. The failure
// text lists the valid names, with `who` naming the calling constraint.
std::string constrained_dual(const Model& target, const std::string& variable, std::string_view who) {
  std::optional<std::string> dual = model::dual_of(target, variable);
  if (!dual) {
    fail(std::string(who) + ": `" + variable + "` is not a primal of the model it constrains \u2014 it declares " +
         name_list(model::primal_vars(target)));
  }
  return std::move(*dual);
}

void check_pair_index(std::size_t i, std::size_t n) {
  if (i >= n) fail("index " + std::to_string(i) + " out of bounds (len=" + std::to_string(n) + ")");
}

// Members are initialised in the order of their declaration, and variable_ is declared before
// multiplier_ and imposed_value_. Both names are built from the member because the parameter has
// already been moved from, so that order must stay.
Dirichlet::Dirichlet(std::string variable, std::string target_dual, Mesh imposed, Mesh multipliers,
                     RelationSense sense)
    : ConstraintPhysics(kDirichletKind, std::move(multipliers)),
      variable_(std::move(variable)),
      target_dual_(std::move(target_dual)),
      multiplier_(multiplier_name(variable_)),
      imposed_value_(imposed_value_name(variable_)),
      imposed_(std::move(imposed)),
      sense_(sense) {}

SubModelHandle dirichlet(const Model& target, const std::string& variable, const Mesh& imposed_mesh,
                         const Mesh& multiplier_mesh, RelationSense sense) {
  std::string dual = constrained_dual(target, variable, "Dirichlet");
  // This also rejects a mesh made only of empty submeshes, since it counts cells and not
  // submeshes.
  if (imposed_mesh.cell_count() == 0) fail("Dirichlet: imposed_mesh must constrain at least one node");
  const std::size_t n = imposed_mesh.size();
  if (n != multiplier_mesh.size()) {
    fail("Dirichlet: imposed_mesh has " + std::to_string(n) + " submesh(es) but multiplier_mesh has " +
         std::to_string(multiplier_mesh.size()));
  }
  // Node numbers are positions in a Coords, so numbers from two different Coords could not be used
  // side by side in one constraint.
  if (!imposed_mesh.coords().same(multiplier_mesh.coords()))
    fail("Dirichlet: imposed_mesh and multiplier_mesh must share a Coords");
  // Submesh i of one mesh is matched with submesh i of the other. The types are checked before the
  // counts because only for POI1 is the cell count also the node count.
  for (std::size_t i = 0; i < n; ++i) {
    const auto [imposed_type, imposed_cells] = SubMesh::type_and_cells(imposed_mesh.subs()[i]);
    const auto [multiplier_type, multiplier_cells] = SubMesh::type_and_cells(multiplier_mesh.subs()[i]);
    const std::string at = std::to_string(i);
    if (imposed_type != ElementType::POI1) {
      fail("Dirichlet: imposed_mesh submesh " + at + " must be POI1, got " +
           std::string(element_type_name(imposed_type)));
    }
    if (multiplier_type != ElementType::POI1) {
      fail("Dirichlet: multiplier_mesh submesh " + at + " must be POI1, got " +
           std::string(element_type_name(multiplier_type)));
    }
    // Nodes are paired by rank, so with unequal counts some node would be left without a partner.
    if (imposed_cells != multiplier_cells) {
      fail("Dirichlet: submesh " + at + " has " + std::to_string(imposed_cells) + " constrained node(s) but " +
           std::to_string(multiplier_cells) + " multiplier(s)");
    }
  }
  // The record gets Mesh objects of its own, built over the same submesh handles.
  return SubModel::make<Dirichlet>(variable, std::move(dual), Mesh::from_subs(imposed_mesh.subs()),
                                   Mesh::from_subs(multiplier_mesh.subs()), sense);
}

std::vector<BlockPlan> Dirichlet::build_blocks(BlockKind kind, const std::optional<SubElementFieldHandle>&) const {
  std::vector<BlockPlan> out;
  // A constraint contributes only to the stiffness, so any other kind gets an empty plan, not an
  // error.
  if (kind != BlockKind::Stiffness) return out;
  std::vector<SubMatrix> blocks;
  for (std::size_t i = 0; i < imposed_.size(); ++i) {
    // dirichlet() has compared the two lengths, but the constructor takes its meshes as given, so
    // the index is checked before it is used on the other list.
    check_pair_index(i, multipliers_.size());
    // The coefficient 1.0 must match the one in relations(), as both describe the same constraint.
    // The multiplier submesh goes first because it gives the rows of C.
    auto [c, ct] = literal_block(multipliers_.subs()[i], imposed_.subs()[i], variable_, target_dual_, multiplier_,
                                 imposed_value_, 1.0);
    blocks.push_back(std::move(c));
    blocks.push_back(std::move(ct));
  }
  // All pairs go into a single literal plan, in the order C, then its transpose, submesh pair by
  // submesh pair.
  out.push_back(BlockPlan::literal(std::move(blocks)));
  return out;
}

// Gives one relation per constrained node, ordered by submesh and then by node rank. It reads the
// connectivity afresh on each call.
std::vector<ConstraintRelation> Dirichlet::relations() const {
  std::vector<ConstraintRelation> out;
  out.reserve(imposed_.cell_count());
  for (std::size_t i = 0; i < imposed_.size(); ++i) {
    check_pair_index(i, multipliers_.size());
    const SubMeshHandle& a = imposed_.subs()[i];
    const SubMeshHandle& b = multipliers_.subs()[i];
    // The set lives for one submesh pair, so its locks are held while the connectivities are read
    // and released before the next pair is locked.
    LockSet locks;
    read_lock_supports(locks, a, b);  // the order literal_block takes them in
    const auto constrained = a.unlocked().connectivity();
    const auto multipliers = b.unlocked().connectivity();
    // The shorter length bounds the loop, so neither connectivity is read past its end.
    for (std::size_t r = 0; r < std::min(constrained.size(), multipliers.size()); ++r) {
      ConstraintRelation rel;
      rel.multiplier = multipliers[r];
      rel.imposed_value = imposed_value_;
      // A single term with coefficient 1 makes the left side of the relation the nodal value
      // itself.
      rel.terms.push_back(RelationTerm{constrained[r], variable_, target_dual_, 1.0});
      rel.sense = sense_;
      out.push_back(std::move(rel));
    }
  }
  return out;
}

std::string Dirichlet::type_label() const {
  return "SubModel<Dirichlet(" + variable_ + ")>: " + std::to_string(imposed_.cell_count()) + " constrained node(s)";
}

std::string Dirichlet::describe() const {
  return "SubModel<Dirichlet(" + variable_ + ")>\n  primal var(s): " + multiplier_ +
         " (multiplier)\n  dual var(s):   " + imposed_value_ + " (imposed value)\n  targets primary dual: " +
         target_dual_ + "\n  sense: " + std::string(relation_sense_text(sense_)) +
         "\n  constrained: " + std::to_string(imposed_.cell_count()) +
         " node(s)\n  multipliers: " + std::to_string(multipliers_.cell_count()) + " node(s)";
}

}  // namespace pym
