// The SubEvolution and Evolution classes: construction from (abscissa, value) pairs,
// interpolation and field mapping, shared abscissas and frames, composition, text views.
//
// Curve locks are released before any Python object is made: making one can run a collection,
// and a finalizer may read the same curve.
#include "py/evolution.hpp"

#include "dump/evolution.hpp"
#include "py/aggregate.hpp"
#include "py/binding/convert.hpp"
#include "py/element_field.hpp"
#include "py/field_common.hpp"
#include "py/node_field.hpp"
#include "py/options.hpp"
#include "py/text.hpp"

namespace pym::py {

namespace {

using Curve = SubEvolutionHandle;
constexpr const char* kSub = "SubEvolution";
constexpr const char* kAgg = "Evolution";

// An (abscissa, value) pair of the samples or steps argument; the value is held by a strong
// reference, unconverted.
struct RawSample {
  // Keeping the value unconverted lets each constructor decide later what it accepts: zones for a
  // curve, whole fields for an aggregate.
  double x;
  Ref value;
};

std::vector<RawSample> read_samples(PyObject* o) {
  std::vector<RawSample> out;
  for_each_item(o, [&](PyObject* item, std::size_t) {
    // The check makes positions 0 and 1 below valid and refuses an item that is not a pair before
    // anything is read from it.
    check_tuple(item, 2);
    const double x = to_float(PyTuple_GetItem(item, 0));
    // PyTuple_GetItem only lends its reference. If the argument is a generator, each pair may be
    // freed as soon as the next one is asked for, so the value needs a reference of its own to
    // survive the loop.
    out.push_back({x, Ref::borrow(PyTuple_GetItem(item, 1))});
  });
  return out;
}

// A value the interpreter reads as a float (a str never is).
std::optional<double> float_of(PyObject* o) {
  // Strings are ruled out before the conversion is tried. A failed conversion gives an empty
  // result and not an error, so callers use this as a type test and go on to the field classes.
  if (PyUnicode_Check(o)) return std::nullopt;
  return attempt([&] { return to_float(o); });
}

template <std::size_t N>
std::optional<OutOfRange> read_policy(const Slots<N>& s, std::size_t i) {
  // An empty result means the argument was not given. The constructors replace it with
  // OutOfRange::Error, while the interpolate methods pass it on, so that the policy stored in the
  // curve applies.
  if (!s.has(i)) return std::nullopt;
  return s.read(i, &parse_out_of_range);
}

PyObject* optional_text(const std::optional<std::string>& t) { return t ? from_text(*t) : none(); }

// A NaN query is the caller's input: ValueError with the note naming `x`.
[[noreturn]] void refuse_nan(const std::string& text) {
  // value_error throws a C++ exception, but a note can only be attached to an error Python already
  // knows. So the exception is caught at once, made the current Python error and given its note;
  // AlreadySet then tells the caller that the error is in place and must not be translated again.
  try {
    value_error(text);
  } catch (...) {
    set_current_exception();
    add_note_to_current("while processing 'x'");
  }
  throw AlreadySet{};
}

// The return type is spelled from f because the handler returns nothing. Only NanAbscissa is
// intercepted; other errors pass through unchanged. A lock taken inside f is released by unwinding
// before the handler creates the Python exception, so the lock must be taken inside f and not
// around this call.
template <class F>
auto nan_refused(const char* text, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const NanAbscissa&) {
    refuse_nan(text);
  }
}

// The first text is for a float query, the second for a field query, where the NaN sits in one
// component of the field.
constexpr const char* kNanX = "interpolate: x is NaN (the abscissas of a query must be numbers)";
constexpr const char* kNanRow = "interpolate: the abscissa component of x holds NaN (the abscissas of a query must be numbers)";

// The value is taken by copy or move so that a field can be moved into its new handle. After the
// two tests only SubElementField remains; a further alternative added to the variant would make
// std::get throw here.
PyObject* wrap_value(EvolutionValue v) {
  if (const double* y = std::get_if<double>(&v)) return from_float(*y);
  if (auto* z = std::get_if<SubNodeField>(&v)) return new_instance(SubNodeFieldHandle::make(std::move(*z)));
  return new_instance(SubElementFieldHandle::make(std::move(std::get<SubElementField>(v))));
}

const char* const kDumpDocText =
    "Print the full content (third display level) to stdout: values /\n"
    "topology, beyond `repr`'s bounded structure. Returns nothing.";

// ---- SubEvolution ----

// A sample value: a float, or a copy of a sub-field taken under its read lock.
EvolutionValue read_value(PyObject* o) {
  // Fields are cloned, so later changes to the Python object do not alter the curve. The read lock
  // is a temporary that lasts just until the clone is complete.
  if (const auto x = float_of(o)) return *x;
  if (is_instance<SubNodeFieldHandle>(o)) return extract<SubNodeFieldHandle>(o)->read()->clone();
  if (is_instance<SubElementFieldHandle>(o)) return extract<SubElementFieldHandle>(o)->read()->clone();
  type_error("evolution value must be a float, a SubNodeField or a SubElementField");
}

// The parameters of both constructors: the samples or steps, then the policy and the types.
template <const char* Class, const char* Values>
constexpr auto kNew = describe(Class, nullptr, Values, opt("out_of_range"), opt("abscissa_type"),
                               opt("ordinate_type"));
// These are arrays with static storage because a template argument cannot point at a string
// literal, which is what kSub and kAgg do.
constexpr char kSubName[] = "SubEvolution";
constexpr char kAggName[] = "Evolution";
constexpr char kSamples[] = "samples";
constexpr char kSteps[] = "steps";

PyObject* sub_new(PyTypeObject*, const Slots<4>& s) {
  // The samples are only collected here. The policy and the two type names are converted next, so
  // a mistake in those is reported before any field is cloned.
  std::vector<RawSample> raw = s.read(0, &read_samples);
  const OutOfRange policy = read_policy(s, 1).value_or(OutOfRange::Error);
  std::optional<std::string> abscissa_type = s.optional<std::string>(2);
  std::optional<std::string> ordinate_type = s.optional<std::string>(3);
  std::vector<SubEvolution::Sample> samples;
  for (const RawSample& r : raw) samples.emplace_back(r.x, read_value(r.value.get()));
  // The values have been copied, so the Python references can go. Dropping the last one may run a
  // finalizer, and at this point no curve lock is held.
  raw.clear();
  SubEvolution curve = SubEvolution::create(std::move(samples), policy);
  // Both types are set while the curve is still a local object. Once Curve::make has wrapped it, a
  // write lock would be needed.
  curve.set_abscissa_type(std::move(abscissa_type));
  curve.set_ordinate_type(std::move(ordinate_type));
  return new_instance(Curve::make(std::move(curve)));
}

// Runs f on the curve under its read lock; the result must not refer to the curve.
template <class F>
auto read_curve(PyObject* self, F&& f) {
  // The same arrangement as read_zone for element fields: the lock r is destroyed before the
  // handle c, and the result comes back by value. A span or pointer into the curve must be copied
  // out inside f.
  Shared<Curve> c(self);
  const auto r = c->read();
  return f(*r);
}

PyObject* sub_abscissas(PyObject* self) {
  // The abscissas are copied into a vector under the lock, and the Python list is made from that
  // copy after the lock is released.
  return from_float_list(read_curve(self, [](const SubEvolution& c) {
    return std::vector<double>(c.abscissas().begin(), c.abscissas().end());
  }));
}

PyObject* sub_out_of_range(PyObject* self) {
  return from_text(read_curve(self, [](const SubEvolution& c) { return out_of_range_word(c.out_of_range()); }));
}

PyObject* sub_abscissa_type(PyObject* self) {
  return optional_text(read_curve(self, [](const SubEvolution& c) { return c.abscissa_type(); }));
}

PyObject* sub_ordinate_type(PyObject* self) {
  return optional_text(read_curve(self, [](const SubEvolution& c) { return c.ordinate_type(); }));
}

// One description for both classes, differing only in the class name shown in errors. Slot 0 is
// the query and slot 1 the optional policy.
template <class T>
constexpr auto kInterpolate = describe("interpolate", ClassName<T>::value, "x", opt("out_of_range"));

PyObject* sub_interpolate(PyObject* self, const Slots<2>& s) {
  const std::optional<OutOfRange> policy = read_policy(s, 1);
  // The query is kept as a raw object because its type selects the branch: a float is tried first,
  // then the two kinds of sub-field.
  PyObject* x = s[0];
  if (const auto v = float_of(x)) {
    // With samples (0, 10) and (2, 30), a query at 1 gives 10 + (1 - 0) / (2 - 0) * (30 - 10) =
    // 20. The result is a value of its own, so it can be wrapped for Python after read_curve has
    // dropped the lock.
    EvolutionValue r = nan_refused(kNanX, [&] { return read_curve(self, [&](const SubEvolution& c) {
      return c.interpolate(*v, policy);
    }); });
    return wrap_value(std::move(r));
  }
  if (is_instance<SubNodeFieldHandle>(x)) {
    // The field is cloned first so that its lock is released before the curve's is taken. The two
    // are not held together, which leaves no lock order to respect between fields and curves.
    const SubNodeField copy = extract<SubNodeFieldHandle>(x)->read()->clone();
    SubNodeField r = nan_refused(kNanRow, [&] {
      return read_curve(self, [&](const SubEvolution& c) { return c.map_node_field(copy, policy); });
    });
    return new_instance(SubNodeFieldHandle::make(std::move(r)));
  }
  if (is_instance<SubElementFieldHandle>(x)) {
    // Cloned for the same reason as the node field above.
    const SubElementField copy = extract<SubElementFieldHandle>(x)->read()->clone();
    SubElementField r = nan_refused(kNanRow, [&] {
      return read_curve(self, [&](const SubEvolution& c) { return c.map_element_field(copy, policy); });
    });
    return new_instance(SubElementFieldHandle::make(std::move(r)));
  }
  type_error("interpolate expects a float, a SubNodeField or a SubElementField");
}

Py_ssize_t sub_len(PyObject* self) {
  // The length of a curve is its number of samples, whereas the length of an Evolution is its
  // number of curves. The cast is needed because Python lengths are signed.
  return static_cast<Py_ssize_t>(read_curve(self, [](const SubEvolution& c) { return c.size(); }));
}

// The four pairings of `|`, as for element fields: two curves, two evolutions, and the mixed cases
// in either order. Both classes use this function for their slot.
constexpr auto evolution_or = &compose<Evolution, Curve, &Evolution::pair, &Evolution::union_of,
                                       &Evolution::union_with_sub, &Evolution::sub_union>;

const ClassDeclaration<Curve> sub_declaration(
    constructor<&sub_new, kNew<kSubName, kSamples>>(),
    "One tabulated curve: a sorted list of abscissas with the matching values, each\n"
    "a float, a `SubNodeField` or a `SubElementField`, interpolated linearly.\n\n"
    "Build it with `SubEvolution(samples, out_of_range=\"error\")` from a list of\n"
    "`(abscissa, value)` pairs, and compose curves into an `Evolution` with `|`.");

const ClassBlock sub_members(
    kSub,
    {
        noarg_def<&sub_abscissas>("abscissas", "The sorted abscissas."),
        noarg_def<&sub_out_of_range>("out_of_range", "The stored out-of-range policy name."),
        noarg_def<&sub_abscissa_type>("abscissa_type", "The abscissa's physical type, or `None`."),
        noarg_def<&sub_ordinate_type>("ordinate_type", "The ordinate's physical type (scalar curves), or `None`."),
        method_def<&sub_interpolate, kInterpolate<Curve>>(
            "Interpolate at `x`.\n\n- `x` a float: the curve's value there (a float, a `SubNodeField` or a\n  "
            "`SubElementField`, like the samples).\n- `x` a `SubNodeField` or `SubElementField`: the field's "
            "component named by\n  the abscissa type mapped through this scalar curve, into a one-component\n  "
            "sub-field named by the ordinate type (or \"value\") on the same support.\n\n`out_of_range` (\"error\" "
            "/ \"clamp\" / \"extrapolate\") overrides the stored\npolicy for this query."),
        dump_def<Curve, &sub_evolution_dump_text>(kDumpDocText),
    },
    {},
    slot_list({{slot<Py_mp_length, &sub_len>(), slot<Py_nb_or, evolution_or>()},
               text_slots<Curve, &sub_evolution_repr, &sub_evolution_str>()}));

// ---- Evolution ----

PyObject* evo_new(PyTypeObject*, const Slots<4>& s) {
  std::vector<RawSample> raw = s.read(0, &read_samples);
  const OutOfRange policy = read_policy(s, 1).value_or(OutOfRange::Error);
  const std::optional<std::string> abscissa_type = s.optional<std::string>(2);
  const std::optional<std::string> ordinate_type = s.optional<std::string>(3);
  // The emptiness test must come before the next line, which reads the first step to find out the
  // kind of the evolution.
  if (raw.empty()) value_error("Evolution: at least one step is required");
  // A plain pointer is enough, since raw holds a strong reference and is not changed while the
  // pointer is in use.
  PyObject* first = raw[0].value.get();
  Evolution e;
  // The first value decides for the whole list. With `[(0, 1.0), (1, node_field)]` the scalar
  // branch is chosen and to_float fails on the second step; likewise extract refuses a step of
  // another class in the two field branches.
  if (float_of(first)) {
    std::vector<std::pair<double, double>> steps;
    for (const RawSample& r : raw) steps.emplace_back(r.x, to_float(r.value.get()));
    e = Evolution::from_scalars(std::move(steps), policy);
  } else if (is_instance<NodeField>(first)) {
    std::vector<std::pair<double, NodeField>> steps;
    for (const RawSample& r : raw) steps.emplace_back(r.x, *extract<NodeField>(r.value.get()));
    e = Evolution::from_node_fields(steps, policy);
  } else if (is_instance<ElementField>(first)) {
    std::vector<std::pair<double, ElementField>> steps;
    for (const RawSample& r : raw) steps.emplace_back(r.x, *extract<ElementField>(r.value.get()));
    e = Evolution::from_element_fields(steps, policy);
  } else {
    type_error("Evolution step value must be a float, a NodeField or an ElementField");
  }
  // The builders take only the steps and the policy, so the types are set afterwards, once for
  // whichever branch was taken.
  e.set_abscissa_type(abscissa_type);
  e.set_ordinate_type(ordinate_type);
  return new_instance(std::move(e));
}

PyObject* evo_item(PyObject* self, PyObject* key) {
  Shared<Evolution> e(self);
  // A slice gives an Evolution of the chosen curves, as `e[0:2]` gives the first two; any other
  // key is read as a position and gives one SubEvolution.
  if (PySlice_Check(key)) return new_instance(e->select(slice_positions(key, e->size())));
  const std::size_t k = aggregate_index(key, kAgg, e->size());
  // What is built is a handle from the stored handle, so the Python object refers to the curve the
  // evolution holds.
  return new_instance(Curve(e->subs()[k]));
}

PyObject* evo_interpolate(PyObject* self, const Slots<2>& s) {
  const std::optional<OutOfRange> policy = read_policy(s, 1);
  PyObject* x = s[0];
  Shared<Evolution> e(self);
  if (const auto v = float_of(x)) {
    // No curve lock is taken here, unlike in sub_interpolate: the aggregate is queried as a whole.
    // The result takes one of three forms, so two scalar curves give a list of two floats, while
    // field curves give one whole field.
    InterpolatedValues r = nan_refused(kNanX, [&] { return e->interpolate(*v, policy); });
    if (const auto* ys = std::get_if<std::vector<double>>(&r)) return from_float_list(*ys);
    if (auto* f = std::get_if<NodeField>(&r)) return new_instance(std::move(*f));
    return new_instance(std::move(std::get<ElementField>(r)));
  }
  if (is_instance<NodeField>(x)) {
    // The field is extracted inside the lambda, and the temporary lasts until the mapping returns.
    // It is passed without the clone that sub_interpolate makes of a single sub-field.
    NodeField r = nan_refused(kNanRow, [&] { return e->map_node_field(*extract<NodeField>(x), policy); });
    return new_instance(std::move(r));
  }
  if (is_instance<ElementField>(x)) {
    ElementField r = nan_refused(kNanRow, [&] { return e->map_element_field(*extract<ElementField>(x), policy); });
    return new_instance(std::move(r));
  }
  type_error("interpolate expects a float, a NodeField or an ElementField");
}

PyObject* evo_shared_abscissas(PyObject* self) {
  // Declared outside the block so that the Shared on the evolution ends before the Python list is
  // created.
  std::vector<double> xs;
  {
    Shared<Evolution> e(self);
    xs = e->shared_abscissas();
  }
  return from_float_list(xs);
}

PyObject* evo_frames(PyObject* self) {
  // The discarded call to shared_abscissas is there for its error: it raises when the curves
  // tabulate at different abscissas, in which case no whole field could be formed per abscissa. It
  // comes before the test on the kind of value, so that error is the one reported first.
  Shared<Evolution> e(self);
  (void)e->shared_abscissas();
  // type_error does not return, so the scalar case cannot run on into the next one. The default
  // branch stands for the element fields.
  switch (e->value_kind()) {
    case ValueKind::Scalar: type_error("frames: this evolution tabulates scalars, not fields");
    case ValueKind::Node: return instance_list(e->node_frames());
    default: return instance_list(e->element_frames());
  }
}

PyObject* evo_out_of_range(PyObject* self) {
  return from_text(out_of_range_word(Shared<Evolution>(self)->out_of_range()));
}

PyObject* evo_abscissa_type(PyObject* self) {
  // The text is copied into a local, and the block closes the access to the evolution before
  // optional_text makes a Python string or None.
  std::optional<std::string> t;
  {
    Shared<Evolution> e(self);
    t = e->abscissa_type();
  }
  return optional_text(t);
}

PyObject* evo_ordinate_type(PyObject* self) {
  std::optional<std::string> t;
  {
    Shared<Evolution> e(self);
    t = e->ordinate_type();
  }
  return optional_text(t);
}

const ClassDeclaration<Evolution> evo_declaration(
    constructor<&evo_new, kNew<kAggName, kSteps>>(),
    "An aggregate of tabulated curves (one `SubEvolution` per zone), interpolated\n"
    "linearly against a variable (often time).\n\n"
    "Build it high-level with `Evolution(steps, out_of_range=\"error\")`, each step an\n"
    "`(abscissa, value)` pair whose value is a whole `NodeField`, `ElementField` or\n"
    "float (whole fields are transposed into one curve per zone), or low-level by\n"
    "composing `SubEvolution`s with `|`. Indexing (`evolution[i]`) reaches a\n"
    "`SubEvolution`.");

// As for element fields, the second type given to aggregate_append separates appending one curve
// from appending all curves of another evolution. The class has length, indexing and `|`, but no
// arithmetic or comparison slots.
const ClassBlock evo_members(
    kAgg,
    {
        noarg_def<&evo_shared_abscissas>(
            "shared_abscissas",
            "The abscissas every zone shares — the times of a series. Raises if the zones\ntabulate at different "
            "abscissas."),
        noarg_def<&evo_frames>(
            "frames",
            "The tabulated values as whole fields, one per shared abscissa: a\n`list[NodeField]` or a "
            "`list[ElementField]`. Raises for scalars."),
        noarg_def<&evo_out_of_range>("out_of_range", "The stored out-of-range policy name."),
        noarg_def<&evo_abscissa_type>("abscissa_type", "The abscissa's physical type, or `None`."),
        noarg_def<&evo_ordinate_type>("ordinate_type", "The ordinate's physical type (scalar evolutions), or `None`."),
        method_def<&evo_interpolate, kInterpolate<Evolution>>(
            "Interpolate at `x`.\n\n- `x` a float: every zone's value there: a `list[float]` for scalars, else a\n  "
            "`NodeField` or an `ElementField` with one zone per curve.\n- `x` a `NodeField` or `ElementField`: the "
            "field mapped through the single\n  scalar curve (the component named by the abscissa type is looked "
            "up), one\n  zone per zone of `x`.\n\n`out_of_range` (\"error\" / \"clamp\" / \"extrapolate\") "
            "overrides the stored\npolicy for this query."),
        noarg_def<&aggregate_unit<Evolution, Curve>>(
            "unit",
            "The sole sub-object of a unitary aggregate, else a clear error. Use it where the\nsingle-zone case "
            "needs a zone method (`parent.unit().m(...)`): more honest than\n`parent[0]`, which silently takes the "
            "first of several."),
        method_def<&aggregate_append<Evolution, Curve>, kAddSub<Evolution>>(
            "Append a sub-object **in place** (the handle is shared, not\ndeep-copied). The functional counterpart "
            "is `|`, which leaves\nthe operands untouched and returns a fresh aggregate."),
        method_def<&aggregate_append<Evolution, Evolution>, kAddSubs<Evolution>>(
            "`add_sub` for a whole aggregate: every zone of `other` is appended in place,\nin order, handles "
            "shared. Plain concatenation without deduplication, unlike `|`,\nwhich returns a fresh, deduplicated "
            "aggregate."),
        dump_def<Evolution, &evolution_dump_text>(kDumpDocText),
    },
    {},
    slot_list({item_slots<&evo_item>(),
               {slot<Py_mp_length, &aggregate_len<Evolution>>(), slot<Py_nb_or, evolution_or>()},
               text_slots<Evolution, &evolution_repr, &evolution_str>()}));

}  // namespace

}  // namespace pym::py
