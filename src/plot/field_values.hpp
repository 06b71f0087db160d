// The values a field picture colours with: the plotted field with its zones read-locked, the
// component shown, per-cell nodal values (element fields fitted cell by cell), cell means and the
// samples of a node-field point cloud.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "containers/element_field.hpp"
#include "containers/mesh.hpp"
#include "containers/node_field.hpp"
#include "analysis/element_field/nodal_fit.hpp"
#include "plot/scene_primitive.hpp"

namespace pym {

// A node field through its view (zones and supports read-locked), or the zones of an element
// field read-locked, each distinct zone once; dropping it releases the locks.
class PlotField {
 public:
  static PlotField of(const NodeField& field);
  static PlotField of(const ElementField& field);
  PlotField(PlotField&&) = default;

  // The component names, each once, in order of first appearance.
  const std::vector<std::string>& components() const { return names_; }
  const NodeFieldView* view() const { return view_ ? &*view_ : nullptr; }
  std::size_t zone_count() const { return zones_.size(); }
  const SubElementFieldHandle& zone_handle(std::size_t i) const { return zones_[i]; }
  const SubElementField& zone(std::size_t i) const { return zones_[i].unlocked(); }
  // The submesh as the view already holds it read-locked, or null when the plot must lock it.
  const SubMesh* held_submesh(const SubMeshHandle& submesh) const;
  // A node field, matched to the cells by node id, must live on the plotted submeshes' Coords:
  // else "plot: the field lives on another Coords than the plotted mesh". (An element field's
  // zones are matched by submesh, which cell_value_source checks.)
  void check_coords(std::span<const SubMeshHandle> subs) const;

 private:
  PlotField() = default;
  std::optional<NodeFieldView> view_;
  std::vector<std::string> names_;
  std::vector<SubElementFieldHandle> zones_;
  LockSet locks_;  // last: released before the handles go
};

// The asked name when the field has it, else the first; fails with
// "field has no component named \"<name>\" (available: [\"a\", \"b\"])" or "field has no components".
std::string default_plot_component(std::span<const std::string> components, const std::optional<std::string>& asked);

// Where a submesh's nodal values come from: the node field, or the first element-field zone on
// that submesh carrying the component, with its fit (none: each cell takes its Gauss mean).
struct CellValueSource {
  const NodeFieldView* view = nullptr;
  const SubElementField* zone = nullptr;
  std::size_t component = 0;
  std::optional<element_field::NodalFit> fit;
};

// Fails with "no ElementField zone lives on <submesh> — the field's FE space does not cover this
// (sub)mesh" or "ElementField zone has no component named \"<name>\"". Locks the zone's support
// sub-space: call it without holding the submesh.
CellValueSource cell_value_source(const PlotField& field, const SubMeshHandle& submesh, const std::string& component);

// The nodal values of every cell of a submesh (caller holds its lock), cell after cell: a node field's
// value at each node (missing ones take the cell's mean of the present values, 0 when none), an
// element zone's fit of the cell's Gauss values (their mean without a fit).
std::vector<double> cell_nodal_values(const CellValueSource& source, const SubMesh& submesh,
                                      const std::string& component);
// The mean of each cell's nodal values.
std::vector<double> cell_means(std::span<const double> nodal, std::size_t nodes_per_cell);

// Minimum and maximum of the values, NaN skipped; 0 and 1 when none is a number.
struct ValueRange {
  double min = 0.0;
  double max = 1.0;
  bool any = false;
  void add(std::span<const double> values);
  double low() const { return any ? min : 0.0; }
  double high() const { return any ? max : 1.0; }
};

// One point of a node-field cloud: position (padded to 3-D) and value.
struct NodeSample {
  Point3 position{};
  double value = 0.0;
};
// The nodes of the field carrying the component, in order of first appearance; nodes without it
// are left out. Fails with "index 0 out of bounds (len=0)" for a field without zone.
std::vector<NodeSample> node_field_samples(const NodeFieldView& view, const std::string& component);

}  // namespace pym
