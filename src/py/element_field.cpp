// The SubElementField and ElementField classes: accessors, component operations, reductions,
// masks, element-wise math, operators and text views.
//
// Zone locks are released before any Python object is made: making one can run a collection,
// and a finalizer may read the same zone.
#include "py/element_field.hpp"

#include <unordered_set>

#include "dump/element_field.hpp"
#include "ops/element_field/consolidate.hpp"
#include "py/aggregate.hpp"
#include "py/binding/convert.hpp"
#include "py/text.hpp"

namespace pym::py {

namespace {

using Zone = SubElementFieldHandle;
constexpr const char* kSub = "SubElementField";
constexpr const char* kField = "ElementField";

PyObject* text_list(const std::vector<std::string>& names) {
  return list_of(names, [](const std::string& n) { return from_text(n); });
}

PyObject* float_list(const std::vector<double>& v) {
  return list_of(v, [](double x) { return from_float(x); });
}

// Union of the zones' names in first-seen order, each zone read-locked while it is read.
std::vector<std::string> distinct_component_names(const std::vector<Zone>& zones) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const Zone& h : zones) {
    const auto z = h.read();
    for (const std::string& n : z->components())
      if (seen.insert(n).second) out.push_back(n);
  }
  return out;
}

// The zones at the positions (shared), checked for a component carried twice on one support.
ElementField zones_at(const ElementField& f, const std::vector<std::size_t>& at) {
  std::vector<Zone> zones;
  zones.reserve(at.size());
  for (std::size_t i : at) zones.push_back(f.zone(i));
  ElementField::check_unique_components(zones);
  return ElementField::from_subs(std::move(zones));
}

std::optional<std::string> optional_component(const char* fn, const char* cls, PyObject* const* args, Py_ssize_t n,
                                              PyObject* kw) {
  static constexpr const char* pos[] = {"component"};
  const ParameterDescription d{fn, cls, pos, 0};
  auto s = parse<1>(d, args, n, kw);
  if (!s.has(0)) return std::nullopt;
  return arg("component", [&] { return to_text(s[0]); });
}

std::string one_text(const char* fn, const char* cls, const char* name, PyObject* const* args, Py_ssize_t n,
                     PyObject* kw) {
  const char* const pos[] = {name};
  const ParameterDescription d{fn, cls, pos, 1};
  auto s = parse<1>(d, args, n, kw);
  return arg(name, [&] { return to_text(s[0]); });
}

std::pair<std::string, std::string> old_new(const char* cls, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"old", "new"};
  const ParameterDescription d{"rename_component", cls, pos, 2};
  auto s = parse<2>(d, args, n, kw);
  std::string a = arg("old", [&] { return to_text(s[0]); });
  std::string b = arg("new", [&] { return to_text(s[1]); });
  return {std::move(a), std::move(b)};
}

std::vector<std::string> components_arg(const char* cls, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"components"};
  const ParameterDescription d{"filter_components", cls, pos, 1};
  auto s = parse<1>(d, args, n, kw);
  return arg("components", [&] { return extract_components(s[0]); });
}

constexpr const char* extremum_method(Extremum w) { return w == Extremum::Largest ? "max" : "min"; }

const char* const kDumpFieldDoc =
    "dump($self, precision=3, max_rows=20, max_cols=12)\n--\n\n"
    "Print the full content (third display level) to stdout:\n"
    "every sub-object's values/topology, beyond `repr`'s bounded\n"
    "structure. Returns nothing.";
const char* const kDumpSubDoc =
    "dump($self, precision=3, max_rows=20, max_cols=12)\n--\n\n"
    "Print the full content (third display level) to stdout: values /\n"
    "topology, beyond `repr`'s bounded structure. Returns nothing.";

// ---- SubElementField ----

// Runs f on the zone under its read lock; the result must not refer to the zone.
template <class F>
auto read_zone(PyObject* self, F&& f) {
  Shared<Zone> s(self);
  const auto z = s->read();
  return f(*z);
}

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
  return text_list(read_zone(self, [](const SubElementField& z) { return z.components(); }));
}

PyObject* sub_component_index(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  const std::string name = one_text("component_index", kSub, "name", args, n, kw);
  const auto k = read_zone(self, [&](const SubElementField& z) { return z.find_component(name); });
  return k ? from_uint(*k) : none();
}

PyObject* sub_get(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"cell", "gauss", "comp"};
  static constexpr ParameterDescription d{"get", kSub, pos, 3};
  auto s = parse<3>(d, args, n, kw);
  const auto cell = static_cast<std::size_t>(arg("cell", [&] { return to_uint64(s[0]); }));
  const auto g = static_cast<std::size_t>(arg("gauss", [&] { return to_uint64(s[1]); }));
  const auto c = static_cast<std::size_t>(arg("comp", [&] { return to_uint64(s[2]); }));
  return from_float(read_zone(self, [&](const SubElementField& z) { return z.get(cell, g, c); }));
}

PyObject* sub_set(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"cell", "gauss", "comp", "value"};
  static constexpr ParameterDescription d{"set", kSub, pos, 4};
  auto s = parse<4>(d, args, n, kw);
  const auto cell = static_cast<std::size_t>(arg("cell", [&] { return to_uint64(s[0]); }));
  const auto g = static_cast<std::size_t>(arg("gauss", [&] { return to_uint64(s[1]); }));
  const auto c = static_cast<std::size_t>(arg("comp", [&] { return to_uint64(s[2]); }));
  const double v = arg("value", [&] { return to_float(s[3]); });
  Shared<Zone> z(self);
  SubElementField::set(*z, cell, g, c, v);
  return none();
}

PyObject* sub_value(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"cell", "gauss", "component"};
  static constexpr ParameterDescription d{"value", kSub, pos, 3};
  auto s = parse<3>(d, args, n, kw);
  const auto cell = static_cast<std::size_t>(arg("cell", [&] { return to_uint64(s[0]); }));
  const auto g = static_cast<std::size_t>(arg("gauss", [&] { return to_uint64(s[1]); }));
  const std::string name = arg("component", [&] { return to_text(s[2]); });
  return from_float(read_zone(self, [&](const SubElementField& z) { return z.value(cell, g, name); }));
}

PyObject* sub_set_value(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"cell", "gauss", "component", "value"};
  static constexpr ParameterDescription d{"set_value", kSub, pos, 4};
  auto s = parse<4>(d, args, n, kw);
  const auto cell = static_cast<std::size_t>(arg("cell", [&] { return to_uint64(s[0]); }));
  const auto g = static_cast<std::size_t>(arg("gauss", [&] { return to_uint64(s[1]); }));
  const std::string name = arg("component", [&] { return to_text(s[2]); });
  const double v = arg("value", [&] { return to_float(s[3]); });
  Shared<Zone> z(self);
  z->write()->set_value(cell, g, name, v);
  return none();
}

PyObject* sub_point_values(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"cell", "gauss"};
  static constexpr ParameterDescription d{"point_values", kSub, pos, 2};
  auto s = parse<2>(d, args, n, kw);
  const auto cell = static_cast<std::size_t>(arg("cell", [&] { return to_uint64(s[0]); }));
  const auto g = static_cast<std::size_t>(arg("gauss", [&] { return to_uint64(s[1]); }));
  auto v = read_zone(self, [&](const SubElementField& z) {
    const auto span = z.point_values(cell, g);
    return std::vector<double>(span.begin(), span.end());
  });
  return float_list(v);
}

PyObject* sub_set_uniform(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"component", "value"};
  static constexpr ParameterDescription d{"set_uniform", kSub, pos, 2};
  auto s = parse<2>(d, args, n, kw);
  const std::string name = arg("component", [&] { return to_text(s[0]); });
  const double v = arg("value", [&] { return to_float(s[1]); });
  Shared<Zone> z(self);
  z->write()->update_component(name, MapOp::Set, v);
  return none();
}

PyObject* sub_set_cell_uniform(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"cell", "component", "value"};
  static constexpr ParameterDescription d{"set_cell_uniform", kSub, pos, 3};
  auto s = parse<3>(d, args, n, kw);
  const auto cell = static_cast<std::size_t>(arg("cell", [&] { return to_uint64(s[0]); }));
  const std::string name = arg("component", [&] { return to_text(s[1]); });
  const double v = arg("value", [&] { return to_float(s[2]); });
  Shared<Zone> z(self);
  z->write()->set_cell_uniform(cell, name, v);
  return none();
}

template <Extremum W>
PyObject* sub_extremum(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  const auto name = optional_component(extremum_method(W), kSub, args, n, kw);
  return from_float(read_zone(self, [&](const SubElementField& z) { return z.extremum(name, W); }));
}

PyObject* sub_sum(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  const std::string name = one_text("sum", kSub, "component", args, n, kw);
  return from_float(read_zone(self, [&](const SubElementField& z) { return z.sum(name); }));
}

PyObject* sub_filter_components(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  const std::vector<std::string> names = components_arg(kSub, args, n, kw);
  Zone h = Zone::make(read_zone(self, [&](const SubElementField& z) { return z.select_components(names); }));
  return new_instance(std::move(h));
}

PyObject* sub_rename_component(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  const auto [a, b] = old_new(kSub, args, n, kw);
  Zone h = Zone::make(read_zone(self, [&](const SubElementField& z) { return z.rename_component(a, b); }));
  return new_instance(std::move(h));
}

PyObject* sub_mask(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  const BandArgs b = band_args("mask", kSub, args, n, kw);
  Shared<Zone> z(self);
  Zone h = mask_sub_element_field_impl(*z, b);
  return new_instance(std::move(h));
}

PyObject* sub_map(PyObject* self, RealFn fn) {
  Zone h = Zone::make(read_zone(self, [fn](const SubElementField& z) { return z.map(fn); }));
  return new_instance(std::move(h));
}

// sub[cell, gauss, name] reads one value; any other key selects components.
struct IndexTriple {
  std::size_t cell = 0, gauss = 0;
  std::string name;
};

std::optional<IndexTriple> index_triple(PyObject* key) {
  if (!PyTuple_Check(key) || PyTuple_Size(key) != 3) return std::nullopt;
  return attempt([&] {
    IndexTriple t;
    t.cell = static_cast<std::size_t>(to_uint64(PyTuple_GetItem(key, 0)));
    t.gauss = static_cast<std::size_t>(to_uint64(PyTuple_GetItem(key, 1)));
    t.name = to_text(PyTuple_GetItem(key, 2));
    return t;
  });
}

PyObject* sub_item(PyObject* self, PyObject* key) {
  return guard([&] {
    Shared<Zone> s(self);
    if (auto t = index_triple(key)) {
      double v = 0.0;
      try {
        v = s->read()->value(t->cell, t->gauss, t->name);
      } catch (const Error& e) {
        value_error(e.display());
      }
      return from_float(v);
    }
    std::vector<std::string> names = extract_components(key);
    Zone h = Zone::make(s->read()->select_components_owned(std::move(names)));
    return new_instance(std::move(h));
  });
}

int sub_assign(PyObject* self, PyObject* key, PyObject* value) {
  return guard_int([&] {
    if (!value) raise(PyExc_NotImplementedError, "can't delete item");
    Shared<Zone> s(self);
    const IndexTriple t = arg("key", [&] {
      check_tuple(key, 3);
      IndexTriple r;
      r.cell = static_cast<std::size_t>(to_uint64(PyTuple_GetItem(key, 0)));
      r.gauss = static_cast<std::size_t>(to_uint64(PyTuple_GetItem(key, 1)));
      r.name = to_text(PyTuple_GetItem(key, 2));
      return r;
    });
    const double v = arg("value", [&] { return to_float(value); });
    s->write()->set_value(t.cell, t.gauss, t.name, v);
    return 0;
  });
}

int sub_assign_by_position(PyObject* self, Py_ssize_t i, PyObject* value) {
  PyObject* k = PyLong_FromSsize_t(i);
  if (!k) return -1;
  const int r = sub_assign(self, k, value);
  Py_DECREF(k);
  return r;
}

Zone sub_binary(const Zone& left, PyObject* y, BinaryOp op) {
  if (const auto s = number(y)) return Zone::make(left.read()->map_with(op, *s));
  if (const auto r = operand<Zone>(y)) {
    // Copies taken one after the other: the same zone may stand on both sides.
    const SubElementField l = left.read()->clone();
    const SubElementField rc = (*r)->read()->clone();
    return Zone::make(SubElementField::merge_components(l, rc, op));
  }
  type_error("unsupported operand: expected a float or a SubElementField");
}

PyObject* sub_or(PyObject* a, PyObject* b) {
  return guard([&] {
    const auto l = operand<Zone>(a);
    const auto r = operand<Zone>(b);
    if (!l || !r) return not_implemented();
    return new_instance(ElementField::from_pair(**l, **r));
  });
}

Zone sub_compare(const Zone& z, const ValueBand& band) { return Zone::make(z.read()->mask(band, std::nullopt)); }

std::string sub_repr(const Zone& h) { return sub_element_field_repr(h); }
std::string sub_str(const Zone& h) { return sub_element_field_str(h); }
std::string sub_dump(const Zone& h, const DumpOptions& o) { return sub_element_field_dump_text(h, o); }

const ClassDeclaration<Zone> sub_declaration(
    "A **view** into one zone of an `ElementField`: the values of its components at every\n"
    "Gauss point of every cell of one finite-element subspace. Obtained by indexing\n"
    "(`element_field[i]`); never constructed directly.\n\n"
    "Build fields at the parent level with `ElementField(fes, components)` or\n"
    "`material_field(model, ...)`, and compose them with `|`.",
    /*constructible=*/false);

const ClassBlock sub_shared_members(kSub, field_math_methods<&sub_map>(), {}, arith_slots<Zone, &sub_binary>());
const ClassBlock sub_update_members(kSub, component_update_methods<Zone, &update_zone<SubElementField>>());

const ClassBlock sub_members(
    kSub,
    {
        noarg_def<&sub_cell_count>("cell_count",
                                   "cell_count($self)\n--\n\nNumber of cells (elements) this field covers."),
        noarg_def<&sub_gauss_count>("gauss_count", "gauss_count($self)\n--\n\nNumber of Gauss points per cell."),
        noarg_def<&sub_component_count>("component_count",
                                        "component_count($self)\n--\n\nNumber of components stored per node, or per "
                                        "Gauss point for a field by\nelements."),
        noarg_def<&sub_components>("components", "components($self)\n--\n\nComponent names, in order."),
        fast_def<&sub_component_index>("component_index",
                                       "component_index($self, name)\n--\n\nIndex of component `name`, or `None` if "
                                       "unknown: no default index could say that the name\nis absent without being "
                                       "mistaken for a real one."),
        fast_def<&sub_get>("get",
                           "get($self, cell, gauss, comp)\n--\n\nValue at `(cell, gauss)` for component index `comp`."),
        fast_def<&sub_set>("set", "set($self, cell, gauss, comp, value)\n--\n\nSet the value at `(cell, gauss)` for "
                                  "component index `comp`."),
        fast_def<&sub_value>("value", "value($self, cell, gauss, component)\n--\n\nValue at `(cell, gauss)` for the "
                                      "named `component`."),
        fast_def<&sub_set_value>("set_value", "set_value($self, cell, gauss, component, value)\n--\n\nSet the value "
                                              "at `(cell, gauss)` for the named `component`."),
        fast_def<&sub_point_values>("point_values", "point_values($self, cell, gauss)\n--\n\nAll component values at "
                                                    "`(cell, gauss)`, in component order."),
        fast_def<&sub_set_uniform>("set_uniform",
                                   "set_uniform($self, component, value)\n--\n\nSet `component` to `value` at every "
                                   "point."),
        fast_def<&sub_set_cell_uniform>("set_cell_uniform", "set_cell_uniform($self, cell, component, value)\n--\n\n"
                                                            "Set `component` to `value` at every point of `cell`."),
        fast_def<&sub_extremum<Extremum::Smallest>>(
            "min",
            "min($self, component=None)\n--\n\nSmallest value of `component` or, without one, of the whole field with "
            "every\ncomponent pooled: the field read as the flat list of its values (on components\nof different "
            "units the answer is the smallest number present, not a physical\nquantity)."),
        fast_def<&sub_extremum<Extremum::Largest>>(
            "max",
            "max($self, component=None)\n--\n\nLargest value of `component` or, without one, of the whole field with "
            "every\ncomponent pooled (see `min`)."),
        fast_def<&sub_sum>("sum", "sum($self, component)\n--\n\nSum of `component` over the Gauss points of the "
                                  "field; an empty support sums\nto `0.0`."),
        fast_def<&sub_filter_components>(
            "filter_components",
            "filter_components($self, components)\n--\n\nA new field sharing the support, with only the requested "
            "components; the input\nis untouched. `components` is a single name or a list of names."),
        fast_def<&sub_rename_component>(
            "rename_component",
            "rename_component($self, old, new)\n--\n\nA new field of the same kind on the same support with `old` "
            "renamed `new`,\ncomponent order kept. An error if `old` is absent or `new` already taken."),
        fast_def<&sub_mask>(
            "mask",
            "mask($self, ge=None, gt=None, le=None, lt=None, components=None)\n--\n\n0/1 mask of the sub-field "
            "against the band: same structure as the sub-field,\n1.0 inside and 0.0 outside, no AND across "
            "components. Untested components are\n1.0, and every value is 1.0 when the sub-field lacks a listed "
            "component."),
        fast_def<&dump_method<Zone, &sub_dump>>("dump", kDumpSubDoc),
    },
    {},
    {
        {Py_mp_subscript, reinterpret_cast<void*>(&sub_item)},
        {Py_sq_item, reinterpret_cast<void*>(&item_by_position<&sub_item>)},
        {Py_mp_ass_subscript, reinterpret_cast<void*>(&sub_assign)},
        {Py_sq_ass_item, reinterpret_cast<void*>(&sub_assign_by_position)},
        {Py_nb_or, reinterpret_cast<void*>(&sub_or)},
        {Py_tp_richcompare, reinterpret_cast<void*>(&compare_slot<Zone, &sub_compare>)},
        {Py_tp_repr, reinterpret_cast<void*>(&text_slot<Zone, &sub_repr>)},
        {Py_tp_str, reinterpret_cast<void*>(&text_slot<Zone, &sub_str>)},
    });

// ---- ElementField ----

PyObject* field_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  static constexpr const char* pos[] = {"fespace", "components"};
  static constexpr ParameterDescription d{kField, nullptr, pos, 2};
  auto s = parse<2>(d, args, kwargs);
  auto fes = arg("fespace", [&] { return extract<FiniteElementSpace>(s[0]); });
  std::vector<std::string> names = arg("components", [&] { return to_text_list(s[1]); });
  return new_instance(ElementField::create(*fes, std::move(names)));
}

PyObject* field_with_components_per_subspace(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"fespace", "components_per_subspace"};
  static constexpr ParameterDescription d{"with_components_per_subspace", kField, pos, 2};
  auto s = parse<2>(d, args, n, kw);
  auto fes = arg("fespace", [&] { return extract<FiniteElementSpace>(s[0]); });
  auto lists = arg("components_per_subspace", [&] {
    std::vector<std::vector<std::string>> v;
    for_each_item(s[1], [&](PyObject* item, std::size_t) { v.push_back(to_text_list(item)); });
    return v;
  });
  return new_instance(ElementField::with_components_per_subspace(*fes, std::move(lists)));
}

PyObject* field_components(PyObject* self) {
  std::vector<std::string> names;
  {
    Shared<ElementField> f(self);
    names = distinct_component_names(f->subs());
  }
  return text_list(names);
}

PyObject* field_filter_components(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  std::vector<std::string> names = components_arg(kField, args, n, kw);
  Shared<ElementField> f(self);
  return new_instance(f->filter_components_owned(std::move(names)));
}

PyObject* field_rename_component(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  const auto [a, b] = old_new(kField, args, n, kw);
  Shared<ElementField> f(self);
  return new_instance(f->rename_component(a, b));
}

template <Extremum W>
PyObject* field_extremum(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  const auto name = optional_component(extremum_method(W), kField, args, n, kw);
  Shared<ElementField> f(self);
  return from_float(f->extremum(name, W));
}

PyObject* field_sum(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  const std::string name = one_text("sum", kField, "component", args, n, kw);
  Shared<ElementField> f(self);
  return from_float(f->sum(name));
}

PyObject* field_mask(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  const BandArgs b = band_args("mask", kField, args, n, kw);
  Shared<ElementField> f(self);
  return new_instance(mask_element_field_impl(*f, b));
}

PyObject* field_consolidate(PyObject* self) {
  Shared<ElementField> f(self);
  return new_instance(element_field::consolidate(*f));
}

PyObject* field_map(PyObject* self, RealFn fn) {
  Shared<ElementField> f(self);
  return new_instance(f->map(fn));
}

PyObject* field_item(PyObject* self, PyObject* key) {
  return guard([&] {
    Shared<ElementField> f(self);
    if (PySlice_Check(key)) return new_instance(zones_at(*f, slice_positions(key, f->size())));
    if (PyUnicode_Check(key)) {
      if (const auto name = attempt([&] { return to_text(key); })) return new_instance(f->filter_component(*name));
    } else if (auto names = attempt([&] { return to_text_list(key); })) {
      return new_instance(f->filter_components_owned(std::move(*names)));
    }
    const std::size_t k = aggregate_index(key, kField, f->size());
    return new_instance(f->zone(k));
  });
}

ElementField field_binary(const ElementField& f, PyObject* y, BinaryOp op) {
  if (const auto s = number(y)) return f.scalar_op(op, *s);
  if (const auto r = operand<ElementField>(y)) return ElementField::combine(f, **r, op);
  if (const auto r = operand<Zone>(y)) {
    const SubElementField copy = (*r)->read()->clone();
    return ElementField::merge_subfield(f, copy, op);
  }
  type_error("unsupported operand: expected a float, an ElementField, or a SubElementField");
}

PyObject* field_or(PyObject* a, PyObject* b) {
  return guard([&] {
    if (const auto l = operand<ElementField>(a)) {
      if (const auto r = operand<ElementField>(b)) return new_instance(ElementField::union_of(**l, **r));
      if (const auto r = operand<Zone>(b)) return new_instance(ElementField::union_with_sub(**l, **r));
    }
    if (const auto r = operand<ElementField>(b)) {
      if (const auto l = operand<Zone>(a)) return new_instance(ElementField::sub_union(**l, **r));
    }
    return not_implemented();
  });
}

ElementField field_compare(const ElementField& f, const ValueBand& band) { return f.mask(band, std::nullopt); }

const ClassDeclaration<ElementField> field_declaration(
    "ElementField(fespace, components)\n--\n\n"
    "A field of per-element values (e.g. material properties), one block per\n"
    "finite-element zone.\n\n"
    "Build it with `ElementField(fes, components)` or `material_field(model, ...)`;\n"
    "index it (`field[i]`) to reach a `SubElementField`, and compose zones with `|`.");

constexpr char kSubfields[] = "subfield(s)";

const ClassBlock field_shared_members(kField, field_math_methods<&field_map>(), {},
                                     arith_slots<ElementField, &field_binary>());
const ClassBlock field_update_members(kField, component_update_methods<ElementField, &update_aggregate<ElementField>>());

const ClassBlock field_members(
    kField,
    {
        fast_def<&field_with_components_per_subspace>(
            "with_components_per_subspace",
            "with_components_per_subspace($cls, fespace, components_per_subspace)\n--\n\nExplicit `components` list "
            "per subspace.",
            METH_CLASS),
        noarg_def<&field_components>("components",
                                     "components($self)\n--\n\nUnion of the zones' component names, first-seen "
                                     "order."),
        fast_def<&field_filter_components>(
            "filter_components",
            "filter_components($self, components)\n--\n\nA new field sharing the support, with only the requested "
            "components; the input\nis untouched. `components` is a single name or a list of names."),
        fast_def<&field_rename_component>(
            "rename_component",
            "rename_component($self, old, new)\n--\n\nA new field of the same kind on the same support with `old` "
            "renamed `new`,\ncomponent order kept. An error if `old` is absent or `new` already taken."),
        fast_def<&field_extremum<Extremum::Smallest>>(
            "min",
            "min($self, component=None)\n--\n\nSmallest value of `component` across the zones defining it — or, "
            "called\nwithout a component, the smallest value of the **whole** field, every\ncomponent of every zone "
            "pooled."),
        fast_def<&field_extremum<Extremum::Largest>>(
            "max",
            "max($self, component=None)\n--\n\nLargest value of `component` across the zones defining it — or, "
            "called\nwithout a component, the largest value of the **whole** field (see `min`)."),
        fast_def<&field_sum>("sum",
                             "sum($self, component)\n--\n\nSum of `component` across the zones defining it (a value "
                             "stored by several\nzones counts once per zone); an error if no zone defines it."),
        fast_def<&field_mask>(
            "mask",
            "mask($self, ge=None, gt=None, le=None, lt=None, components=None)\n--\n\n0/1 mask of every zone against "
            "the band: same zones, supports and components,\n1.0 inside and 0.0 outside, no AND across components. "
            "Untested components are\n1.0, and a zone lacking a listed component is all 1.0."),
        noarg_def<&field_consolidate>(
            "consolidate",
            "consolidate($self)\n--\n\nFuse the zones sharing one finite-element support into one zone carrying the "
            "union\nof their components; components carried by two zones must agree value by value.\nThe field "
            "itself is untouched."),
        noarg_def<&aggregate_unit<ElementField, Zone, kSubfields>>(
            "unit",
            "unit($self)\n--\n\nThe sole sub-object of a unitary aggregate, else a clear error. Use it where the\n"
            "single-zone case needs a zone method (`parent.unit().m(...)`): more honest than\n`parent[0]`."),
        fast_def<&aggregate_add_sub<ElementField, Zone>>(
            "add_sub",
            "add_sub($self, sub)\n--\n\nAppend a sub-object **in place** (the handle is shared, not\ndeep-copied). "
            "The functional counterpart is `|`, which leaves\nthe operands untouched and returns a fresh aggregate."),
        fast_def<&aggregate_add_subs<ElementField, Zone>>(
            "add_subs",
            "add_subs($self, other)\n--\n\n`add_sub` for a whole aggregate: every zone of `other` is appended in "
            "place,\nin order, handles shared. Plain concatenation without deduplication, unlike `|`."),
        fast_def<&dump_method<ElementField, &element_field_dump_text>>("dump", kDumpFieldDoc),
    },
    {},
    {
        {Py_tp_new, reinterpret_cast<void*>(&new_trampoline<&field_new>)},
        {Py_mp_subscript, reinterpret_cast<void*>(&field_item)},
        {Py_sq_item, reinterpret_cast<void*>(&item_by_position<&field_item>)},
        {Py_mp_length, reinterpret_cast<void*>(&aggregate_len<ElementField>)},
        {Py_nb_or, reinterpret_cast<void*>(&field_or)},
        {Py_tp_richcompare, reinterpret_cast<void*>(&compare_slot<ElementField, &field_compare>)},
        {Py_tp_repr, reinterpret_cast<void*>(&text_slot<ElementField, &element_field_repr>)},
        {Py_tp_str, reinterpret_cast<void*>(&text_slot<ElementField, &element_field_str>)},
    });

}  // namespace


ElementField mask_element_field_impl(const ElementField& field, const BandArgs& bounds) {
  return mask_aggregate(field, bounds);
}

SubElementFieldHandle mask_sub_element_field_impl(const SubElementFieldHandle& zone, const BandArgs& bounds) {
  return mask_zone(zone, bounds);
}

}  // namespace pym::py
