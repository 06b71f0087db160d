// The SubElementField and ElementField classes: accessors, component operations, reductions,
// masks, element-wise math, operators and text views.
//
// Zone locks are released before any Python object is made: making one can run a collection,
// and a finalizer may read the same zone.
#include "py/element_field.hpp"

#include <unordered_set>

#include "dump/element_field.hpp"
#include "analysis/element_field/consolidate.hpp"
#include "analysis/element_field/divergence.hpp"
#include "py/aggregate.hpp"
#include "py/binding/convert.hpp"
#include "py/node_field.hpp"
#include "py/text.hpp"

namespace pym::py {

namespace {

using Zone = SubElementFieldHandle;
constexpr const char* kSub = "SubElementField";
constexpr const char* kField = "ElementField";

// Union of the zones' names in first-seen order, each zone read-locked while it is read.
std::vector<std::string> distinct_component_names(const std::vector<Zone>& zones) {
  // The vector keeps the order and the set answers membership. Zones carrying {T, E} and {E, NU}
  // give T, E, NU: the second E is refused by the set and so is not pushed again.
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const Zone& h : zones) {
    // The lock lasts for one turn of the loop, so no two zones are held at once. The union is
    // therefore not a snapshot of the whole field: another thread may change a zone already read.
    const auto z = h.read();
    for (const std::string& n : z->components())
      if (seen.insert(n).second) out.push_back(n);
  }
  return out;
}

// The zones at the positions (shared), checked for a component carried twice on one support.
ElementField zones_at(const ElementField& f, const std::vector<std::size_t>& at) {
  // What is gathered here are handles, not values, so the field returned for a slice refers to the
  // same zones as f, and a write through one is seen through the other.
  std::vector<Zone> zones;
  zones.reserve(at.size());
  for (std::size_t i : at) zones.push_back(f.zone(i));
  // The check has to run before the next line, which moves the vector away and leaves nothing to
  // check.
  ElementField::check_unique_components(zones);
  return ElementField::from_subs(std::move(zones));
}

const char* const kDumpFieldDoc =
    ""
    "Print the full content (third display level) to stdout:\n"
    "every sub-object's values/topology, beyond `repr`'s bounded\n"
    "structure. Returns nothing.";
const char* const kDumpSubDoc =
    ""
    "Print the full content (third display level) to stdout: values /\n"
    "topology, beyond `repr`'s bounded structure. Returns nothing.";

// ---- SubElementField ----

// Runs f on the zone under its read lock; the result must not refer to the zone.
template <class F>
auto read_zone(PyObject* self, F&& f) {
  // Locals are destroyed in reverse order, so the lock z goes before the handle s that keeps the
  // zone alive. The plain `auto` return type turns a reference into a copy, but a span or a
  // pointer returned by f would still dangle once the lock is gone.
  Shared<Zone> s(self);
  const auto z = s->read();
  return f(*z);
}

// read_zone has returned, and its lock is released, before from_uint makes the Python integer. The
// other accessors built on read_zone get the same order by nesting the calls this way.
PyObject* sub_cell_count(PyObject* self) {
  return from_uint(read_zone(self, [](const SubElementField& z) { return z.cell_count(); }));
}
PyObject* sub_gauss_count(PyObject* self) {
  return from_uint(read_zone(self, [](const SubElementField& z) { return z.gauss_count(); }));
}
PyObject* sub_component_count(PyObject* self) {
  return from_uint(read_zone(self, [](const SubElementField& z) { return z.component_count(); }));
}
PyObject* sub_components(PyObject* self) {
  return from_text_list(read_zone(self, [](const SubElementField& z) { return z.components(); }));
}

PyObject* sub_component_index(PyObject* self, const Slots<1>& s) {
  const auto name = s.as<std::string>(0);
  // The result is tested for presence and only then dereferenced, so a component at index 0 gives
  // 0 and not None.
  const auto k = read_zone(self, [&](const SubElementField& z) { return z.find_component(name); });
  return k ? from_uint(*k) : none();
}

// The value at a point of a component given by index or by name.
double read_at(const SubElementField& z, std::size_t cell, std::size_t g, std::uint64_t c) { return z.get(cell, g, c); }
// The type of the last argument picks the overload: an integer goes to get, a string to value.
// This is what lets sub_get_at serve both Python methods with one body.
double read_at(const SubElementField& z, std::size_t cell, std::size_t g, const std::string& name) {
  return z.value(cell, g, name);
}
void write_at(const Zone& z, std::size_t cell, std::size_t g, std::uint64_t c, double v) {
  // The index form passes the handle on, where the name form below takes the write lock itself.
  // Both expect the caller to hold no lock on the zone: with a read lock still held, the name form
  // would wait on its own caller.
  SubElementField::set(z, cell, g, c, v);
}
void write_at(const Zone& z, std::size_t cell, std::size_t g, const std::string& name, double v) {
  z.write()->set_value(cell, g, name, v);
}

// The position of a name in these lists is the slot number the bodies read, so reordering one list
// means changing the matching `s.as<...>(i)` calls. kGet and kValue differ only in the last name,
// as do kSet and kSetValue in their third, which is why each pair can share a template.
constexpr auto kGet = describe("get", kSub, "cell", "gauss", "comp");
constexpr auto kSet = describe("set", kSub, "cell", "gauss", "comp", "value");
constexpr auto kValue = describe("value", kSub, "cell", "gauss", "component");
constexpr auto kSetValue = describe("set_value", kSub, "cell", "gauss", "component", "value");

template <class Column>
PyObject* sub_get_at(PyObject* self, const Slots<3>& s) {
  // Arguments are converted before the zone is locked, because converting a Python object can run
  // code of its own, such as `__index__` or `__float__`, and that code may use the same zone.
  const auto cell = s.as<std::uint64_t>(0);
  const auto g = s.as<std::uint64_t>(1);
  const auto column = s.as<Column>(2);
  return from_float(read_zone(self, [&](const SubElementField& z) { return read_at(z, cell, g, column); }));
}

// Column is std::uint64_t for `set` and std::string for `set_value`; it selects both the
// conversion of slot 2 and the write_at overload.
template <class Column>
PyObject* sub_set_at(PyObject* self, const Slots<4>& s) {
  const auto cell = s.as<std::uint64_t>(0);
  const auto g = s.as<std::uint64_t>(1);
  const auto column = s.as<Column>(2);
  const auto v = s.as<double>(3);
  // The temporary Shared lives until the end of the full expression, so the zone stays alive for
  // the whole write and is let go before none() is returned.
  write_at(*Shared<Zone>(self), cell, g, column, v);
  return none();
}

constexpr auto kPointValues = describe("point_values", kSub, "cell", "gauss");
PyObject* sub_point_values(PyObject* self, const Slots<2>& s) {
  const auto cell = s.as<std::uint64_t>(0);
  const auto g = s.as<std::uint64_t>(1);
  auto v = read_zone(self, [&](const SubElementField& z) {
    // The span points into the zone's storage and is valid only under the lock, so the values are
    // copied into a vector inside the lambda. A zone with three components gives a list of three
    // floats.
    const auto span = z.point_values(cell, g);
    return std::vector<double>(span.begin(), span.end());
  });
  return from_float_list(v);
}

constexpr auto kSetUniform = describe("set_uniform", kSub, "component", "value");
PyObject* sub_set_uniform(PyObject* self, const Slots<2>& s) {
  const auto name = s.as<std::string>(0);
  const auto v = s.as<double>(1);
  Shared<Zone> z(self);
  // The write lock is a temporary that ends at the semicolon. MapOp::Set makes the general
  // component update replace the old values instead of combining them with v.
  z->write()->update_component(name, MapOp::Set, v);
  return none();
}

constexpr auto kSetCellUniform = describe("set_cell_uniform", kSub, "cell", "component", "value");
PyObject* sub_set_cell_uniform(PyObject* self, const Slots<3>& s) {
  const auto cell = s.as<std::uint64_t>(0);
  // The cell comes first in this signature, so the name sits in slot 1 and the value in slot 2,
  // one further than in sub_set_uniform.
  const auto name = s.as<std::string>(1);
  const auto v = s.as<double>(2);
  Shared<Zone> z(self);
  z->write()->set_cell_uniform(cell, name, v);
  return none();
}

// W is a template parameter so that `min` and `max` are two functions with their own addresses, as
// the method table needs, over one body. An omitted name arrives as an empty optional and means
// all components pooled.
template <Extremum W>
PyObject* sub_extremum(PyObject* self, const Slots<1>& s) {
  const auto name = s.optional<std::string>(0);
  return from_float(read_zone(self, [&](const SubElementField& z) { return z.extremum(name, W); }));
}

PyObject* sub_sum(PyObject* self, const Slots<1>& s) {
  // The name is required here, unlike in sub_extremum: s.as refuses a missing argument where
  // s.optional accepts one.
  const auto name = s.as<std::string>(0);
  return from_float(read_zone(self, [&](const SubElementField& z) { return z.sum(name); }));
}

PyObject* sub_filter_components(PyObject* self, const Slots<1>& s) {
  const auto names = s.as<Components>(0).names;
  // The selection is built as a separate SubElementField under the read lock, and Zone::make wraps
  // it after the lock is released, so the new zone has its own handle and the source is only read.
  Zone h = Zone::make(read_zone(self, [&](const SubElementField& z) { return z.select_components(names); }));
  return new_instance(std::move(h));
}

PyObject* sub_rename_component(PyObject* self, const Slots<2>& s) {
  const auto a = s.as<std::string>(0);
  const auto b = s.as<std::string>(1);
  // When the rename is refused, the exception leaves through read_zone and unwinding drops the
  // lock before the error reaches Python.
  Zone h = Zone::make(read_zone(self, [&](const SubElementField& z) { return z.rename_component(a, b); }));
  return new_instance(std::move(h));
}

PyObject* sub_mask(PyObject* self, const Slots<5>& s) {
  const BandArgs b = band_args(s);
  Shared<Zone> z(self);
  // The handle is passed unlocked, since the mask body takes a handle and not a locked zone. The
  // band arguments are already converted by then, so no Python code has to run during the masking.
  Zone h = mask_sub_element_field_impl(*z, b);
  return new_instance(std::move(h));
}


// sub[cell, gauss, name] reads one value; any other key selects components.
struct IndexTriple {
  // The members are plain copies, with the name as an owned string, so a triple can be used after
  // the key tuple is gone.
  std::size_t cell = 0, gauss = 0;
  std::string name;
};

IndexTriple read_index_triple(PyObject* key) {
  // The size check comes first so that positions 0 to 2 below exist. PyTuple_GetItem returns
  // borrowed references, which the key keeps alive, so nothing is released here.
  check_tuple(key, 3);
  IndexTriple t;
  try {
    t.cell = static_cast<std::size_t>(to_uint64(PyTuple_GetItem(key, 0)));
    t.gauss = static_cast<std::size_t>(to_uint64(PyTuple_GetItem(key, 1)));
  } catch (IntOutOfRange& e) {
    // The exception is caught by reference and rethrown with a bare `throw`, so the flag set here
    // travels with the same object to whoever words the message.
    e.item = true;  // an item of the key, not the key
    throw;
  }
  t.name = to_text(PyTuple_GetItem(key, 2));
  return t;
}

std::optional<IndexTriple> index_triple(PyObject* key) {
  // Shape alone does not settle the case: `z["A", "B", "C"]` is also a tuple of three. It passes
  // this test, fails at the conversion of "A" to an integer, and attempt turns that failure into
  // an empty result, so sub_item goes on to select three components.
  if (!PyTuple_Check(key) || PyTuple_Size(key) != 3) return std::nullopt;
  return attempt([&] { return read_index_triple(key); });
}

PyObject* sub_item(PyObject* self, PyObject* key) {
  Shared<Zone> s(self);
  if (auto t = index_triple(key)) {
    // The value is declared outside the try block so that only the read is covered by the handler,
    // and the Python float is made after the lock is gone.
    double v = 0.0;
    try {
      // The lock is a temporary of this expression. When the read throws, it is released by
      // unwinding before the handler runs, so value_error can create its Python exception with the
      // zone unlocked.
      v = read_at(*s->read(), t->cell, t->gauss, t->name);
    } catch (const Error& e) {
      value_error(e.display());
    }
    return from_float(v);
  }
  Zone h = Zone::make(s->read()->select_components_owned(extract_components(key)));
  return new_instance(std::move(h));
}

int sub_assign(PyObject* self, PyObject* key, PyObject* value) {
  // Python uses one slot for assignment and deletion, and a null value is how it asks for `del
  // z[key]`.
  if (!value) raise(PyExc_NotImplementedError, "can't delete item");
  Shared<Zone> s(self);
  // Unlike in sub_item, the triple is not optional: only `z[cell, gauss, name] = value` is
  // accepted, and a key such as "E" alone is an error reported against the key. Both conversions
  // finish before write_at locks the zone.
  const IndexTriple t = arg("key", [&] { return read_index_triple(key); });
  const double v = arg("value", [&] { return to_float(value); });
  write_at(*s, t.cell, t.gauss, t.name, v);
  // Zero is what the slot protocol reads as success; failures leave this function as exceptions.
  return 0;
}

// The kernels from which field_math_methods and arith_slots build the methods and operators of a
// zone. FieldOps below offers the same two names for whole fields, so a change to the shape of one
// must be made to the other as well.
struct SubOps {
  template <class F>
  static PyObject* map(PyObject* self, F f) {
    // f runs while the zone is read-locked, so it must be plain arithmetic on values and must not
    // call into Python.
    Zone h = Zone::make(read_zone(self, [f](const SubElementField& z) { return z.map(f); }));
    return new_instance(std::move(h));
  }
  template <class Op>
  static Zone binary(const Zone& left, PyObject* y, Op op) {
    // A number is tried first and combined with each value, so `z * 2.0` passes the operation and
    // 2.0 to map_with. Only then is y tried as a zone, and anything else ends in the type error.
    if (const auto s = number(y)) return Zone::make(left.read()->map_with(op, *s));
    if (const auto r = operand<Zone>(y)) {
      // Both zones are locked through read_pair and not by two separate read() calls, because the
      // two handles may name the same zone, as in `z * z`.
      return Zone::make(read_pair(left, **r, [op](const SubElementField& a, const SubElementField& b) {
        return SubElementField::merge_components(a, b, op);
      }));
    }
    type_error("unsupported operand: expected a float or a SubElementField");
  }
};

// Four functions for the four pairings of `|`: two zones, two fields, a field with a zone, and a
// zone with a field. The mixed cases are kept apart because the operands arrive in the order they
// were written. The same function fills the `|` slot of both classes, as either class may be the
// left operand.
constexpr auto element_field_or = &compose<ElementField, Zone, &ElementField::from_pair, &ElementField::union_of,
                                           &ElementField::union_with_sub, &ElementField::sub_union>;

// A comparison such as `z > 3.0` gives a zone of 0 and 1 and not a single truth value. The empty
// optional means that no component list restricts the test.
Zone sub_compare(const Zone& z, const ValueBand& band) { return Zone::make(z.read()->mask(band, std::nullopt)); }

// The text is produced as a std::string from the handle, with no lock taken by these wrappers, and
// becomes a Python string only afterwards. Their fixed signatures let them be used as template
// arguments of text_slots and dump_def.
std::string sub_repr(const Zone& h) { return sub_element_field_repr(h); }
std::string sub_str(const Zone& h) { return sub_element_field_str(h); }
std::string sub_dump(const Zone& h, const DumpOptions& o) { return sub_element_field_dump_text(h, o); }

// No constructor is given, unlike in field_declaration, so Python code gets a zone only from
// functions that call new_instance.
const ClassDeclaration<Zone> sub_declaration(
    "A **view** into one zone of an `ElementField`: the values of its components at every\n"
    "Gauss point of every cell of one finite-element subspace. Obtained by indexing\n"
    "(`element_field[i]`); never constructed directly.\n\n"
    "Build fields at the parent level with `ElementField(fes, components)` or\n"
    "`material_field(model, ...)`, and compose them with `|`.\n\n"
    "`s + t`, `s * t`, `s / t` on one support pair components by name; a component\n"
    "only one side carries is copied unchanged. `s - t` is `s + (-1)·t`: what only\n"
    "`t` carries comes negated.");

// The members of the class are spread over several blocks joined by the name kSub. This one is
// derived from SubOps, so a new operand type is added there and not here.
const ClassBlock sub_shared_members(kSub, field_math_methods<SubOps>(), {}, arith_slots<Zone, SubOps>());
const ClassBlock sub_update_members(kSub, component_update_methods<Zone, &update_zone<SubElementField>>());

// Each instantiation must go with the description whose last column it converts: std::uint64_t
// with kGet and kSet, which take an index, and std::string with kValue and kSetValue, which take a
// name. Nothing in the slot types would reveal a mismatch at compile time.
const ClassBlock sub_members(
    kSub,
    {
        noarg_def<&sub_cell_count>("cell_count", "Number of cells (elements) this field covers."),
        noarg_def<&sub_gauss_count>("gauss_count", "Number of Gauss points per cell."),
        noarg_def<&sub_component_count>(
            "component_count",
            "Number of components stored per node, or per Gauss point for a field by\nelements."),
        noarg_def<&sub_components>("components", "Component names, in order."),
        method_def<&sub_component_index, kComponentIndex<Zone>>(
            "Index of component `name`, or `None` if unknown: no default index could say that the name\nis absent "
            "without being mistaken for a real one."),
        method_def<&sub_get_at<std::uint64_t>, kGet>(
            "Value at `(cell, gauss)` for component index `comp`: the cell's index in the sub-space first, "
            "then the Gauss point's within the cell, then the component's."),
        method_def<&sub_set_at<std::uint64_t>, kSet>("Set the value at `(cell, gauss)` for component index `comp`."),
        method_def<&sub_get_at<std::string>, kValue>(
            "Value at `(cell, gauss)` for the named `component`: `value(cell, gauss, component)` takes the "
            "cell's index in the sub-space's submesh first, then the Gauss point's index in the cell's rule "
            "(0 \u2026 `gauss_count()` \u2212 1), then the name."),
        method_def<&sub_set_at<std::string>, kSetValue>("Set the value at `(cell, gauss)` for the named `component`."),
        method_def<&sub_point_values, kPointValues>("All component values at `(cell, gauss)`, in component order."),
        method_def<&sub_set_uniform, kSetUniform>("Set `component` to `value` at every point."),
        method_def<&sub_set_cell_uniform, kSetCellUniform>("Set `component` to `value` at every point of `cell`."),
        method_def<&sub_mask, kMask<Zone>>(
            "0/1 mask of the sub-field against the band: same structure as the sub-field,\n1.0 inside and 0.0 "
            "outside, no AND across components. Untested components are\n1.0, and every value is 1.0 when the "
            "sub-field lacks a listed component."),
        dump_def<Zone, &sub_dump>(kDumpSubDoc),
    },
    {},
    slot_list({item_slots<&sub_item>(), assign_slots<&sub_assign>(),
               {slot<Py_nb_or, element_field_or>(), slot<Py_tp_richcompare, &compare_slot<Zone, &sub_compare>>()},
               text_slots<Zone, &sub_repr, &sub_str>()}));

// The functions are matched by position: smallest, largest, sum, filter, rename. The first two
// have the same type, so swapping them would compile and exchange `min` and `max`. The texts are
// matched by member name instead.
const ClassBlock sub_query_members(
    kSub,
    field_query_methods<Zone, &sub_extremum<Extremum::Smallest>, &sub_extremum<Extremum::Largest>,
                        &sub_sum, &sub_filter_components, &sub_rename_component>({
        .min =
            "Smallest value of `component` or, without one, of the whole field with every\ncomponent pooled: the "
            "field read as the flat list of its values (on components\nof different units the answer is the "
            "smallest number present, not a physical\nquantity).",
        .max =
            "Largest value of `component` or, without one, of the whole field with every\ncomponent pooled (see "
            "`min`).",
        .sum = "Sum of `component` over the Gauss points of the field; an empty support sums\nto `0.0`.",
        .filter_components =
            "A new field sharing the support, with only the requested components; the input\nis "
            "untouched. `components` is a single name or a list of names.",
        .rename_component =
            "A new field of the same kind on the same support with `old` renamed `new`,\ncomponent "
            "order kept. An error if `old` is absent or `new` already taken.",
    }));

// ---- ElementField ----

constexpr auto kNew = describe(kField, nullptr, "fespace", "components");
PyObject* field_new(PyTypeObject*, const Slots<2>& s) {
  // The space is kept alive by this Shared while the field is built from a reference to it. The
  // component names are one flat list for the whole field, where the next builder takes one list
  // per subspace.
  const auto fes = s.as<Shared<FiniteElementSpace>>(0);
  return new_instance(ElementField::create(*fes, s.as<std::vector<std::string>>(1)));
}

constexpr auto kPerSubspace =
    describe("with_components_per_subspace", kField, "fespace", "components_per_subspace");
// With two subspaces, `[["E", "NU"], ["K"]]` gives the first zone two components and the second
// one. The first parameter is unnamed because a class method receives the class there, and the
// body has no use for it.
PyObject* field_with_components_per_subspace(PyObject*, const Slots<2>& s) {
  const auto fes = s.as<Shared<FiniteElementSpace>>(0);
  return new_instance(
      ElementField::with_components_per_subspace(*fes, s.as<std::vector<std::vector<std::string>>>(1)));
}

PyObject* field_components(PyObject* self) {
  // The names are declared outside the inner block so that the Shared on the field ends before
  // from_text_list creates Python objects.
  std::vector<std::string> names;
  {
    Shared<ElementField> f(self);
    names = distinct_component_names(f->subs());
  }
  return from_text_list(names);
}

PyObject* field_filter_components(PyObject* self, const Slots<1>& s) {
  // The names are a local copy, which is then moved into the `_owned` form. They are converted
  // before the field is opened, since reading the argument may run Python code.
  auto names = s.as<Components>(0).names;
  Shared<ElementField> f(self);
  return new_instance(f->filter_components_owned(std::move(names)));
}

PyObject* field_rename_component(PyObject* self, const Slots<2>& s) {
  const auto a = s.as<std::string>(0);
  const auto b = s.as<std::string>(1);
  Shared<ElementField> f(self);
  return new_instance(f->rename_component(a, b));
}

template <Extremum W>
PyObject* field_extremum(PyObject* self, const Slots<1>& s) {
  const auto name = s.optional<std::string>(0);
  Shared<ElementField> f(self);
  // The whole field is asked at once and not zone by zone from here, because a name carried by
  // several zones on one support must be treated as one component, and ElementField is where that
  // is known.
  return from_float(f->extremum(name, W));
}

PyObject* field_sum(PyObject* self, const Slots<1>& s) {
  const auto name = s.as<std::string>(0);
  Shared<ElementField> f(self);
  return from_float(f->sum(name));
}

PyObject* field_mask(PyObject* self, const Slots<5>& s) {
  const BandArgs b = band_args(s);
  Shared<ElementField> f(self);
  return new_instance(mask_element_field_impl(*f, b));
}

constexpr auto kDivergence = describe("divergence", "ElementField", "prefix");
PyObject* field_divergence(PyObject* self, const Slots<1>& s) {
  const auto prefix = s.as<std::string>(0);
  Shared<ElementField> f(self);
  return new_instance(divergence(*f, prefix));
}

PyObject* field_consolidate(PyObject* self) {
  Shared<ElementField> f(self);
  return new_instance(element_field::consolidate(*f));
}

PyObject* field_item(PyObject* self, PyObject* key) {
  Shared<ElementField> f(self);
  // The kinds of key are tried from the most specific on: `f[0:2]` gives a field over shared
  // zones, `f["E"]` or `f[["E", "NU"]]` a field cut down to those components, and `f[0]` one zone.
  // Only a key that is neither a slice nor names is read as a position.
  if (PySlice_Check(key)) return new_instance(zones_at(*f, slice_positions(key, f->size())));
  if (auto names = to_names(key)) {
    // A lone string is told apart from a list by the key itself, since to_names has turned both
    // into a vector. front() is valid here because one string gives one name.
    if (PyUnicode_Check(key)) return new_instance(f->filter_component(names->front()));
    return new_instance(f->filter_components_owned(std::move(*names)));
  }
  const std::size_t k = aggregate_index(key, kField, f->size());
  // The zone's handle is returned and not a copy, so `f[0][cell, gauss, "E"] = v` changes f.
  return new_instance(f->zone(k));
}

// The counterpart of SubOps for whole fields, with one more operand type on the right: a single
// zone.
struct FieldOps {
  template <class F>
  static PyObject* map(PyObject* self, F fn) {
    Shared<ElementField> f(self);
    return new_instance(f->map(fn));
  }
  template <class Op>
  static ElementField binary(const ElementField& f, PyObject* y, Op op) {
    if (const auto s = number(y)) return f.scalar_op(op, *s);
    if (const auto r = operand<ElementField>(y)) return ElementField::combine(f, **r, op);
    if (const auto r = operand<Zone>(y)) {
      // The copy is taken under a read lock that ends with this statement, before the merge
      // starts. This matters for `f + f[0]`, where the right operand is one of the zones the merge
      // has to read.
      SubElementField copy = (*r)->read()->clone();
      return ElementField::merge_subfield(f, std::move(copy), op);
    }
    type_error("unsupported operand: expected a float, an ElementField, or a SubElementField");
  }
};

ElementField field_compare(const ElementField& f, const ValueBand& band) { return f.mask(band, std::nullopt); }

const ClassDeclaration<ElementField> field_declaration(
    constructor<&field_new, kNew>(),
    "A field of per-element values (e.g. material properties), one block per\n"
    "finite-element zone.\n\n"
    "Build it with `ElementField(fes, components)` or `material_field(model, ...)`;\n"
    "index it (`field[i]`) to reach a `SubElementField`, and compose zones with `|`.\n\n"
    "`a + b`, `a * b`, `a / b` pair the zones of two fields by support and their\n"
    "components by name; a zone or component only one side carries is copied\n"
    "unchanged. `a - b` is `a + (-1)·b`: what only `b` carries comes negated.\n\n"
    "Zones on subspaces over one submesh with the same Gauss points count as one\n"
    "support, and a name several of them carry as one component, read from the first\n"
    "zone carrying it: in these operators, `psca`, `xty`, `xtx`, `min`, `max`, `sum`,\n"
    "reads by name and `consolidate`, each (cell, Gauss point, component) pairs once\n"
    "with the other field's value there and is held once in the result. A name both\n"
    "fields carry at other Gauss points of one submesh is refused.\n\n"
    "`a | b` fuses the zones on one subspace into one zone; zones on different\n"
    "subspaces over one submesh stay apart, each on its own space (a model reads its\n"
    "own), and must agree where they carry one name at the same Gauss points.");

const ClassBlock field_shared_members(kField, field_math_methods<FieldOps>(), {},
                                     arith_slots<ElementField, FieldOps>());
// The in-place updates go through update_aggregate here and update_zone for a zone; the method
// list itself is the same template for both classes.
const ClassBlock field_update_members(kField, component_update_methods<ElementField, &update_aggregate<ElementField>>());

// aggregate_append is used twice, and its second type decides what is appended: a SubElementField
// for one zone, an ElementField for all zones of another field. METH_CLASS makes the per-subspace
// builder callable on the class, without an instance.
const ClassBlock field_members(
    kField,
    {
        method_def<&field_with_components_per_subspace, kPerSubspace>(
            "Explicit `components` list per subspace.",
            METH_CLASS),
        noarg_def<&field_components>("components", "Union of the zones' component names, first-seen order."),
        method_def<&field_mask, kMask<ElementField>>(
            "0/1 mask of every zone against the band: same zones, supports and components,\n1.0 inside and 0.0 "
            "outside, no AND across components. Untested components are\n1.0, and a zone lacking a listed component "
            "is all 1.0."),
        method_def<&field_divergence, kDivergence>(
            "Weak divergence d_i = ∫ ∇N_i · A dΩ of the quantity named `prefix`, accumulated\nper node over every "
            "zone holding it; its rank is read off the component names\n(`A_x, A_y` a vector giving one component "
            "`div_A`; `A_xx, A_xy, A_yy` a symmetric\ntensor giving `div_A_x, div_A_y`). One zone per distinct node "
            "support, each\n(node, component) held once. The operator needs only the geometry and the names."),
        noarg_def<&field_consolidate>(
            "consolidate",
            "Fuse the zones sharing one finite-element support into one zone carrying the union\nof their "
            "components; components carried by two zones must agree value by value,\nalso across subspaces placing "
            "the same Gauss points over one submesh, whose\nzones stay apart. The field itself is untouched."),
        noarg_def<&aggregate_unit<ElementField, Zone>>(
            "unit",
            "The sole sub-object of a unitary aggregate, else a clear error. Use it where the\nsingle-zone case "
            "needs a zone method (`parent.unit().m(...)`): more honest than\n`parent[0]`."),
        method_def<&aggregate_append<ElementField, Zone>, kAddSub<ElementField>>(
            "Append a sub-object **in place** (the handle is shared, not\ndeep-copied). The functional counterpart "
            "is `|`, which leaves\nthe operands untouched and returns a fresh aggregate."),
        method_def<&aggregate_append<ElementField, ElementField>, kAddSubs<ElementField>>(
            "`add_sub` for a whole aggregate: every zone of `other` is appended in place,\nin order, handles "
            "shared. Plain concatenation without deduplication, unlike `|`."),
        dump_def<ElementField, &element_field_dump_text>(kDumpFieldDoc),
    },
    {},
    slot_list({item_slots<&field_item>(),
               {slot<Py_mp_length, &aggregate_len<ElementField>>(), slot<Py_nb_or, element_field_or>(),
                slot<Py_tp_richcompare, &compare_slot<ElementField, &field_compare>>()},
               text_slots<ElementField, &element_field_repr, &element_field_str>()}));

// The same positional order as in sub_query_members applies, with the field versions of the
// functions.
const ClassBlock field_query_members(
    kField,
    field_query_methods<ElementField, &field_extremum<Extremum::Smallest>, &field_extremum<Extremum::Largest>,
                        &field_sum, &field_filter_components, &field_rename_component>({
        .min =
            "Smallest value of `component` across the zones defining it — or, called\nwithout a component, the "
            "smallest value of the **whole** field, every\ncomponent of every zone pooled.",
        .max =
            "Largest value of `component` across the zones defining it — or, called\nwithout a component, the "
            "largest value of the **whole** field (see `min`).",
        .sum =
            "Sum of `component` over the Gauss points of the field, each value once (from the\nfirst zone holding "
            "it); an error if no zone defines it.",
        .filter_components =
            "A new field sharing the support, with only the requested components; the input\nis "
            "untouched. `components` is a single name or a list of names.",
        .rename_component =
            "A new field of the same kind on the same support with `old` renamed `new`,\ncomponent "
            "order kept. An error if `old` is absent or `new` already taken.",
    }));

}  // namespace


// Defined outside the unnamed namespace because the header declares it for other sources; the
// `mask` method above calls it too, so both routes give the same result.
ElementField mask_element_field_impl(const ElementField& field, const BandArgs& bounds) {
  return mask_aggregate(field, bounds);
}

// Takes and returns handles, so the caller must not hold a lock on the zone and gets the mask as a
// zone of its own.
SubElementFieldHandle mask_sub_element_field_impl(const SubElementFieldHandle& zone, const BandArgs& bounds) {
  return mask_zone(zone, bounds);
}

}  // namespace pym::py
