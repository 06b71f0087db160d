/*
 * Creates linear relations between nodal variables and expands them for assembly. mpc_term binds a
 * variable to its dual, mpc checks that all the meshes line up and builds the sub-model, then
 * build_blocks emits matrices and relations lists the same constraints row by row. Both outputs
 * rely on the pairing that mpc checks: submesh i and cell r designate the same relation in the
 * multiplier mesh and in every term mesh.
 */
#include "models/mpc.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "base/error.hpp"
#include "base/format.hpp"
#include "models/dirichlet.hpp"
#include "ops/matrix/literal_block.hpp"

namespace pym {
namespace {

constexpr PhysicsCategory kCategories[] = {PhysicsCategory::Constraint};

}  // namespace

std::vector<std::string> mpc_primal_vars() { return {"lambda_mpc"}; }
std::vector<std::string> mpc_dual_vars() { return {"mpc_rhs"}; }

// A const object at namespace scope has internal linkage unless declared extern, which lets other
// source files refer to this one. With constinit it is initialized at compile time, so it is ready
// before any dynamic initializer runs.
extern constinit const PhysicsKind kMpcKind{PhysicsKind::Table{
    .name = "Mpc",
    .categories = kCategories,
    .constraint = true,
}};

// The dual is resolved first, so a variable the target does not declare is refused before a term
// exists. The term gets its own mesh list over the same submesh handles.
MpcTerm mpc_term(const Model& target, const Mesh& mesh, const std::string& variable, double coefficient) {
  std::string dual = constrained_dual(target, variable, "MpcTerm");
  return MpcTerm{Mesh::from_subs(mesh.subs()), variable, std::move(dual), coefficient};
}

// Checks nothing itself; the agreement between terms and multipliers is established by mpc before
// it constructs the object.
Mpc::Mpc(std::vector<MpcTerm> terms, Mesh multipliers, RelationSense sense)
    : ConstraintPhysics(kMpcKind, std::move(multipliers)), terms_(std::move(terms)), sense_(sense) {}

SubModelHandle mpc(std::vector<MpcTerm> terms, const Mesh& multiplier_mesh, RelationSense sense) {
  if (terms.empty()) fail("Mpc: at least one term is required");
  if (multiplier_mesh.cell_count() == 0) fail("Mpc: multiplier_mesh must carry at least one node");
  const CoordsHandle coords = multiplier_mesh.coords();
  std::vector<std::size_t> counts;
  // A POI1 cell holds one node, so counts[i] is both the node count and the number of relations of
  // multiplier submesh i. The terms are compared with it below.
  for (std::size_t i = 0; i < multiplier_mesh.size(); ++i) {
    const auto [type, cells] = SubMesh::type_and_cells(multiplier_mesh.subs()[i]);
    if (type != ElementType::POI1) {
      fail("Mpc: multiplier_mesh submesh " + std::to_string(i) + " must be POI1, got " +
           std::string(element_type_name(type)));
    }
    counts.push_back(cells);
  }
  for (std::size_t k = 0; k < terms.size(); ++k) {
    const Mesh& mesh = terms[k].mesh;
    const std::string term = "Mpc: term " + std::to_string(k);
    if (!mesh.coords().same(coords)) fail(term + " mesh and multiplier_mesh must share a Coords");
    // Must precede the loop below, which reads counts[i] for each submesh of the term.
    if (mesh.size() != counts.size()) {
      fail("Mpc: multiplier_mesh has " + std::to_string(counts.size()) + " submesh(es) but term " +
           std::to_string(k) + " has " + std::to_string(mesh.size()));
    }
    for (std::size_t i = 0; i < mesh.size(); ++i) {
      const auto [type, cells] = SubMesh::type_and_cells(mesh.subs()[i]);
      const std::string sub = term + " submesh " + std::to_string(i);
      if (type != ElementType::POI1) fail(sub + " must be POI1, got " + std::string(element_type_name(type)));
      // Compared per submesh, not in total: with multiplier submeshes of 3 and 2 nodes, a term
      // with 2 and 3 nodes is refused at submesh 0 although both hold 5.
      if (cells != counts[i]) {
        fail(sub + " has " + std::to_string(cells) + " node(s) but multiplier has " + std::to_string(counts[i]));
      }
    }
  }
  return SubModel::make<Mpc>(std::move(terms), Mesh::from_subs(multiplier_mesh.subs()), sense);
}

// Kinds other than Stiffness give an empty plan rather than an error, and the material argument is
// not used.
std::vector<BlockPlan> Mpc::build_blocks(BlockKind kind, const std::optional<SubElementFieldHandle>&) const {
  std::vector<BlockPlan> out;
  if (kind != BlockKind::Stiffness) return out;
  const std::string multiplier = mpc_primal_vars()[0], imposed = mpc_dual_vars()[0];
  std::vector<SubMatrix> blocks;
  for (std::size_t i = 0; i < multipliers_.size(); ++i) {
    for (const MpcTerm& t : terms_) {
      check_pair_index(i, t.mesh.size());
      // Yields the matrix and its transpose for one multiplier submesh and one term. Two submeshes
      // and three terms give 2 * 3 * 2 = 12 matrices, ordered by submesh, then term, with C ahead
      // of Cᵀ.
      auto [c, ct] = literal_block(multipliers_.subs()[i], t.mesh.subs()[i], t.variable, t.target_dual, multiplier,
                                   imposed, t.coefficient);
      blocks.push_back(std::move(c));
      blocks.push_back(std::move(ct));
    }
  }
  out.push_back(BlockPlan::literal(std::move(blocks)));
  return out;
}

std::vector<ConstraintRelation> Mpc::relations() const {
  const std::string imposed = mpc_dual_vars()[0];
  std::vector<ConstraintRelation> out;
  for (std::size_t i = 0; i < multipliers_.size(); ++i) {
    // Submesh i of every mesh, each distinct handle read-locked once, in address order.
    std::vector<const SubMeshHandle*> subs = {&multipliers_.subs()[i]};
    for (const MpcTerm& t : terms_) {
      check_pair_index(i, t.mesh.size());
      subs.push_back(&t.mesh.subs()[i]);
    }
    // The sorted copy serves the locking only. `subs` must keep its order, because slot 0 is the
    // multiplier and slot k + 1 is term k when the connectivities are read.
    std::vector<const SubMeshHandle*> order = subs;
    std::sort(order.begin(), order.end(), [](const SubMeshHandle* a, const SubMeshHandle* b) {
      // std::less gives a total order even for pointers to unrelated objects, which the built-in
      // comparison does not promise. Taking locks in one common order keeps threads from waiting
      // on each other in a cycle.
      return std::less<const void*>()(a->identity(), b->identity());
    });
    // The unlocked() reads below rely on these locks, which are held until all rows of submesh i
    // are built.
    LockSet locks;
    for (const SubMeshHandle* h : order) locks.read(*h);
    const auto mult = subs[0]->unlocked().connectivity();
    // Row r takes entry r of each mesh. With multiplier nodes {10, 11} and terms on {1, 2} with
    // coefficient 1.0 and {5, 6} with -1.0, r = 1 gives multiplier 11, 1.0 at node 2 and -1.0 at
    // node 6.
    for (std::size_t r = 0; r < mult.size(); ++r) {
      ConstraintRelation rel;
      rel.multiplier = mult[r];
      rel.imposed_value = imposed;
      rel.terms.reserve(terms_.size());
      for (std::size_t k = 0; k < terms_.size(); ++k) {
        const auto nodes = subs[k + 1]->unlocked().connectivity();
        PYM_ASSERT(r < nodes.size(), "Mpc: a term submesh shorter than its multiplier submesh");
        rel.terms.push_back(RelationTerm{nodes[r], terms_[k].variable, terms_[k].target_dual, terms_[k].coefficient});
      }
      rel.sense = sense_;
      out.push_back(std::move(rel));
    }
  }
  return out;
}

std::string Mpc::type_label() const {
  return "SubModel<Mpc>: " + std::to_string(multipliers_.cell_count()) + " relation(s), " +
         std::to_string(terms_.size()) + " term(s) each";
}

std::string Mpc::describe() const {
  std::string out = "SubModel<Mpc>\n  primal var(s): " + mpc_primal_vars()[0] + " (multiplier)\n  dual var(s):   " +
                    mpc_dual_vars()[0] + " (imposed value / g)\n  sense: " + std::string(relation_sense_text(sense_)) +
                    "\n  relations: " + std::to_string(multipliers_.cell_count()) + "\n  terms:";
  for (const MpcTerm& t : terms_) {
    out += "\n    ";
    // Testing the sign bit instead of `< 0` also keeps the plus away from -0.0. A coefficient of
    // 2.5 gets a leading plus.
    if (!std::signbit(t.coefficient)) out += '+';
    append_shortest(out, t.coefficient);
    out += " \u00b7 " + t.variable + " (dual " + t.target_dual + ")";
  }
  return out;
}

}  // namespace pym
