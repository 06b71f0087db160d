// The NodeField class, and the helpers both node-field classes share.
#include "py/node_field.hpp"

#include "dump/node_field.hpp"
#include "analysis/node_field/consolidate.hpp"
#include "py/aggregate.hpp"
#include "py/text.hpp"

namespace pym::py {

namespace {

constexpr const char* kClass = "NodeField";

// ---- construction ----

constexpr auto kNew = describe(kClass, nullptr, "support", "components");
// One zone per submesh comes from a Mesh, a single zone from a SubMesh. The names are read before
// the support is looked at, so a bad list of names is reported first.
PyObject* nf_new(PyTypeObject* type, const Slots<2>& s) {
  auto names = s.as<std::vector<std::string>>(1);
  NodeField f;
  if (is_instance<Mesh>(s[0])) {
    auto mesh = extract<Mesh>(s[0]);
    // Moving the names is fine in both branches, as only one of them runs.
    f = NodeField::create(*mesh, std::move(names));
  } else if (is_instance<SubMeshHandle>(s[0])) {
    auto sub = extract<SubMeshHandle>(s[0]);
    f = NodeField::on_submesh(*sub, std::move(names));
  } else {
    // type_error does not return, so an empty field is never wrapped below.
    type_error("expected a Mesh or a SubMesh");
  }
  // Uses the type the caller asked for, so that a Python subclass of NodeField gets an instance of
  // itself.
  return new_instance_of(type, std::move(f));
}

constexpr auto kPerSubmesh = describe("with_components_per_submesh", kClass, "mesh", "components_per_submesh");
// Registered with METH_CLASS: the ignored first argument is the class, not an instance.
PyObject* with_components_per_submesh(PyObject*, const Slots<2>& s) {
  const auto mesh = s.as<Shared<Mesh>>(0);
  return new_instance(NodeField::with_components_per_submesh(*mesh, s.as<std::vector<std::vector<std::string>>>(1)));
}

// ---- structure ----

PyObject* nf_components(PyObject* self) { return from_text_list(Shared<NodeField>(self)->components()); }

// A node held by two zones counts once here, whereas nf_sum counts its value twice.
PyObject* nf_node_count(PyObject* self) { return from_uint(Shared<NodeField>(self)->distinct_nodes().size()); }

// Collects the support handle of each zone into a new mesh. The submeshes are shared with the
// field; only the list holding them is new.
PyObject* nf_support_mesh(PyObject* self) {
  Shared<NodeField> f(self);
  Mesh mesh;
  for (const SubNodeFieldHandle& h : f->subs()) {
    // Declared outside the block so that the handle outlives the read guard, which is released
    // before the mesh is changed.
    SubMeshHandle support;
    {
      const auto z = h.read();
      support = z->support();
    }
    mesh.add_sub(std::move(support));
  }
  return new_instance(std::move(mesh));
}

PyObject* nf_filter_components(PyObject* self, const Slots<1>& s) {
  Shared<NodeField> f(self);
  return new_instance(f->filter_components(s.as<Components>(0).names));
}

PyObject* nf_rename_component(PyObject* self, const Slots<2>& s) {
  Shared<NodeField> f(self);
  const auto old_name = s.as<std::string>(0);
  const auto new_name = s.as<std::string>(1);
  return new_instance(f->rename_component(old_name, new_name));
}

// ---- values and reductions ----

constexpr auto kValue = describe("value", kClass, "node", "component");
// An id identifies a node only within its Coords, so both are passed to the lookup; the id alone
// could match a different node.
PyObject* nf_value(PyObject* self, const Slots<2>& s) {
  Shared<NodeField> f(self);
  const auto node = s.as<Shared<Node>>(0);
  const auto name = s.as<std::string>(1);
  return from_float(f->value(node->coords(), node->id(), name));
}

constexpr const char* kNodesExpected = "expected a list of Node, a SubMesh, or a Mesh";

// The node ids a `nodes` argument names; nodes of another Coords than `coords` (when the field
// The node ids a `nodes` argument names, gathered for the field (nodes of another Coords are
// refused there, never read by id).
void add_node_ids(FieldNodeIds& ids, PyObject* o) {
  if (is_instance<SubMeshHandle>(o)) {
    ids.add(*extract<SubMeshHandle>(o));
  } else if (is_instance<Mesh>(o)) {
    ids.add(*extract<Mesh>(o));
  } else if (PySequence_Check(o) && !PyUnicode_Check(o)) {
    const Py_ssize_t n = PySequence_Size(o);
    // A class can pass PySequence_Check and still fail to give its length. The exception this
    // leaves is cleared, so that the caller sees the message about `nodes` instead.
    if (n < 0) {
      PyErr_Clear();
      type_error(kNodesExpected);
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      // PySequence_GetItem gives a new reference; the owner releases it at each turn, also when
      // the class test below throws.
      Ref item = own(PySequence_GetItem(o, i));
      if (!is_instance<Node>(item.get())) type_error(kNodesExpected);
      // The node itself is added rather than its id, because its Coords is needed to refuse a node
      // foreign to the field.
      ids.add(*Shared<Node>(item.get()));
    }
  } else {
    type_error(kNodesExpected);
  }
}

constexpr auto kValues = describe("values", kClass, "nodes", "component");
// The component is read before the nodes, so a bad component is reported first. The field stays
// borrowed from the gathering of the ids to the reading of the values, which keeps the ids matched
// to the field they were gathered for.
PyObject* nf_values(PyObject* self, const Slots<2>& s) {
  Shared<NodeField> f(self);
  const auto name = s.as<std::string>(1);
  FieldNodeIds ids(*f);
  // add_node_ids returns nothing; what it finds accumulates in `ids`.
  s.read(0, [&](PyObject* o) { add_node_ids(ids, o); });
  return from_float_list(f->values(ids.ids(), name));
}

// Success is a plain None; a disagreement between zones leaves as an exception from check().
PyObject* nf_check(PyObject* self) {
  Shared<NodeField>(self)->check();
  return none();
}

// One body serves min and max, chosen at compile time. Without a name, the extremum is taken over
// every value of the field, across components.
template <Extremum Which>
PyObject* nf_extremum(PyObject* self, const Slots<1>& s) {
  Shared<NodeField> f(self);
  return from_float(f->extremum(s.optional<std::string>(0), Which));
}

PyObject* nf_sum(PyObject* self, const Slots<1>& s) {
  Shared<NodeField> f(self);
  return from_float(f->sum(s.as<std::string>(0)));
}

// ---- element-wise math and component arithmetic ----



// ---- indexing ----

PyObject* nf_item(PyObject* self, PyObject* key) {
  // The kind of key decides the result: a slice or names give a new NodeField, an integer gives a
  // zone. So field[0:1] is a field with one zone, while field[0] is that zone itself.
  Shared<NodeField> f(self);
  if (PySlice_Check(key)) {
    // The slice is resolved against the number of zones: [1:3] on four zones gives positions 1 and
    // 2.
    const std::vector<std::size_t> at = slice_positions(key, f->size());
    return new_instance(node_field::slice(*f, at));
  }
  // Tried before the index, and empty when the key does not hold names, in which case the key
  // falls through to the integer case.
  if (auto names = to_names(key)) return new_instance(f->filter_components(*names));
  const std::size_t k = aggregate_index(key, kClass, f->size());
  return new_instance(f->zone(k));
}

// ---- operators ----

struct Ops {
  // Takes any callable on one value; the borrow of `self` lasts until the new field is built, and
  // `self` is not changed.
  template <class F>
  static PyObject* map(PyObject* self, F f) {
    return new_instance(Shared<NodeField>(self)->map(f));
  }
  // The right operand is tried as a number, then as a field, then as a single zone. The left one
  // is const, so each case builds a new field.
  template <class Op>
  static NodeField binary(const NodeField& left, PyObject* right, Op op) {
    const double x = PyFloat_AsDouble(right);
    // PyFloat_AsDouble returns -1.0 both for that number and on failure; only a pending exception
    // tells them apart. Thus field * -1.0 gives x = -1.0 with no exception and goes to scalar_op.
    // Python ints and objects with __float__ take this path too.
    if (!(x == -1.0 && PyErr_Occurred())) return left.scalar_op(op, x);
    // The failed conversion left an exception set. It must go before the operand is tried as
    // another class, or it would linger behind a successful result.
    PyErr_Clear();
    if (auto r = operand<NodeField>(right)) return NodeField::combine(left, **r, op);
    if (auto r = operand<SubNodeFieldHandle>(right)) {
      // The clone is taken under a read guard that ends with this line. merge_subfield can then
      // consume the copy without touching the caller's zone, and no lock is held even when that
      // zone belongs to `left`, as in field + field[0].
      SubNodeField copy = (**r).read()->clone();
      return NodeField::merge_subfield(left, std::move(copy), op);
    }
    type_error("unsupported operand: expected a float, a NodeField, or a SubNodeField");
  }
};



// ---- registration ----

const ClassDeclaration<NodeField> declaration(
    constructor<&nf_new, kNew>(),
    "Values of named components at the nodes of a mesh: one zone "
    "(`SubNodeField`) per submesh.\n\nBuild over a `Mesh` (one zone per submesh) or a `SubMesh` (one zone), all "
    "values 0.0; index it (`field[i]`) to reach a zone, by name (`field[\"T\"]`) to keep components, compose "
    "several with `|`.\n\n`a + b`, `a * b`, `a / b` pair the zones of two fields by support and their components by "
    "name; a zone or component only one side carries is copied unchanged. `a - b` is `a + (-1)·b`: what only `b` "
    "carries comes negated. Where zones of `a + b`, `a - b`, `a * b`, `a / b` or `a ** b` on different supports "
    "share a (node, component), the value there is computed from the values `a` and `b` read there (the first "
    "zone defining the pair), held by the first of those zones only: a later zone leaves out the pairs it "
    "shares, on a support of its own, and a node where it still holds other components moves to a zone of its "
    "own carrying only those. The same holds with a `SubNodeField` on the right.");

// The class is filled from several blocks under one name; mask, restrict, consolidate and the
// comparisons are added by another block, next to their module functions.
const ClassBlock aggregate_members(kClass, aggregate_methods<NodeField, SubNodeFieldHandle>());
// Ops supplies both the element-wise functions and the operators, so a new kind of operand is
// handled in Ops::binary alone.
const ClassBlock shared_members(kClass, field_math_methods<Ops>(), {}, arith_slots<NodeField, Ops>());
const ClassBlock update_members(kClass, component_update_methods<NodeField, &update_aggregate<NodeField>>());

// The slots come from three sources, joined by slot_list: indexing, length with `|`, and the text
// forms. The arithmetic slots are in a block above and the comparison slot elsewhere; a slot
// should be given in one place only.
const ClassBlock members(
    kClass,
    {
        method_def<&with_components_per_submesh, kPerSubmesh>(
            "One zone per submesh of `mesh`, zone i carrying the names of list i, all values 0.0.",
            METH_CLASS),
        noarg_def<&nf_components>("components", "Component names of every zone, in first-seen order."),
        noarg_def<&nf_node_count>("node_count", "Number of distinct nodes over all zones."),
        noarg_def<&nf_support_mesh>(
            "support_mesh",
            "A mesh of the zones' own POI1 supports, in zone order (shared, not copied)."),
        method_def<&nf_value, kValue>("Value at `node` of `component`, from the first zone that defines both."),
        method_def<&nf_values, kValues>(
            "Values of `component` at `nodes` (a list of `Node`, a `SubMesh` or a `Mesh`), in order."),
        noarg_def<&nf_check>("check", "Fail unless zones sharing a (node, component) pair hold the same value there."),
        dump_def<NodeField, &node_field_dump_text>(),
    },
    {},
    slot_list({item_slots<&nf_item>(),
               {slot<Py_mp_length, &aggregate_len<NodeField>>(), slot<Py_nb_or, node_field_or>()},
               text_slots<NodeField, &node_field_repr, &node_field_str>()}));

// The template arguments are in the order min, max, sum, filter, rename, and min and max have the
// same signature, so swapping them would compile. For the sum, a node with value 2 held by two
// zones contributes 4.
const ClassBlock query_members(
    kClass,
    field_query_methods<NodeField, &nf_extremum<Extremum::Smallest>, &nf_extremum<Extremum::Largest>,
                        &nf_sum, &nf_filter_components, &nf_rename_component>({
        .min =
            "Smallest value of the named `component` over the zones that define it — or, without one, of every "
            "value of the field (NaN ignored unless every value is NaN).",
        .max =
            "Largest value of the named `component` over the zones that define it — or, without one, of every "
            "value of the field (see `min`).",
        .sum = "Sum of `component` over every zone that defines it (a node held by two zones counts twice).",
        .filter_components = "A new field keeping only the named components; zones carrying none are left out.",
        .rename_component = "A new field with component `old` renamed `new` in every zone that carries it.",
    }));

}  // namespace
}  // namespace pym::py
