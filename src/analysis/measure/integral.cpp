/*
 * Integrates one component of a field by Gauss quadrature, adding up cell contributions one zone
 * or one sub-space at a time. Both overloads lock what they read, collect a CellSide and give a
 * per-cell lambda to sum_over_cells, which builds the geometry of each cell. The element-field
 * version reads stored Gauss values, while the node-field version first copies nodal values into a
 * map and interpolates them. That copy must be complete before the space is locked.
 */
#include "analysis/measure/integral.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "models/drivers.hpp"

namespace pym {
namespace {

// Σ_cells contribution(cell, geometry), split independently of the thread count.
template <class Contribution>
double sum_over_cells(const CellSide& side, Contribution&& contribution) {
  // Cells may be handled by several threads, so a contribution keeps its partial sums local and
  // only reads what it shares with the others.
  return par_sum_cells(0, side.n_cells, side.nodes_per_cell, [&](std::size_t c) {
    const CellGeometry cell(side.tables[0], *side.coords, side.connectivity, c, side.classes[0], &side.fold);
    return contribution(c, cell);
  });
}

}  // namespace

double integral(const ElementField& field, std::string_view component) {
  double total = 0.0;
  bool found = false;
  for (const SubElementFieldHandle& h : field.subs()) {
    // The lock set has to cover the space as well as the zone, so the support is fetched before
    // either is locked.
    const SubSpaceHandle space = h.unlocked().support();
    LockSet locks;
    const SubSpaceHandle spaces[] = {space};
    const SubElementFieldHandle zones[] = {h};
    CellSide::lock(locks, {spaces}, {}, zones);
    const SubElementField& zone = h.unlocked();
    const auto k = zone.find_component(component);
    // A zone without the component is skipped and leaves found unchanged, which tells an absent
    // component from an integral that is zero.
    if (!k) continue;
    const CellSide side = CellSide::collect(spaces, "integral: all FE subspaces must share one submesh");
    total += sum_over_cells(side, [&](std::size_t c, const CellGeometry& cell) {
      double s = 0.0;
      for (std::size_t g = 0; g < cell.n_gauss(); ++g) s += zone.point_slice(c, g)[*k] * cell.integration_weight(g);
      return s;
    });
    found = true;
  }
  if (!found) fail("integral: no sub-field defines component " + std::string(component));
  return total;
}

double integral(const NodeField& field, const FiniteElementSpace& space, std::string_view component) {
  double total = 0.0;
  for (const SubSpaceHandle& s : space.subs()) {
    if (s.read()->model_embedded()) fail_model_embedded("shape values");
    // The node values, asked once per distinct node in connectivity order, before the space is
    // locked: the view locks field zones, which rank before spaces (base/handle.hpp).
    std::vector<std::uint32_t> conn;
    {
      const auto m = s.unlocked().submesh().read();
      // Copied so that the submesh's read lock ends with this block, before the view takes its own
      // locks.
      conn.assign(m->connectivity().begin(), m->connectivity().end());
    }
    std::unordered_map<std::uint32_t, double> values;
    {
      const NodeFieldView view(field);
      for (std::uint32_t id : conn) {
        if (values.count(id) != 0) continue;
        const auto v = view.value(id, component);
        if (!v) {
          fail("no subfield defines (node " + std::to_string(id) + ", component " + std::string(component) + ")");
        }
        values.emplace(id, *v);
      }
    }
    LockSet locks;
    const SubSpaceHandle spaces[] = {s};
    CellSide::lock(locks, {spaces}, {}, {});
    const CellSide side = CellSide::collect(spaces, "integral: all FE subspaces must share one submesh");
    total += sum_over_cells(side, [&](std::size_t, const CellGeometry& cell) {
      double f[MAX_CELL_DOFS];
      const auto ids = cell.node_ids();
      // Each id of the connectivity was stored above or refused, so the lookup is dereferenced
      // untested; the map is only read from here on.
      for (std::size_t j = 0; j < ids.size(); ++j) f[j] = values.find(ids[j])->second;
      double s = 0.0;
      for (std::size_t g = 0; g < cell.n_gauss(); ++g) {
        const std::vector<double>& n = cell.tables().n[g];
        double v = 0.0;
        // Nodal values 1 and 3 with shape values 0.5 and 0.5 give v = 2, which the integration
        // weight then multiplies.
        for (std::size_t j = 0; j < ids.size(); ++j) v += f[j] * n[j];
        s += v * cell.integration_weight(g);
      }
      return s;
    });
  }
  // A space without sub-spaces gives 0.0 and the component is never looked up, whereas the
  // element-field overload fails on a field without zones.
  return total;
}

}  // namespace pym
