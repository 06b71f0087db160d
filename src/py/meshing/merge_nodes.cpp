// merge_nodes and Mesh.merge_nodes.
#include "meshing/merge_nodes.hpp"
#include "py/meshing/frame.hpp"

namespace pym::py::mesh_ops {
namespace {

// Exposes node welding as a module function and a Mesh method over one body. An in-place weld must
// hand back the caller's own Python object, so the raw object pointer travels beside the
// arguments: function_body or method_body picks the mesh, run reads the rest, and merge_nodes_impl
// calls the core and chooses what to return.
struct MergeNodes {
  static constexpr auto function = describe("merge_nodes", nullptr, "mesh", "tol", opt("in_place", "False"));
  static constexpr auto method = describe("merge_nodes", "Mesh", "tol", opt("in_place", "False"));
  static constexpr const char* doc =
      "Weld the nodes used by the cells that lie within `tol` of each other (transitively): each\n"
      "cluster becomes its smallest node id, which keeps its position. By copy, a new mesh without\n"
      "the cells that collapse; with `in_place`, the mesh's own submeshes are rewritten (refused\n"
      "when one is sealed or a cell would collapse) and the mesh itself is returned. Prints a tally.";
};

// Shared body of the function and the method: in place, the very mesh object comes back.
PyObject* merge_nodes_impl(PyObject* mesh_object, double tol, bool in_place) {
  Mesh out;
  {
    // The inner block destroys the Shared before a Python object is returned or made; `out` is
    // declared outside it to survive.
    Shared<Mesh> mesh(mesh_object);
    out = pym::mesh_ops::merge_nodes(*mesh, tol, in_place);
  }
  // A returned object must carry a reference of its own, hence the new one. `out` is dropped here,
  // and `m.merge_nodes(t, in_place=True) is m` holds.
  if (in_place) return Py_NewRef(mesh_object);
  return new_instance(std::move(out));
}

template <Form F, std::size_t N>
PyObject* run(PyObject* mesh_object, const Slots<N>& s, std::size_t first) {
  // `first` is the slot where `tol` sits: 1 in the function form, whose slot 0 is the mesh, and 0
  // in the method form.
  const Args<F, N> a{s, first};
  const double tol = a.number(0);
  const bool in_place = a.flag_or(1, false);
  return merge_nodes_impl(mesh_object, tol, in_place);
}

// The Mesh extracted from slot 0 is discarded: the step serves to refuse a wrong first argument
// before `tol` is read.
PyObject* function_body(PyObject*, const Slots<MergeNodes::function.count>& s) {
  (void)s.framed(0, [](PyObject* o) { return extract<Mesh>(o); });
  return run<Form::Function>(s[0], s, 1);
}
PyObject* method_body(PyObject* self, const Slots<MergeNodes::method.count>& s) {
  return run<Form::Method>(self, s, 0);
}

const FunctionRegistrar registration(function_def<&function_body, MergeNodes::function>(MergeNodes::doc), "mesh");
const ClassBlock mesh_merge_nodes("Mesh", {method_def<&method_body, MergeNodes::method>(MergeNodes::doc)});

}  // namespace
}  // namespace pym::py::mesh_ops
