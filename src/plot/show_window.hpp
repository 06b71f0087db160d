// The windows of mesh, submesh and field pictures: framed on the geometry's box, shown until closed.
#pragma once
#include <optional>
#include <string>

#include <vector>

#include "containers/mesh.hpp"
#include "plot/field_plot.hpp"
#include "plot/plot_request.hpp"
#include "plot/plot_window.hpp"

namespace pym {

// The submesh forms expect the caller to hold the submesh's read lock.
void show_submesh_window(const SubMesh& submesh, const PlotRequest& request, const std::optional<std::string>& title);
void show_mesh_window(const Mesh& mesh, const PlotRequest& request, const std::optional<std::string>& title);
void show_submesh_wireframe_window(const SubMesh& submesh, const PlotRequest& request,
                                   const std::optional<std::string>& title);
void show_mesh_wireframe_window(const Mesh& mesh, const PlotRequest& request, const std::optional<std::string>& title);

// The component names of a field window and the one shown; Tab and the component button step it.
class FieldWindowData final : public ComponentSelector {
 public:
  // The index of `component` in `names`, 0 when it is not there.
  FieldWindowData(std::vector<std::string> names, const std::string& component);
  void next_component() override;
  std::size_t current_component() const override { return index_; }
  // The name shown; empty without names.
  const std::string& component() const;

 private:
  std::vector<std::string> names_;
  std::size_t index_ = 0;
};

// Field windows over a field the entry has viewed (`field`) and a component it has settled. A revolve
// on a geometry that is not axisymmetric is refused ("revolve: the plotted geometry is not
// axisymmetric — ...") before the window opens.
void show_mesh_field_window(const Mesh& mesh, const PlotField& field, const std::string& component,
                            const ColorSettings& colors, std::uint64_t smooth, const PlotRequest& request,
                            const std::optional<std::string>& title);
void show_submesh_field_window(const SubMeshHandle& submesh, const PlotField& field, const std::string& component,
                               const ColorSettings& colors, std::uint64_t smooth, const PlotRequest& request,
                               const std::optional<std::string>& title);
// A node field's point cloud of one component, framed on its samples (NaN coordinates skipped).
void show_node_field_window(const NodeFieldPlot& data, const PlotRequest& request,
                            const std::optional<std::string>& title);

}  // namespace pym
