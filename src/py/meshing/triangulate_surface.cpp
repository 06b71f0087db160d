// triangulate_surface and Mesh.triangulate_surface.
#include "meshing/triangulate_surface/triangulate_surface.hpp"
#include "py/binding/errors.hpp"
#include "py/meshing/frame.hpp"

namespace pym::py::mesh_ops {
namespace {

struct TriangulateSurface {
  static constexpr auto function =
      describe("triangulate_surface", nullptr, "contour", "element_type", opt("size"));
  static constexpr auto method = describe("triangulate_surface", "Mesh", "element_type", opt("size"));
  static constexpr const char* doc =
      "Fill the closed SEG2 loops of `contour` (one per submesh; clockwise loops are holes) with\n"
      "TRI3 cells, or QUA4 cells and the TRI3 cells left unpaired, by constrained Delaunay\n"
      "triangulation refined until `size` bounds the longest edge (default: the mean contour edge of\n"
      "each domain): every triangle with a longer edge is split, so the edges average about 0.7 of\n"
      "`size`, about twice as many cells as equilateral triangles of side `size`, and the smoothing\n"
      "after the refinement may stretch a few a little past it. The contour is untouched: no node is\n"
      "added on it, so contour edges longer than `size` stay. New nodes go to the contour's Coords.";
  template <class A>
  static Mesh run(const Mesh& contour, const A& a) {
    const ElementType type = a.element_type(0);
    const pym::mesh_ops::TriangulateSurfaceOptions options{.size = a.optional_number(1)};
    return pym::mesh_ops::triangulate_surface(contour, type, options, interpreter_cancel_check());
  }
};

const bool functions_registered = register_functions<TriangulateSurface>("mesh");
const ClassBlock mesh_triangulate_surface("Mesh", {method_of<TriangulateSurface>()});

}  // namespace
}  // namespace pym::py::mesh_ops
