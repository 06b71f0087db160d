// The plot methods of SubMesh and Mesh.
#include "py/plot.hpp"

#include "plot/geometry_plot.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/words.hpp"
#include "py/classes.hpp"
#include "py/element_field.hpp"
#include "py/node_field.hpp"

namespace pym::py {

Colormap parse_colormap(PyObject* o) {
  return static_cast<Colormap>(parse_word(o, "colormap",
                                          {{"viridis", 0}, {"jet", 1}, {"coolwarm", 2}, {"hot", 3}, {"gray", 4},
                                           {"jet-lite", 1}, {"jetlite", 1}, {"cool-warm", 2}, {"cool_warm", 2},
                                           {"rdbu", 2}, {"grey", 4}, {"grayscale", 4}, {"greyscale", 4}},
                                          {"viridis", "jet", "coolwarm", "hot", "gray"}));
}

namespace {

// A path handed to the system: text without NUL, as open() asks.
std::string to_path(PyObject* o) {
  std::string s = to_text(o);
  if (s.find('\0') != std::string::npos) value_error("embedded null character");
  return s;
}

// The view triple: a tuple of three numbers; a tuple of another length is a TypeError here.
std::optional<std::array<double, 3>> read_view(PyObject* o) {
  if (o != Py_None && PyTuple_Check(o) && PyTuple_Size(o) != 3)
    type_error("expected tuple of length 3, but got tuple of length " + std::to_string(PyTuple_Size(o)));
  return extract_float_triple(o);
}

constexpr auto kPlot = describe("plot", "SubMesh", opt("view"), opt("save"), opt("show_axes", "True"), opt("field"),
                                opt("component"), opt("vmin"), opt("vmax"), opt("cmap"), opt("smooth", "4"),
                                opt("wireframe", "False"), opt("revolve", "False"), opt("revolve_angle", "360.0"),
                                opt("title"));
constexpr auto kMeshPlot = describe("plot", "Mesh", opt("view"), opt("save"), opt("show_axes", "True"), opt("field"),
                                    opt("component"), opt("vmin"), opt("vmax"), opt("cmap"), opt("smooth", "4"),
                                    opt("wireframe", "False"), opt("revolve", "False"),
                                    opt("revolve_angle", "360.0"), opt("title"));

// The thirteen arguments, read in signature order.
struct PlotArgs {
  std::optional<std::array<double, 3>> view;
  std::optional<std::string> save;
  bool show_axes = true;
  PyObject* field = nullptr;
  std::optional<std::string> component;
  ColorSettings colors;
  std::uint64_t smooth = 4;
  bool wireframe = false;
  bool revolve = false;
  double revolve_angle = 360.0;
  std::optional<std::string> title;

  explicit PlotArgs(const Slots<13>& s) {
    if (s.passed(0)) view = s.read(0, &read_view);
    if (s.has(1)) save = s.read(1, &to_path);
    if (s.passed(2)) show_axes = s.as<bool>(2);
    if (s.has(3)) field = s[3];
    component = s.optional<std::string>(4);
    colors.vmin = s.optional<double>(5);
    colors.vmax = s.optional<double>(6);
    if (s.has(7)) colors.colormap = s.read(7, &parse_colormap);
    if (s.passed(8)) smooth = s.as<std::uint64_t>(8);
    if (s.passed(9)) wireframe = s.as<bool>(9);
    if (s.passed(10)) revolve = s.as<bool>(10);
    if (s.passed(11)) revolve_angle = s.as<double>(11);
    if (s.has(12)) title = s.as<std::string>(12);
  }

  // The checks before any entry: the wireframe conflict, the request, the field's kind.
  PlotRequest request() const {
    if (wireframe && field)
      value_error(
          "wireframe=True has no meaning with a field: a field colours the cell faces. Drop field, or set "
          "wireframe=False.");
    PlotRequest r = plot_request_from_args(view, revolve, revolve_angle, show_axes);
    if (field) {
      if (!is_instance<NodeField>(field) && !is_instance<ElementField>(field))
        type_error("field must be a NodeField or an ElementField");
      fail("plot: field pictures are not available in this build");
    }
    return r;
  }
};

PyObject* submesh_plot(PyObject* self, const Slots<13>& s) {
  Shared<SubMeshHandle> sub(self);
  const PlotArgs a(s);
  const PlotRequest r = a.request();
  auto locked = sub->read();
  plot_submesh(*locked, r, a.save, a.wireframe, a.title);
  return none();
}

PyObject* mesh_plot(PyObject* self, const Slots<13>& s) {
  Shared<Mesh> mesh(self);
  const PlotArgs a(s);
  const PlotRequest r = a.request();
  plot_mesh(*mesh, r, a.save, a.wireframe, a.title);
  return none();
}

constexpr const char* kPlotDoc =
    "Draw the cells in the interactive window, or save the picture (800 x 600) to `save`:\n"
    "a path ending in .png, .svg or .svgz.\n\n"
    "view: (yaw, pitch, zoom) in degrees and magnification; None is the isometric view.\n"
    "show_axes: draw the X/Y/Z orientation gizmo.\n"
    "wireframe: every element edge instead of the opaque outer skin.\n"
    "revolve, revolve_angle: sweep an axisymmetric section about its axis by the angle (degrees).\n"
    "title: the caption of a saved picture.\n"
    "field, component, vmin, vmax, cmap, smooth: colour the cells by a field.";

const ClassBlock submesh_plot_members("SubMesh", {method_def<&submesh_plot, kPlot>(kPlotDoc)});
const ClassBlock mesh_plot_members("Mesh", {method_def<&mesh_plot, kMeshPlot>(kPlotDoc)});

}  // namespace
}  // namespace pym::py
