// Pictures of a SubMesh or a Mesh without a field: the opaque skin in face colours, or every edge.
#pragma once
#include <optional>
#include <string>

#include "containers/mesh.hpp"
#include "plot/canvas.hpp"
#include "plot/image_file.hpp"
#include "plot/plot_request.hpp"
#include "plot/scene_primitive.hpp"

namespace pym {

// Whether the geometry lives on an axisymmetric Coords (an empty mesh does not).
bool submesh_is_axisymmetric(const SubMesh& submesh);
bool mesh_is_axisymmetric(const Mesh& mesh);
// The union of the zones' boxes, empty zones skipped.
BoundingBox mesh_bounding_box(const Mesh& mesh);

// Frames; the submesh forms expect the caller to hold the submesh's read lock, the mesh forms lock
// one zone at a time while its primitives are built.
void draw_submesh_faces(const SubMesh& submesh, Canvas& canvas, const PixelRect& area, const PlotRequest& request);
void draw_mesh_faces(const Mesh& mesh, Canvas& canvas, const PixelRect& area, const PlotRequest& request);
void draw_submesh_wireframe(const SubMesh& submesh, Canvas& canvas, const PixelRect& area, const PlotRequest& request);
void draw_mesh_wireframe(const Mesh& mesh, Canvas& canvas, const PixelRect& area, const PlotRequest& request);

// Runs a frame, gives its Message errors the canvas library's name, then draws the triad when the
// request shows axes.
void draw_image_frame(const FrameDrawer& frame, Canvas& canvas, const PixelRect& area, const PlotRequest& request);

// The plot entries. Revolve is checked first ("revolve: the plotted geometry is not axisymmetric
// — ..."); without a save path the window shows it until closed.
void plot_submesh(const SubMesh& submesh, const PlotRequest& request, const std::optional<std::string>& save,
                  bool wireframe, const std::optional<std::string>& title);
void plot_mesh(const Mesh& mesh, const PlotRequest& request, const std::optional<std::string>& save, bool wireframe,
               const std::optional<std::string>& title);

// "revolve: the plotted geometry is not axisymmetric — ..."
const std::string& not_axisymmetric_message();

}  // namespace pym
