// Field pictures: a mesh or submesh coloured by one component of a node or element field (flat per
// cell, or along the shape functions), or a node field's point cloud; with the component button and
// the colour bar.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "containers/element_field.hpp"
#include "containers/mesh.hpp"
#include "containers/node_field.hpp"
#include "plot/canvas.hpp"
#include "plot/field_values.hpp"
#include "plot/plot_request.hpp"

namespace pym {

struct MeshFieldPlot {
  ColorSettings colors;
  const Mesh* mesh = nullptr;
  const PlotField* field = nullptr;
  std::string component;
  std::uint64_t smooth = 4;
};

struct SubMeshFieldPlot {
  ColorSettings colors;
  SubMeshHandle submesh;
  const PlotField* field = nullptr;
  std::string component;
  std::uint64_t smooth = 4;
};

struct NodeFieldPlot {
  ColorSettings colors;
  std::vector<NodeSample> samples;
  std::string component;
  bool axisymmetric = false;
};

// The frames: scene, component button, colour bar.
void draw_mesh_field_frame(const MeshFieldPlot& plot, Canvas& canvas, const PixelRect& area, const PlotRequest& request);
void draw_submesh_field_frame(const SubMeshFieldPlot& plot, Canvas& canvas, const PixelRect& area,
                              const PlotRequest& request);
void draw_node_field_frame(const NodeFieldPlot& plot, Canvas& canvas, const PixelRect& area, const PlotRequest& request);

// The entries. Mesh and submesh: revolve check first, then the field's component; node field: the
// component first, then the revolve check.
template <class Field>
void plot_mesh_field(const Mesh& mesh, const Field& field, const std::optional<std::string>& component,
                     const ColorSettings& colors, std::uint64_t smooth, const PlotRequest& request,
                     const std::optional<std::string>& save, const std::optional<std::string>& title);
template <class Field>
void plot_submesh_field(const SubMeshHandle& submesh, const Field& field, const std::optional<std::string>& component,
                        const ColorSettings& colors, std::uint64_t smooth, const PlotRequest& request,
                        const std::optional<std::string>& save, const std::optional<std::string>& title);
void plot_node_field(const NodeField& field, const std::optional<std::string>& component, const ColorSettings& colors,
                     const PlotRequest& request, const std::optional<std::string>& save,
                     const std::optional<std::string>& title);

}  // namespace pym
