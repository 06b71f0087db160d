// The SubNodeField class: one zone of a node field.
#include "dump/node_field.hpp"
#include "ops/node_field/consolidate.hpp"
#include "py/node_field.hpp"
#include "py/text.hpp"

namespace pym::py {
namespace {

using namespace node_fields;
using Zone = SubNodeFieldHandle;

const char* const kClass = "SubNodeField";

PyObject* wrap(SubNodeField&& z) { return new_instance(Zone::make(std::move(z))); }

PyObject* float_list(std::span<const double> v) {
  Ref l = own(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), from_float(v[i]));
  return l.release();
}

std::size_t index_arg(const char* name, PyObject* o) {
  return static_cast<std::size_t>(arg(name, [&] { return to_uint64(o); }));
}

std::string text_arg(const char* name, PyObject* o) {
  return arg(name, [&] { return to_text(o); });
}

double float_arg(const char* name, PyObject* o) {
  return arg(name, [&] { return to_float(o); });
}


// A Node argument as its id and Coords, checked against the zone (by the zone) once every
// argument is read.
struct NodeRef {
  std::uint32_t id;
  CoordsHandle coords;
};

NodeRef node_ref(PyObject* o) {
  return arg("node", [&] {
    const Shared<Node> node = extract<Node>(o);
    return NodeRef{node->id(), node->coords()};
  });
}

// ---- values by position and by node ----

PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"node_idx", "comp_idx"};
  static constexpr ParameterDescription d{"get", kClass, pos, 2};
  auto s = parse<2>(d, args, n, kw);
  Shared<Zone> z(self);
  const std::size_t row = index_arg("node_idx", s[0]);
  const std::size_t c = index_arg("comp_idx", s[1]);
  return from_float(z->read()->get(row, c));
}

PyObject* set(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"node_idx", "comp_idx", "value"};
  static constexpr ParameterDescription d{"set", kClass, pos, 3};
  auto s = parse<3>(d, args, n, kw);
  Shared<Zone> z(self);
  const std::size_t row = index_arg("node_idx", s[0]);
  const std::size_t c = index_arg("comp_idx", s[1]);
  const double v = float_arg("value", s[2]);
  z->write()->set(row, c, v);
  return none();
}

PyObject* get_by_node(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"node", "comp_idx"};
  static constexpr ParameterDescription d{"get_by_node", kClass, pos, 2};
  auto s = parse<2>(d, args, n, kw);
  Shared<Zone> z(self);
  const NodeRef node = node_ref(s[0]);
  const std::size_t c = index_arg("comp_idx", s[1]);
  const auto r = z->read();
  return from_float(r->get(r->row_of(node.coords, node.id), c));
}

PyObject* set_by_node(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"node", "comp_idx", "value"};
  static constexpr ParameterDescription d{"set_by_node", kClass, pos, 3};
  auto s = parse<3>(d, args, n, kw);
  Shared<Zone> z(self);
  const NodeRef node = node_ref(s[0]);
  const std::size_t c = index_arg("comp_idx", s[1]);
  const double v = float_arg("value", s[2]);
  const auto w = z->write();
  w->set(w->row_of(node.coords, node.id), c, v);
  return none();
}

PyObject* node_values(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"node_idx"};
  static constexpr ParameterDescription d{"node_values", kClass, pos, 1};
  auto s = parse<1>(d, args, n, kw);
  Shared<Zone> z(self);
  const std::size_t row = index_arg("node_idx", s[0]);
  std::vector<double> v;
  {
    const auto r = z->read();
    const std::size_t count = r->node_count(), m = r->component_count();
    if (row >= count) fail("node index " + std::to_string(row) + " ≥ node_count " + std::to_string(count));
    const auto all = r->values();
    v.assign(all.begin() + static_cast<std::ptrdiff_t>(row * m), all.begin() + static_cast<std::ptrdiff_t>(row * m + m));
  }
  return float_list(v);
}

PyObject* value(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"node", "component"};
  static constexpr ParameterDescription d{"value", kClass, pos, 2};
  auto s = parse<2>(d, args, n, kw);
  Shared<Zone> z(self);
  const NodeRef node = node_ref(s[0]);
  const std::string name = text_arg("component", s[1]);
  return from_float(z->read()->value(node.coords, node.id, name));
}

PyObject* set_value(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"node", "component", "value"};
  static constexpr ParameterDescription d{"set_value", kClass, pos, 3};
  auto s = parse<3>(d, args, n, kw);
  Shared<Zone> z(self);
  const NodeRef node = node_ref(s[0]);
  const std::string name = text_arg("component", s[1]);
  const double v = float_arg("value", s[2]);
  z->write()->set_value(node.coords, node.id, name, v);
  return none();
}

// ---- reductions and structure ----

template <Extremum Which>
PyObject* extremum(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"component"};
  static constexpr ParameterDescription d{Which == Extremum::Smallest ? "min" : "max", kClass, pos, 0};
  auto s = parse<1>(d, args, n, kw);
  Shared<Zone> z(self);
  std::optional<std::string> name;
  if (s.has(0)) name = text_arg("component", s[0]);
  return from_float(z->read()->extremum(name, Which));
}

PyObject* sum(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"component"};
  static constexpr ParameterDescription d{"sum", kClass, pos, 1};
  auto s = parse<1>(d, args, n, kw);
  Shared<Zone> z(self);
  const std::string name = text_arg("component", s[0]);
  return from_float(z->read()->sum(name));
}

PyObject* components(PyObject* self) {
  std::vector<std::string> names = Shared<Zone>(self)->read()->components();
  return list_of(names, [](const std::string& x) { return from_text(x); });
}

PyObject* node_count(PyObject* self) { return from_uint(Shared<Zone>(self)->read()->node_count()); }
PyObject* component_count(PyObject* self) { return from_uint(Shared<Zone>(self)->read()->component_count()); }

PyObject* component_index(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"name"};
  static constexpr ParameterDescription d{"component_index", kClass, pos, 1};
  auto s = parse<1>(d, args, n, kw);
  Shared<Zone> z(self);
  const std::string name = text_arg("name", s[0]);
  const auto k = z->read()->find_component(name);
  return k ? from_uint(*k) : none();
}

PyObject* support_mesh(PyObject* self) {
  Mesh m = Shared<Zone>(self)->read()->support_mesh();
  return new_instance(std::move(m));
}

PyObject* support_submesh(PyObject* self) {
  SubMesh m = Shared<Zone>(self)->read()->support_submesh();
  return new_instance(SubMeshHandle::make(std::move(m)));
}

PyObject* filter_components(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"components"};
  static constexpr ParameterDescription d{"filter_components", kClass, pos, 1};
  auto s = parse<1>(d, args, n, kw);
  Shared<Zone> z(self);
  const auto names = arg("components", [&] { return extract_components(s[0]); });
  SubNodeField r = z->read()->select_components(names);
  return wrap(std::move(r));
}

PyObject* rename_component(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"old", "new"};
  static constexpr ParameterDescription d{"rename_component", kClass, pos, 2};
  auto s = parse<2>(d, args, n, kw);
  Shared<Zone> z(self);
  const std::string old_name = text_arg("old", s[0]);
  const std::string new_name = text_arg("new", s[1]);
  SubNodeField r = z->read()->rename_component(old_name, new_name);
  return wrap(std::move(r));
}

// ---- element-wise math and component arithmetic ----

PyObject* map(PyObject* self, RealFn fn) {
  SubNodeField r = Shared<Zone>(self)->read()->map(fn);
  return wrap(std::move(r));
}

// ---- item slots ----

// A (Node, str) key.
struct NodeKey {
  NodeRef node;
  std::string name;
};

NodeKey read_node_key(PyObject* key) {
  check_tuple(key, 2);
  const Shared<Node> node = extract<Node>(PyTuple_GetItem(key, 0));
  return NodeKey{{node->id(), node->coords()}, to_text(PyTuple_GetItem(key, 1))};
}

std::optional<NodeKey> try_node_key(PyObject* key) {
  if (!PyTuple_Check(key) || PyTuple_Size(key) != 2) return std::nullopt;
  if (!is_instance<Node>(PyTuple_GetItem(key, 0)) || !PyUnicode_Check(PyTuple_GetItem(key, 1))) return std::nullopt;
  return read_node_key(key);
}

PyObject* item(PyObject* self, PyObject* key) {
  return guard([&] {
    Shared<Zone> z(self);
    if (auto k = try_node_key(key)) {
      return from_float(z->read()->value(k->node.coords, k->node.id, k->name));
    }
    auto names = component_names(key);
    if (!names) type_error("components: expected a str or a list of str");
    SubNodeField r = z->read()->select_components_owned(std::move(*names));
    return wrap(std::move(r));
  });
}

int assign_item(PyObject* self, PyObject* key, PyObject* v) {
  return guard_int([&] {
    if (!v) raise(PyExc_NotImplementedError, "can't delete item");
    Shared<Zone> z(self);
    const NodeKey k = arg("key", [&] { return read_node_key(key); });
    const double x = float_arg("value", v);
    z->write()->set_value(k.node.coords, k.node.id, k.name, x);
    return 0;
  });
}

int assign_by_position(PyObject* self, Py_ssize_t i, PyObject* v) {
  PyObject* k = PyLong_FromSsize_t(i);
  if (!k) return -1;
  const int r = assign_item(self, k, v);
  Py_DECREF(k);
  return r;
}

// ---- operators ----

Zone binary_op(const Zone& left, PyObject* right, BinaryOp op) {
  const double x = PyFloat_AsDouble(right);
  if (!(x == -1.0 && PyErr_Occurred())) return Zone::make(left.read()->scalar_op(op, x));
  PyErr_Clear();
  if (auto r = operand<Zone>(right)) {
    // Copied one at a time, so s + s never holds two locks on one zone.
    const SubNodeField a = left.read()->clone();
    const SubNodeField b = (**r).read()->clone();
    return Zone::make(SubNodeField::merge_components(a, b, op));
  }
  type_error("unsupported operand: expected a float or a SubNodeField");
}

PyObject* or_slot(PyObject* a, PyObject* b) {
  return guard([&] {
    auto l = operand<Zone>(a);
    auto r = operand<Zone>(b);
    if (!l || !r) return not_implemented();
    return new_instance(node_field::union_of(**l, **r));
  });
}

// ---- registration ----

const ClassDeclaration<Zone> declaration(
    "One zone of a `NodeField`: the values of its components at the nodes of one POI1 support.\n\nA view obtained "
    "by indexing the parent (`field[i]`) or with `field.unit()`; writes through it change the parent. Not "
    "constructed directly.",
    /*constructible=*/false);

const ClassBlock shared_members(kClass, field_math_methods<&map>(), {}, arith_slots<Zone, &binary_op>());
const ClassBlock update_members(kClass, component_update_methods<Zone, &update_zone<SubNodeField>>());

const ClassBlock members(
    kClass,
    {
        fast_def<&get>("get",
                       "get($self, node_idx, comp_idx)\n--\n\nValue at node index `node_idx`, component index "
                       "`comp_idx`."),
        fast_def<&set>("set",
                       "set($self, node_idx, comp_idx, value)\n--\n\nSet the value at node index `node_idx`, "
                       "component index `comp_idx`."),
        fast_def<&get_by_node>("get_by_node",
                               "get_by_node($self, node, comp_idx)\n--\n\nValue at `node`, component index "
                               "`comp_idx`."),
        fast_def<&set_by_node>("set_by_node",
                               "set_by_node($self, node, comp_idx, value)\n--\n\nSet the value at `node`, component "
                               "index `comp_idx`."),
        fast_def<&node_values>("node_values",
                               "node_values($self, node_idx)\n--\n\nAll component values at node index `node_idx`, "
                               "in order."),
        fast_def<&value>("value", "value($self, node, component)\n--\n\nValue at `node` for the named `component`."),
        fast_def<&set_value>("set_value",
                             "set_value($self, node, component, value)\n--\n\nSet the value at `node` for the named "
                             "`component`."),
        fast_def<&extremum<Extremum::Smallest>>(
            "min",
            "min($self, component=None)\n--\n\nSmallest value of the named `component` — or, called without one,\n"
            "the smallest value of the **whole** field, every component pooled.\nPooling reads the field as the flat "
            "list of its values: on components\ncarrying different units it answers \"the smallest number in "
            "there\",\nnot a physical quantity."),
        fast_def<&extremum<Extremum::Largest>>(
            "max",
            "max($self, component=None)\n--\n\nLargest value of the named `component` — or, called without one,\nthe "
            "largest value of the **whole** field, every component pooled\n(see `min`)."),
        fast_def<&sum>("sum",
                       "sum($self, component)\n--\n\nSum of the named `component` over the support — Σ over the "
                       "nodes,\nor over the Gauss points for a field by elements. The resultant of a\nnodal force "
                       "field, one component at a time. An empty support sums to `0.0`."),
        noarg_def<&components>("components", "components($self)\n--\n\nComponent names, in order."),
        noarg_def<&node_count>("node_count", "node_count($self)\n--\n\nNumber of nodes in the support."),
        noarg_def<&component_count>("component_count", "component_count($self)\n--\n\nNumber of components."),
        fast_def<&component_index>("component_index",
                                   "component_index($self, name)\n--\n\nPosition of component `name`, or None."),
        noarg_def<&support_mesh>("support_mesh",
                                 "support_mesh($self)\n--\n\nA one-zone mesh of a fresh, unsealed POI1 submesh on the "
                                 "support's nodes."),
        noarg_def<&support_submesh>("support_submesh",
                                    "support_submesh($self)\n--\n\nA fresh, unsealed POI1 submesh on the support's "
                                    "nodes, in support order."),
        fast_def<&filter_components>("filter_components",
                                     "filter_components($self, components)\n--\n\nA new zone keeping the named "
                                     "components it carries, in its own order."),
        fast_def<&rename_component>("rename_component",
                                    "rename_component($self, old, new)\n--\n\nA new zone with component `old` renamed "
                                    "`new`."),
        dump_def<Zone, &sub_node_field_dump_text>(),
    },
    {},
    {
        {Py_mp_subscript, reinterpret_cast<void*>(&item)},
        {Py_sq_item, reinterpret_cast<void*>(&item_by_position<&item>)},
        {Py_mp_ass_subscript, reinterpret_cast<void*>(&assign_item)},
        {Py_sq_ass_item, reinterpret_cast<void*>(&assign_by_position)},
        {Py_nb_or, reinterpret_cast<void*>(&or_slot)},
        {Py_tp_repr, reinterpret_cast<void*>(&text_slot<Zone, &sub_node_field_repr>)},
        {Py_tp_str, reinterpret_cast<void*>(&text_slot<Zone, &sub_node_field_str>)},
    });

}  // namespace
}  // namespace pym::py
