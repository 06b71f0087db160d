// grid_surface, grid_surface2 and their Mesh twins.
#include "meshing/paving/grid_surface.hpp"
#include "py/binding/errors.hpp"
#include "py/meshing/frame.hpp"
#include "py/options.hpp"

namespace pym::py::mesh_ops {
namespace {

using GridMesher = Mesh (*)(const Mesh&, ElementType, const pym::paving::PaveOptions&, const CancelCheck&);

// One template, GridSurface, makes both operations: an instance takes a name, a doc string and a
// core mesher as template arguments, describes its parameters for the module function and for the
// Mesh method, and in run turns the Python arguments into PaveOptions for the mesher. Names and
// docs are named arrays because a string literal cannot be a template argument, while an array
// with static storage can.
constexpr char kGrid[] = "grid_surface";
constexpr char kGrid2[] = "grid_surface2";
constexpr char kGridDoc[] =
    "Fill the closed SEG2 loops of `contour` (one per submesh; clockwise loops are holes) with a\n"
    "grid of quadrangles laid on the contour's aligned sides, turned to its main direction, and\n"
    "pave the band the grid leaves along the contour (QUA4, QUA8 or QUA9). `size` defaults to\n"
    "the mean contour edge of each domain; `band` keeps that many more cells between grid and\n"
    "contour; `all_quad` and `relax` (\"free\", \"along\", \"none\") steer the paving of the band.\n"
    "The contour is untouched: no node is added on it. New nodes go to the contour's Coords.";
constexpr char kGrid2Doc[] =
    "As grid_surface, with one grid line through each node of the contour's aligned sides: bands\n"
    "too thin for a cell are collapsed and grid rows may bend through the contour's nodes, and\n"
    "contour nodes near grid nodes become them. `size` sizes the paved band and the snapping; on\n"
    "a contour far finer than it, the lines are thinned and the gaps cut to about `size`.";

// element_type, size, band, all_quad, relax after the contour.
template <const char* Name, const char* Doc, GridMesher Mesher>
struct GridSurface {
  // The contour is listed in the function form only, and run counts from the parameter after it:
  // `element_type` is 0 and `relax` is 4 in both forms. Moving a parameter means changing both
  // descriptions and the indices in run together.
  static constexpr auto function = describe(Name, nullptr, "contour", "element_type", opt("size"), opt("band", "0"),
                                            opt("all_quad", "False"), opt("relax"));
  static constexpr auto method = describe(Name, "Mesh", "element_type", opt("size"), opt("band", "0"),
                                          opt("all_quad", "False"), opt("relax"));
  static constexpr const char* doc = Doc;
  template <class A>
  static Mesh run(const Mesh& contour, const A& a) {
    const ElementType type = a.element_type(0);
    pym::paving::PaveOptions options;
    options.size = a.optional_number(1);
    options.band = a.passed(2) ? a.count(2) : 0;
    options.all_quad = a.flag_or(3, false);
    // Without `relax` the field keeps the value PaveOptions starts with, so that default is not
    // repeated here.
    if (a.given(4)) options.relax = a.convert(4, [](PyObject* o) { return parse_relax(o); });
    return Mesher(contour, type, options, interpreter_cancel_check());
  }
};
using Grid = GridSurface<kGrid, kGridDoc, &pym::paving::grid_surface>;
using Grid2 = GridSurface<kGrid2, kGrid2Doc, &pym::paving::grid_surface2>;

// The initialiser runs while the module's static objects are built, so nothing has to call it. The
// order relative to other source files is not fixed, and no registration may count on another.
const bool functions_registered = register_functions<Grid, Grid2>("mesh");
const ClassBlock mesh_grid_surface("Mesh", {method_of<Grid>(), method_of<Grid2>()});

}  // namespace
}  // namespace pym::py::mesh_ops
