/*
 * Draws a mesh, a submesh or a node-field point cloud coloured by one field component, to an image
 * file or in a window. The plot entries check the request, resolve the component and bundle what a
 * frame needs; the draw functions then build a scene from that bundle and finish it with the
 * button and colour bar. Mesh and submesh frames share one scene builder, which first collects the
 * values of every zone and only then colours them, because all zones share one range. Submeshes
 * are read through the lock the field's view already holds where there is one, and are locked
 * briefly otherwise.
 */
#include "plot/field_plot.hpp"

#include "base/error.hpp"
#include "plot/colorbar.hpp"
#include "plot/controls.hpp"
#include "plot/draw_scene.hpp"
#include "plot/field_primitives.hpp"
#include "plot/geometry_plot.hpp"
#include "plot/image_file.hpp"
#include "plot/show_window.hpp"

namespace pym {

namespace {

// The range in use: each given bound wins on its own, the other follows the data.
std::pair<double, double> range_in_use(const ColorSettings& colors, const ValueRange& data) {
  // With vmin given as 0 and data from 2 to 8, the range is 0 to 8.
  return {colors.vmin.value_or(data.low()), colors.vmax.value_or(data.high())};
}

// Runs f on the submesh read-locked, or as the field's view already holds it.
template <class F>
auto with_submesh(const PlotField& field, const SubMeshHandle& h, F&& f) {
  // A submesh that the view already holds is used directly, so it is not locked a second time.
  // Otherwise the lock lasts until f returns. The plain auto return type hands the result back by
  // value, so f should not return something that points into the submesh.
  if (const SubMesh* held = field.held_submesh(h)) return f(*held);
  const auto locked = h.read();
  return f(*locked);
}

// Common end of the three frame kinds. The scene goes first so that the button and colour bar are
// painted over it, and both get the same lo and hi that coloured the scene, which keeps the legend
// true to the picture.
void finish_frame(Canvas& canvas, const PixelRect& area, const PlotRequest& request, const Scene& scene,
                  const std::string& component, Colormap scale, double lo, double hi) {
  draw_scene(canvas, area, request, scene, OutlineRule::Visible);
  draw_component_button(canvas, area, component, lo, hi);
  draw_colorbar(canvas, area, scale, lo, hi);
}

// The scene and range of some zones of one field: flat colours per cell at level 0, else the
// subdivided colouring of the nodal values.
Scene field_scene(const PlotField& field, std::span<const SubMeshHandle> subs, const std::string& component,
                  const ColorSettings& colors, std::uint64_t smooth, double& lo, double& hi) {
  // The two layouts differ in length: one number per cell at level 0, cells times nodes per cell
  // otherwise. The second loop must therefore branch on the same smooth value as the first.
  std::vector<std::vector<double>> values;  // per zone: cell means (flat) or nodal values
  values.reserve(subs.size());
  ValueRange data;
  for (const SubMeshHandle& h : subs) {
    // Resolved before the submesh is locked, because this call takes read locks of its own on the
    // zone's support.
    const CellValueSource src = cell_value_source(field, h, component);
    values.push_back(with_submesh(field, h, [&](const SubMesh& s) {
      std::vector<double> nodal = cell_nodal_values(src, s, component);
      return smooth == 0 ? cell_means(nodal, s.nodes_per_cell()) : nodal;
    }));
    // The range follows what is drawn: at level 0 a cell with nodal values 0 and 10 contributes
    // only its mean, 5, so the flat picture can have a narrower range than the smoothed one.
    data.add(values.back());
  }
  // Sits between the loops since a colour depends on the extremes over all zones; ranging zone by
  // zone would give equal values different colours.
  std::tie(lo, hi) = range_in_use(colors, data);
  Scene scene;
  for (std::size_t i = 0; i < subs.size(); ++i) {
    // values[i] belongs to subs[i], as the first loop pushed exactly one entry per submesh in the
    // same order.
    Scene part = with_submesh(field, subs[i], [&](const SubMesh& s) {
      if (smooth > 0) return subdivided_primitives_with_colors(s, values[i], colors.colormap, lo, hi, smooth);
      std::vector<Rgb> cell_colors;
      cell_colors.reserve(values[i].size());
      for (double m : values[i]) cell_colors.push_back(colormap_color(colors.colormap, m, lo, hi));
      return submesh_primitives_with_colors(s, std::span<const Rgb>(cell_colors));
    });
    scene.insert(scene.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return scene;
}

void save_field_picture(const std::string& save, const std::optional<std::string>& title, const PlotRequest& request,
                        const FrameDrawer& frame) {
  save_plot_image(save, title, [&](Canvas& canvas, const PixelRect& area) {
    draw_image_frame(frame, canvas, area, request);
  });
}

}  // namespace

void draw_mesh_field_frame(const MeshFieldPlot& plot, Canvas& canvas, const PixelRect& area, const PlotRequest& request) {
  // Placeholders only: field_scene writes both through its reference parameters before
  // finish_frame reads them.
  double lo = 0, hi = 1;
  const Scene scene = field_scene(*plot.field, plot.mesh->subs(), plot.component, plot.colors, plot.smooth, lo, hi);
  finish_frame(canvas, area, request, scene, plot.component, plot.colors.colormap, lo, hi);
}

void draw_submesh_field_frame(const SubMeshFieldPlot& plot, Canvas& canvas, const PixelRect& area,
                              const PlotRequest& request) {
  double lo = 0, hi = 1;
  // A single handle is viewed as a span of one, so the submesh takes the same path as a mesh and
  // its range covers this submesh alone.
  const Scene scene =
      field_scene(*plot.field, std::span(&plot.submesh, 1), plot.component, plot.colors, plot.smooth, lo, hi);
  finish_frame(canvas, area, request, scene, plot.component, plot.colors.colormap, lo, hi);
}

void draw_node_field_frame(const NodeFieldPlot& plot, Canvas& canvas, const PixelRect& area, const PlotRequest& request) {
  ValueRange data;
  // Each sample is added as a span of one value. With no samples, or only NaN, the range falls
  // back to 0 and 1 unless bounds are given.
  for (const NodeSample& s : plot.samples) data.add(std::span(&s.value, 1));
  const auto [lo, hi] = range_in_use(plot.colors, data);
  Scene scene;
  scene.reserve(plot.samples.size());
  for (const NodeSample& s : plot.samples)
    scene.push_back(ScenePrimitive::point(colormap_color(plot.colors.colormap, s.value, lo, hi), s.position));
  finish_frame(canvas, area, request, scene, plot.component, plot.colors.colormap, lo, hi);
}

template <class Field>
void plot_mesh_field(const Mesh& mesh, const Field& field, const std::optional<std::string>& component,
                     const ColorSettings& colors, std::uint64_t smooth, const PlotRequest& request,
                     const std::optional<std::string>& save, const std::optional<std::string>& title) {
  // Checked before the field is locked and its component looked up, so a request that is wrong in
  // both ways reports the sweep first.
  if (request.revolve && !mesh_is_axisymmetric(mesh)) fail(not_axisymmetric_message());
  const PlotField pf = PlotField::of(field);
  pf.check_coords(mesh.subs());
  // The plot stores plain pointers to the caller's mesh and the local pf, so both must outlive
  // every frame drawn from it. The pf also keeps the field's read locks for that time.
  const MeshFieldPlot plot{colors, &mesh, &pf, default_plot_component(pf.components(), component), smooth};
  // The window gets the resolved component name rather than the optional one, so the default is
  // chosen in one place.
  if (!save) return show_mesh_field_window(mesh, pf, plot.component, colors, smooth, request, title);
  save_field_picture(*save, title, request, [&](Canvas& c, const PixelRect& a) {
    draw_mesh_field_frame(plot, c, a, request);
  });
}

template <class Field>
void plot_submesh_field(const SubMeshHandle& submesh, const Field& field, const std::optional<std::string>& component,
                        const ColorSettings& colors, std::uint64_t smooth, const PlotRequest& request,
                        const std::optional<std::string>& save, const std::optional<std::string>& title) {
  if (request.revolve && !submesh_is_axisymmetric(*submesh.read())) fail(not_axisymmetric_message());
  const PlotField pf = PlotField::of(field);
  // Runs before the component is resolved: a node field on another Coords is refused even when the
  // asked name is also missing.
  pf.check_coords(std::span(&submesh, 1));
  const SubMeshFieldPlot plot{colors, submesh, &pf, default_plot_component(pf.components(), component), smooth};
  if (!save) return show_submesh_field_window(submesh, pf, plot.component, colors, smooth, request, title);
  save_field_picture(*save, title, request, [&](Canvas& c, const PixelRect& a) {
    draw_submesh_field_frame(plot, c, a, request);
  });
}

// The template bodies live in this source file and the header only declares them, so each
// supported field type needs an explicit instantiation here. A further field type without one
// would compile at its call site but fail to link.
template void plot_mesh_field(const Mesh&, const NodeField&, const std::optional<std::string>&, const ColorSettings&,
                              std::uint64_t, const PlotRequest&, const std::optional<std::string>&,
                              const std::optional<std::string>&);
template void plot_mesh_field(const Mesh&, const ElementField&, const std::optional<std::string>&,
                              const ColorSettings&, std::uint64_t, const PlotRequest&,
                              const std::optional<std::string>&, const std::optional<std::string>&);
template void plot_submesh_field(const SubMeshHandle&, const NodeField&, const std::optional<std::string>&,
                                 const ColorSettings&, std::uint64_t, const PlotRequest&,
                                 const std::optional<std::string>&, const std::optional<std::string>&);
template void plot_submesh_field(const SubMeshHandle&, const ElementField&, const std::optional<std::string>&,
                                 const ColorSettings&, std::uint64_t, const PlotRequest&,
                                 const std::optional<std::string>&, const std::optional<std::string>&);

void plot_node_field(const NodeField& field, const std::optional<std::string>& component, const ColorSettings& colors,
                     const PlotRequest& request, const std::optional<std::string>& save,
                     const std::optional<std::string>& title) {
  NodeFieldPlot plot;
  plot.colors = colors;
  {
    // The view lives only inside this block. Samples, component name and the axisymmetric flag are
    // stored in plot, so drawing or showing the window needs no view and no longer holds its
    // locks.
    const NodeFieldView view(field);
    plot.component = default_plot_component(view.components(), component);
    plot.samples = node_field_samples(view, plot.component);
    plot.axisymmetric = view.coords().read()->is_axisymmetric();
  }
  // Comes after the block because the flag is read from the field's own Coords; there is no mesh
  // to ask.
  if (request.revolve && !plot.axisymmetric) fail(not_axisymmetric_message());
  if (!save) return show_node_field_window(plot, request, title);
  save_field_picture(*save, title, request, [&](Canvas& c, const PixelRect& a) {
    draw_node_field_frame(plot, c, a, request);
  });
}

}  // namespace pym
