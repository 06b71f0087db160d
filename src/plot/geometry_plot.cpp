/*
 * Gathers the primitives of one submesh, or of a mesh's zones joined into one scene, and passes
 * them to draw_scene. Both plot entries go through plot_geometry, which takes the drawing and
 * window functions as arguments, so the sweep check and the choice between file and window are
 * written once. For a file, the frame runs inside draw_image_frame within save_plot_image's
 * drawer.
 */
#include "plot/geometry_plot.hpp"

#include "base/error.hpp"
#include "plot/axes_gizmo.hpp"
#include "plot/draw_scene.hpp"
#include "plot/show_window.hpp"

namespace pym {

const std::string& not_axisymmetric_message() {
  static const std::string m =
      "revolve: the plotted geometry is not axisymmetric — build it on Coords::axisymmetric() (Python: "
      "Coords.axisymmetric()), whose abscissa is the radius the sweep turns around";
  return m;
}

bool submesh_is_axisymmetric(const SubMesh& submesh) { return submesh.coords().read()->is_axisymmetric(); }

bool mesh_is_axisymmetric(const Mesh& mesh) {
  // An empty mesh answers before its Coords are asked for.
  if (mesh.empty()) return false;
  const CoordsHandle coords = mesh.coords();
  return coords.read()->is_axisymmetric();
}

BoundingBox mesh_bounding_box(const Mesh& mesh) {
  BoundingBox box;
  for (const SubMeshHandle& h : mesh.subs()) {
    // The guard from read() is a temporary that ends with this statement, so the zones are locked
    // one after another and not together.
    const BoundingBox b = submesh_bounding_box(*h.read());
    if (!b.empty()) box.add(b);
  }
  return box;
}

namespace {

// The primitives of every zone, each read-locked while its list is built.
template <class Build>
Scene mesh_scene(const Mesh& mesh, Build&& build) {
  // Zones are appended in index order to a single scene, so draw_scene gets the mesh in one call
  // rather than one call per zone.
  Scene all;
  const std::size_t count = mesh.size();
  for (std::size_t i = 0; i < count; ++i) {
    const SubMeshHandle h = mesh.sub(i);
    // The part is complete when this statement ends and the guard goes, so moving it into the
    // scene needs no lock.
    Scene part = build(*h.read());
    all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return all;
}

// A one-argument form, so that mesh_scene can call it the same way as
// submesh_wireframe_primitives.
Scene faces(const SubMesh& s) { return submesh_primitives_with_colors(s, std::nullopt); }

}  // namespace

void draw_submesh_faces(const SubMesh& submesh, Canvas& canvas, const PixelRect& area, const PlotRequest& request) {
  draw_scene(canvas, area, request, faces(submesh));
}

void draw_mesh_faces(const Mesh& mesh, Canvas& canvas, const PixelRect& area, const PlotRequest& request) {
  draw_scene(canvas, area, request, mesh_scene(mesh, &faces));
}

void draw_submesh_wireframe(const SubMesh& submesh, Canvas& canvas, const PixelRect& area, const PlotRequest& request) {
  draw_scene(canvas, area, request, submesh_wireframe_primitives(submesh));
}

void draw_mesh_wireframe(const Mesh& mesh, Canvas& canvas, const PixelRect& area, const PlotRequest& request) {
  draw_scene(canvas, area, request, mesh_scene(mesh, &submesh_wireframe_primitives));
}

void draw_image_frame(const FrameDrawer& frame, Canvas& canvas, const PixelRect& area, const PlotRequest& request) {
  try {
    frame(canvas, area);
  } catch (const Error& e) {
    // Errors of other kinds go on unchanged; a bare throw keeps the original object.
    if (e.kind() != Error::Kind::Message) throw;
    fail(std::string(canvas.library()) + ": " + e.text());
  }
  // Drawn after the frame, so the triad lies over it. A frame that failed has already left, and an
  // error of the triad itself gets no library prefix.
  if (request.show_axes) draw_axes_gizmo(canvas, area, request);
}

namespace {

template <class Geometry, class Faces, class Edges>
void plot_geometry(const Geometry& g, bool axisymmetric, const PlotRequest& request,
                   const std::optional<std::string>& save, bool wireframe, const std::optional<std::string>& title,
                   Faces faces_frame, Edges edges_frame, void (*show_faces)(const Geometry&, const PlotRequest&, const std::optional<std::string>&),
                   void (*show_edges)(const Geometry&, const PlotRequest&, const std::optional<std::string>&)) {
  // Comes before a window, canvas or file is touched.
  if (request.revolve && !axisymmetric) fail(not_axisymmetric_message());
  if (!save) return (wireframe ? show_edges : show_faces)(g, request, title);
  // The lambda may capture by reference because save_plot_image runs it before returning.
  save_plot_image(*save, title, [&](Canvas& canvas, const PixelRect& area) {
    draw_image_frame(
        [&](Canvas& c, const PixelRect& a) {
          if (wireframe)
            edges_frame(g, c, a, request);
          else
            faces_frame(g, c, a, request);
        },
        canvas, area, request);
  });
}

}  // namespace

void plot_submesh(const SubMesh& submesh, const PlotRequest& request, const std::optional<std::string>& save,
                  bool wireframe, const std::optional<std::string>& title) {
  // The Coords are looked at only when a sweep is asked for. Otherwise this passes true, which
  // plot_geometry does not need.
  plot_geometry(submesh, !request.revolve || submesh_is_axisymmetric(submesh), request, save, wireframe, title,
                &draw_submesh_faces, &draw_submesh_wireframe, &show_submesh_window, &show_submesh_wireframe_window);
}

void plot_mesh(const Mesh& mesh, const PlotRequest& request, const std::optional<std::string>& save, bool wireframe,
               const std::optional<std::string>& title) {
  plot_geometry(mesh, !request.revolve || mesh_is_axisymmetric(mesh), request, save, wireframe, title,
                &draw_mesh_faces, &draw_mesh_wireframe, &show_mesh_window, &show_mesh_wireframe_window);
}

}  // namespace pym
