// pave_volume and Mesh.pave_volume.
#include "meshing/pave_volume/pave_volume.hpp"
#include "py/binding/errors.hpp"
#include "py/meshing/frame.hpp"

namespace pym::py::mesh_ops {
namespace {

// Exposes the layered filling of a closed surface as a module function and a Mesh method. The
// arguments become a PaveVolumeOptions in run, and the core routine does the meshing, the retries
// and the refusals that the doc string describes.
struct PaveVolume {
  static constexpr auto function =
      describe("pave_volume", nullptr, "envelope", opt("layers", "1"), opt("thickness"), opt("size"));
  static constexpr auto method = describe("pave_volume", "Mesh", opt("layers", "1"), opt("thickness"), opt("size"));
  // As an example of the retries, a `thickness` of 0.8 whose layers fold is tried again at 0.4,
  // 0.2 and 0.1, and the refusal raised at the end is the one met at 0.8.
  static constexpr const char* doc =
      "Fill the closed QUA4/TRI3 surface `envelope` (normals out of the material) with `layers` layers\n"
      "of HEX8 (on QUA4) and PENTA6 (on TRI3) cells grown inward, PYRA5 cells under the quadrangles\n"
      "left inside, and a TET4 core of target edge `size` filled by triangulate_volume. Each layer is\n"
      "`thickness` deep (default: the mean envelope edge) wherever no other part of the front lies\n"
      "ahead of a node; where one does (the far face of a plate or a narrow gap, the other face near an\n"
      "edge where two faces close in) the node steps at most 0.45 of its distance to it when the two\n"
      "close head-on, proportionally further when they close more slowly (a node's own wall curving\n"
      "away never holds it back), and less where a full step would turn a cell inside out. The nodes\n"
      "beside a convex edge or corner share its sideways move, so no row of cells there is squeezed\n"
      "flat; between layers the front is smoothed at its depth. The result holds HEX8, PENTA6, PYRA5\n"
      "and TET4 submeshes, each only when it has cells. New nodes go to the envelope's Coords.\n"
      "When the layers fold (a flat or inverted cell, a layer with nowhere to go) or the core cannot\n"
      "fill the void, the layers are grown again at a half, a quarter and an eighth of the thickness\n"
      "before the first refusal is raised; a `thickness` given and so thinned is reported on standard\n"
      "error with the refusal of the asked one. A keyboard interrupt at any\n"
      "stage raises KeyboardInterrupt and adds no node; nor does a refusal: the nodes a failed or\n"
      "interrupted call made are collected before it raises. `size` must be > 0 and finite.";
  template <class A>
  static Mesh run(const Mesh& envelope, const A& a) {
    pym::mesh_ops::PaveVolumeOptions options;
    // An omitted `layers` keeps the initial value of PaveVolumeOptions, so the "1" shown in both
    // descriptions has to agree with that struct.
    if (a.passed(0)) options.layers = a.count(0);
    // An omitted `thickness` or `size` is not replaced by a number here. The mean envelope edge is
    // only known to the core, and the doc promises a report of thinning just for a `thickness`
    // that was given, so the two cases must stay distinct.
    options.thickness = a.optional_number(1);
    options.size = a.optional_number(2);
    return pym::mesh_ops::pave_volume(envelope, options, interpreter_cancel_check());
  }
};

// The function and the method come from the same struct but are registered separately, here and on
// the next line; dropping one leaves the other in place.
const bool functions_registered = register_functions<PaveVolume>("mesh");
const ClassBlock mesh_pave_volume("Mesh", {method_of<PaveVolume>()});

}  // namespace
}  // namespace pym::py::mesh_ops
