// triangulate_surface and Mesh.triangulate_surface.
#include "meshing/triangulate_surface/triangulate_surface.hpp"
#include "py/binding/errors.hpp"
#include "py/meshing/frame.hpp"

namespace pym::py::mesh_ops {
namespace {

// `run` turns the Python arguments into a type and an options struct and leaves the meshing to the
// kernel. The contour is the receiver in the method form, so `element_type` is slot 0 and `size`
// slot 1 for both descriptors.
struct TriangulateSurface {
  static constexpr auto function =
      describe("triangulate_surface", nullptr, "contour", "element_type", opt("size"));
  static constexpr auto method = describe("triangulate_surface", "Mesh", "element_type", opt("size"));
  static constexpr const char* doc =
      "Fill the closed SEG2 loops of `contour` (one per submesh; clockwise loops are holes) with\n"
      "TRI3 cells, or QUA4 cells and the TRI3 cells left unpaired, by constrained Delaunay\n"
      "triangulation refined toward `size` (default: the mean contour edge of each domain). The\n"
      "contour is untouched: no node is added on it, so contour edges longer than `size` stay, and a\n"
      "triangle with an edge over `size` is split only where the new node keeps clear of the contour\n"
      "edges. So `size` bounds the edges only as far as the contour's spacing allows:\n"
      "- contour edges of about `size`: the edges average about 0.7 of `size`, about 1 % exceed it (by\n"
      "  up to ~15 %, from the smoothing after the refinement), and there are about 2.1 times as many\n"
      "  cells as equilateral triangles of side `size`;\n"
      "- contour edges longer than `size`: the cells beside them keep inner edges up to about their\n"
      "  length (a unit square cut 4 to a side: up to 2 `size` at size 0.1, 4 `size` at 0.05), and\n"
      "  there are fewer cells (1.5 times the equilateral count there);\n"
      "- a band about one `size` wide gets no inner node: a one-cell annulus whose chords are `size`\n"
      "  has most of its inner edges over `size`, up to about 1.4 times.\n"
      "Cut the contour at `size` or finer where every edge must stay near it. New nodes go to the\n"
      "contour's Coords.";
  template <class A>
  static Mesh run(const Mesh& contour, const A& a) {
    // The type is a required argument, so there is no fallback here, unlike the QUA4 default of
    // `sweep` and `transfinite`.
    const ElementType type = a.element_type(0);
    // `size` stays optional on its way to the kernel. The default is a mean edge length worked out
    // for each domain of the contour, so no single number could stand in for it here.
    const pym::mesh_ops::TriangulateSurfaceOptions options{.size = a.optional_number(1)};
    // The cancel check lets a long triangulation be interrupted from Python, for instance with
    // Ctrl-C.
    return pym::mesh_ops::triangulate_surface(contour, type, options, interpreter_cancel_check());
  }
};

// This constant and the block below run during static initialisation, one adding the module
// function and the other the Mesh method.
const bool functions_registered = register_functions<TriangulateSurface>("mesh");
const ClassBlock mesh_triangulate_surface("Mesh", {method_of<TriangulateSurface>()});

}  // namespace
}  // namespace pym::py::mesh_ops
