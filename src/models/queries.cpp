/*
 * Answers questions about a model by walking its sub-models under read locks: variable names, dual
 * partners, categories, spaces and multiplier meshes. The right-hand-side queries share one path.
 * choose_constraint finds the single matching sub-model, ConstraintContext locks it and copies its
 * relations, RhsTable gathers one value per multiplier node and slot, and build_rhs_field spreads
 * the table over the multiplier supports. Callers name relations by node, by index or, for
 * contact, through the initial gaps.
 */
#include "models/queries.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/error.hpp"
#include "base/format.hpp"
#include "models/physics_catalogue.hpp"

namespace pym::model {
namespace {

std::vector<std::string> unique_names(const Model& model, bool primal) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const SubModelHandle& h : model.subs()) {
    auto sub = h.read();
    // The set keeps its own copy of each name, so the original can then be moved into the result.
    // Names keep the order in which they are first met, across the whole model.
    for (std::string& n : primal ? sub->record().primal_vars() : sub->record().dual_vars())
      if (seen.insert(n).second) out.push_back(std::move(n));
  }
  return out;
}

// The right-hand-side table: (multiplier node, slot) → value, each key once.
class RhsTable {
 public:
  explicit RhsTable(std::string op) : op_(std::move(op)) {}

  // Repeating a value for a key is harmless, so several nodes of one relation may all impose 0.5;
  // 0.5 followed by 0.7 fails. The comparison is exact, without tolerance.
  void record(std::uint32_t node, const std::string& slot, double g) {
    auto [it, inserted] = values_.try_emplace({node, slot}, g);
    if (inserted || it->second == g) return;
    fail(op_ + ": conflicting values (" + format_number(it->second) + " and " + format_number(g) +
         ") for the same relation (multiplier node " + std::to_string(node) + ", slot " + slot + ")");
  }
  const std::map<std::pair<std::uint32_t, std::string>, double>& values() const { return values_; }

 private:
  std::string op_;
  std::map<std::pair<std::uint32_t, std::string>, double> values_;
};

enum class Wanted : std::uint8_t { AnyConstraint, Contact };

// The single constraint (or Contact) sub-model of a model.
SubModelHandle choose_constraint(const Model& model, Wanted wanted) {
  const SubModelHandle* chosen = nullptr;
  for (const SubModelHandle& h : model.subs()) {
    bool match = false;
    {
      auto sub = h.read();
      match = wanted == Wanted::Contact ? sub->kind() == kContactKind
                                        : sub->record().constraint_model() != nullptr;
    }
    if (!match) continue;
    // A second match is an error rather than a tie settled by order, since the imposed values
    // could belong to either sub-model.
    if (chosen != nullptr) {
      if (wanted == Wanted::Contact) {
        fail("contact_gaps: model holds several contact sub-models; call it on a single-contact model (the "
             "`contact` object)");
      }
      fail("constraint_rhs: model holds several constraint sub-models; call it on a single-constraint model (e.g. "
           "the `dirichlet` / `mpc` object)");
    }
    chosen = &h;
  }
  if (chosen == nullptr) {
    if (wanted == Wanted::Contact) fail("contact_gaps: model holds no contact sub-model");
    fail("constraint_rhs: model holds no constraint sub-model");
  }
  return *chosen;
}

// The chosen constraint, read-locked for the rest of the query, with its duals and relations.
struct ConstraintContext {
  explicit ConstraintContext(SubModelHandle h) : handle(std::move(h)), guard(handle.read()) {
    const ConstraintModel* c = guard->record().constraint_model();
    PYM_ASSERT(c != nullptr, "constraint_rhs: the chosen sub-model declares no ConstraintModel");
    constraint = c;
    duals = guard->record().dual_vars();
    if (duals.empty()) fail("constraint_rhs: the constraint owns no dual (imposed-value) variable");
    relations = c->relations();
  }

  // The handle must stay declared before the guard: members are initialised in this order, and the
  // guard is obtained from the handle. The constraint pointer comes from the guarded record, so it
  // should not be used beyond the guard's life.
  SubModelHandle handle;
  SubModelHandle::Read guard;
  const ConstraintModel* constraint = nullptr;
  std::vector<std::string> duals;
  std::vector<ConstraintRelation> relations;
};

NodeField build_rhs_field(const ConstraintContext& ctx, const RhsTable& table) {
  const Mesh multipliers = multiplier_mesh(*ctx.guard);
  NodeField out;
  for (const SubMeshHandle& support : multipliers.subs()) {
    // Each zone carries all the duals as components, even those for which the table has no value.
    SubNodeField zone = SubNodeField::create(support, ctx.duals);
    {
      auto s = support.read();
      for (const auto& [key, g] : table.values()) {
        // Keys are matched against every support. A node lying on several supports is written in
        // each, and a node or slot missing from this one is skipped without an error.
        const std::optional<std::uint32_t> row = s->node_position(key.first);
        if (!row) continue;
        const std::optional<std::size_t> c = zone.find_component(key.second);
        if (!c) continue;
        zone.set(*row, *c, g);
      }
    }
    out.add_sub(SubNodeFieldHandle::make(std::move(zone)));
  }
  return out;
}

// Shared by constraint_rhs_by_index and contact_gaps. Two relations may lead to the same
// multiplier node and slot, in which case the table accepts them only with equal values.
NodeField rhs_by_index(const ConstraintContext& ctx, std::span<const std::pair<std::size_t, double>> imposed) {
  RhsTable table("constraint_rhs_by_index");
  const std::size_t n = ctx.relations.size();
  for (const auto& [r, g] : imposed) {
    if (r >= n) {
      fail("constraint_rhs_by_index: relation index " + std::to_string(r) + " out of range (this constraint has " +
           std::to_string(n) + " relation(s))");
    }
    const ConstraintRelation& rel = ctx.relations[r];
    table.record(rel.multiplier, rel.imposed_value, g);
  }
  return build_rhs_field(ctx, table);
}

}  // namespace

// Primal and dual are paired by position in their two lists. With three primals and one dual, the
// variable at position 0 has a partner, while those at 1 and 2 give nullopt, as an unknown name
// does.
std::optional<std::string> dual_of(const SubModel& sub, std::string_view variable) {
  const std::vector<std::string> primals = sub.record().primal_vars();
  const auto it = std::find(primals.begin(), primals.end(), variable);
  if (it == primals.end()) return std::nullopt;
  const auto i = static_cast<std::size_t>(it - primals.begin());
  std::vector<std::string> duals = sub.record().dual_vars();
  if (i >= duals.size()) return std::nullopt;
  return std::move(duals[i]);
}

// The first sub-model that yields a dual wins. One that knows the variable but has no partner for
// it does not stop the search.
std::optional<std::string> dual_of(const Model& model, std::string_view variable) {
  for (const SubModelHandle& h : model.subs()) {
    auto sub = h.read();
    if (std::optional<std::string> d = dual_of(*sub, variable)) return d;
  }
  return std::nullopt;
}

std::vector<std::string> primal_vars(const Model& model) { return unique_names(model, true); }
std::vector<std::string> dual_vars(const Model& model) { return unique_names(model, false); }

// The kept sub-models are passed on as the same handles, in model order. One with several tags is
// kept if any of them matches, and the result may be empty.
Model filter(const Model& model, PhysicsCategory category) {
  Model out;
  for (const SubModelHandle& h : model.subs()) {
    bool keep = false;
    {
      auto sub = h.read();
      const std::span<const PhysicsCategory> tags = sub->record().physics();
      keep = std::find(tags.begin(), tags.end(), category) != tags.end();
    }
    if (keep) out.push(h);
  }
  return out;
}

// Sub-models without a behavior, such as pure constraints, add no space. Finding none at all is an
// error, so callers never receive an empty list.
std::vector<SubSpaceHandle> fespace(const Model& model) {
  std::vector<SubSpaceHandle> out;
  for (const SubModelHandle& h : model.subs()) {
    auto sub = h.read();
    if (const Behavior* b = sub->record().behavior()) out.push_back(b->fespace());
  }
  if (out.empty()) fail("Model::fespace: model has no domain sub-model to integrate on");
  return out;
}

// A sub-model that is not a constraint gives an empty mesh rather than a failure.
Mesh multiplier_mesh(const SubModel& sub) {
  Mesh out;
  if (const ConstraintModel* c = sub.record().constraint_model())
    for (const SubMeshHandle& s : c->multiplier_submesh().subs()) out.add_sub(s);
  return out;
}

Mesh multiplier_mesh(const Model& model) {
  Mesh out;
  for (const SubModelHandle& h : model.subs()) {
    auto sub = h.read();
    if (const ConstraintModel* c = sub->record().constraint_model())
      for (const SubMeshHandle& s : c->multiplier_submesh().subs()) out.add_sub(s);
  }
  return out;
}

NodeField constraint_rhs(const Model& model, std::span<const std::pair<std::uint32_t, double>> imposed) {
  const ConstraintContext ctx(choose_constraint(model, Wanted::AnyConstraint));
  // Marks a node that appears in more than one relation; it cannot collide with a real relation
  // index.
  constexpr std::size_t kSeveral = std::numeric_limits<std::size_t>::max();
  std::unordered_map<std::uint32_t, std::size_t> keyed;
  for (std::size_t r = 0; r < ctx.relations.size(); ++r) {
    // With relation 0 on nodes 4 and 5 and relation 1 on 5 and 6, node 4 maps to 0, node 6 to 1
    // and node 5 to kSeveral. A node repeated inside one relation stays unambiguous.
    for (const RelationTerm& t : ctx.relations[r].terms) {
      auto [it, inserted] = keyed.try_emplace(t.node, r);
      if (!inserted && it->second != r) it->second = kSeveral;
    }
  }
  const std::string name(ctx.guard->record().name());
  RhsTable table("constraint_rhs");
  for (const auto& [node, g] : imposed) {
    const auto it = keyed.find(node);
    if (it == keyed.end()) {
      fail("constraint_rhs: node " + std::to_string(node) + " is not constrained by this " + name);
    }
    // Ambiguity is reported only for nodes the caller imposes; other shared nodes do no harm.
    if (it->second == kSeveral) {
      fail("constraint_rhs: node " + std::to_string(node) + " keys several relations of this " + name +
           " — node keying is ambiguous, use constraint_rhs_by_index");
    }
    const ConstraintRelation& rel = ctx.relations[it->second];
    table.record(rel.multiplier, rel.imposed_value, g);
  }
  return build_rhs_field(ctx, table);
}

// Works where node keying is ambiguous, because the index designates one relation in the
// constraint's own order.
NodeField constraint_rhs_by_index(const Model& model, std::span<const std::pair<std::size_t, double>> imposed) {
  const ConstraintContext ctx(choose_constraint(model, Wanted::AnyConstraint));
  return rhs_by_index(ctx, imposed);
}

NodeField contact_gaps(const Model& model) {
  const ConstraintContext ctx(choose_constraint(model, Wanted::Contact));
  std::vector<std::pair<std::size_t, double>> gaps;
  gaps.reserve(ctx.relations.size());
  for (std::size_t j = 0; j < ctx.relations.size(); ++j) {
    const std::optional<double>& g0 = ctx.relations[j].initial_gap;
    PYM_ASSERT(g0.has_value(), "contact_gaps: a contact relation carries no initial gap");
    // The sign flips: an initial gap of 0.2 is imposed as -0.2. Each relation gets an entry, so
    // the index check in rhs_by_index always passes.
    gaps.emplace_back(j, -*g0);
  }
  return rhs_by_index(ctx, gaps);
}

// Only dual names are searched, so a primal name gives nullopt unless some sub-model also uses it
// as a dual. The first owner decides, and only the first of its categories is returned.
std::optional<PhysicsCategory> find_sub_model_by_variable(std::span<const SubModelHandle> subs,
                                                          std::string_view name) {
  for (const SubModelHandle& h : subs) {
    auto sub = h.read();
    const std::vector<std::string> duals = sub->record().dual_vars();
    if (std::find(duals.begin(), duals.end(), name) == duals.end()) continue;
    const std::span<const PhysicsCategory> tags = sub->record().physics();
    PYM_ASSERT(!tags.empty(), "find_sub_model_by_variable: a physics without a category");
    return tags.front();
  }
  return std::nullopt;
}

}  // namespace pym::model
