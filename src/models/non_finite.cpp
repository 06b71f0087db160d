/*
 * Scans computed results for NaN and infinity and turns the first one found into an error that
 * says where it arose and which material values were read there. The check functions return
 * silently on finite results; otherwise they convert the flat index of the bad value into a cell
 * and Gauss point, or a node and component, and the field checks then go through
 * fail_non_finite_cell, which collects the parameters with cell_parameters. A second path rethrows
 * parameter refusals with their place added: fail_parameter_at where the cell is known,
 * fail_in_sub_model where the whole zone held the refused value.
 */
#include "models/non_finite.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/error.hpp"
#include "models/cell_geometry.hpp"
#include "models/parameter_check.hpp"

namespace pym {

namespace {

// The handle is returned by value and the read lock on the space ends with this statement, so
// callers lock the submesh without still holding the space.
SubMeshHandle submesh_of(const SubSpaceHandle& space) { return space.read()->submesh(); }

std::string nodes_text(std::span<const std::uint32_t> ids) {
  std::string text;
  for (std::uint32_t id : ids) text += (text.empty() ? "" : ", ") + std::to_string(id);
  return text;
}

// The first cell of `space` holding node `id`, or the cell count.
std::size_t cell_holding(const SubSpaceHandle& space, std::uint32_t id) {
  const SubMeshHandle submesh = submesh_of(space);
  const auto m = submesh.read();
  const std::span<const std::uint32_t> conn = m->connectivity();
  const std::size_t npc = m->nodes_per_cell();
  const auto at = std::find(conn.begin(), conn.end(), id);
  // The connectivity is flat with npc ids per cell, so position / npc is the cell: with 3 nodes
  // per cell, an id found at position 7 lies in cell 2.
  return at == conn.end() ? m->cell_count() : static_cast<std::size_t>(at - conn.begin()) / npc;
}

}  // namespace

std::string cell_nodes_text(const SubSpaceHandle& space, std::size_t cell) {
  const SubMeshHandle submesh = submesh_of(space);
  const auto m = submesh.read();
  // A cell past the end, such as the cell count that cell_holding gives for an unknown node, is
  // printed without nodes instead of being looked up.
  if (cell >= m->cell_count()) return "cell " + std::to_string(cell);
  return "cell " + std::to_string(cell) + " (nodes " + nodes_text(m->cell(cell)) + ")";
}

bool varies_by_point(const SubElementField& material) {
  const std::size_t per_point = material.component_count();
  const std::span<const double> values = material.values();
  // A zone of one point or none cannot vary, and the test on per_point keeps the modulo below from
  // dividing by zero.
  if (per_point == 0 || values.size() <= per_point) return false;
  // NaN counts as equal to NaN; otherwise a zone holding NaN at every point would be taken for a
  // varying one.
  const auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
  // Each value is compared with the same component of the first point: with 2 components and
  // values 1, 5, 1, 6, index 3 is compared with index 1, and 6 against 5 makes the zone vary.
  for (std::size_t at = per_point; at < values.size(); ++at)
    if (!same(values[at], values[at % per_point])) return true;
  return false;
}

void fail_parameter_at(const ParameterRefusal& refusal, std::string_view owner, const SubElementField* material,
                       std::string_view cell, std::optional<std::size_t> gauss) {
  if (material == nullptr || !varies_by_point(*material)) fail(refusal.text());
  // A point given by the caller wins over the one the refusal carries.
  if (!gauss) gauss = refusal.gauss();
  const std::string name(owner);
  std::string text = refusal.text() + " \u2014 ";
  // rfind from position 0 tests only the start of the text, so a refusal that already opens with
  // the owner's name does not repeat it.
  if (refusal.text().rfind(name + ":", 0) != 0) text += "in " + name + " ";
  text += "at " + std::string(cell);
  if (gauss) text += ", Gauss point " + std::to_string(*gauss);
  fail(text);
}

void fail_parameter_at(const ParameterRefusal& refusal, const Physics& physics, const SubElementField* material,
                       const CellGeometry& cell, std::optional<std::size_t> gauss) {
  if (material == nullptr) fail(refusal.text());
  // When every point holds the same values, naming one cell would tell nothing. The copy keeps the
  // type ParameterRefusal and carries the physics, which is the mark in_sub_model looks for before
  // it adds the sub-model index; unmarked refusals pass through it unchanged.
  if (!varies_by_point(*material)) {
    ParameterRefusal held = refusal;
    held.set_uniform_in(&physics);
    throw held;
  }
  fail_parameter_at(refusal, physics.name(), material, cell.cell_text(), gauss);
}

void fail_in_sub_model(const ParameterRefusal& refusal, std::size_t index, std::string_view physics) {
  fail(refusal.text() + " \u2014 in sub-model " + std::to_string(index) + " (" + std::string(physics) + ")");
}

CellParameters cell_parameters(const Domain& domain, const SubElementField& material, std::size_t cell,
                               std::size_t gauss) {
  CellParameters out;
  // Past the zone both lists stay empty, so the message goes out without parameters.
  // check_finite_forces relies on this when no cell holds the node.
  if (cell >= material.cell_count() || gauss >= material.gauss_count()) return out;
  const std::span<const double> at = material.point_slice(cell, gauss);
  const std::vector<std::string>& held = material.components();
  // Name and value are pushed together, so the two lists keep equal length; a component the zone
  // does not hold is skipped in both.
  auto take = [&](const std::string& name) {
    const auto it = std::find(held.begin(), held.end(), name);
    if (it == held.end()) return;
    out.names.push_back(name);
    out.values.push_back(at[static_cast<std::size_t>(it - held.begin())]);
  };
  for (const std::string& n : domain.material_components()) take(n);
  for (const std::string& n : domain.optional_material_components()) take(n);
  return out;
}

void fail_non_finite_cell(const Physics& physics, std::string_view what, std::string_view where,
                          std::span<const double> result, const SubElementField& material, std::size_t cell,
                          std::size_t gauss) {
  CellParameters p;
  // A physics without a Domain declares no parameters to list, so the message is raised with empty
  // ones.
  if (const Domain* d = physics.domain()) p = cell_parameters(*d, material, cell, gauss);
  fail_non_finite(ParameterOwner{{}, physics.name()}, what, where, result, p.names, p.values);
}

void fail_non_finite_cell(const Physics& physics, std::string_view what, std::string_view where,
                          std::span<const double> result, const SubElementFieldHandle* material, std::size_t cell,
                          std::size_t gauss) {
  CellParameters p;
  // The values are copied into p while the temporary read lock lasts, so the zone is no longer
  // locked by this function when the error is thrown.
  if (const Domain* d = physics.domain(); d != nullptr && material != nullptr)
    p = cell_parameters(*d, *material->read(), cell, gauss);
  fail_non_finite(ParameterOwner{{}, physics.name()}, what, where, result, p.names, p.values);
}

void check_finite_state(const Physics& physics, const SubElementField& state, const SubElementFieldHandle& deformation,
                        const SubElementFieldHandle& previous_state, const SubElementFieldHandle& material) {
  const std::span<const double> values = state.values();
  const std::size_t bad = first_non_finite(values);
  if (bad == values.size()) return;
  const std::size_t per_point = state.component_count();
  // Values run component by component, then point by point, then cell by cell. With 3 components
  // and 4 Gauss points, index 31 is point 10, hence cell 2, Gauss point 2. The max keeps the
  // division defined for a Gauss count of 0.
  const std::size_t point = bad / per_point, n_gauss = std::max<std::size_t>(state.gauss_count(), 1);
  const std::size_t cell = point / n_gauss, g = point % n_gauss;
  std::string what = "the integrated state";
  std::span<const double> result = values.subspan(point * per_point, per_point);
  // Declared outside the loop because result may end up as a span over it and is read after the
  // loop has released its lock.
  std::vector<double> input;
  // An input that was not finite is named instead of the parameters.
  for (const auto& [zone, name] : {std::pair{&deformation, "the deformation read"},
                                   std::pair{&previous_state, "the previous state read"}}) {
    const auto z = zone->read();
    // An input zone that does not reach this cell or point is passed over. The deformation is
    // tried first, so it is the one named when both inputs are not finite.
    if (cell >= z->cell_count() || g >= z->gauss_count()) continue;
    const std::span<const double> at = z->point_slice(cell, g);
    if (all_finite(at)) continue;
    // Copied because the slice belongs to a zone that is locked only during this iteration.
    input.assign(at.begin(), at.end());
    what = name;
    result = input;
    break;
  }
  const std::string where = cell_nodes_text(state.support(), cell) + ", Gauss point " + std::to_string(g);
  fail_non_finite_cell(physics, what, where, result, &material, cell, g);
}

void check_finite_forces(const Physics& physics, std::string_view what, const SubNodeField& forces,
                         const SubSpaceHandle& space, const SubElementFieldHandle* material) {
  const std::span<const double> values = forces.values();
  const std::size_t bad = first_non_finite(values);
  if (bad == values.size()) return;
  const std::size_t n = forces.component_count();
  const std::vector<std::uint32_t> nodes = forces.support_nodes();
  // Forces are stored node by node: with 3 components, index 7 is row 2 of the support nodes,
  // component 1.
  const std::uint32_t id = nodes[bad / n];
  const std::size_t cell = cell_holding(space, id);
  const std::string where = "node " + std::to_string(id) + ", '" + forces.components()[bad % n] +
                            "' (summed over the cells holding it, " + cell_nodes_text(space, cell) + " among them)";
  // Only the single bad value is passed as the result, and the parameters are those of the first
  // Gauss point of the first cell holding the node, since a summed force belongs to no one point.
  fail_non_finite_cell(physics, what, where, values.subspan(bad, 1), material, cell);
}

void check_finite_sum(const NodeField& forces, std::string_view operation) {
  for (const SubNodeFieldHandle& h : forces.subs()) {
    const auto zone = h.read();
    const std::span<const double> values = zone->values();
    const std::size_t bad = first_non_finite(values);
    if (bad == values.size()) continue;
    const std::size_t n = zone->component_count();
    const std::uint32_t id = zone->support_nodes()[bad / n];
    // NaN is tested before the sign: it compares false with 0 and would otherwise be printed as
    // "-inf".
    fail(std::string(operation) + ": the force at node " + std::to_string(id) + ", '" + zone->components()[bad % n] +
         "' is not finite (" + (std::isnan(values[bad]) ? "NaN" : values[bad] > 0 ? "inf" : "-inf") +
         ") \u2014 the sum of the terms the sub-models put there");
  }
}

}  // namespace pym
