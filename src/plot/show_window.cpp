/*
 * Opens an interactive window for meshes and submeshes, as faces or wireframe, and for fields,
 * node samples, evolution curves and field evolutions. The entry points settle a bounding box and
 * whether the geometry is axisymmetric, then give show a drawing function; show frames the camera
 * and blocks until the window closes. Drawing happens inside that call, so the drawing functions
 * may refer to the caller's locals and arguments. Component and frame choices live in small data
 * objects that the window can change and the drawing functions read again at each redraw.
 */
#include "plot/show_window.hpp"

#include <algorithm>
#include <cmath>

#include "base/error.hpp"
#include "plot/frame_slider.hpp"
#include "plot/geometry_plot.hpp"
#include "plot/sdl_window.hpp"

namespace pym {

namespace {

// A null selector means the window has no component or no frame to step through.
void show(const BoundingBox& box, bool axisymmetric, const PlotRequest& request, const std::optional<std::string>& title,
          WindowFrame frame, ComponentSelector* components = nullptr, FrameSelector* frames = nullptr) {
  PlotWindow window(WindowCamera::framed(box, axisymmetric, request), std::move(frame), title, components, frames);
  run_plot_window(window);
}

// The box of a zone, read through the field's view when that holds the zone already.
BoundingBox zone_box(const PlotField& field, const SubMeshHandle& h) {
  if (const SubMesh* held = field.held_submesh(h)) return submesh_bounding_box(*held);
  // What read() returns lives to the end of the full expression, so the zone is still held while
  // its box is computed.
  return submesh_bounding_box(*h.read());
}

// Adapts the draw functions, which take the geometry first, to the window's call with canvas, area
// and request. The geometry is held by reference and must outlive the window.
template <class Geometry, class Draw>
void show_geometry(const Geometry& g, const BoundingBox& box, bool axisymmetric, const PlotRequest& request,
                   const std::optional<std::string>& title, Draw draw) {
  show(box, axisymmetric, request, title,
       [&g, draw](Canvas& c, const PixelRect& a, const PlotRequest& r) { draw(g, c, a, r); });
}

}  // namespace

// submesh_bounding_box expects the caller to hold the submesh's read lock, and the same reference
// is drawn from until the window closes.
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
  // An unknown component falls back to the first name without an error: among X, Y and Z, "Y"
  // gives 1 and "Q" gives 0.
  index_ = it == names_.end() ? 0 : static_cast<std::size_t>(it - names_.begin());
}

void FieldWindowData::next_component() {
  // Wraps after the last name, so with three names index 2 goes to 0. The test also keeps the
  // remainder from dividing by zero.
  if (!names_.empty()) index_ = (index_ + 1) % names_.size();
}

const std::string& FieldWindowData::component() const {
  // Static, so the returned reference stays valid when there are no names.
  static const std::string none;
  return names_.empty() ? none : names_[index_];
}

void show_mesh_field_window(const Mesh& mesh, const PlotField& field, const std::string& component,
                            const ColorSettings& colors, std::uint64_t smooth, const PlotRequest& request,
                            const std::optional<std::string>& title) {
  FieldWindowData data(field.components(), component);
  const bool axisymmetric = mesh_is_axisymmetric(mesh);
  // Checked before the window opens, so the caller gets the error at once and not from inside the
  // event loop.
  if (request.revolve && !axisymmetric) fail(not_axisymmetric_message());
  BoundingBox box;
  for (const SubMeshHandle& h : mesh.subs()) {
    const BoundingBox b = zone_box(field, h);
    // Zones without a usable coordinate are passed over; if no zone has one, the box stays empty
    // and reaches the camera like that.
    if (!b.empty()) box.add(b);
  }
  show(
      box, axisymmetric, request, title,
      [&](Canvas& c, const PixelRect& a, const PlotRequest& r) {
        // The plot is put together anew for each drawing, so a component chosen since the last one
        // is picked up here.
        draw_mesh_field_frame(MeshFieldPlot{colors, &mesh, &field, data.component(), smooth}, c, a, r);
      },
      &data);
}

void show_submesh_field_window(const SubMeshHandle& submesh, const PlotField& field, const std::string& component,
                               const ColorSettings& colors, std::uint64_t smooth, const PlotRequest& request,
                               const std::optional<std::string>& title) {
  FieldWindowData data(field.components(), component);
  // Null when the field's view does not hold this zone; the zone is then read through its handle
  // just for this question.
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

void show_evolution_curve_window(const EvolutionChart& chart, const PlotRequest& request,
                                 const std::optional<std::string>& title) {
  // The chart has no place in world space, so the box is empty, and the drawing function ignores
  // the request: camera changes do not alter the curve.
  show(BoundingBox{}, false, request, title,
       [&](Canvas& c, const PixelRect& a, const PlotRequest&) { draw_evolution_chart(c, a, chart); });
}

BoundingBox node_field_bounding_box(const NodeField& field) {
  const NodeFieldView view(field);  // zones before the Coords, as the lock order asks
  const CoordsHandle coords = view.coords();
  const std::vector<std::uint32_t> nodes = view.distinct_nodes();
  // Held through the whole loop, so a node found alive is still there when its position is read.
  const auto c = coords.read();
  const std::size_t dim = c->dim();
  BoundingBox box;
  for (std::uint32_t id : nodes) {
    if (!c->is_alive(id)) fail("node " + std::to_string(id) + " not found or collected");
    const auto p = c->position(id);
    // Missing axes become 0, so a node at (1, 2) in a 2-D mesh is added as (1, 2, 0).
    box.add(Point3{p[0], dim > 1 ? p[1] : 0.0, dim > 2 ? p[2] : 0.0});
  }
  return box;
}

// component must be below the number of names unless there are none, since draw indexes with it
// unchecked. A null mesh limits drawing to node-field frames.
FieldEvolutionWindowData::FieldEvolutionWindowData(ColorSettings colors, std::string x_label,
                                                   std::vector<std::string> names, std::size_t component,
                                                   std::span<const EvolutionFrame> frames,
                                                   std::span<const double> abscissas, const Mesh* mesh,
                                                   std::uint64_t smooth)
    : colors_(colors),
      x_label_(std::move(x_label)),
      names_(std::move(names)),
      component_(component),
      frames_(frames),
      abscissas_(abscissas),
      mesh_(mesh),
      smooth_(smooth) {}

void FieldEvolutionWindowData::next_component() {
  if (!names_.empty()) component_ = (component_ + 1) % names_.size();
}

void FieldEvolutionWindowData::set_frame(std::uint64_t i) {
  // Clamps to the last frame: with 10 frames, asking for 25 selects 9. With no frames the
  // selection is left alone.
  if (!frames_.empty()) frame_ = std::min<std::uint64_t>(i, frames_.size() - 1);
}

void FieldEvolutionWindowData::draw(Canvas& canvas, const PixelRect& area, const PlotRequest& request) const {
  if (frames_.empty() || names_.empty()) return;
  const std::string& name = names_[component_];
  const EvolutionFrame& frame = frames_[frame_];
  try {
    if (mesh_) {
      // Whichever field type the frame holds is wrapped as a PlotField, which lives just long
      // enough for the draw call that points to it.
      const PlotField pf = std::visit([](const auto& f) { return PlotField::of(f); }, frame);
      draw_mesh_field_frame(MeshFieldPlot{colors_, mesh_, &pf, name, smooth_}, canvas, area, request);
    } else if (const auto* node = std::get_if<NodeField>(&frame)) {
      NodeFieldPlot plot;
      plot.colors = colors_;
      plot.component = name;
      {
        // The view ends with this block, after the samples and the axisymmetric flag are taken, so
        // it is no longer held during drawing.
        const NodeFieldView view(*node);
        plot.samples = node_field_samples(view, name);
        plot.axisymmetric = view.coords().read()->is_axisymmetric();
      }
      draw_node_field_frame(plot, canvas, area, request);
    } else {
      return;  // an element-field frame needs a mesh
    }
  } catch (const Error&) {
    // A frame that fails with an Error ends this drawing early, without its slider, and the error
    // does not reach the event loop, so other frames can still be chosen.
    return;
  }
  // With fewer abscissas than frames, the later frames pass NaN to the slider: given 4 abscissas,
  // frame index 4 is the first to do so.
  const double x = frame_ < abscissas_.size() ? abscissas_[frame_] : std::nan("");
  draw_frame_slider(canvas, area, frame_, frames_.size(), x_label_, x);
}

void show_field_evolution_window(const std::optional<Mesh>& mesh, std::span<const EvolutionFrame> frames,
                                 std::span<const double> abscissas, const std::string& x_label,
                                 const std::optional<std::string>& component, const ColorSettings& colors,
                                 std::uint64_t smooth, const PlotRequest& request) {
  // Comes first because the code below reads frames.front().
  if (frames.empty()) fail("evolution plot: no tabulated frame");
  const auto* first_node = std::get_if<NodeField>(&frames.front());
  // Only the first frame is tested here; without a mesh, a later element-field frame is left blank
  // by draw.
  if (!mesh && !first_node) fail("evolution plot: element-field frames require a mesh");
  // Each node-field frame is checked against the mesh's zones before opening, not just the first.
  if (mesh)
    for (const EvolutionFrame& f : frames)
      if (const auto* node = std::get_if<NodeField>(&f)) PlotField::of(*node).check_coords(mesh->subs());
  std::vector<std::string> names =
      std::visit([](const auto& f) { return PlotField::of(f).components(); }, frames.front());
  const std::string shown = default_plot_component(names, component);
  // Taken before names is moved into the window data below.
  const std::size_t index = static_cast<std::size_t>(std::find(names.begin(), names.end(), shown) - names.begin());
  FieldEvolutionWindowData data(colors, x_label, std::move(names), index, frames, abscissas, mesh ? &*mesh : nullptr,
                                smooth);
  const bool axisymmetric =
      mesh ? mesh_is_axisymmetric(*mesh) : first_node->coords().read()->is_axisymmetric();
  if (request.revolve && !axisymmetric) fail(not_axisymmetric_message());
  // Without a mesh the box comes from the first frame's nodes alone, and later frames are shown
  // with the camera framed on it.
  const BoundingBox box = mesh ? mesh_bounding_box(*mesh) : node_field_bounding_box(*first_node);
  show(
      box, axisymmetric, request, std::nullopt,
      [&](Canvas& c, const PixelRect& a, const PlotRequest& r) { data.draw(c, a, r); }, &data, &data);
}

}  // namespace pym
