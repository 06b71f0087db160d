// Generator, conversion and transform functions and their Mesh twins.
#include "py/ops/mesh/frame.hpp"

namespace pym::py::mesh_ops {
namespace {

// The cached, sealed POI1 supports of the zones.
struct ToPoi1 {
  static constexpr auto function = describe("to_poi1", nullptr, "mesh");
  static constexpr auto method = describe("to_poi1", "Mesh");
  static constexpr const char* doc =
      "One POI1 submesh per submesh, holding its distinct nodes in order of first appearance.\n\n"
      "Each is the submesh's own sealed support: later calls hand out the same submeshes.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A&) {
    // The arguments are ignored because the conversion has no options; the same run serves the
    // function and the method.
    return mesh.to_poi1();
  }
};

constexpr auto kPoi1FromNodes = describe("poi1_from_nodes", nullptr, "nodes");
// Works in two passes: it first takes hold of every node in the Python iterable, then builds the
// submesh from plain pointers to them.
PyObject* poi1_from_nodes(PyObject*, const Slots<1>& s) {
  // Keeps the nodes alive until the submesh is built; the pointers in `ptrs` own nothing.
  std::vector<Shared<Node>> held;
  s.framed(0, [&](PyObject* nodes) {
    // Appending in iteration order, without removing duplicates, gives the point order. An item
    // that is not a Node stops the call before a submesh is made.
    for_each_item(nodes, [&](PyObject* o, std::size_t) { held.push_back(extract<Node>(o)); });
    return 0;
  });
  std::vector<const Node*> ptrs;
  ptrs.reserve(held.size());
  for (const Shared<Node>& h : held) ptrs.push_back(&*h);
  return new_instance(Mesh::from_sub(SubMesh::poi1_from_nodes(std::span<const Node* const>(ptrs))));
}

const bool functions_registered = register_functions<ToPoi1>();
const FunctionRegistrar poi1_from_nodes_registration(function_def<&poi1_from_nodes, kPoi1FromNodes>(
    "One POI1 submesh with one point per node of `nodes`, in list order, on the nodes' Coords."));

// The method uses the same struct as the function registered above, so the two cannot drift apart.
const ClassBlock mesh_generators("Mesh", {method_of<ToPoi1>()});

}  // namespace
}  // namespace pym::py::mesh_ops
