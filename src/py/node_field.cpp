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

std::uint32_t node_id_on(const Node& node, const CoordsHandle& coords) {
  if (!node.coords().same(coords)) fail("mismatched Coords");
  return node.id();
}

CoordsHandle zone_coords(const SubNodeFieldHandle& zone) {
  SubMeshHandle support;
  {
    const auto z = zone.read();
    support = z->support();
  }
  return SubMesh::coords_of(support);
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

// Name selection into new zones (never the source's handles): each zone carrying one of the
// names gives a copy holding those it carries, in its own order.
NodeField filter_copies(const NodeField& f, std::span<const std::string> names) {
  const NameIndex request(names);
  NodeField out;
  for (const SubNodeFieldHandle& h : f.subs()) {
    SubNodeFieldHandle pick;
    {
      const auto z = h.read();
      const bool carries = std::any_of(z->components().begin(), z->components().end(),
                                       [&](const std::string& c) { return request.contains(c); });
      if (!carries) continue;
      pick = SubNodeFieldHandle::make(z->select_components(names));
    }
    out.add_sub(std::move(pick));
  }
  if (out.empty()) fail("filter_components: no zone carries any of " + name_list(names));
  return out;
}

// Renaming into new zones: zones carrying `old` renamed, the others copied.
NodeField rename_copies(const NodeField& f, std::string_view old_name, std::string_view new_name) {
  NodeField out;
  bool found = false;
  for (const SubNodeFieldHandle& h : f.subs()) {
    SubNodeFieldHandle pick;
    {
      const auto z = h.read();
      if (z->find_component(old_name)) {
        pick = SubNodeFieldHandle::make(z->rename_component(old_name, new_name));
        found = true;
      } else {
        pick = SubNodeFieldHandle::make(z->clone());
      }
    }
    out.add_sub(std::move(pick));
  }
  if (!found) fail("rename_component: no zone carries component `" + std::string(old_name) + "`");
  return out;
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
  return new_instance(filter_copies(*f, names));
}

PyObject* nf_rename_component(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"old", "new"};
  static constexpr ParameterDescription d{"rename_component", kClass, pos, 2};
  auto s = parse<2>(d, args, n, kw);
  Shared<NodeField> f(self);
  const std::string old_name = arg("old", [&] { return to_text(s[0]); });
  const std::string new_name = arg("new", [&] { return to_text(s[1]); });
  return new_instance(rename_copies(*f, old_name, new_name));
}

// ---- values and reductions ----

PyObject* nf_value(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"node", "component"};
  static constexpr ParameterDescription d{"value", kClass, pos, 2};
  auto s = parse<2>(d, args, n, kw);
  Shared<NodeField> f(self);
  auto node = arg("node", [&] { return extract<Node>(s[0]); });
  const std::string name = arg("component", [&] { return to_text(s[1]); });
  const std::uint32_t id = f->empty() ? node->id() : node_id_on(*node, f->coords());
  return from_float(f->value(id, name));
}

constexpr const char* kNodesExpected = "expected a list of Node, a SubMesh, or a Mesh";

// The node ids a `nodes` argument names; nodes of another Coords than `coords` (when the field
// has zones) are refused with "mismatched Coords", never read by id.
std::vector<std::uint32_t> node_ids_of(PyObject* o, const CoordsHandle& coords) {
  std::vector<std::uint32_t> ids;
  const auto check = [&](const CoordsHandle& c) {
    if (coords && !c.same(coords)) fail("mismatched Coords");
  };
  if (is_instance<SubMeshHandle>(o)) {
    auto sub = extract<SubMeshHandle>(o);
    const auto r = (*sub).read();
    check(r->coords());
    ids.assign(r->connectivity().begin(), r->connectivity().end());
  } else if (is_instance<Mesh>(o)) {
    auto mesh = extract<Mesh>(o);
    for (const SubMeshHandle& h : mesh->subs()) {
      const auto r = h.read();
      check(r->coords());
      ids.insert(ids.end(), r->connectivity().begin(), r->connectivity().end());
    }
  } else if (PySequence_Check(o) && !PyUnicode_Check(o)) {
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) {
      PyErr_Clear();
      type_error(kNodesExpected);
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item = own(PySequence_GetItem(o, i));
      if (!is_instance<Node>(item.get())) type_error(kNodesExpected);
      const Shared<Node> node(item.get());
      check(node->coords());
      ids.push_back(node->id());
    }
  } else {
    type_error(kNodesExpected);
  }
  return ids;
}

// NodeField::values with the same first-zone rule, under one view; each zone first tries the row
// after the one it answered last, so ids in support order skip the hash lookup.
std::vector<double> values_at(const NodeField& f, std::span<const std::uint32_t> ids, const std::string& name) {
  std::vector<double> out;
  if (ids.empty()) return out;
  const NodeFieldView view(f);
  struct Zone {
    std::size_t index;
    std::span<const std::uint32_t> rows;
    std::span<const double> values;
    std::size_t width, column, next;
  };
  std::vector<Zone> zones;
  for (std::size_t i = 0; i < view.zone_count(); ++i) {
    const SubNodeField& z = view.zone(i);
    if (const auto k = z.find_component(name))
      zones.push_back({i, view.support(i).connectivity(), z.values(), z.component_count(), *k, 0});
  }
  out.reserve(ids.size());
  for (const std::uint32_t id : ids) {
    bool found = false;
    for (Zone& z : zones) {
      std::size_t row = z.next;
      if (row >= z.rows.size() || z.rows[row] != id) {
        const auto r = view.row(z.index, id);
        if (!r) continue;
        row = *r;
      }
      out.push_back(z.values[row * z.width + z.column]);
      z.next = row + 1;
      found = true;
      break;
    }
    if (!found) fail("no subfield defines (node " + std::to_string(id) + ", component " + name + ")");
  }
  return out;
}

PyObject* nf_values(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"nodes", "component"};
  static constexpr ParameterDescription d{"values", kClass, pos, 2};
  auto s = parse<2>(d, args, n, kw);
  Shared<NodeField> f(self);
  const std::string name = arg("component", [&] { return to_text(s[1]); });
  const CoordsHandle coords = f->size() == 0 ? CoordsHandle() : f->coords();
  const std::vector<std::uint32_t> ids = arg("nodes", [&] { return node_ids_of(s[0], coords); });
  return list_of(values_at(*f, ids, name), [](double x) { return from_float(x); });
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
    if (auto names = component_names(key)) return new_instance(filter_copies(*f, *names));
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
