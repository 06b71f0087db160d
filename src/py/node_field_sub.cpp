// The SubNodeField class: one zone of a node field.
#include "dump/node_field.hpp"
#include "analysis/node_field/consolidate.hpp"
#include "py/node_field.hpp"
#include "py/text.hpp"

namespace pym::py {
namespace {

using Zone = SubNodeFieldHandle;

// Gives Python the methods, operators and bracket access of one node-field zone. A typical entry
// point takes the zone out of `self`, converts its Python arguments, and then opens the zone for
// reading or writing just for the calculation, which SubNodeField does itself. The read_at and
// write_at helpers serve both the named methods and the bracket syntax, so the two forms agree on
// how a node is found. Results that are zones pass through wrap to become new Python objects. The
// constant blocks at the end attach it all to the class during static initialisation.
constexpr const char* kClass = "SubNodeField";

// Consumes the zone it is given. Callers first store the result in a local, so the read access to
// the source zone has ended by the time the Python object is created.
PyObject* wrap(SubNodeField&& z) { return new_instance(Zone::make(std::move(z))); }

// A Node argument as its id and Coords, checked against the zone (by the zone, under its lock)
// once every argument is read.
struct NodeRef {
  // The id goes with the Coords beside it: row_of and value take the pair together.
  std::uint32_t id;
  CoordsHandle coords;
};

// Takes what the lookup needs out of the node, so the hold on the Python node can end here, before
// the zone is opened.
NodeRef node_ref(PyObject* o) {
  const Shared<Node> node = extract<Node>(o);
  return NodeRef{node->id(), node->coords()};
}

// ---- values by position and by node ----

constexpr auto kGet = describe("get", kClass, "node_idx", "comp_idx");
// Both indices are converted before read() is called, so a bad argument is reported without the
// zone being locked. The access returned by read() lasts until the end of the return statement.
PyObject* get(PyObject* self, const Slots<2>& s) {
  Shared<Zone> z(self);
  const auto row = s.as<std::uint64_t>(0);
  const auto c = s.as<std::uint64_t>(1);
  return from_float(z->read()->get(row, c));
}

constexpr auto kSet = describe("set", kClass, "node_idx", "comp_idx", "value");
// The value is converted before write() is called, so a value that is not a number leaves the zone
// unchanged.
PyObject* set(PyObject* self, const Slots<3>& s) {
  Shared<Zone> z(self);
  const auto row = s.as<std::uint64_t>(0);
  const auto c = s.as<std::uint64_t>(1);
  const auto v = s.as<double>(2);
  z->write()->set(row, c, v);
  return none();
}

// The value at a node of a component given by index or by name.
double read_at(const SubNodeField& z, const NodeRef& n, std::uint64_t c) { return z.get(z.row_of(n.coords, n.id), c); }
// Overload chosen when the column is a string: the zone resolves both the node and the name in one
// call, where the index form finds the row first.
double read_at(const SubNodeField& z, const NodeRef& n, const std::string& name) {
  return z.value(n.coords, n.id, name);
}
void write_at(SubNodeField& z, const NodeRef& n, std::uint64_t c, double v) { z.set(z.row_of(n.coords, n.id), c, v); }
void write_at(SubNodeField& z, const NodeRef& n, const std::string& name, double v) {
  z.set_value(n.coords, n.id, name, v);
}

// Column decides how the second argument is read and which read_at overload runs: std::uint64_t
// for get_by_node, std::string for value. The node lookup and the read share one read access, so
// no write can come between them.
template <class Column>
PyObject* get_at_node(PyObject* self, const Slots<2>& s) {
  Shared<Zone> z(self);
  const NodeRef node = s.read(0, &node_ref);
  const auto column = s.as<Column>(1);
  return from_float(read_at(*z->read(), node, column));
}

// Writing counterpart of get_at_node. Node, column and value are all converted before write access
// is taken, and the lookup and the store then happen under that single access.
template <class Column>
PyObject* set_at_node(PyObject* self, const Slots<3>& s) {
  Shared<Zone> z(self);
  const NodeRef node = s.read(0, &node_ref);
  const auto column = s.as<Column>(1);
  const auto v = s.as<double>(2);
  write_at(*z->write(), node, column, v);
  return none();
}

// The `comp_idx` descriptions belong to the std::uint64_t instantiations and the `component` ones
// to the std::string instantiations. The parameter order must match the slot numbers read in
// get_at_node and set_at_node.
constexpr auto kGetByNode = describe("get_by_node", kClass, "node", "comp_idx");
constexpr auto kSetByNode = describe("set_by_node", kClass, "node", "comp_idx", "value");
constexpr auto kValue = describe("value", kClass, "node", "component");
constexpr auto kSetValue = describe("set_value", kClass, "node", "component", "value");

constexpr auto kNodeValues = describe("node_values", kClass, "node_idx");
// Copies one row into a local vector while the zone is open for reading, and builds the Python
// list only after the inner block has ended that access.
PyObject* node_values(PyObject* self, const Slots<1>& s) {
  Shared<Zone> z(self);
  const auto row = s.as<std::uint64_t>(0);
  std::vector<double> v;
  {
    const auto r = z->read();
    const std::size_t count = r->node_count(), m = r->component_count();
    // Must come before the iterator arithmetic below, which has no bounds check of its own. An
    // empty zone has count 0, so any index is refused here.
    if (row >= count) fail("node index " + std::to_string(row) + " ≥ node_count " + std::to_string(count));
    const auto all = r->values();
    // Values are stored node by node, with the m components of a node side by side. With m = 3 and
    // row = 2 the copy covers positions 6, 7 and 8.
    v.assign(all.begin() + static_cast<std::ptrdiff_t>(row * m), all.begin() + static_cast<std::ptrdiff_t>(row * m + m));
  }
  return from_float_list(v);
}

// ---- reductions and structure ----

template <Extremum Which>
PyObject* extremum(PyObject* self, const Slots<1>& s) {
  // The name may be left out, and the empty optional is passed on as it is: the zone then searches
  // the values of all components together.
  Shared<Zone> z(self);
  const auto name = s.optional<std::string>(0);
  return from_float(z->read()->extremum(name, Which));
}

// Unlike extremum, the component name is required here, so values of different components are
// never added together.
PyObject* sum(PyObject* self, const Slots<1>& s) {
  Shared<Zone> z(self);
  const auto name = s.as<std::string>(0);
  return from_float(z->read()->sum(name));
}

// The temporary handle and its read access both live until the end of the full expression, so the
// names stay readable while the Python list is being built.
PyObject* components(PyObject* self) { return from_text_list(Shared<Zone>(self)->read()->components()); }

PyObject* node_count(PyObject* self) { return from_uint(Shared<Zone>(self)->read()->node_count()); }
PyObject* component_count(PyObject* self) { return from_uint(Shared<Zone>(self)->read()->component_count()); }

PyObject* component_index(PyObject* self, const Slots<1>& s) {
  Shared<Zone> z(self);
  const auto name = s.as<std::string>(0);
  // An unknown name gives None instead of an error. The test is on whether a position was found,
  // not on its value, so component 0 is returned as 0.
  const auto k = z->read()->find_component(name);
  return k ? from_uint(*k) : none();
}

PyObject* support_mesh(PyObject* self) {
  // The mesh is moved into a local first, which ends the read access before new_instance runs.
  Mesh m = Shared<Zone>(self)->read()->support_mesh();
  return new_instance(std::move(m));
}

PyObject* support_submesh(PyObject* self) {
  SubMesh m = Shared<Zone>(self)->read()->support_submesh();
  return new_instance(SubMeshHandle::make(std::move(m)));
}

PyObject* filter_components(PyObject* self, const Slots<1>& s) {
  Shared<Zone> z(self);
  // Held by value because the converted Components object is a temporary that ends with this
  // statement.
  const auto names = s.as<Components>(0).names;
  SubNodeField r = z->read()->select_components(names);
  return wrap(std::move(r));
}

// The source zone is only read; the renamed zone is a separate result, so the caller's object
// keeps its old component name.
PyObject* rename_component(PyObject* self, const Slots<2>& s) {
  Shared<Zone> z(self);
  const auto old_name = s.as<std::string>(0);
  const auto new_name = s.as<std::string>(1);
  SubNodeField r = z->read()->rename_component(old_name, new_name);
  return wrap(std::move(r));
}

// ---- element-wise math and component arithmetic ----


// ---- item slots ----

// A (Node, str) key.
struct NodeKey {
  NodeRef node;
  std::string name;
};

// Strict reader, used directly for assignment, where no other kind of key is accepted.
// PyTuple_GetItem returns borrowed references, which is enough because the caller holds the tuple
// throughout.
NodeKey read_node_key(PyObject* key) {
  check_tuple(key, 2);
  const Shared<Node> node = extract<Node>(PyTuple_GetItem(key, 0));
  return NodeKey{{node->id(), node->coords()}, to_text(PyTuple_GetItem(key, 1))};
}

// Tests the shape without raising, so that item can try another meaning for the key. The size is
// tested before either element is fetched. A pair of names such as ("a", "b") fails the Node test
// and gives nullopt.
std::optional<NodeKey> try_node_key(PyObject* key) {
  if (!PyTuple_Check(key) || PyTuple_Size(key) != 2) return std::nullopt;
  if (!is_instance<Node>(PyTuple_GetItem(key, 0)) || !PyUnicode_Check(PyTuple_GetItem(key, 1))) return std::nullopt;
  return read_node_key(key);
}

// A (Node, str) key gives one float; any other key is treated as a choice of components and gives
// a zone. An invalid key is therefore reported by extract_components, not by the node-key reader.
PyObject* item(PyObject* self, PyObject* key) {
  Shared<Zone> z(self);
  if (auto k = try_node_key(key)) {
    return from_float(read_at(*z->read(), k->node, k->name));
  }
  SubNodeField r = z->read()->select_components_owned(extract_components(key));
  return wrap(std::move(r));
}

int assign_item(PyObject* self, PyObject* key, PyObject* v) {
  // Python calls this same slot for `del zone[key]`, with a null value, so the test has to come
  // before `v` is converted.
  if (!v) raise(PyExc_NotImplementedError, "can't delete item");
  Shared<Zone> z(self);
  const NodeKey k = arg("key", [&] { return read_node_key(key); });
  // Key and value are both read before the zone is opened for writing, so an error in either
  // leaves the values as they were.
  const double x = arg("value", [&] { return to_float(v); });
  write_at(*z->write(), k.node, k.name, x);
  return 0;
}

// ---- operators ----

struct Ops {
  template <class F>
  static PyObject* map(PyObject* self, F f) {
    // The function is applied under read access and the outcome stored in a new zone, so the
    // operand itself is not modified.
    SubNodeField r = Shared<Zone>(self)->read()->map(f);
    return wrap(std::move(r));
  }
  template <class Op>
  static Zone binary(const Zone& left, PyObject* right, Op op) {
    // PyFloat_AsDouble reports failure by returning -1.0 with an error set, and -1.0 is also a
    // valid operand. For `zone * -1.0` no error is pending and the scalar path is taken; for `zone
    // * zone` the conversion fails and the code goes on to the zone operand.
    const double x = PyFloat_AsDouble(right);
    if (!(x == -1.0 && PyErr_Occurred())) return Zone::make(left.read()->scalar_op(op, x));
    // The failed float conversion left an exception pending. Returning a result with it still set
    // would make Python raise SystemError.
    PyErr_Clear();
    if (auto r = operand<Zone>(right)) {
      // Both zones are opened together by read_pair, and the lambda holds a copy of `op` to apply
      // while the components are merged.
      return Zone::make(read_pair(left, **r, [op](const SubNodeField& a, const SubNodeField& b) {
        return SubNodeField::merge_components(a, b, op);
      }));
    }
    type_error("unsupported operand: expected a float or a SubNodeField");
  }
};

// ---- registration ----

const ClassDeclaration<Zone> declaration(
    "One zone of a `NodeField`: the values of its components at the nodes of one POI1 support.\n\nA view obtained "
    "by indexing the parent (`field[i]`) or with `field.unit()`; writes through it change the parent. Not "
    "constructed directly.\n\n`s + t`, `s * t`, `s / t` on one support pair components by name; a component only one "
    "side carries is copied unchanged. `s - t` is `s + (-1)·t`: what only `t` carries comes negated.");

// Ops feeds both the math methods and the arithmetic slots, so a change to Ops::map or Ops::binary
// reaches both sets of operations that use it.
const ClassBlock shared_members(kClass, field_math_methods<Ops>(), {}, arith_slots<Zone, Ops>());
const ClassBlock update_members(kClass, component_update_methods<Zone, &update_zone<SubNodeField>>());

// Each entry ties a function to its description; the templates appear once per column type. The
// slots at the end connect item and assign_item to the bracket syntax and node_field_or to the `|`
// operator.
const ClassBlock members(
    kClass,
    {
        method_def<&get, kGet>("Value at node index `node_idx`, component index `comp_idx`."),
        method_def<&set, kSet>("Set the value at node index `node_idx`, component index `comp_idx`."),
        method_def<&get_at_node<std::uint64_t>, kGetByNode>("Value at `node`, component index `comp_idx`."),
        method_def<&set_at_node<std::uint64_t>, kSetByNode>("Set the value at `node`, component index `comp_idx`."),
        method_def<&node_values, kNodeValues>("All component values at node index `node_idx`, in order."),
        method_def<&get_at_node<std::string>, kValue>("Value at `node` for the named `component`."),
        method_def<&set_at_node<std::string>, kSetValue>("Set the value at `node` for the named `component`."),
        noarg_def<&components>("components", "Component names, in order."),
        noarg_def<&node_count>("node_count", "Number of nodes in the support."),
        noarg_def<&component_count>("component_count", "Number of components."),
        method_def<&component_index, kComponentIndex<Zone>>("Position of component `name`, or None."),
        noarg_def<&support_mesh>(
            "support_mesh",
            "A one-zone mesh of a fresh, unsealed POI1 submesh on the support's nodes."),
        noarg_def<&support_submesh>(
            "support_submesh",
            "A fresh, unsealed POI1 submesh on the support's nodes, in support order."),
        dump_def<Zone, &sub_node_field_dump_text>(),
    },
    {},
    slot_list({item_slots<&item>(), assign_slots<&assign_item>(), {slot<Py_nb_or, node_field_or>()},
               text_slots<Zone, &sub_node_field_repr, &sub_node_field_str>()}));

// The template arguments are positional: the Smallest instantiation comes first for min and the
// Largest second for max. The designated initialisers below must stay in the order in which the
// members are declared.
const ClassBlock query_members(
    kClass,
    field_query_methods<Zone, &extremum<Extremum::Smallest>, &extremum<Extremum::Largest>,
                        &sum, &filter_components, &rename_component>({
        .min =
            "Smallest value of the named `component` — or, called without one,\nthe smallest value of the "
            "**whole** field, every component pooled.\nPooling reads the field as the flat list of its values: "
            "on components\ncarrying different units it answers \"the smallest number in there\",\nnot a "
            "physical quantity.",
        .max =
            "Largest value of the named `component` — or, called without one,\nthe largest value of the "
            "**whole** field, every component pooled\n(see `min`).",
        .sum =
            "Sum of the named `component` over the support — Σ over the nodes,\nor over the Gauss points for a "
            "field by elements. The resultant of a\nnodal force field, one component at a time. An empty support "
            "sums to `0.0`.",
        .filter_components = "A new zone keeping the named components it carries, in its own order.",
        .rename_component = "A new zone with component `old` renamed `new`.",
    }));

}  // namespace
}  // namespace pym::py
