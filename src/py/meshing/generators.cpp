// Generator, conversion and transform functions and their Mesh twins.
#include "meshing/barycenter.hpp"
#include "meshing/circle.hpp"
#include "meshing/convert.hpp"
#include "meshing/quadratic.hpp"
#include "meshing/transform.hpp"
#include "py/meshing/frame.hpp"

namespace pym::py::mesh_ops {
namespace {

// Shared bodies of the transforms.
Mesh copy_impl(const Mesh& mesh, bool new_nodes) {
  // A mesh without zones is answered before either kind of copy is tried, with a new empty mesh
  // whatever new_nodes says.
  if (mesh.empty()) return Mesh();
  // duplicate() keeps the same nodes, so moving a node later shows in both meshes; copy() makes
  // the two independent.
  return new_nodes ? pym::mesh_ops::copy(mesh) : mesh.duplicate();
}
Mesh translate_impl(const Mesh& mesh, std::vector<double> vector) { return pym::mesh_ops::translate(mesh, vector); }
Mesh rotate_impl(const Mesh& mesh, double angle, std::vector<double> center, std::optional<std::vector<double>> axis) {
  // An omitted axis stays an empty optional. Otherwise the span views the storage of the parameter
  // axis, which lives until rotate() has returned.
  std::optional<std::span<const double>> a;
  if (axis) a = std::span<const double>(*axis);
  return pym::mesh_ops::rotate(mesh, angle, center, a);
}
Mesh symmetry_point_impl(const Mesh& mesh, std::vector<double> center) { return pym::mesh_ops::symmetry_point(mesh, center); }
Mesh symmetry_line_impl(const Mesh& mesh, std::vector<double> a, std::vector<double> b) {
  return pym::mesh_ops::symmetry_line(mesh, a, b);
}
Mesh symmetry_plane_impl(const Mesh& mesh, std::vector<double> a, std::vector<double> b, std::vector<double> c) {
  return pym::mesh_ops::symmetry_plane(mesh, a, b, c);
}

// A point or vector of a transform: no more numbers than the mesh's dimension are read.
template <class A>
std::vector<double> mesh_point(const Mesh& mesh, const A& a, std::size_t i) {
  // A longer point is not read but handed to check_point_dim() with its length: translate with [1,
  // 2, 3] on a 2-D mesh passes length 3 and the parameter name "vector". A shorter point passes
  // through here unchecked. A mesh without zones has dimension 0, so there even one number is over
  // the limit.
  return a.point(i, mesh_dimension(mesh),
                 [&](std::size_t n, const char* param) { pym::mesh_ops::check_point_dim(mesh, n, param, a.op()); });
}

struct Copy {
  static constexpr auto function = describe("copy", nullptr, "mesh", opt("new_nodes", "True"));
  static constexpr auto method = describe("copy", "Mesh", opt("new_nodes", "True"));
  static constexpr const char* doc =
      "A never-sealed copy keeping the submesh order, element types, cell order and face colours:\n"
      "on fresh nodes at the same places (`new_nodes` true) or on the very same nodes.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    // The default applies only when new_nodes is omitted; an explicit None is converted like any
    // other value.
    return copy_impl(mesh, a.flag_or(0, true));
  }
};

struct Translate {
  static constexpr auto function = describe("translate", nullptr, "mesh", "vector");
  static constexpr auto method = describe("translate", "Mesh", "vector");
  static constexpr const char* doc = "A copy on fresh nodes moved by `vector`.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    // Index 0 is vector in both call forms, because Args skips the mesh of the function form.
    return translate_impl(mesh, mesh_point(mesh, a, 0));
  }
};

struct Rotate {
  static constexpr auto function = describe("rotate", nullptr, "mesh", "angle", "center", opt("axis"));
  static constexpr auto method = describe("rotate", "Mesh", "angle", "center", opt("axis"));
  static constexpr const char* doc =
      "A copy on fresh nodes rotated by `angle` (radians) about `center` in 2-D, or about the line\n"
      "through `center` along `axis` in 3-D.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    // Separate statements convert angle, center and axis in that order, so the first bad argument
    // is the one reported.
    const double angle = a.number(0);
    auto center = mesh_point(mesh, a, 1);
    // The limit is 3 whatever the mesh's dimension. On a 3-D mesh a longer axis fails with its
    // length. On other meshes the callback returns, and point() hands on the first 4 numbers: an
    // axis of 5 numbers on a 2-D mesh arrives as 4.
    auto axis = a.optional_point(2, 3, [&](std::size_t n, const char*) {
      if (mesh_dimension(mesh) == 3) fail(pym::mesh_ops::axis_size_message("rotate", n));
    });
    return rotate_impl(mesh, angle, std::move(center), std::move(axis));
  }
};

// With center (1, 0) the point (3, 2) goes to (-1, -2). The map flips every axis, which in 2-D is
// a half-turn that keeps orientation and in 3-D a reversal, so it is in 3-D that cells need
// re-ordering.
struct SymmetryPoint {
  static constexpr auto function = describe("symmetry_point", nullptr, "mesh", "center");
  static constexpr auto method = describe("symmetry_point", "Mesh", "center");
  static constexpr const char* doc =
      "A copy on fresh nodes mirrored through the point `center` (x -> 2 center - x); cells are\n"
      "re-ordered where the map reverses orientation.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    return symmetry_point_impl(mesh, mesh_point(mesh, a, 0));
  }
};

// Orientation behaves the other way round from symmetry_point: mirroring in a line reverses it in
// 2-D, while the half-turn in 3-D keeps it.
struct SymmetryLine {
  static constexpr auto function = describe("symmetry_line", nullptr, "mesh", "a", "b");
  static constexpr auto method = describe("symmetry_line", "Mesh", "a", "b");
  static constexpr const char* doc =
      "A copy on fresh nodes mirrored through the line through `a` and `b` (a half-turn in 3-D).";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    // Named locals convert a before b; as arguments of one call their order would be unspecified.
    auto p = mesh_point(mesh, a, 0);
    auto q = mesh_point(mesh, a, 1);
    return symmetry_line_impl(mesh, std::move(p), std::move(q));
  }
};

struct SymmetryPlane {
  static constexpr auto function = describe("symmetry_plane", nullptr, "mesh", "a", "b", "c");
  static constexpr auto method = describe("symmetry_plane", "Mesh", "a", "b", "c");
  static constexpr const char* doc = "A copy on fresh nodes mirrored through the plane through `a`, `b` and `c` (3-D).";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    // The limit comes from the mesh, not from the 3-D nature of the operation: on a 2-D mesh a
    // point of 3 numbers is already too long and goes to check_point_dim().
    auto p = mesh_point(mesh, a, 0);
    auto q = mesh_point(mesh, a, 1);
    auto r = mesh_point(mesh, a, 2);
    return symmetry_plane_impl(mesh, std::move(p), std::move(q), std::move(r));
  }
};

struct Convert {
  static constexpr auto function = describe("convert", nullptr, "mesh", "element_type");
  static constexpr auto method = describe("convert", "Mesh", "element_type");
  static constexpr const char* doc =
      "Every submesh split into cells of `element_type` without adding nodes: identity, QUA4 -> TRI3,\n"
      "HEX8 -> TET4.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A& a) {
    // The element type is required and has no default, unlike in line, arc and circle.
    return pym::mesh_ops::convert(mesh, a.element_type(0));
  }
};

struct ToQuadratic {
  static constexpr auto function = describe("to_quadratic", nullptr, "mesh");
  static constexpr auto method = describe("to_quadratic", "Mesh");
  static constexpr const char* doc = "The Lagrange-2 copy, with one shared mid-edge node per edge.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A&) {
    return pym::mesh_ops::to_quadratic(mesh);
  }
};

// The centroids are fresh nodes, whereas to_poi1 reuses the nodes of the mesh itself.
struct Barycenter {
  static constexpr auto function = describe("barycenter", nullptr, "mesh");
  static constexpr auto method = describe("barycenter", "Mesh");
  static constexpr const char* doc =
      "One POI1 submesh per submesh with one fresh node per cell at the cell's centroid.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A&) {
    return pym::mesh_ops::barycenter(mesh);
  }
};

// The cached, sealed POI1 supports of the zones.
struct ToPoi1 {
  static constexpr auto function = describe("to_poi1", nullptr, "mesh");
  static constexpr auto method = describe("to_poi1", "Mesh");
  static constexpr const char* doc =
      "One POI1 submesh per submesh, holding its distinct nodes in order of first appearance.\n\n"
      "Each is the submesh's own sealed support: later calls hand out the same submeshes.";
  template <class A>
  static Mesh run(const Mesh& mesh, const A&) {
    // The result is not a private copy: the submeshes belong to the zones of mesh and are sealed,
    // so add_cell on them fails.
    return mesh.to_poi1();
  }
};

constexpr auto kPoi1FromNodes = describe("poi1_from_nodes", nullptr, "nodes");
PyObject* poi1_from_nodes(PyObject*, const Slots<1>& s) {
  // Keeps a borrow of each node until the submesh has been built from the raw pointers below.
  std::vector<Shared<Node>> held;
  s.framed(0, [&](PyObject* nodes) {
    for_each_item(nodes, [&](PyObject* o, std::size_t) { held.push_back(extract<Node>(o)); });
    // The value is unused; the nodes leave the callback through held.
    return 0;
  });
  // The pointers are collected in a second pass, once held has stopped growing, so no reallocation
  // can come between taking and using them. Repeated nodes are kept, in list order.
  std::vector<const Node*> ptrs;
  ptrs.reserve(held.size());
  for (const Shared<Node>& h : held) ptrs.push_back(&*h);
  return new_instance(Mesh::from_sub(SubMesh::poi1_from_nodes(std::span<const Node* const>(ptrs))));
}

// line, arc and circle: generators on nodes, without a Mesh twin.
constexpr auto kLine = describe("line", nullptr, "a", "b", "n_elems", opt("element_type"));
PyObject* line(PyObject*, const Slots<4>& s) {
  // There is no mesh argument to skip, so the offset is 0 and the indices match the positions in
  // kLine.
  const Args<Form::Function, 4> a{s, 0};
  Shared<Node> p = a.node(0);
  Shared<Node> q = a.node(1);
  const std::uint64_t n = a.count(2);
  // SEG2 stands in when element_type is omitted or None; the choice of other types is left to the
  // generator.
  const ElementType t = a.optional_element_type(3).value_or(ElementType::SEG2);
  return new_instance(pym::mesh_ops::line(*p, *q, n, t));
}

constexpr auto kArc = describe("arc", nullptr, "a", "center", "b", "n_elems", opt("element_type"));
PyObject* arc(PyObject*, const Slots<5>& s) {
  const Args<Form::Function, 5> a{s, 0};
  // The order is a, center, b, as in kArc: the second node is the centre and not the end of the
  // arc.
  Shared<Node> p = a.node(0);
  Shared<Node> c = a.node(1);
  Shared<Node> q = a.node(2);
  const std::uint64_t n = a.count(3);
  const ElementType t = a.optional_element_type(4).value_or(ElementType::SEG2);
  return new_instance(pym::mesh_ops::arc(*p, *c, *q, n, t));
}

constexpr auto kCircle = describe("circle", nullptr, "center", "normal", "radius", "n_elems", opt("element_type"));
PyObject* circle(PyObject*, const Slots<5>& s) {
  const Args<Form::Function, 5> a{s, 0};
  Shared<Node> c = a.node(0);
  const std::vector<double> normal =
      a.point(1, 3, [](std::size_t n, const char*) { fail(pym::mesh_ops::circle_normal_message(n)); });
  const double radius = a.number(2);
  const std::uint64_t n = a.count(3);
  const ElementType t = a.optional_element_type(4).value_or(ElementType::SEG2);
  return new_instance(pym::mesh_ops::circle(*c, normal, radius, n, t));
}

constexpr auto kFromLiveNodes = describe("from_live_nodes", nullptr, "coords");
PyObject* from_live_nodes(PyObject*, const Slots<1>& s) {
  const Args<Form::Function, 1> a{s, 0};
  // Args has no helper for Coords, so convert() is called directly; a wrong type is still reported
  // under the parameter's name.
  Shared<CoordsHandle> c = a.convert(0, [](PyObject* o) { return extract<CoordsHandle>(o); });
  return new_instance(pym::mesh_ops::from_live_nodes(*c));
}

// line, arc, circle and from_live_nodes are plain functions and not operation structs, so each is
// registered by an object of its own instead of through register_functions().
const FunctionRegistrar line_registration(function_def<&line, kLine>(
    "`n_elems` elements from node `a` to node `b`; SEG2 (the default) or SEG3."), "mesh");
const FunctionRegistrar arc_registration(function_def<&arc, kArc>(
    "An open arc of `n_elems` elements from `a` to `b` on the circle centred on `center`, the shorter\n"
    "arc; SEG2 (the default) or SEG3."), "mesh");
const FunctionRegistrar circle_registration(function_def<&circle, kCircle>(
    "A closed circle of `n_elems` elements centred on `center`, in the plane whose normal is the\n"
    "three-component `normal`, of the given `radius`; SEG2 (the default) or SEG3."), "mesh");
const FunctionRegistrar from_live_nodes_registration(function_def<&from_live_nodes, kFromLiveNodes>(
    "One POI1 submesh holding every live node of `coords`."), "mesh");

// This list makes the module functions and mesh_generators makes the methods. An operation added
// to one of them only would exist in one form.
const bool functions_registered = register_functions<ToPoi1, Copy, Translate, Rotate, SymmetryPoint, SymmetryLine,
                                                     SymmetryPlane, Convert, ToQuadratic, Barycenter>("mesh");
const FunctionRegistrar poi1_from_nodes_registration(function_def<&poi1_from_nodes, kPoi1FromNodes>(
    "One POI1 submesh with one point per node of `nodes`, in list order, on the nodes' Coords."), "mesh");

// poi1_from_nodes and the generators on nodes are absent here because they take no mesh that could
// serve as self.
const ClassBlock mesh_generators("Mesh", {method_of<ToPoi1>(), method_of<Copy>(), method_of<Translate>(),
                                          method_of<Rotate>(), method_of<SymmetryPoint>(), method_of<SymmetryLine>(),
                                          method_of<SymmetryPlane>(), method_of<Convert>(), method_of<ToQuadratic>(),
                                          method_of<Barycenter>()});

}  // namespace
}  // namespace pym::py::mesh_ops
