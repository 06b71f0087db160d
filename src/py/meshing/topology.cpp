// Query and topology functions and their Mesh twins.
#include "meshing/consolidate.hpp"
#include "meshing/elements_on.hpp"
#include "meshing/orient.hpp"
#include "py/meshing/frame.hpp"

namespace pym::py::mesh_ops {
namespace {

// The mesh is the sole input, so the argument pack of `run` is left unnamed; the function takes
// the mesh as its argument and the method as its receiver.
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

// Like Invert it reads no further argument. The difference lies in the kernel called: Invert
// reverses what is there, while this one makes neighbouring cells agree, starting from the first
// cell of each connected part.
struct Orient {
  static constexpr auto function = describe("orient", nullptr, "mesh");
  static constexpr auto method = describe("orient", "Mesh");
  static constexpr const char* doc =
      "A new mesh on the same nodes whose cells are consistently oriented: cells sharing a facet\n"
      "traverse it in opposite directions; each connected part keeps the orientation of its first cell.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A&) {
    return pym::mesh_ops::orient(mesh);
  }
};

// Shared body of elements_on and Mesh.elements_on.
Mesh call_elements_on(const Mesh& mesh, const Mesh& points, bool strict) {
  return pym::mesh_ops::elements_on(mesh, points, strict);
}

// The default of `strict` is written in several places: as the text "True" in both descriptors,
// which is what the signature shows, and as the value `true` in `run`, which is what takes effect.
// They have to change together.
struct ElementsOn {
  static constexpr auto function = describe("elements_on", nullptr, "mesh", "points", opt("strict", "True"));
  static constexpr auto method = describe("elements_on", "Mesh", "points", opt("strict", "True"));
  static constexpr const char* doc =
      "The cells resting on the nodes of `points`: with `strict`, cells whose nodes are all used by\n"
      "`points`; otherwise cells with at least one. One submesh per submesh, possibly empty.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    // Slot 0 is `points` in both forms, since the mesh itself has no slot here. The handle keeps
    // that mesh held during the query.
    Shared<Mesh> points = a.mesh(0);
    const bool strict = a.flag_or(1, true);
    return call_elements_on(mesh, *points, strict);
  }
};

// The function and the method differ in name here, consolidate_mesh against Mesh.consolidate,
// though both end in the same `run`. For instance, submeshes of kinds TRI3, QUA4, TRI3 come out as
// two, TRI3 then QUA4.
struct Consolidate {
  static constexpr auto function = describe("consolidate_mesh", nullptr, "mesh");
  static constexpr auto method = describe("consolidate", "Mesh");
  static constexpr const char* doc =
      "One submesh per element type, in order of first occurrence, with the cells of every submesh of\n"
      "that type; a cell repeated with the same nodes in the same order is kept once.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A&) {
    return pym::mesh_ops::consolidate_mesh(mesh);
  }
};

// The functions and the methods are registered separately, so an operation listed in just one of
// the two statements exists in just one form.
const bool functions_registered = register_functions<Invert, Orient, ElementsOn, Consolidate>("mesh");
const ClassBlock mesh_topology("Mesh", {method_of<Invert>(), method_of<Orient>(), method_of<ElementsOn>(),
                                        method_of<Consolidate>()});

}  // namespace
}  // namespace pym::py::mesh_ops
