// The NodeField class, and the helpers both node-field classes share.
#include "py/node_field.hpp"

#include "dump/node_field.hpp"
#include "ops/node_field/consolidate.hpp"
#include "py/aggregate.hpp"
#include "py/text.hpp"

namespace pym::py {

namespace node_fields {

std::optional<std::vector<std::string>> component_names(PyObject* o) {
  if (PyUnicode_Check(o)) return std::vector<std::string>{to_text(o)};
  if (!PySequence_Check(o)) return std::nullopt;
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(o, i));
    if (!item) {
      PyErr_Clear();
      return std::nullopt;
    }
    if (!PyUnicode_Check(item.get())) return std::nullopt;
    names.push_back(to_text(item.get()));
  }
  return names;
}

}  // namespace node_fields

namespace {

using namespace node_fields;

const char* const kClass = "NodeField";

// A new instance of `type` (NodeField or a subclass) holding the field.
PyObject* new_instance_of(PyTypeObject* type, NodeField value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* o = alloc(type, 0);
  if (!o) throw_python_error();
  auto* inst = instance<NodeField>(o);
  new (&inst->value) NodeField(std::move(value));
  new (&inst->borrow) std::atomic<int>(0);
  return o;
}

PyObject* text_list(const std::vector<std::string>& v) {
  return list_of(v, [](const std::string& s) { return from_text(s); });
}

// ---- construction ----

PyObject* nf_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* pos[] = {"support", "components"};
  static constexpr ParameterDescription d{kClass, nullptr, pos, 2};
  auto s = parse<2>(d, args, kwargs);
  std::vector<std::string> names = arg("components", [&] { return to_text_list(s[1]); });
  NodeField f;
  if (is_instance<Mesh>(s[0])) {
    auto mesh = extract<Mesh>(s[0]);
    f = NodeField::create(*mesh, std::move(names));
  } else if (is_instance<SubMeshHandle>(s[0])) {
    auto sub = extract<SubMeshHandle>(s[0]);
    f = NodeField::on_submesh(*sub, std::move(names));
  } else {
    type_error("expected a Mesh or a SubMesh");
  }
  return new_instance_of(type, std::move(f));
}

PyObject* with_components_per_submesh(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"mesh", "components_per_submesh"};
  static constexpr ParameterDescription d{"with_components_per_submesh", kClass, pos, 2};
  auto s = parse<2>(d, args, n, kw);
  auto mesh = arg("mesh", [&] { return extract<Mesh>(s[0]); });
  auto lists = arg("components_per_submesh", [&] {
    std::vector<std::vector<std::string>> v;
    for_each_item(s[1], [&](PyObject* item, std::size_t) { v.push_back(to_text_list(item)); });
    return v;
  });
  return new_instance(NodeField::with_components_per_submesh(*mesh, std::move(lists)));
}

// ---- structure ----

PyObject* nf_components(PyObject* self) { return text_list(Shared<NodeField>(self)->components()); }

PyObject* nf_node_count(PyObject* self) { return from_uint(Shared<NodeField>(self)->distinct_nodes().size()); }

PyObject* nf_support_mesh(PyObject* self) {
  Shared<NodeField> f(self);
  Mesh mesh;
  for (const SubNodeFieldHandle& h : f->subs()) {
    SubMeshHandle support;
    {
      const auto z = h.read();
      support = z->support();
    }
    mesh.add_sub(std::move(support));
  }
  return new_instance(std::move(mesh));
}

PyObject* nf_filter_components(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"components"};
  static constexpr ParameterDescription d{"filter_components", kClass, pos, 1};
  auto s = parse<1>(d, args, n, kw);
  Shared<NodeField> f(self);
  const auto names = arg("components", [&] { return extract_components(s[0]); });
  return new_instance(f->filter_components(names));
}

PyObject* nf_rename_component(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"old", "new"};
  static constexpr ParameterDescription d{"rename_component", kClass, pos, 2};
  auto s = parse<2>(d, args, n, kw);
  Shared<NodeField> f(self);
  const std::string old_name = arg("old", [&] { return to_text(s[0]); });
  const std::string new_name = arg("new", [&] { return to_text(s[1]); });
  return new_instance(f->rename_component(old_name, new_name));
}

// ---- values and reductions ----

PyObject* nf_value(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"node", "component"};
  static constexpr ParameterDescription d{"value", kClass, pos, 2};
  auto s = parse<2>(d, args, n, kw);
  Shared<NodeField> f(self);
  auto node = arg("node", [&] { return extract<Node>(s[0]); });
  const std::string name = arg("component", [&] { return to_text(s[1]); });
  return from_float(f->value(node->coords(), node->id(), name));
}

constexpr const char* kNodesExpected = "expected a list of Node, a SubMesh, or a Mesh";

// The node ids a `nodes` argument names, gathered for the field (nodes of another Coords are
// refused there, never read by id).
void add_node_ids(FieldNodeIds& ids, PyObject* o) {
  if (is_instance<SubMeshHandle>(o)) {
    ids.add(*extract<SubMeshHandle>(o));
  } else if (is_instance<Mesh>(o)) {
    ids.add(*extract<Mesh>(o));
  } else if (PySequence_Check(o) && !PyUnicode_Check(o)) {
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) {
      PyErr_Clear();
      type_error(kNodesExpected);
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item = own(PySequence_GetItem(o, i));
      if (!is_instance<Node>(item.get())) type_error(kNodesExpected);
      ids.add(*Shared<Node>(item.get()));
    }
  } else {
    type_error(kNodesExpected);
  }
}

PyObject* nf_values(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"nodes", "component"};
  static constexpr ParameterDescription d{"values", kClass, pos, 2};
  auto s = parse<2>(d, args, n, kw);
  Shared<NodeField> f(self);
  const std::string name = arg("component", [&] { return to_text(s[1]); });
  FieldNodeIds ids(*f);
  arg("nodes", [&] { add_node_ids(ids, s[0]); });
  return list_of(f->values(ids.ids(), name), [](double x) { return from_float(x); });
}

PyObject* nf_check(PyObject* self) {
  Shared<NodeField>(self)->check();
  return none();
}

template <Extremum Which>
PyObject* nf_extremum(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"component"};
  static constexpr ParameterDescription d{Which == Extremum::Smallest ? "min" : "max", kClass, pos, 0};
  auto s = parse<1>(d, args, n, kw);
  Shared<NodeField> f(self);
  std::optional<std::string> name;
  if (s.has(0)) name = arg("component", [&] { return to_text(s[0]); });
  return from_float(f->extremum(name, Which));
}

PyObject* nf_sum(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"component"};
  static constexpr ParameterDescription d{"sum", kClass, pos, 1};
  auto s = parse<1>(d, args, n, kw);
  Shared<NodeField> f(self);
  const std::string name = arg("component", [&] { return to_text(s[0]); });
  return from_float(f->sum(name));
}

// ---- element-wise math and component arithmetic ----

PyObject* nf_map(PyObject* self, RealFn fn) { return new_instance(Shared<NodeField>(self)->map(fn)); }

// ---- indexing ----

PyObject* nf_item(PyObject* self, PyObject* key) {
  return guard([&] {
    Shared<NodeField> f(self);
    if (PySlice_Check(key)) {
      const std::vector<std::size_t> at = slice_positions(key, f->size());
      return new_instance(node_field::slice(*f, at));
    }
    if (auto names = component_names(key)) return new_instance(f->filter_components(*names));
    const std::size_t k = aggregate_index(key, kClass, f->size());
    return new_instance(f->zone(k));
  });
}

// ---- operators ----

NodeField binary_op(const NodeField& left, PyObject* right, BinaryOp op) {
  const double x = PyFloat_AsDouble(right);
  if (!(x == -1.0 && PyErr_Occurred())) return left.scalar_op(op, x);
  PyErr_Clear();
  if (auto r = operand<NodeField>(right)) return NodeField::combine(left, **r, op);
  if (auto r = operand<SubNodeFieldHandle>(right)) {
    const SubNodeField copy = (**r).read()->clone();
    return NodeField::merge_subfield(left, copy, op);
  }
  type_error("unsupported operand: expected a float, a NodeField, or a SubNodeField");
}

PyObject* nf_or(PyObject* a, PyObject* b) {
  return guard([&] {
    if (auto l = operand<NodeField>(a)) {
      if (auto r = operand<NodeField>(b)) return new_instance(node_field::merge(**l, **r));
      if (auto r = operand<SubNodeFieldHandle>(b)) return new_instance(node_field::union_with_sub(**l, **r));
    }
    if (auto r = operand<NodeField>(b)) {
      if (auto l = operand<SubNodeFieldHandle>(a)) return new_instance(node_field::sub_union(**l, **r));
    }
    return not_implemented();
  });
}

// ---- registration ----

const ClassDeclaration<NodeField> declaration(
    "NodeField(support, components)\n--\n\nValues of named components at the nodes of a mesh: one zone "
    "(`SubNodeField`) per submesh.\n\nBuild over a `Mesh` (one zone per submesh) or a `SubMesh` (one zone), all "
    "values 0.0; index it (`field[i]`) to reach a zone, by name (`field[\"T\"]`) to keep components, compose "
    "several with `|`.");

constexpr char kSubfields[] = "subfield(s)";
const ClassBlock aggregate_members(kClass, aggregate_methods<NodeField, SubNodeFieldHandle, kSubfields>());
const ClassBlock shared_members(kClass, field_math_methods<&nf_map>(), {}, arith_slots<NodeField, &binary_op>());
const ClassBlock update_members(kClass, component_update_methods<NodeField, &update_aggregate<NodeField>>());

const ClassBlock members(
    kClass,
    {
        fast_def<&with_components_per_submesh>(
            "with_components_per_submesh",
            "with_components_per_submesh($cls, mesh, components_per_submesh)\n--\n\nOne zone per submesh of `mesh`, "
            "zone i carrying the names of list i, all values 0.0.",
            METH_CLASS),
        noarg_def<&nf_components>("components",
                                  "components($self)\n--\n\nComponent names of every zone, in first-seen order."),
        noarg_def<&nf_node_count>("node_count", "node_count($self)\n--\n\nNumber of distinct nodes over all zones."),
        noarg_def<&nf_support_mesh>("support_mesh",
                                    "support_mesh($self)\n--\n\nA mesh of the zones' own POI1 supports, in zone "
                                    "order (shared, not copied)."),
        fast_def<&nf_filter_components>("filter_components",
                                        "filter_components($self, components)\n--\n\nA new field keeping only the "
                                        "named components; zones carrying none are left out."),
        fast_def<&nf_rename_component>("rename_component",
                                       "rename_component($self, old, new)\n--\n\nA new field with component `old` "
                                       "renamed `new` in every zone that carries it."),
        fast_def<&nf_value>("value",
                            "value($self, node, component)\n--\n\nValue at `node` of `component`, from the first zone "
                            "that defines both."),
        fast_def<&nf_values>("values",
                             "values($self, nodes, component)\n--\n\nValues of `component` at `nodes` (a list of "
                             "`Node`, a `SubMesh` or a `Mesh`), in order."),
        noarg_def<&nf_check>("check",
                             "check($self)\n--\n\nFail unless zones sharing a (node, component) pair hold the same "
                             "value there."),
        fast_def<&nf_extremum<Extremum::Smallest>>(
            "min",
            "min($self, component=None)\n--\n\nSmallest value of the named `component` over the zones that define it "
            "— or, without one, of every value of the field (NaN ignored unless every value is NaN)."),
        fast_def<&nf_extremum<Extremum::Largest>>(
            "max",
            "max($self, component=None)\n--\n\nLargest value of the named `component` over the zones that define it "
            "— or, without one, of every value of the field (see `min`)."),
        fast_def<&nf_sum>("sum",
                          "sum($self, component)\n--\n\nSum of `component` over every zone that defines it (a node "
                          "held by two zones counts twice)."),
        dump_def<NodeField, &node_field_dump_text>(),
    },
    {},
    {
        {Py_tp_new, reinterpret_cast<void*>(&new_trampoline<&nf_new>)},
        {Py_mp_subscript, reinterpret_cast<void*>(&nf_item)},
        {Py_sq_item, reinterpret_cast<void*>(&item_by_position<&nf_item>)},
        {Py_mp_length, reinterpret_cast<void*>(&aggregate_len<NodeField>)},
        {Py_nb_or, reinterpret_cast<void*>(&nf_or)},
        {Py_tp_repr, reinterpret_cast<void*>(&text_slot<NodeField, &node_field_repr>)},
        {Py_tp_str, reinterpret_cast<void*>(&text_slot<NodeField, &node_field_str>)},
    });

}  // namespace
}  // namespace pym::py
