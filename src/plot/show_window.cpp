#include "plot/show_window.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "plot/geometry_plot.hpp"
#include "plot/sdl_window.hpp"

namespace pym {

namespace {

void show(const BoundingBox& box, bool axisymmetric, const PlotRequest& request, const std::optional<std::string>& title,
          WindowFrame frame, ComponentSelector* components = nullptr) {
  PlotWindow window(WindowCamera::framed(box, axisymmetric, request), std::move(frame), title, components);
  run_plot_window(window);
}

// The box of a zone, read through the field's view when that holds the zone already.
BoundingBox zone_box(const PlotField& field, const SubMeshHandle& h) {
  if (const SubMesh* held = field.held_submesh(h)) return submesh_bounding_box(*held);
  return submesh_bounding_box(*h.read());
}

template <class Geometry, class Draw>
void show_geometry(const Geometry& g, const BoundingBox& box, bool axisymmetric, const PlotRequest& request,
                   const std::optional<std::string>& title, Draw draw) {
  show(box, axisymmetric, request, title,
       [&g, draw](Canvas& c, const PixelRect& a, const PlotRequest& r) { draw(g, c, a, r); });
}

}  // namespace

void show_submesh_window(const SubMesh& submesh, const PlotRequest& request, const std::optional<std::string>& title) {
  show_geometry(submesh, submesh_bounding_box(submesh), submesh_is_axisymmetric(submesh), request, title,
                &draw_submesh_faces);
}

void show_mesh_window(const Mesh& mesh, const PlotRequest& request, const std::optional<std::string>& title) {
  show_geometry(mesh, mesh_bounding_box(mesh), mesh_is_axisymmetric(mesh), request, title, &draw_mesh_faces);
}

void show_submesh_wireframe_window(const SubMesh& submesh, const PlotRequest& request,
                                   const std::optional<std::string>& title) {
  show_geometry(submesh, submesh_bounding_box(submesh), submesh_is_axisymmetric(submesh), request, title,
                &draw_submesh_wireframe);
}

void show_mesh_wireframe_window(const Mesh& mesh, const PlotRequest& request, const std::optional<std::string>& title) {
  show_geometry(mesh, mesh_bounding_box(mesh), mesh_is_axisymmetric(mesh), request, title, &draw_mesh_wireframe);
}

FieldWindowData::FieldWindowData(std::vector<std::string> names, const std::string& component)
    : names_(std::move(names)) {
  const auto it = std::find(names_.begin(), names_.end(), component);
  index_ = it == names_.end() ? 0 : static_cast<std::size_t>(it - names_.begin());
}

void FieldWindowData::next_component() {
  if (!names_.empty()) index_ = (index_ + 1) % names_.size();
}

const std::string& FieldWindowData::component() const {
  static const std::string none;
  return names_.empty() ? none : names_[index_];
}

void show_mesh_field_window(const Mesh& mesh, const PlotField& field, const std::string& component,
                            const ColorSettings& colors, std::uint64_t smooth, const PlotRequest& request,
                            const std::optional<std::string>& title) {
  FieldWindowData data(field.components(), component);
  const bool axisymmetric = mesh_is_axisymmetric(mesh);
  if (request.revolve && !axisymmetric) fail(not_axisymmetric_message());
  BoundingBox box;
  for (const SubMeshHandle& h : mesh.subs()) {
    const BoundingBox b = zone_box(field, h);
    if (!b.empty()) box.add(b);
  }
  show(
      box, axisymmetric, request, title,
      [&](Canvas& c, const PixelRect& a, const PlotRequest& r) {
        draw_mesh_field_frame(MeshFieldPlot{colors, &mesh, &field, data.component(), smooth}, c, a, r);
      },
      &data);
}

void show_submesh_field_window(const SubMeshHandle& submesh, const PlotField& field, const std::string& component,
                               const ColorSettings& colors, std::uint64_t smooth, const PlotRequest& request,
                               const std::optional<std::string>& title) {
  FieldWindowData data(field.components(), component);
  const SubMesh* held = field.held_submesh(submesh);
  const bool axisymmetric = held ? submesh_is_axisymmetric(*held) : submesh_is_axisymmetric(*submesh.read());
  if (request.revolve && !axisymmetric) fail(not_axisymmetric_message());
  show(
      zone_box(field, submesh), axisymmetric, request, title,
      [&](Canvas& c, const PixelRect& a, const PlotRequest& r) {
        draw_submesh_field_frame(SubMeshFieldPlot{colors, submesh, &field, data.component(), smooth}, c, a, r);
      },
      &data);
}

void show_node_field_window(const NodeFieldPlot& data, const PlotRequest& request,
                            const std::optional<std::string>& title) {
  BoundingBox box;
  for (const NodeSample& s : data.samples) box.add(s.position);
  show(box, data.axisymmetric, request, title,
       [&](Canvas& c, const PixelRect& a, const PlotRequest& r) { draw_node_field_frame(data, c, a, r); });
}

}  // namespace pym
