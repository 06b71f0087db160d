#include "analysis/solver/eliminate.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "base/error.hpp"
#include "containers/matrix/compressed_rows.hpp"
#include "models/sub_model.hpp"
#include "ops/matrix/dof_field.hpp"
#include "ops/matrix/finalize.hpp"

namespace pym {

namespace {

constexpr std::uint64_t kMultiplier = ~std::uint64_t{0};

std::string node_text(std::uint32_t node) { return std::to_string(node); }

// |c| as bits: NaN above every number, +inf above every finite value.
std::uint64_t magnitude_bits(double c) { return std::bit_cast<std::uint64_t>(std::fabs(c)); }

struct Term {
  std::uint64_t index;  // physics index
  double coefficient;
  std::uint32_t node;
  const RelationTerm* source;
};

}  // namespace

std::vector<double> SparseRows::mul(std::span<const double> x) const {
  PYM_ASSERT(x.size() == n_cols, "SparseRows::mul: vector of the wrong length");
  std::vector<double> y(n_rows, 0.0);
  for (std::uint64_t i = 0; i < n_rows; ++i) {
    double s = 0.0;
    for (std::uint64_t k = offsets[i]; k < offsets[i + 1]; ++k) s += values[k] * x[cols[k]];
    y[i] = s;
  }
  return y;
}

SparseRows SparseRows::transposed() const {
  CompressedRows t = transpose_rows(n_rows, n_cols, offsets, cols, values);
  return SparseRows{n_cols, n_rows, std::move(t.row_offsets), std::move(t.col_indices), std::move(t.values)};
}

SparseRows SparseRows::product(const SparseRows& a, const SparseRows& b) {
  PYM_ASSERT(a.n_cols == b.n_rows, "SparseRows::product: inner sizes differ");
  SparseRows c;
  c.n_rows = a.n_rows;
  c.n_cols = b.n_cols;
  c.offsets.assign(a.n_rows + 1, 0);
  std::vector<double> acc(b.n_cols, 0.0);
  std::vector<std::uint64_t> mark(b.n_cols, kMultiplier);
  std::vector<std::uint64_t> touched;
  for (std::uint64_t i = 0; i < a.n_rows; ++i) {
    touched.clear();
    for (std::uint64_t ka = a.offsets[i]; ka < a.offsets[i + 1]; ++ka) {
      const std::uint64_t m = a.cols[ka];
      const double av = a.values[ka];
      for (std::uint64_t kb = b.offsets[m]; kb < b.offsets[m + 1]; ++kb) {
        const std::uint64_t j = b.cols[kb];
        if (mark[j] != i) {
          mark[j] = i;
          acc[j] = 0.0;
          touched.push_back(j);
        }
        acc[j] += av * b.values[kb];
      }
    }
    std::sort(touched.begin(), touched.end());
    for (std::uint64_t j : touched) {
      c.cols.push_back(j);
      c.values.push_back(acc[j]);
    }
    c.offsets[i + 1] = c.cols.size();
  }
  return c;
}

std::vector<SubModelConstraints> collect_constraints(const Model& model) {
  std::vector<SubModelConstraints> out;
  out.reserve(model.size());
  for (const SubModelHandle& h : model.subs()) {
    const auto sub = h.read();
    const Physics& p = sub->record();
    SubModelConstraints c;
    c.name = std::string(p.name());
    c.primals = p.primal_vars();
    c.duals = p.dual_vars();
    if (const ConstraintModel* cm = p.constraint_model()) {
      c.is_constraint = true;
      c.relations = cm->relations();
    }
    out.push_back(std::move(c));
  }
  return out;
}

bool has_constraint(const Model& model) {
  for (const SubModelHandle& h : model.subs()) {
    if (h.read()->record().constraint_model()) return true;
  }
  return false;
}

bool same_subs(const std::vector<SubModelHandle>& subs, const Model& model) {
  if (subs.size() != model.size()) return false;
  for (std::size_t i = 0; i < subs.size(); ++i) {
    if (!subs[i].same(model.subs()[i])) return false;
  }
  return true;
}

bool Condensation::built_for(const Model& model) const { return same_subs(subs, model); }

namespace {

using MasterList = std::vector<std::pair<std::uint64_t, double>>;  // (physics index, coefficient)

// The equality relations, in collection order, and the physics' (primal, dual) pairs.
struct EqualityRelations {
  std::vector<const ConstraintRelation*> list;
  std::unordered_set<std::string> pairs;  // primal + '\0' + dual
};

EqualityRelations equality_relations(const std::vector<SubModelConstraints>& sources) {
  EqualityRelations out;
  for (const SubModelConstraints& s : sources) {
    for (std::size_t k = 0; k < std::min(s.primals.size(), s.duals.size()); ++k)
      out.pairs.insert(s.primals[k] + '\0' + s.duals[k]);
    for (const ConstraintRelation& r : s.relations) {
      if (r.sense != RelationSense::Equal) {
        fail("elimination: relation at multiplier node " + node_text(r.multiplier) + " is unilateral ('" +
             std::string(relation_sense_text(r.sense)) + "') \u2014 solve it with solve_unilateral");
      }
      out.list.push_back(&r);
    }
  }
  return out;
}

// The physics numbering of both sides: the rows and columns off the multiplier nodes, in table
// order; kMultiplier elsewhere.
struct PhysicsNumbering {
  std::vector<std::uint64_t> row_phys;
  std::vector<std::uint64_t> col_phys;
  std::unordered_map<DofKey, std::uint64_t> col_of;  // key → physics column
};

// Numbers the physics DOFs and lists their keys in `c`.
PhysicsNumbering number_physics(const DofTable& rows, const DofTable& cols,
                                const std::vector<const ConstraintRelation*>& relations, Condensation& c) {
  std::unordered_set<std::uint32_t> multipliers;
  for (const ConstraintRelation* r : relations) multipliers.insert(r->multiplier);
  PhysicsNumbering out;
  out.row_phys.assign(rows.size(), kMultiplier);
  out.col_phys.assign(cols.size(), kMultiplier);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (multipliers.count(dof_node(rows[i]))) continue;
    out.row_phys[i] = c.row_keys.size();
    c.row_keys.push_back(rows[i]);
  }
  for (std::size_t j = 0; j < cols.size(); ++j) {
    if (multipliers.count(dof_node(cols[j]))) continue;
    out.col_phys[j] = c.col_keys.size();
    out.col_of.emplace(cols[j], c.col_keys.size());
    c.col_keys.push_back(cols[j]);
  }
  return out;
}

// The physics block must be square, row i the dual row of column i.
void check_conjugate(const Condensation& c, const std::unordered_set<std::string>& pairs) {
  const std::uint64_t n = c.row_keys.size();
  if (n != c.col_keys.size()) {
    fail("elimination: physics block is not square (" + std::to_string(n) + " dual rows vs " +
         std::to_string(c.col_keys.size()) + " primal cols)");
  }
  const auto& nm = *c.names;
  for (std::uint64_t i = 0; i < n; ++i) {
    const DofKey r = c.row_keys[i], q = c.col_keys[i];
    // Same node, and the variables paired by a physics.
    if (dof_node(r) != dof_node(q) || !pairs.count(nm[dof_var(q)] + '\0' + nm[dof_var(r)])) {
      fail(
          "elimination: physics row/column DOFs are not conjugate-aligned; this physics is unsupported by the "
          "elimination solver");
    }
  }
}

// The n × n physics block of the assembled matrix.
SparseRows physics_block(const MatrixCsr& csr, const PhysicsNumbering& physics, std::uint64_t n) {
  const auto& offs = *csr.row_offsets;
  const auto& cidx = *csr.col_indices;
  SparseRows k;
  k.n_rows = k.n_cols = n;
  k.offsets.assign(n + 1, 0);
  for (std::size_t i = 0; i < physics.row_phys.size(); ++i) {
    if (physics.row_phys[i] == kMultiplier) continue;
    for (std::uint64_t e = offs[i]; e < offs[i + 1]; ++e) {
      const std::uint64_t j = physics.col_phys[cidx[e]];
      if (j == kMultiplier) continue;
      k.cols.push_back(j);
      k.values.push_back(csr.values[e]);
    }
    k.offsets[physics.row_phys[i] + 1] = k.cols.size();
  }
  return k;
}

// The slave of each relation and the masters it is written through.
struct Slaves {
  std::unordered_set<std::uint64_t> slaves;
  std::vector<MasterList> masters;  // per relation
};

// The terms of relation r over physics columns, a DOF named twice counted once with its
// coefficients summed.
void relation_terms(const ConstraintRelation& r, const std::unordered_map<std::string_view, std::uint32_t>& var_of,
                    const std::unordered_map<DofKey, std::uint64_t>& col_of, std::vector<Term>& terms) {
  terms.clear();
  for (const RelationTerm& t : r.terms) {
    const auto v = var_of.find(t.variable);
    const auto at = v == var_of.end() ? col_of.end() : col_of.find(dof_key(t.node, v->second));
    if (at == col_of.end()) {
      fail("elimination: term (" + node_text(t.node) + ", '" + t.variable + "') is not a physics DOF of the matrix");
    }
    auto same = std::find_if(terms.begin(), terms.end(), [&](const Term& e) { return e.index == at->second; });
    if (same != terms.end()) {
      same->coefficient += t.coefficient;
    } else {
      terms.push_back({at->second, t.coefficient, t.node, &t});
    }
  }
}

// A slave candidate whose |coefficient| is below this part of its relation's largest would make
// the reduced matrix ill-conditioned (the masters' entries scale with its inverse squared).
constexpr double kPivotFloor = 1e-4;

// The eligible term (no slave or master of an earlier relation) of largest |coefficient|, the last
// of equals, among those `keep` accepts; null when there is none.
template <class Keep>
const Term* largest_term(const std::vector<Term>& terms, const std::unordered_set<std::uint64_t>& slaves,
                         const std::unordered_set<std::uint64_t>& masters, Keep&& keep) {
  const Term* best = nullptr;
  for (const Term& t : terms) {
    if (slaves.count(t.index) || masters.count(t.index) || !keep(t)) continue;
    if (!best || magnitude_bits(t.coefficient) >= magnitude_bits(best->coefficient)) best = &t;
  }
  return best;
}

// The slave of one relation: the largest term found in no other relation, whose pivot is not
// negligible against the relation's largest coefficient, so that no slave is a master elsewhere;
// else (every choice chains) the largest eligible term. Where the largest eligible term is free
// of other relations the two rules pick the same term.
const Term* choose_slave(const std::vector<Term>& terms, const std::unordered_map<std::uint64_t, std::uint32_t>& uses,
                         const std::unordered_set<std::uint64_t>& slaves,
                         const std::unordered_set<std::uint64_t>& masters) {
  double largest = 0.0;
  for (const Term& t : terms) largest = std::max(largest, std::fabs(t.coefficient));
  const double floor = kPivotFloor * largest;
  const Term* own = largest_term(terms, slaves, masters, [&](const Term& t) {
    return uses.at(t.index) == 1 && t.coefficient != 0.0 && std::fabs(t.coefficient) >= floor;
  });
  return own ? own : largest_term(terms, slaves, masters, [](const Term&) { return true; });
}

// The first relation before `k` over the same DOFs in the same proportions (a DOF imposed twice),
// or `k` when there is none.
std::size_t repeated_relation(const std::vector<std::vector<Term>>& all, std::size_t k) {
  auto normalised = [](const std::vector<Term>& terms) {
    std::vector<std::pair<std::uint64_t, double>> out;
    for (const Term& t : terms)
      if (t.coefficient != 0.0) out.emplace_back(t.index, t.coefficient);
    std::sort(out.begin(), out.end());
    const double first = out.empty() ? 1.0 : out[0].second;
    for (auto& [index, c] : out) c /= first;
    return out;
  };
  const auto mine = normalised(all[k]);
  if (mine.empty()) return k;
  for (std::size_t j = 0; j < k; ++j)
    if (normalised(all[j]) == mine) return j;
  return k;
}

// Picks each relation's slave (choose_slave) and records the relation in `c`.
Slaves choose_slaves(const std::vector<const ConstraintRelation*>& relations,
                     const std::unordered_map<DofKey, std::uint64_t>& col_of, Condensation& c) {
  const auto& nm = *c.names;
  std::unordered_map<std::string_view, std::uint32_t> var_of;
  for (std::size_t i = 0; i < nm.size(); ++i) var_of.try_emplace(nm[i], static_cast<std::uint32_t>(i));
  // Every relation's terms, and in how many relations each physics index appears. A relation
  // with a term outside the physics is resolved again, and refused, at its turn.
  std::vector<std::vector<Term>> all(relations.size());
  std::vector<std::uint8_t> unresolved(relations.size(), 0);
  std::unordered_map<std::uint64_t, std::uint32_t> uses;
  for (std::size_t k = 0; k < relations.size(); ++k) {
    try {
      relation_terms(*relations[k], var_of, col_of, all[k]);
    } catch (const Error&) {
      unresolved[k] = 1;
      continue;
    }
    for (const Term& t : all[k]) ++uses[t.index];
  }
  Slaves out;
  std::unordered_set<std::uint64_t> masters;
  for (std::size_t k = 0; k < relations.size(); ++k) {
    const ConstraintRelation* r = relations[k];
    if (unresolved[k]) relation_terms(*r, var_of, col_of, all[k]);
    const std::vector<Term>& terms = all[k];
    const Term* slave = choose_slave(terms, uses, out.slaves, masters);
    const std::string at_node = "relation at multiplier node " + node_text(r->multiplier);
    if (!slave) {
      if (const std::size_t j = repeated_relation(all, k); j != k) {
        const Term& t = *std::find_if(terms.begin(), terms.end(), [](const Term& e) { return e.coefficient != 0.0; });
        fail("elimination: " + at_node + " repeats the one at multiplier node " + node_text(relations[j]->multiplier) +
             " \u2014 a DOF is imposed twice: two constraints hold node " + node_text(t.node) + ", '" +
             t.source->variable + "' by the same relation; keep one of them");
      }
      std::string list;
      for (const Term& t : terms)
        list += (list.empty() ? "(" : ", (") + node_text(t.node) + ", '" + t.source->variable + "')";
      fail("elimination: " + at_node + " has no eliminable DOF \u2014 its terms " + list +
           " are all shared with other relations, which elimination does not chain; `solve` handles such a model "
           "(every relation through its multiplier)");
    }
    if (slave->coefficient == 0.0) fail("elimination: " + at_node + " has no term with a nonzero coefficient");
    MasterList ms;
    for (const Term& t : terms) {
      if (&t == slave) continue;
      if (out.slaves.count(t.index)) {
        fail("elimination: master DOF (" + node_text(t.node) + ", '" + t.source->variable +
             "') is a slave of another relation \u2014 chaining is out of scope (v1)");
      }
      ms.emplace_back(t.index, t.coefficient);
    }
    out.slaves.insert(slave->index);
    for (const auto& m : ms) masters.insert(m.first);
    out.masters.push_back(std::move(ms));
    c.relations.push_back({slave->source->target_dual, r->imposed_value, slave->index, slave->coefficient,
                           slave->node, r->multiplier});
  }
  return out;
}

// T (n × r): the reduced numbering of the DOFs that are no slave, and each slave written through
// its masters, -coefficient / pivot each, entries of one column summed.
SparseRows substitution(std::uint64_t n, const Slaves& s, const std::vector<EliminatedRelation>& relations) {
  std::vector<std::uint64_t> reduced(n, kMultiplier);
  std::uint64_t r_count = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!s.slaves.count(i)) reduced[i] = r_count++;
  }
  std::vector<MasterList> t_rows(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (reduced[i] != kMultiplier) t_rows[i].emplace_back(reduced[i], 1.0);
  }
  for (std::size_t e = 0; e < relations.size(); ++e) {
    const EliminatedRelation& rel = relations[e];
    auto& row = t_rows[rel.slave];
    for (const auto& [m, cm] : s.masters[e]) row.emplace_back(reduced[m], -cm / rel.pivot);
    std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  SparseRows t;
  t.n_rows = n;
  t.n_cols = r_count;
  for (const auto& row : t_rows) {
    for (const auto& [j, v] : row) {
      if (!t.cols.empty() && t.offsets.back() < t.cols.size() && t.cols.back() == j) {
        t.values.back() += v;
      } else {
        t.cols.push_back(j);
        t.values.push_back(v);
      }
    }
    t.offsets.push_back(t.cols.size());
  }
  return t;
}

}  // namespace

std::shared_ptr<const Condensation> build_condensation(const Model& model, const Matrix& matrix,
                                                       const SolveOptions& options, const CancelCheck& cancel) {
  const std::vector<SubModelConstraints> sources = collect_constraints(model);
  const EqualityRelations relations = equality_relations(sources);
  const MatrixCsr* csr = matrix.csr();
  auto names = csr ? csr->names : std::make_shared<const std::vector<std::string>>(matrix.field_names());
  const DofLayout layout = dof_layout(matrix);
  auto c = std::make_shared<Condensation>();
  c->subs = model.subs();
  c->names = names;
  const PhysicsNumbering physics = number_physics(*layout.rows, *layout.cols, relations.list, *c);
  check_conjugate(*c, relations.pairs);
  if (!csr) fail_not_assembled(matrix);
  c->k = physics_block(*csr, physics, c->row_keys.size());
  const Slaves slaves = choose_slaves(relations.list, physics.col_of, *c);
  c->t = substitution(c->row_keys.size(), slaves, c->relations);
  c->tt = c->t.transposed();
  cancel();
  c->reduced = SparseRows::product(SparseRows::product(c->tt, c->k), c->t);
  c->kind = options.method;
  cancel();
  // The reduced DOFs are the free physics DOFs, in order: they name a singular column.
  DofTable free_rows, free_cols;
  for (std::uint64_t i = 0; i < c->col_keys.size(); ++i) {
    if (slaves.slaves.count(i)) continue;
    free_rows.push_back(c->row_keys[i]);
    free_cols.push_back(c->col_keys[i]);
  }
  c->factors = factorize_csr(c->reduced.n_rows, c->reduced.offsets, c->reduced.cols, c->reduced.values,
                             matrix.is_symmetric(), options, cancel, DofNames{&free_rows, &free_cols, names.get()});
  return c;
}

std::shared_ptr<const Condensation> cached_condensation(const Matrix& matrix, const Model& model) {
  auto c = matrix.cached<const Condensation>();
  return c && c->built_for(model) ? c : nullptr;
}

namespace {

// The right-hand side holds values at the matrix's rows and at each relation's imposed value
// (which a matrix of the physics alone does not hold); any other non-zero value is refused.
void check_rhs_placed(const Matrix& matrix, const Condensation& c, const NodeField& rhs) {
  const MatrixCsr& csr = assembled_state(matrix);
  std::vector<std::string> names = *csr.names;
  DofTable keys;
  keys.reserve(csr.row_dofs->size() + c.relations.size());
  keys.assign(csr.row_dofs->begin(), csr.row_dofs->end());
  for (const EliminatedRelation& r : c.relations) {
    auto it = std::find(names.begin(), names.end(), r.imposed_value);
    if (it == names.end()) it = names.insert(names.end(), r.imposed_value);
    keys.push_back(dof_key(r.multiplier, static_cast<std::uint32_t>(it - names.begin())));
  }
  check_rhs_rows("solve", rhs, keys, names);
}

}  // namespace

NodeField solve_eliminate(const Matrix& matrix, const Model& model, const NodeField& rhs,
                          const SolveOptions& options, const CancelCheck& cancel) {
  cancel();
  if (!has_constraint(model)) return solve(matrix, rhs, options, cancel);
  std::shared_ptr<const Condensation> c;
  if (options.cache) c = cached_condensation(matrix, model);
  if (!c) {
    c = build_condensation(model, matrix, options, cancel);
    if (options.cache) matrix.store_cached(c);
  }
  cancel();
  check_field_coords(matrix, rhs);
  check_rhs_placed(matrix, *c, rhs);
  const std::uint64_t n = c->k.n_rows;
  std::vector<double> u0(n, 0.0);
  {
    const NodeFieldView view(rhs);
    for (const EliminatedRelation& r : c->relations) {
      const double g = view.value(r.multiplier, r.imposed_value).value_or(0.0);
      if (!std::isfinite(g)) fail_nonfinite_rhs("solve", r.multiplier, r.imposed_value, g);
      u0[r.slave] = g / r.pivot;
    }
  }
  const std::vector<double> f = gather_dof_values(rhs, c->row_keys, *c->names);
  check_finite_rhs("solve", f, c->row_keys, *c->names);
  std::vector<double> load = c->k.mul(u0);
  for (std::uint64_t i = 0; i < n; ++i) load[i] = f[i] - load[i];
  const std::vector<double> b = c->tt.mul(load);
  cancel();
  const std::vector<double> y = solve_with_factors(*c->factors, b);
  cancel();
  if (!std::all_of(y.begin(), y.end(), [](double v) { return std::isfinite(v); })) {
    check_finite_solution("solve", c->t.mul(y), c->col_keys, f, c->row_keys, *c->names);
    fail("solve: reduced LU failed (matrix is singular)");
  }
  check_residual("solve", std::string("reduced ") + method_name(c->kind),
                 relative_residual({c->reduced.offsets, c->reduced.cols, c->reduced.values,
                                    c->kind == SolveMethod::Cholesky},
                                   y, b));
  std::vector<double> u = c->t.mul(y);
  for (std::uint64_t i = 0; i < n; ++i) u[i] += u0[i];
  cancel();
  const std::vector<double> ku = c->k.mul(u);

  const auto& nm = *c->names;
  std::vector<std::pair<std::uint32_t, std::string>> dofs;
  std::vector<double> values;
  dofs.reserve(n + c->relations.size());
  values.reserve(n + c->relations.size());
  for (std::uint64_t i = 0; i < n; ++i) {
    dofs.emplace_back(dof_node(c->col_keys[i]), nm[dof_var(c->col_keys[i])]);
    values.push_back(u[i]);
  }
  for (const EliminatedRelation& r : c->relations) {
    dofs.emplace_back(r.slave_node, r.dual);
    values.push_back(f[r.slave] - ku[r.slave]);
  }
  return NodeField::from_dof_values(rhs.coords(), dofs, values);
}

}  // namespace pym
