// triangulate_volume and Mesh.triangulate_volume.
#include "meshing/pave_volume/grow_lining.hpp"
#include "meshing/triangulate_volume.hpp"
#include "py/binding/errors.hpp"
#include "py/meshing/frame.hpp"

namespace pym::py::mesh_ops {
namespace {

// `run` fills an options struct step by step and then makes a single kernel call, so each option
// has to be set before that call. The envelope has no slot of its own: slot 0 is `size` and slot 1
// `allow_surface_nodes`.
struct TriangulateVolume {
  static constexpr auto function =
      describe("triangulate_volume", nullptr, "envelope", opt("size"), opt("allow_surface_nodes", "False"));
  static constexpr auto method = describe("triangulate_volume", "Mesh", opt("size"), opt("allow_surface_nodes", "False"));
  static constexpr const char* doc =
      "Fill the closed TRI3 surface `envelope` (normals out of the material; a cavity's normals point\n"
      "into the hole) with TET4 cells over its own nodes and new inner nodes. `size` is the target edge\n"
      "length (default: the mean envelope edge): inner nodes are added until the cells are about that\n"
      "small and well shaped; next to the envelope, cells stay as large as its facets. A solid thinner\n"
      "than `size` has cells as flat as its thickness makes them: the improvement there goes to the\n"
      "worst of them, not to every cell below the angles it aims at elsewhere. Where the\n"
      "envelope does not fit at once, nodes are added and then moved strictly inside, or the envelope is\n"
      "lined with one thin layer of cells whose inner nodes are then filled in, so the result's\n"
      "boundary is the envelope as given. With `allow_surface_nodes`, such nodes stay on the surface\n"
      "instead: a warning goes to standard error and the result may be [TET4, POI1], the POI1 submesh\n"
      "marking them. New nodes go to the envelope's Coords.";
  template <class A>
  static Mesh run(const Mesh& envelope, const A& a) {
    pym::mesh_ops::TriangulateVolumeOptions options;
    // An omitted size is passed on as absent, which leaves the choice of the default edge length
    // to the kernel.
    options.size = a.optional_number(0);
    // The flag can only switch the option to `keep`. When it is False or omitted, `surface_nodes`
    // retains the default of the options struct, so that default must stay the one that leaves the
    // envelope as given.
    if (a.flag_or(1, false)) options.surface_nodes = pym::mesh_ops::SurfaceNodes::keep;
    // The lining step is handed over as a function, so the volume mesher is given it by its caller
    // here.
    options.lining_layer = pym::mesh_ops::internal::grow_lining_layer;  // pave_volume's layer, for the lining
    // As for surfaces, the check makes the run interruptible from Python.
    return pym::mesh_ops::triangulate_volume(envelope, options, interpreter_cancel_check());
  }
};

const bool functions_registered = register_functions<TriangulateVolume>("mesh");
const ClassBlock mesh_triangulate_volume("Mesh", {method_of<TriangulateVolume>()});

}  // namespace
}  // namespace pym::py::mesh_ops
