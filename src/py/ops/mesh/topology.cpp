// Query and topology functions and their Mesh twins.
#include "ops/mesh/orient.hpp"
#include "py/ops/mesh/frame.hpp"

namespace pym::py::mesh_ops {
namespace {

// Offers two orientation operations on meshes, each as a module function and as a Mesh method. A
// struct holds the two descriptions, the documentation and a run that forwards to the mesh
// operation and returns a new mesh; the registrations at the end read both forms from it.
struct Invert {
  static constexpr auto function = describe("invert", nullptr, "mesh");
  static constexpr auto method = describe("invert", "Mesh");
  static constexpr const char* doc =
      "A new mesh on the same nodes with every cell's orientation reversed (POI1 cells unchanged).";
  template <class A>
  static Mesh run(const Mesh& mesh, const A&) {
    return pym::mesh_ops::invert(mesh);
  }
};

struct Orient {
  static constexpr auto function = describe("orient", nullptr, "mesh");
  static constexpr auto method = describe("orient", "Mesh");
  static constexpr const char* doc =
      "A new mesh on the same nodes whose cells are consistently oriented: cells sharing a facet\n"
      "traverse it in opposite directions; each connected part keeps the orientation of its first cell.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A&) {
    // The full qualification matters: inside pym::py::mesh_ops, a bare `mesh_ops::` would name
    // this namespace instead.
    return pym::mesh_ops::orient(mesh);
  }
};

const bool functions_registered = register_functions<Invert, Orient>();
// A further operation must be listed both here and above to exist in both forms.
const ClassBlock mesh_topology("Mesh", {method_of<Invert>(), method_of<Orient>()});

}  // namespace
}  // namespace pym::py::mesh_ops
