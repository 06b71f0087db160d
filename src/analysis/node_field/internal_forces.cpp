/*
 * Computes the internal nodal forces of a model as a sum over its sub-models. For each block
 * layout, an ordinary term goes to integrated_term, which finds the state and material zones and
 * integrates them over the cells, while a constraint term goes to reactions, which applies the
 * relation coefficients to multipliers and primal values. Both results become ForceTerm entries
 * that sum_per_sub_model combines. Lock order shapes the steps: relations are read before the
 * solution view opens, and component positions are resolved under locks that end before the
 * scatter takes its own.
 */
#include "analysis/node_field/internal_forces.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "models/drivers.hpp"
#include "models/dual_layout.hpp"
#include "models/kernel.hpp"
#include "models/model.hpp"
#include "models/non_finite.hpp"

namespace pym {
namespace {

std::string prefixed(const Physics& p, const std::string& text) { return std::string(p.name()) + ": " + text; }

// The solution is read by node id: its nodes must be those of `coords`.
void check_solution_coords(const NodeField& solution, const CoordsHandle& coords) {
  // An empty solution passes unchecked; in reactions its values then all read as 0.
  if (!solution.empty()) solution.check_same_coords(coords);
}

// A cell's force vector that is not finite: its state when that was not, else the parameters.
[[noreturn]] void fail_internal_forces(const Physics& p, const CellGeometry& cell, const SubElementField& state,
                                       std::span<const double> out, const SubElementField& material) {
  // These tests keep the slice below within the state's values; when they fail, the report falls
  // back to the force vector.
  if (cell.cell() < state.cell_count() && state.gauss_count() > 0) {
    // Values are stored cell by cell: 4 points with 3 components make n = 12, so cell 2 starts at
    // offset 24.
    const std::size_t n = state.gauss_count() * state.component_count();
    const std::span<const double> read = state.values().subspan(cell.cell() * n, n);
    // The state is examined first because a non-finite input explains a non-finite force, and
    // naming it points closer to the cause.
    if (!all_finite(read)) fail_non_finite_cell(p, "the state read", cell.cell_text(), read, material, cell.cell());
  }
  fail_non_finite_cell(p, "the internal force vector", cell.cell_text(), out, material, cell.cell());
}

SubNodeField integrated_term(const Physics& p, std::size_t index, const BlockSpec& term, const ElementField& state,
                             const NodeField& solution, const ElementField& materials) {
  const Domain* d = p.domain();
  if (d == nullptr) fail(prefixed(p, "declares a computed internal force but no material subspace to integrate it on"));
  const std::vector<std::string> material_names = d->material_components();
  const SubSpaceHandle space = d->fespace();
  const SubElementFieldHandle material =
      explained_zone([&] { return materials.components_on_space(space, material_names); }, "internal_forces",
                     sub_model_reader(index, p.name()), "materials", space, material_names, materials);
  const std::vector<std::string> state_names = p.state_components();
  SubElementFieldHandle zone;
  // With a behaviour, the state is looked up in the given state field; without one, the solution
  // is evaluated at the Gauss points and the state argument is not read.
  if (const Behavior* b = p.behavior()) {
    const SubSpaceHandle on = b->fespace();
    zone = explained_zone([&] { return state.state_on_space(on, state_names); }, "internal_forces",
                          sub_model_reader(index, p.name()), "state", on, state_names, state);
  } else {
    PYM_ASSERT(!term.fespaces.empty(), "internal forces: a term without space");
    const SubMeshHandle submesh = term.fespaces[0].read()->submesh();
    check_solution_coords(solution, SubMesh::coords_of(submesh));
    zone = p.solution_at_gauss(term.fespaces[0], solution);
  }
  // Names are resolved to positions once, so the per-cell kernel receives indices and compares no
  // strings.
  std::vector<std::uint32_t> state_at, material_at;
  {
    LockSet locks;
    locks.read(zone);
    locks.read(material);
    // Without a behaviour, the state is the solution at the points.
    state_at = resolve_components(state_names, zone.unlocked().components(), p.behavior() ? "state" : "solution");
    material_at = resolve_components(material_names, material.unlocked().components(), "material");
  }
  // The pointers stay valid because the zone and material handles live until the function returns.
  const SubElementField* s = &zone.unlocked();  // both read-locked by the scatter
  const SubElementField* m = &material.unlocked();
  const SubElementFieldHandle read[] = {zone, material};
  SubNodeField forces = scatter_to_nodes(
      term.fespaces, term.support, term.dual_vars, read, [&](std::span<const CellGeometry> cells, std::span<double> out) {
        refusing_at(p, m, cells[0],
                    [&] { p.internal_forces(ForceArgs{cells, s, state_at, m, material_at}, out); });
        // Tested per evaluation, while the cell is still known; once scattered, contributions from
        // neighbouring cells are added together and the origin is lost.
        if (!all_finite(out)) fail_internal_forces(p, cells[0], *s, out, *m);
      });
  // Finite cell vectors can still overflow when added at a shared node: 1e308 twice gives
  // infinity, so the assembled forces are tested as well.
  check_finite_forces(p, "the internal force", forces, term.fespaces[0], &material);
  return forces;
}

}  // namespace

PairSum reactions(const Physics& p, const NodeField& solution) {
  const ConstraintModel* cm = p.constraint_model();
  if (cm == nullptr) fail(prefixed(p, "declares a reaction but imposes no relation"));
  // Relations and registry first: the view below holds submesh locks the relations take again.
  const std::vector<ConstraintRelation> relations = cm->relations();
  PairSum sums;
  // With no relation the empty sum is returned at once, before the multiplier submesh or the
  // solution is consulted.
  if (relations.empty()) return sums;
  const CoordsHandle coords = cm->multiplier_submesh().coords();
  check_solution_coords(solution, coords);
  const std::vector<std::string> primals = p.primal_vars();
  const std::vector<std::string> duals = p.dual_vars();

  // The dual names met go to the sum; the solution columns read are numbered here.
  std::vector<std::string> columns;
  std::unordered_map<std::string, std::size_t> column_index;
  auto column_of = [&](const std::string& n) {
    // A new name gets the current size as its number and is then appended, so the number is its
    // position: u, v, u give 0, 1, 0.
    const auto [it, fresh] = column_index.try_emplace(n, columns.size());
    if (fresh) columns.push_back(n);
    return it->second;
  };
  struct Term {
    std::uint32_t node, name;
    std::size_t column;
    double coefficient;
  };
  struct Row {
    std::uint32_t node, name;
    std::size_t multiplier_column;
    // Half-open range into the shared terms vector; a relation without terms has first == end.
    std::size_t first, end;  // its terms
  };
  std::vector<Row> rows;
  std::vector<Term> terms;
  rows.reserve(relations.size());
  for (const ConstraintRelation& r : relations) {
    // Dual and primal names are paired by position: an imposed value found at index 1 of the duals
    // takes its multiplier from the column of primals[1].
    const auto at = std::find(duals.begin(), duals.end(), r.imposed_value);
    if (at == duals.end()) fail(prefixed(p, "relation writes `" + r.imposed_value + "`, which is not one of its duals"));
    const auto i = static_cast<std::size_t>(at - duals.begin());
    PYM_ASSERT(i < primals.size(), "reaction: fewer primal than dual names");
    // The end is set to 0 for now, as it is known only after the relation's terms have been
    // appended.
    Row row{r.multiplier, sums.name(r.imposed_value), column_of(primals[i]), terms.size(), 0};
    for (const RelationTerm& t : r.terms)
      terms.push_back(Term{t.node, sums.name(t.target_dual), column_of(t.variable), t.coefficient});
    row.end = terms.size();
    rows.push_back(row);
  }

  // A value the solution does not define reads 0.
  {
    const NodeFieldView view(solution);
    const std::vector<NodeFieldView::ColumnMap> maps = view.column_maps(columns);
    auto read = [&](std::uint32_t node, std::size_t column) {
      return view.value_by_column(node, column, maps).value_or(0.0);
    };
    for (const Row& row : rows) {
      const double lambda = read(row.node, row.multiplier_column);
      double g = 0.0;
      for (std::size_t k = row.first; k < row.end; ++k) {
        const Term& t = terms[k];
        // One pass applies the relation both ways. For 2·u_a − u_b with lambda = 3, u_a = 1 and
        // u_b = 4, node a receives 6, node b receives −3, and g becomes 2 − 4 = −2.
        sums.add(t.node, t.name, t.coefficient * lambda);
        g += t.coefficient * read(t.node, t.column);
      }
      // The value of the relation itself goes to the multiplier's node, under the dual name the
      // relation imposes.
      sums.add(row.node, row.name, g);
    }
  }
  return sums;
}

NodeField compute_internal_forces(const Model& model, const ElementField& state, const NodeField& solution,
                                  const ElementField& materials) {
  NodeField sum = sum_per_sub_model(model, [&](const Physics& p, std::vector<ForceTerm>& terms, std::size_t index) {
    for (const BlockSpec& term : p.block_layouts()) {
      if (!term.is_constraint()) {
        terms.emplace_back(integrated_term(p, index, term, state, solution, materials));
      } else if (PairSum r = reactions(p, solution); !r.empty()) {
        terms.emplace_back(std::move(r));
      }
    }
  });
  // The reactions are returned without a finite test of their own, so this one covers them, along
  // with overflow when sub-models are added together.
  check_finite_sum(sum, "internal_forces");
  return sum;
}

}  // namespace pym
