// pave_surface and Mesh.pave_surface.
#include "meshing/paving/pave_surface.hpp"
#include "py/binding/errors.hpp"
#include "py/meshing/frame.hpp"
#include "py/options.hpp"

namespace pym::py::mesh_ops {
namespace {

// Exposes the paving of a surface from its contour as a module function and a Mesh method. Both
// forms end in run, which fills a PaveOptions from the arguments and passes it to the core mesher
// with a cancel check.
struct PaveSurface {
  static constexpr auto function = describe("pave_surface", nullptr, "contour", "element_type", opt("size"),
                                            opt("all_quad", "False"), opt("relax"));
  static constexpr auto method =
      describe("pave_surface", "Mesh", "element_type", opt("size"), opt("all_quad", "False"), opt("relax"));
  static constexpr const char* doc =
      "Fill the closed SEG2 loops of `contour` (one per submesh; clockwise loops are holes) with rows\n"
      "of quadrangles laid inward from the loops (QUA4, QUA8 or QUA9; the few triangles paving must\n"
      "leave come as a second submesh). `size` defaults to the mean contour edge of each domain;\n"
      "`all_quad` refuses odd loops and keeps splits even; `relax` is \"free\", \"along\" or \"none\".\n"
      "The contour is untouched: no node is added on it. New nodes go to the contour's Coords.";
  template <class A>
  static Mesh run(const Mesh& contour, const A& a) {
    // Indices leave out the contour: `element_type` is 0, `size` 1, `all_quad` 2 and `relax` 3, in
    // the function and the method alike.
    const ElementType type = a.element_type(0);
    pym::paving::PaveOptions options;
    // No number is put in for an omitted `size`, because the default belongs to each domain and a
    // contour may have several.
    options.size = a.optional_number(1);
    options.all_quad = a.flag_or(2, false);
    if (a.given(3)) options.relax = a.convert(3, [](PyObject* o) { return parse_relax(o); });
    return pym::paving::pave_surface(contour, type, options, interpreter_cancel_check());
  }
};

const bool functions_registered = register_functions<PaveSurface>("mesh");
const ClassBlock mesh_pave_surface("Mesh", {method_of<PaveSurface>()});

}  // namespace
}  // namespace pym::py::mesh_ops
