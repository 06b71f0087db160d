// The SubMesh and Mesh classes, and the | compositions of nodes, submeshes and meshes.
#include "containers/mesh.hpp"

#include "dump/mesh.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/options.hpp"
#include "py/classes.hpp"
#include "py/aggregate.hpp"
#include "py/text.hpp"

namespace pym::py {
namespace {

// ---- SubMesh ----

PyObject* sub_element_type(PyObject* self) {
  return from_text(element_type_name(Shared<SubMeshHandle>(self)->read()->element_type()));
}
PyObject* sub_is_sealed(PyObject* self) { return from_bool(Shared<SubMeshHandle>(self)->read()->sealed()); }
PyObject* sub_face_color(PyObject* self) {
  const Rgb c = Shared<SubMeshHandle>(self)->read()->face_color();
  return check(Py_BuildValue("(iii)", c.r, c.g, c.b));
}
void sub_set_face_color(PyObject* self, PyObject* value) {
  Shared<SubMeshHandle> s(self);
  const auto c = arg("rgb", [&] { return extract_rgb(value); });
  s->write()->set_face_color(Rgb{c[0], c[1], c[2]});
}

PyObject* add_cell(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"nodes"};
  static constexpr ParameterDescription d{"add_cell", "SubMesh", pos, 1};
  auto s = parse<1>(d, args, n, kw);
  Shared<SubMeshHandle> sub(self);
  std::vector<Shared<Node>> held;
  arg("nodes", [&] {
    for_each_item(s[0], [&](PyObject* o, std::size_t) { held.push_back(extract<Node>(o)); });
    return 0;
  });
  std::vector<const Node*> ptrs;
  ptrs.reserve(held.size());
  for (const Shared<Node>& h : held) ptrs.push_back(&*h);
  std::size_t index;
  {
    auto w = sub->write();
    index = w->add_cell(std::span<const Node* const>(ptrs));
  }
  return from_uint(index);
}

PyObject* sub_cell_count(PyObject* self) { return from_uint(Shared<SubMeshHandle>(self)->read()->cell_count()); }

Py_ssize_t sub_len(PyObject* self) {
  return guard_size([&] { return static_cast<Py_ssize_t>(Shared<SubMeshHandle>(self)->read()->cell_count()); });
}

PyObject* sub_duplicate(PyObject* self) {
  Shared<SubMeshHandle> s(self);
  SubMesh copy = s->read()->duplicate();
  return new_instance(SubMeshHandle::make(std::move(copy)));
}

PyObject* sub_item(PyObject* self, PyObject* key) {
  return guard([&] {
    Shared<SubMeshHandle> s(self);
    const std::int64_t i = read_index(key);
    const std::size_t count = s->read()->cell_count();
    auto k = resolve_index(i, count);
    if (!k) index_error("submesh index " + std::to_string(i) + " out of range (len=" + std::to_string(count) + ")");
    return new_instance(Cell::create(*s, *k));
  });
}

PyObject* sub_or(PyObject* a, PyObject* b) {
  return guard([&] {
    auto l = operand<SubMeshHandle>(a);
    auto r = operand<SubMeshHandle>(b);
    if (!l || !r) return not_implemented();
    return new_instance(SubMesh::union_of(**l, **r));
  });
}

std::string sub_dump_text(const SubMeshHandle& s, const DumpOptions& o) { return submesh_dump_text(s, o); }

const ClassDeclaration<SubMeshHandle> sub_declaration(
    "A **view** into one submesh of a `Mesh` — the cells of a single element\ntype. Obtained by indexing (`mesh[i]`); "
    "never constructed directly.\nBuild at the parent level instead: `Mesh(coords, element_type)` for a\nsingle zone, "
    "composed with `|` for several.",
    /*constructible=*/false);

const PropertyBodies kSubType{&sub_element_type, nullptr}, kSealed{&sub_is_sealed, nullptr},
    kFaceColor{&sub_face_color, &sub_set_face_color};

const ClassBlock sub_members(
    "SubMesh",
    {
        fast_def<&add_cell>("add_cell",
                            "add_cell($self, nodes)\n--\n\nAppend a cell through its nodes; returns the new cell's "
                            "index."),
        noarg_def<&sub_cell_count>("cell_count", "cell_count($self)\n--\n\nThe number of cells."),
        noarg_def<&sub_duplicate>("duplicate",
                                  "duplicate($self)\n--\n\nA fresh, unsealed copy on the same nodes, in no mesh."),
        dump_def<SubMeshHandle, &sub_dump_text>(),
    },
    {
        PyGetSetDef{"element_type", &shared_getter_entry, nullptr, "The element type name.",
                    const_cast<PropertyBodies*>(&kSubType)},
        PyGetSetDef{"is_sealed", &shared_getter_entry, nullptr,
                    "Whether a space, field or matrix uses the submesh (its cells can no longer change).",
                    const_cast<PropertyBodies*>(&kSealed)},
        PyGetSetDef{"face_color", &shared_getter_entry, &shared_setter_entry,
                    "The face colour as (red, green, blue), each 0 to 255.",
                    const_cast<PropertyBodies*>(&kFaceColor)},
    },
    {
        {Py_mp_subscript, reinterpret_cast<void*>(&sub_item)},
        {Py_sq_item, reinterpret_cast<void*>(&item_by_position<&sub_item>)},
        {Py_mp_length, reinterpret_cast<void*>(&sub_len)},
        {Py_nb_or, reinterpret_cast<void*>(&sub_or)},
        {Py_tp_repr, reinterpret_cast<void*>(&text_slot<SubMeshHandle, &submesh_repr>)},
        {Py_tp_str, reinterpret_cast<void*>(&text_slot<SubMeshHandle, &submesh_str>)},
    });

// ---- Mesh ----

PyObject* mesh_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  static constexpr const char* pos[] = {"coords", "element_type"};
  static constexpr ParameterDescription d{"Mesh", nullptr, pos, 1};
  auto s = parse<2>(d, args, kwargs);
  auto coords = arg("coords", [&] { return extract<CoordsHandle>(s[0]); });
  if (!s.has(1)) return new_instance(Mesh());
  const ElementType t = arg("element_type", [&] { return parse_element_type(s[1]); });
  return new_instance(Mesh::from_sub(SubMesh::from_connectivity(*coords, t, {})));
}

PyObject* mesh_item(PyObject* self, PyObject* key) {
  return guard([&] {
    Shared<Mesh> m(self);
    if (PySlice_Check(key)) {
      const std::vector<std::size_t> at = slice_positions(key, m->size());
      return new_instance(m->subs_at(at));
    }
    const std::size_t k = aggregate_index(key, "Mesh", m->size());
    return new_instance(SubMeshHandle(m->subs()[k]));
  });
}

PyObject* element_types(PyObject* self) {
  Shared<Mesh> m(self);
  std::vector<std::string> v;
  for (const SubMeshHandle& h : m->subs()) v.emplace_back(element_type_name(h.read()->element_type()));
  return list_of(v, [](const std::string& x) { return from_text(x); });
}

PyObject* cell_counts(PyObject* self) {
  Shared<Mesh> m(self);
  std::vector<std::size_t> v;
  for (const SubMeshHandle& h : m->subs()) v.push_back(h.read()->cell_count());
  return list_of(v, [](std::size_t x) { return from_uint(x); });
}

PyObject* mesh_cell_count(PyObject* self) { return from_uint(Shared<Mesh>(self)->cell_count()); }
PyObject* mesh_coords(PyObject* self) { return new_instance(Shared<Mesh>(self)->coords()); }
PyObject* mesh_duplicate(PyObject* self) { return new_instance(Shared<Mesh>(self)->duplicate()); }

PyObject* set_face_color(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"rgb"};
  static constexpr ParameterDescription d{"set_face_color", "Mesh", pos, 1};
  auto s = parse<1>(d, args, n, kw);
  Shared<Mesh> m(self);
  const auto c = arg("rgb", [&] { return extract_rgb(s[0]); });
  return new_instance(m->set_face_color(Rgb{c[0], c[1], c[2]}));
}

PyObject* mesh_cell(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"submesh_idx", "cell_idx"};
  static constexpr ParameterDescription d{"cell", "Mesh", pos, 2};
  auto s = parse<2>(d, args, n, kw);
  Shared<Mesh> m(self);
  const std::uint64_t si = arg("submesh_idx", [&] { return to_uint64(s[0]); });
  const std::uint64_t ci = arg("cell_idx", [&] { return to_uint64(s[1]); });
  SubMeshHandle sub = m->sub(static_cast<std::size_t>(si));
  return new_instance(Cell::create(std::move(sub), static_cast<std::size_t>(ci)));
}

PyObject* mesh_node(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"submesh_idx", "cell_idx", "node_idx"};
  static constexpr ParameterDescription d{"node", "Mesh", pos, 3};
  auto s = parse<3>(d, args, n, kw);
  Shared<Mesh> m(self);
  const std::uint64_t si = arg("submesh_idx", [&] { return to_uint64(s[0]); });
  const std::uint64_t ci = arg("cell_idx", [&] { return to_uint64(s[1]); });
  const std::uint64_t ni = arg("node_idx", [&] { return to_uint64(s[2]); });
  return new_instance(m->node(static_cast<std::size_t>(si), static_cast<std::size_t>(ci), static_cast<std::size_t>(ni)));
}

PyObject* nearest_node(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"point"};
  static constexpr ParameterDescription d{"nearest_node", "Mesh", pos, 1};
  auto s = parse<1>(d, args, n, kw);
  Shared<Mesh> m(self);
  const std::vector<double> p = arg("point", [&] { return to_float_list(s[0]); });
  return new_instance(m->nearest_node(p));
}

PyObject* mesh_or(PyObject* a, PyObject* b) {
  return guard([&] {
    if (auto l = operand<Mesh>(a)) {
      if (auto r = operand<Mesh>(b)) return new_instance(Mesh::union_of(**l, **r));
      if (auto r = operand<SubMeshHandle>(b)) return new_instance(Mesh::union_with_sub(**l, **r));
    }
    if (auto r = operand<Mesh>(b)) {
      if (auto l = operand<SubMeshHandle>(a)) return new_instance(Mesh::sub_union(**l, **r));
    }
    return not_implemented();
  });
}

PyObject* node_or(PyObject* a, PyObject* b) {
  return guard([&] {
    if (auto r = operand<Node>(b)) {
      if (auto l = operand<Node>(a)) return new_instance(Mesh::union_of_nodes(**l, **r));
      if (auto l = operand<Mesh>(a)) return new_instance(Mesh::union_with_node(**l, **r));
    }
    return not_implemented();
  });
}

std::string mesh_dump(const Mesh& m, const DumpOptions& o) { return mesh_dump_text(m, o); }

const ClassDeclaration<Mesh> mesh_declaration(
    "Mesh(coords, element_type=None)\n--\n\nA geometric mesh: a collection of submeshes, each holding the cells of a\n"
    "single element type.\n\nBuild with `Mesh(coords, element_type)` for one zone, compose several\nwith `|`; index "
    "it (`mesh[i]`) to reach a `SubMesh`.");

constexpr char kSubmeshes[] = "submesh(es)";
const ClassBlock mesh_aggregate_members("Mesh", aggregate_methods<Mesh, SubMeshHandle, kSubmeshes>());

const ClassBlock mesh_members(
    "Mesh",
    {
        noarg_def<&element_types>("element_types", "element_types($self)\n--\n\nThe element type of each zone."),
        noarg_def<&cell_counts>("cell_counts", "cell_counts($self)\n--\n\nThe number of cells of each zone."),
        noarg_def<&mesh_duplicate>("duplicate",
                                   "duplicate($self)\n--\n\nFresh, unsealed copies of every zone on the same nodes."),
        fast_def<&set_face_color>("set_face_color",
                                  "set_face_color($self, rgb)\n--\n\nSet the face colour of every zone; returns a "
                                  "mesh over the same zones."),
        fast_def<&mesh_node>("node",
                             "node($self, submesh_idx, cell_idx, node_idx)\n--\n\nNode `node_idx` of cell `cell_idx` "
                             "of zone `submesh_idx`."),
        fast_def<&nearest_node>("nearest_node",
                                "nearest_node($self, point)\n--\n\nThe node used by a cell that is closest to "
                                "`point` (ties to the smaller id)."),
        fast_def<&mesh_cell>("cell", "cell($self, submesh_idx, cell_idx)\n--\n\nCell `cell_idx` of zone `submesh_idx`."),
        noarg_def<&mesh_cell_count>("cell_count", "cell_count($self)\n--\n\nThe number of cells over all zones."),
        noarg_def<&mesh_coords>("coords", "coords($self)\n--\n\nThe `Coords` of the mesh."),
        dump_def<Mesh, &mesh_dump>(),
    },
    {},
    {
        {Py_tp_new, reinterpret_cast<void*>(&new_trampoline<&mesh_new>)},
        {Py_mp_subscript, reinterpret_cast<void*>(&mesh_item)},
        {Py_sq_item, reinterpret_cast<void*>(&item_by_position<&mesh_item>)},
        {Py_mp_length, reinterpret_cast<void*>(&aggregate_len<Mesh>)},
        {Py_nb_or, reinterpret_cast<void*>(&mesh_or)},
        {Py_tp_repr, reinterpret_cast<void*>(&text_slot<Mesh, &mesh_repr>)},
        {Py_tp_str, reinterpret_cast<void*>(&text_slot<Mesh, &mesh_str>)},
    });

const ClassBlock node_composition("Node", {}, {}, {{Py_nb_or, reinterpret_cast<void*>(&node_or)}});

}  // namespace
}  // namespace pym::py
