// Chains and borders of line and surface meshes, and their Mesh twins.
#include "meshing/border.hpp"
#include "meshing/chain.hpp"
#include "py/meshing/frame.hpp"

namespace pym::py::mesh_ops {
namespace {

// Border and Chain each describe two call forms, a module function taking the mesh first and a
// Mesh method, and share one run() that receives the arguments after the mesh.
struct Border {
  static constexpr auto function = describe("border", nullptr, "mesh", opt("angle_deg"));
  static constexpr auto method = describe("border", "Mesh", opt("angle_deg"));
  static constexpr const char* doc =
      "The boundary of a TRI3/QUA4 surface as closed SEG2 loops, one submesh each, running the way\n"
      "the cells list their edges (counter-clockwise cells: outer loops counter-clockwise, holes\n"
      "clockwise). With `angle_deg`, each loop that turns by more than that many degrees is cut at\n"
      "those corners into open pieces, one submesh each.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    // Index 0 is angle_deg in both forms, since the mesh is not counted. Omitted or None gives an
    // empty optional, so an angle of 0 remains a real value.
    return pym::mesh_ops::border(mesh, a.optional_number(0));
  }
};

struct Chain {
  static constexpr auto function = describe("chain", nullptr, "mesh");
  static constexpr auto method = describe("chain", "Mesh");
  static constexpr const char* doc =
      "Every SEG2/SEG3 submesh with its cells re-ordered end to end and flipped where needed, so that\n"
      "consecutive cells share a node and the connectivity walks the curve from one end to the other\n"
      "(or once around a closed curve).";
  template <class A>
  static Mesh run(const Mesh& mesh, const A&) {
    return pym::mesh_ops::chain(mesh);
  }
};

// The constant exists for its initializer, which registers the functions; the method forms need
// their own entry in mesh_chains below.
const bool functions_registered = register_functions<Border, Chain>("mesh");
const ClassBlock mesh_chains("Mesh", {method_of<Border>(), method_of<Chain>()});

}  // namespace
}  // namespace pym::py::mesh_ops
