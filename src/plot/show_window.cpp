#include "plot/show_window.hpp"

#include "plot/geometry_plot.hpp"
#include "plot/sdl_window.hpp"

namespace pym {

namespace {

template <class Geometry, class Draw>
void show_geometry(const Geometry& g, const BoundingBox& box, bool axisymmetric, const PlotRequest& request,
                   const std::optional<std::string>& title, Draw draw) {
  PlotWindow window(WindowCamera::framed(box, axisymmetric, request),
                    [&g, draw](Canvas& c, const PixelRect& a, const PlotRequest& r) { draw(g, c, a, r); }, title);
  run_plot_window(window);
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

}  // namespace pym
