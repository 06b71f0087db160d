// The plot methods of SubMesh and Mesh.
#include "py/plot.hpp"

#include "plot/evolution_plot.hpp"
#include "plot/field_plot.hpp"
#include "plot/geometry_plot.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/words.hpp"
#include "py/classes.hpp"
#include "py/element_field.hpp"
#include "py/node_field.hpp"

namespace pym::py {

Colormap parse_colormap(PyObject* o) { return parse_word(o, kColormapWords); }

namespace {

// A path handed to the system: text without NUL, as open() asks.
std::string to_path(PyObject* o) {
  std::string s = to_text(o);
  // A std::string keeps its length, so a NUL inside the text would survive to_text, and a system
  // call reading a C string would stop at it: "a.png", NUL, "b" would name the file "a.png".
  if (s.find('\0') != std::string::npos) value_error("embedded null character");
  return s;
}

// The same from a str or a path-like object whose path is a str.
std::string to_fs_path(PyObject* o) {
  Ref path = own(PyOS_FSPath(o));
  return to_path(path.get());
}

// The view triple: a tuple of three numbers; a tuple of another length is a TypeError here.
std::optional<std::array<double, 3>> read_view(PyObject* o) {
  // The length is checked for tuples alone; None and other objects go on to extract_float_triple.
  // A view of (45, 35) stops here with "expected tuple of length 3, but got tuple of length 2".
  if (o != Py_None && PyTuple_Check(o) && PyTuple_Size(o) != 3)
    type_error("expected tuple of length 3, but got tuple of length " + std::to_string(PyTuple_Size(o)));
  return extract_float_triple(o);
}

// The position of a name here is the slot number PlotArgs reads: view is 0, field 3, title 12. An
// argument added in the middle shifts the later slots, so both descriptors, PlotArgs and the
// Slots<13> of both plot functions must change together.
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
  // This and the other initialisers are the values used when a slot was not passed; they repeat
  // the default texts of the descriptors (True, 4, False, 360.0) and must agree with them.
  bool show_axes = true;
  // Borrowed from the argument slots without a reference of its own, so a PlotArgs must not
  // outlive the call; null means that no field was given.
  PyObject* field = nullptr;
  std::optional<std::string> component;
  ColorSettings colors;
  std::uint64_t smooth = 4;
  bool wireframe = false;
  bool revolve = false;
  double revolve_angle = 360.0;
  std::optional<std::string> title;

  // Converts the arguments one by one and leaves checks between arguments to request(), so a
  // wrongly typed title is reported before a wireframe conflict.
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
    // This comes before the type check of field: wireframe=True with a field of a wrong type is
    // reported as the conflict.
    if (wireframe && field)
      value_error(
          "wireframe=True has no meaning with a field: a field colours the cell faces. Drop field, or set "
          "wireframe=False.");
    PlotRequest r = plot_request_from_args(view, revolve, revolve_angle, show_axes);
    // with_field takes whatever is not a NodeField for an ElementField, so this check must have
    // passed before it is called.
    if (field && !is_instance<NodeField>(field) && !is_instance<ElementField>(field))
      type_error("field must be a NodeField or an ElementField");
    return r;
  }
};

// Calls f with the field object borrowed as the class it is.
template <class F>
void with_field(PyObject* field, F&& f) {
  // f is compiled for both classes, which is why the callers pass a lambda with an auto parameter.
  // The temporary from extract lives until the full expression ends, so the reference stays valid
  // while f runs.
  if (is_instance<NodeField>(field)) {
    f(*extract<NodeField>(field));
  } else {
    f(*extract<ElementField>(field));
  }
}

PyObject* submesh_plot(PyObject* self, const Slots<13>& s) {
  Shared<SubMeshHandle> sub(self);
  const PlotArgs a(s);
  const PlotRequest r = a.request();
  // The field branch does not pass wireframe on, because request() has already refused it together
  // with a field. Without a field, component, colors and smooth are converted but have no effect:
  // plot(vmin=0.0) draws the same picture as plot().
  if (a.field) {
    with_field(a.field, [&](const auto& f) {
      plot_submesh_field(*sub, f, a.component, a.colors, a.smooth, r, a.save, a.title);
    });
    return none();
  }
  // plot_submesh gets the object behind the lock, so the read access is held in a named local that
  // lasts until the drawing call has returned.
  auto locked = sub->read();
  plot_submesh(*locked, r, a.save, a.wireframe, a.title);
  return none();
}

PyObject* mesh_plot(PyObject* self, const Slots<13>& s) {
  Shared<Mesh> mesh(self);
  const PlotArgs a(s);
  const PlotRequest r = a.request();
  if (a.field) {
    with_field(a.field, [&](const auto& f) {
      plot_mesh_field(*mesh, f, a.component, a.colors, a.smooth, r, a.save, a.title);
    });
    return none();
  }
  plot_mesh(*mesh, r, a.save, a.wireframe, a.title);
  return none();
}

// The arguments of the field classes' plot: view, save, show_axes, component, vmin, vmax, cmap,
// [smooth,] revolve, revolve_angle, title.
struct FieldPlotArgs {
  PlotRequest request;
  std::optional<std::string> save;
  std::optional<std::string> component;
  ColorSettings colors;
  std::uint64_t smooth = 4;
  std::optional<std::string> title;

  // N tells the two classes apart at compile time: 11 slots for ElementField, which has smooth,
  // and 10 for NodeField, which has not.
  template <std::size_t N>
  FieldPlotArgs(const Slots<N>& s, bool path_like) {
    constexpr bool kSmooth = N == 11;
    std::optional<std::array<double, 3>> view;
    if (s.passed(0)) view = s.read(0, &read_view);
    // Both readers have the same signature, so the conditional yields one function pointer. With
    // path_like false a path object is not unwrapped; with true its __fspath__ result is used.
    if (s.has(1)) save = s.read(1, path_like ? &to_fs_path : &to_path);
    const bool show_axes = s.passed(2) ? s.template as<bool>(2) : true;
    component = s.template optional<std::string>(3);
    colors.vmin = s.template optional<double>(4);
    colors.vmax = s.template optional<double>(5);
    if (s.has(6)) colors.colormap = s.read(6, &parse_colormap);
    // From here the slot numbers depend on smooth. With 10 slots i stays 7, so revolve,
    // revolve_angle and title are 7, 8 and 9; with 11 slots smooth is 7 and they are 8, 9 and 10.
    std::size_t i = 7;
    if constexpr (kSmooth) {
      if (s.passed(i)) smooth = s.template as<std::uint64_t>(i);
      ++i;
    }
    const bool revolve = s.passed(i) ? s.template as<bool>(i) : false;
    const double angle = s.passed(i + 1) ? s.template as<double>(i + 1) : 360.0;
    if (s.has(i + 2)) title = s.template as<std::string>(i + 2);
    request = plot_request_from_args(view, revolve, angle, show_axes);
  }
};

constexpr auto kNodeFieldPlot =
    describe("plot", "NodeField", opt("view"), opt("save"), opt("show_axes", "True"), opt("component"), opt("vmin"),
             opt("vmax"), opt("cmap"), opt("revolve", "False"), opt("revolve_angle", "360.0"), opt("title"));
PyObject* node_field_plot(PyObject* self, const Slots<10>& s) {
  Shared<NodeField> field(self);
  const FieldPlotArgs a(s, false);
  plot_node_field(*field, a.component, a.colors, a.request, a.save, a.title);
  return none();
}

constexpr auto kElementFieldPlot =
    describe("plot", "ElementField", opt("view"), opt("save"), opt("show_axes", "True"), opt("component"),
             opt("vmin"), opt("vmax"), opt("cmap"), opt("smooth", "4"), opt("revolve", "False"),
             opt("revolve_angle", "360.0"), opt("title"));
PyObject* element_field_plot(PyObject* self, const Slots<11>& s) {
  Shared<ElementField> field(self);
  const FieldPlotArgs a(s, true);
  // From here the path is the one Mesh.plot takes with a field, but the class is already known, so
  // with_field is not needed. The mesh is a named local so that it lasts through the drawing call.
  const Mesh mesh = field->plot_mesh();
  plot_mesh_field(mesh, *field, a.component, a.colors, a.smooth, a.request, a.save, a.title);
  return none();
}

// The fifteen arguments of the evolution classes' plot, read in signature order.
template <const char* Class>
constexpr auto kEvolutionPlot =
    describe("plot", Class, opt("view"), opt("save"), opt("show_axes", "True"), opt("mesh"), opt("component"),
             opt("vmin"), opt("vmax"), opt("cmap"), opt("smooth", "4"), opt("frame"), opt("revolve", "False"),
             opt("revolve_angle", "360.0"), opt("x_label"), opt("y_label"), opt("title"));
// A string literal cannot be a template argument, so the names passed to kEvolutionPlot are arrays
// with static storage.
constexpr char kSubEvolutionName[] = "SubEvolution";
constexpr char kEvolutionName[] = "Evolution";

// Shared by both evolution classes, whose descriptors differ in the class name alone. The slots
// are converted in signature order, and the plot request is put together after the last of them,
// because it mixes early and late arguments.
EvolutionPlotRequest evolution_plot_request(const Slots<15>& s) {
  EvolutionPlotRequest r;
  std::optional<std::array<double, 3>> view;
  if (s.passed(0)) view = s.read(0, &read_view);
  if (s.has(1)) r.save = s.read(1, &to_fs_path);
  const bool show_axes = s.passed(2) ? s.as<bool>(2) : true;
  // The request gets a Mesh object of its own, so it does not depend on the borrow that extract
  // makes inside the lambda.
  if (s.has(3)) r.mesh = s.read(3, [](PyObject* o) { return Mesh(*extract<Mesh>(o)); });
  r.component = s.optional<std::string>(4);
  r.colors.vmin = s.optional<double>(5);
  r.colors.vmax = s.optional<double>(6);
  if (s.has(7)) r.colors.colormap = s.read(7, &parse_colormap);
  // When smooth is not passed, the value is the one EvolutionPlotRequest starts with, not the text
  // "4" of the descriptor, so the two must agree.
  if (s.passed(8)) r.smooth = s.as<std::uint64_t>(8);
  r.frame = s.optional<std::uint64_t>(9);
  const bool revolve = s.passed(10) ? s.as<bool>(10) : false;
  const double angle = s.passed(11) ? s.as<double>(11) : 360.0;
  r.x_label = s.optional<std::string>(12);
  r.y_label = s.optional<std::string>(13);
  r.title = s.optional<std::string>(14);
  r.request = plot_request_from_args(view, revolve, angle, show_axes);
  return r;
}

// The curve is copied under its read lock and plotted as a one-curve Evolution of its policy.
PyObject* sub_evolution_plot(PyObject* self, const Slots<15>& s) {
  // Arguments are read before the curve is borrowed, so a bad argument raises without touching its
  // lock.
  const EvolutionPlotRequest r = evolution_plot_request(s);
  // The lambda ends the borrow and the read lock as soon as the clone exists. Without it both
  // would last through plot_evolution, which may keep a window open, and a writer of the curve
  // would have to wait.
  SubEvolution copy = [&] {
    Shared<SubEvolutionHandle> curve(self);
    return curve->read()->clone();
  }();
  // Must come before the next line, which moves copy into the new handle.
  const OutOfRange policy = copy.out_of_range();
  const Evolution one({SubEvolutionHandle::make(std::move(copy))}, policy);
  plot_evolution(one, r);
  return none();
}

PyObject* evolution_plot(PyObject* self, const Slots<15>& s) {
  const EvolutionPlotRequest r = evolution_plot_request(s);
  Shared<Evolution> evolution(self);
  plot_evolution(*evolution, r);
  return none();
}

const ClassBlock evolution_plot_members(
    "Evolution",
    {method_def<&evolution_plot, kEvolutionPlot<kEvolutionName>>(
        "Plot the evolution. A **scalar** evolution draws an X-Y curve (one line per zone); a **field**\n"
        "evolution renders like `Mesh.plot(field=...)` with a frame slider (drag, or \u2190 / \u2192) picking\n"
        "the tabulated value.\n\n"
        "`save` writes a PNG/SVG (a single `frame`, default = last for fields); omitting it opens the\n"
        "interactive window. `mesh` supplies the surface for field evolutions (node frames default to a\n"
        "point cloud). `x_label` / `y_label` / `title` label the curve. `revolve` / `revolve_angle`\n"
        "sweep an axisymmetric plot into its body of revolution, as for `SubMesh.plot`.")});
const ClassBlock sub_evolution_plot_members(
    "SubEvolution",
    {method_def<&sub_evolution_plot, kEvolutionPlot<kSubEvolutionName>>(
        "Plot this single curve \u2014 see `Evolution.plot`. A scalar curve draws an X-Y line; a field\n"
        "curve renders with a frame slider. `revolve` / `revolve_angle` sweep an axisymmetric plot into\n"
        "its body of revolution, as for `SubMesh.plot`.")});

// One text serves both SubMesh.plot and Mesh.plot, so a sentence added here has to hold for both.
constexpr const char* kPlotDoc =
    "Draw the cells in the interactive window, or save the picture (800 x 600) to `save`:\n"
    "a path ending in .png, .svg or .svgz.\n\n"
    "view: (yaw, pitch, zoom) in degrees and magnification; None is the isometric view (45,\n"
    "35.26, 1). (0, 90, 1) looks down the z axis onto the XY plane, x to the right and y up: the top\n"
    "view of a 2-D model, which (0, 0, 1) shows edge-on.\n"
    "show_axes: draw the X/Y/Z orientation gizmo.\n"
    "wireframe: every element edge instead of the opaque outer skin.\n"
    "revolve, revolve_angle: sweep an axisymmetric section about its axis by the angle (degrees).\n"
    "title: the caption of a saved picture, or the window's title (\"pymavlor\" by default).\n"
    "field, component, vmin, vmax, cmap, smooth: colour the cells by a field. A field picture outlines\n"
    "a cell only where it is at least 8 pixels wide on screen, so that fine meshes show the field, not\n"
    "their outlines (zoom in to see them); a picture without a field outlines every cell.\n\n"
    "In the window, a left drag orbits, a right drag pans, the wheel zooms, R switches the sweep, A the\n"
    "triad and Tab the field's component; the call returns None once the window is closed.";

const ClassBlock submesh_plot_members("SubMesh", {method_def<&submesh_plot, kPlot>(kPlotDoc)});
const ClassBlock mesh_plot_members("Mesh", {method_def<&mesh_plot, kMeshPlot>(kPlotDoc)});

const ClassBlock node_field_plot_members(
    "NodeField",
    {method_def<&node_field_plot, kNodeFieldPlot>(
        "Draw the nodes carrying `component` (the first component by default) as points coloured by its\n"
        "value, with the colour bar, in the interactive window or saved to `save` (.png, .svg, .svgz).\n\n"
        "view, show_axes, vmin, vmax, cmap, revolve, revolve_angle and title mean what they mean for\n"
        "`Mesh.plot`.")});
const ClassBlock element_field_plot_members(
    "ElementField",
    {method_def<&element_field_plot, kElementFieldPlot>(
        "Draw the field on its own support: each zone knows its submesh through its sub-space, so the\n"
        "mesh is rebuilt (shared, not copied) and coloured by `component` through a per-element nodal\n"
        "fit of the Gauss values, the jumps between elements staying visible.\n\n"
        "view, save, show_axes, component, vmin, vmax, cmap, smooth and title mean what they mean for\n"
        "`Mesh.plot`; revolve and revolve_angle sweep an axisymmetric plot into its body of revolution.")});

}  // namespace
}  // namespace pym::py
