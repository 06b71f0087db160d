// The windows of mesh, submesh and field pictures: framed on the geometry's box, shown until closed.
#pragma once
#include <optional>
#include <string>

#include <span>
#include <variant>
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

// The box of the positions of a node field's distinct nodes, padded to 3-D; fails with
// "node <id> not found or collected" for a node the Coords no longer has.
BoundingBox node_field_bounding_box(const NodeField& field);

// One frame of a field evolution.
using EvolutionFrame = std::variant<NodeField, ElementField>;

// The frames of a field evolution shown one at a time: component and frame selector, and the
// frame drawer (the field picture of the current frame, then the slider).
class FieldEvolutionWindowData final : public ComponentSelector, public FrameSelector {
 public:
  FieldEvolutionWindowData(ColorSettings colors, std::string x_label, std::vector<std::string> names,
                           std::size_t component, std::span<const EvolutionFrame> frames,
                           std::span<const double> abscissas, const Mesh* mesh, std::uint64_t smooth);
  void next_component() override;
  std::size_t current_component() const override { return component_; }
  std::uint64_t frame_count() const override { return frames_.size(); }
  std::uint64_t current_frame() const override { return frame_; }
  void set_frame(std::uint64_t i) override;

  // The current frame's picture and, when it was drawn, the slider; a frame that cannot be built
  // or drawn leaves the area as it was.
  void draw(Canvas& canvas, const PixelRect& area, const PlotRequest& request) const;

 private:
  ColorSettings colors_;
  std::string x_label_;
  std::vector<std::string> names_;
  std::size_t component_;
  std::span<const EvolutionFrame> frames_;
  std::span<const double> abscissas_;
  const Mesh* mesh_;
  std::uint64_t smooth_;
  std::uint64_t frame_ = 0;
};

// The field-evolution window, at the first frame. Fails before opening with "evolution plot: no
// tabulated frame", "evolution plot: element-field frames require a mesh", the component refusal of
// the first frame's names, the revolve refusal, or the box's failure.
void show_field_evolution_window(const std::optional<Mesh>& mesh, std::span<const EvolutionFrame> frames,
                                 std::span<const double> abscissas, const std::string& x_label,
                                 const std::optional<std::string>& component, const ColorSettings& colors,
                                 std::uint64_t smooth, const PlotRequest& request);

}  // namespace pym
