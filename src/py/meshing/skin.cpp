// skin and Mesh.skin.
#include "meshing/skin.hpp"
#include "py/meshing/frame.hpp"

namespace pym::py::mesh_ops {
namespace {

// One run body serves both forms: the mesh is the first argument of the function and the receiver
// of the method, so slot 0 of `a` is `angle_deg` either way.
struct Skin {
  static constexpr auto function = describe("skin", nullptr, "mesh", opt("angle_deg"));
  static constexpr auto method = describe("skin", "Mesh", opt("angle_deg"));
  static constexpr const char* doc =
      "The boundary of a 3-D volume mesh as flat faces, on the same nodes: one submesh per face and\n"
      "facet kind. Neighbouring facets join a face while their normals differ by at most `angle_deg`\n"
      "degrees (default 1). Facets keep their kind (TRI3, QUA4, TRI6, QUA8, QUA9) and face outward,\n"
      "away from their cell, whatever the cell's node order.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    // The default of 1.0 is repeated in the doc text, so change both together.
    return pym::mesh_ops::skin(mesh, a.optional_number(0).value_or(1.0));
  }
};

// Initialising this constant is what makes the registration call run.
const bool functions_registered = register_functions<Skin>("mesh");
const ClassBlock mesh_skin("Mesh", {method_of<Skin>()});

}  // namespace
}  // namespace pym::py::mesh_ops
