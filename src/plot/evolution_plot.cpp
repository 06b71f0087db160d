/*
 * Turns an evolution into a saved picture, choosing the drawing by the evolution's value kind.
 * Scalar curves are gathered zone by zone and drawn as a chart through the same image frame that
 * field pictures use. Field evolutions become a list of frames, from which one is picked and
 * handed to the mesh or node-field plotting entry. Both routes need a save path and fail without
 * one.
 */
#include "plot/evolution_plot.hpp"

#include "base/error.hpp"
#include "plot/field_plot.hpp"
#include "plot/geometry_plot.hpp"
#include "plot/image_file.hpp"

namespace pym {

void plot_evolution_curves(std::vector<EvolutionCurve> curves, const std::string& x_label, const std::string& y_label,
                           const std::string& title, const PlotRequest& request,
                           const std::optional<std::string>& save) {
  const EvolutionChart chart{std::move(curves), x_label, y_label, title};
  PlotRequest flat = request;
  // The chart is flat, so the triad and the sweep are cleared on a copy; the caller's request
  // stays as it was.
  flat.show_axes = false;
  flat.revolve.reset();
  if (!save) fail("plot: the interactive window is not available in this build; pass save=\"picture.png\"");
  save_plot_image(*save, std::nullopt, [&](Canvas& canvas, const PixelRect& area) {
    draw_image_frame([&](Canvas& c, const PixelRect& a) { draw_evolution_chart(c, a, chart); }, canvas, area, flat);
  });
}

void plot_field_evolution(const std::optional<Mesh>& mesh, const std::vector<FieldFrame>& frames,
                          const std::vector<double>& /*abscissas*/, const std::string& /*x_label*/,
                          const std::optional<std::string>& component, const ColorSettings& colors,
                          std::uint64_t smooth, std::optional<std::uint64_t> frame, const PlotRequest& request,
                          const std::optional<std::string>& save) {
  // Must come before the default index is computed: with no frames, size() - 1 would wrap round to
  // a huge unsigned value.
  if (frames.empty()) fail("evolution plot: no tabulated frame");
  if (!save) fail("plot: the interactive window is not available in this build; pass save=\"picture.png\"");
  // Indices count from zero, so with 5 frames the default is 4 and an asked frame of 5 is refused
  // below.
  const std::uint64_t index = frame.value_or(frames.size() - 1);
  if (index >= frames.size())
    fail("evolution plot: frame " + std::to_string(index) + " out of range (have " + std::to_string(frames.size()) +
         ")");
  const FieldFrame& f = frames[index];
  if (mesh) {
    // The visit picks the node or element instantiation of plot_mesh_field from the type the frame
    // holds; the trailing empty braces mean no title.
    std::visit([&](const auto& field) { plot_mesh_field(*mesh, field, component, colors, smooth, request, save, {}); },
               f);
  } else if (const auto* node = std::get_if<NodeField>(&f)) {
    // Without a mesh only a point cloud can be drawn, so the smoothing level has no role here.
    plot_node_field(*node, component, colors, request, save, {});
  } else {
    fail("evolution plot: element-field frames require a mesh");
  }
}

namespace {

std::vector<EvolutionCurve> scalar_curves(const Evolution& evolution) {
  std::vector<EvolutionCurve> curves;
  const std::size_t n = evolution.size();
  curves.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const auto curve = evolution.subs()[k].read();
    // Only the first value of a curve is inspected, and an empty curve passes the check and is
    // kept as a curve without that test.
    if (curve->size() > 0 && value_kind(curve->values().front()) != ValueKind::Scalar)
      fail("scalar_series: this evolution carries fields, not scalars");
    // The name depends on the number of curves: one gives "value", two give "zone 0" and "zone 1".
    curves.push_back({n == 1 ? std::string("value") : "zone " + std::to_string(k), curve->scalar_pairs()});
  }
  return curves;
}

// Wraps each typed field in the variant that plot_field_evolution takes, keeping the order so that
// frame indices still match. The fields are moved out of the by-value argument.
template <class Field>
std::vector<FieldFrame> as_frames(std::vector<Field> fields) {
  std::vector<FieldFrame> frames;
  frames.reserve(fields.size());
  for (Field& f : fields) frames.emplace_back(std::move(f));
  return frames;
}

}  // namespace

void plot_evolution(const Evolution& evolution, const EvolutionPlotRequest& r) {
  const std::string x_label = r.x_label ? *r.x_label : evolution.abscissa_type().value_or("variable");
  const ValueKind kind = evolution.value_kind();
  if (kind == ValueKind::Scalar) {
    const std::string y_label = r.y_label ? *r.y_label : evolution.ordinate_type().value_or("value");
    plot_evolution_curves(scalar_curves(evolution), x_label, y_label, r.title.value_or(""), r.request, r.save);
    return;
  }
  // Evaluated before any frame is gathered, so a failure over the shared grid surfaces ahead of a
  // frame failure.
  const std::vector<double> abscissas = evolution.shared_abscissas();
  if (kind == ValueKind::Node) {
    plot_field_evolution(r.mesh, as_frames(evolution.node_frames()), abscissas, x_label, r.component, r.colors,
                         r.smooth, r.frame, r.request, r.save);
    return;
  }
  std::vector<ElementField> fields = evolution.element_frames();
  std::optional<Mesh> mesh = r.mesh;
  // The first frame supplies the mesh whichever frame is asked for. With no frames the mesh stays
  // empty, and the call below reports the missing frame before it looks at the mesh.
  if (!mesh && !fields.empty()) mesh = fields.front().plot_mesh();
  plot_field_evolution(mesh, as_frames(std::move(fields)), abscissas, x_label, r.component, r.colors, r.smooth,
                       r.frame, r.request, r.save);
}

}  // namespace pym
