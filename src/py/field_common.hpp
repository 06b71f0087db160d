// Pieces shared by the four field classes and the module functions on fields: the value
// kernels, the math-method table, the arithmetic slots and the `components` argument.
#pragma once
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "containers/field.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/dispatch.hpp"
#include "py/binding/types.hpp"

namespace pym::py {

// Functors applied to every stored value by the math methods, module functions and operators;
// they inline into the loops of the field core.
namespace kernel {
#define PYM_KERNEL(name, expr)                                  \
  struct name {                                                 \
    double operator()(double v) const { return expr; }          \
  };
PYM_KERNEL(abs, std::fabs(v))
PYM_KERNEL(sqrt, std::sqrt(v))
PYM_KERNEL(exp, std::exp(v))
PYM_KERNEL(log, std::log(v))
PYM_KERNEL(log10, std::log10(v))
PYM_KERNEL(cos, std::cos(v))
PYM_KERNEL(sin, std::sin(v))
PYM_KERNEL(tan, std::tan(v))
PYM_KERNEL(cosh, std::cosh(v))
PYM_KERNEL(sinh, std::sinh(v))
PYM_KERNEL(tanh, std::tanh(v))
#undef PYM_KERNEL

// The field's value v on the left, the operand s on the right.
#define PYM_OPERATOR(name, expr)                                \
  struct name {                                                 \
    double operator()(double v, double s) const { return expr; } \
  };
PYM_OPERATOR(add, v + s)
PYM_OPERATOR(mul, v * s)
PYM_OPERATOR(div, v / s)
PYM_OPERATOR(pow, std::pow(v, s))
#undef PYM_OPERATOR
// a - b is a + (-1)·b: what only b carries enters negated.
struct sub {
  static constexpr bool kNegatesRight = true;
  double operator()(double v, double s) const { return v - s; }
};
}  // namespace kernel

// X(name, docstring) for each element-wise math function, in registration order.
#define PYM_FIELD_MATH(X)                                                            \
  X(abs, "Element-wise absolute value of a field.")                                  \
  X(sqrt, "Element-wise square root of a field (`nan` for negatives).")              \
  X(exp, "Element-wise exponential `eˣ` of a field.")                                \
  X(log, "Element-wise natural logarithm of a field (`-inf`/`nan` for ≤ 0).")        \
  X(log10, "Element-wise base-10 logarithm of a field.")                             \
  X(cos, "Element-wise cosine of a field (radians).")                                \
  X(sin, "Element-wise sine of a field (radians).")                                  \
  X(tan, "Element-wise tangent of a field (radians).")                               \
  X(cosh, "Element-wise hyperbolic cosine of a field.")                              \
  X(sinh, "Element-wise hyperbolic sine of a field.")                                \
  X(tanh, "Element-wise hyperbolic tangent of a field.")

// A field class's operations: Ops::map(self, f) gives the new object of f applied to every value;
// Ops::binary(left value, right operand, op) the value of left op right (or raises for an
// unsupported right operand).
template <class Ops, class F>
PyObject* math_body(PyObject* self) {
  return Ops::map(self, F{});
}

// The eleven math methods of a field class.
template <class Ops>
std::vector<PyMethodDef> field_math_methods() {
#define PYM_MATH_DEF(name, doc) noarg_def<&math_body<Ops, kernel::name>>(#name, doc),
  return {PYM_FIELD_MATH(PYM_MATH_DEF)};
#undef PYM_MATH_DEF
}

inline constexpr const char* kModuloRefused = "field ** exponent does not support a modulo argument";

// The arithmetic slots of a field class T. Forward only: a left operand of another class gets
// NotImplemented.
template <class T, class Ops, class Op>
PyObject* arith_slot(PyObject* a, PyObject* b) {
  const auto l = operand<T>(a);
  if (!l) return not_implemented();
  return new_instance(Ops::binary(**l, b, Op{}));
}

template <class T, class Ops>
PyObject* power_slot(PyObject* a, PyObject* b, PyObject* modulo) {
  const auto l = operand<T>(a);
  if (!l) return not_implemented();
  if (modulo != Py_None) type_error(kModuloRefused);
  return new_instance(Ops::binary(**l, b, kernel::pow{}));
}

template <class T, class Ops>
std::vector<PyType_Slot> arith_slots() {
  return {
      slot<Py_nb_add, &arith_slot<T, Ops, kernel::add>>(),
      slot<Py_nb_subtract, &arith_slot<T, Ops, kernel::sub>>(),
      slot<Py_nb_multiply, &arith_slot<T, Ops, kernel::mul>>(),
      slot<Py_nb_true_divide, &arith_slot<T, Ops, kernel::div>>(),
      slot<Py_nb_power, &power_slot<T, Ops>>(),
  };
}

// The in-place component updates add/sub/mul/div_to_component(component, scalar). Apply(value,
// name, op, x) changes the zones: a zone under its write lock, or every distinct zone of an
// aggregate.
constexpr const char* component_op_name(MapOp op) {
  switch (op) {
    case MapOp::Add: return "add_to_component";
    case MapOp::Subtract: return "sub_to_component";
    case MapOp::Multiply: return "mul_to_component";
    default: return "div_to_component";
  }
}

template <class T, MapOp Op>
constexpr auto kComponentUpdate = describe(component_op_name(Op), ClassName<T>::value, "component", "scalar");

template <class T, auto Apply, MapOp Op>
PyObject* component_update(PyObject* self, const Slots<2>& s) {
  Shared<T> v(self);
  const auto name = s.as<std::string>(0);
  const auto x = s.as<double>(1);
  Apply(*v, name, Op, x);
  return none();
}

template <class T, auto Apply, MapOp Op>
PyMethodDef component_update_def(const char* doc) {
  return method_def<&component_update<T, Apply, Op>, kComponentUpdate<T, Op>>(doc);
}

// The zone wording for a zone handle, the aggregate's (every zone that defines the component) else.
template <class T>
constexpr bool kIsZone = false;
template <class Z>
constexpr bool kIsZone<Handle<Z>> = true;

template <class T, auto Apply>
std::vector<PyMethodDef> component_update_methods() {
  if constexpr (kIsZone<T>) {
    return {
        component_update_def<T, Apply, MapOp::Add>("Add `scalar` to every value of `component` (in place)."),
        component_update_def<T, Apply, MapOp::Subtract>(
            "Subtract `scalar` from every value of `component` (in place)."),
        component_update_def<T, Apply, MapOp::Multiply>("Multiply every value of `component` by `scalar` (in place)."),
        component_update_def<T, Apply, MapOp::Divide>("Divide every value of `component` by `scalar` (in place)."),
    };
  } else {
    return {
        component_update_def<T, Apply, MapOp::Add>("Add `scalar` to `component` on every zone that defines it."),
        component_update_def<T, Apply, MapOp::Subtract>(
            "Subtract `scalar` from `component` on every zone that defines it."),
        component_update_def<T, Apply, MapOp::Multiply>("Multiply `component` by `scalar` on every zone that defines it."),
        component_update_def<T, Apply, MapOp::Divide>("Divide `component` by `scalar` on every zone that defines it."),
    };
  }
}

// Apply for a zone handle and for an aggregate (whose zones are changed through their handles;
// the zone list itself stays as it is).
template <class Z>
void update_zone(const Handle<Z>& zone, const std::string& name, MapOp op, double x) {
  zone.write()->update_component(name, op, x);
}
template <class A>
void update_aggregate(const A& field, const std::string& name, MapOp op, double x) {
  A zones = field;
  zones.update_component(name, op, x);
}

// A `components` argument: a str is one name, a sequence of str the names in order; anything
// else is a TypeError "components: expected a str or a list of str".
std::vector<std::string> extract_components(PyObject* obj);
struct Components {
  std::vector<std::string> names;
};
template <>
struct From<Components> {
  static Components convert(PyObject* o) { return {extract_components(o)}; }
};

// Parameters shared by the four field classes.
constexpr const char* extremum_method(Extremum w) { return w == Extremum::Largest ? "max" : "min"; }
template <class T, Extremum W>
constexpr auto kExtremum = describe(extremum_method(W), ClassName<T>::value, opt("component"));
template <class T>
constexpr auto kSum = describe("sum", ClassName<T>::value, "component");
template <class T>
constexpr auto kFilterComponents = describe("filter_components", ClassName<T>::value, "components");
template <class T>
constexpr auto kRenameComponent = describe("rename_component", ClassName<T>::value, "old", "new");
// The reductions and component selections of every field class: min, max, sum,
// filter_components and rename_component, with T's bodies and docstrings.
struct FieldQueryDocs {
  const char* min;
  const char* max;
  const char* sum;
  const char* filter_components;
  const char* rename_component;
};
template <class T, auto Min, auto Max, auto Sum, auto Filter, auto Rename>
std::vector<PyMethodDef> field_query_methods(const FieldQueryDocs& d) {
  return {
      method_def<Min, kExtremum<T, Extremum::Smallest>>(d.min),
      method_def<Max, kExtremum<T, Extremum::Largest>>(d.max),
      method_def<Sum, kSum<T>>(d.sum),
      method_def<Filter, kFilterComponents<T>>(d.filter_components),
      method_def<Rename, kRenameComponent<T>>(d.rename_component),
  };
}

template <class T>
constexpr auto kComponentIndex = describe("component_index", ClassName<T>::value, "name");

// A number operand: anything the interpreter reads as a float, a str excepted; none otherwise
// (the conversion's ordinary failure is dropped).
std::optional<double> number(PyObject* o);

// The band of a comparison slot: < and <= bound above, > and >= below.
ValueBand comparison_band(int op, double v);

// The comparison slot of a field class T: Mask(value, band) gives the 0/1 field. ==, != and
// an operand that is no number answer NotImplemented, so == stays identity.
template <class T, auto Mask>
PyObject* compare_slot(PyObject* self, PyObject* other, int op) {
  Shared<T> v(self);
  if (op == Py_EQ || op == Py_NE) return not_implemented();
  const auto x = number(other);
  if (!x) return not_implemented();
  return new_instance(Mask(*v, comparison_band(op, *x)));
}

// The bounds and the tested components of a mask or a selection.
struct BandArgs {
  std::optional<double> ge, gt, le, lt;
  ComponentSelection components;
};
template <class T>
constexpr auto kMask =
    describe("mask", ClassName<T>::value, opt("ge"), opt("gt"), opt("le"), opt("lt"), opt("components"));
// Slots first to first + 4 in the order ge, gt, le, lt, components (a bare str is refused).
template <std::size_t N>
BandArgs band_args(const Slots<N>& s, std::size_t first = 0) {
  BandArgs b;
  b.ge = s.template optional<double>(first);
  b.gt = s.template optional<double>(first + 1);
  b.le = s.template optional<double>(first + 2);
  b.lt = s.template optional<double>(first + 3);
  if (s.has(first + 4)) b.components = s.template as<std::vector<std::string>>(first + 4);
  return b;
}

// The band of the bounds (its refusal raised before any zone is read), then the 0/1 mask of
// every zone of an aggregate into new handles on the same supports.
template <class A>
A mask_aggregate(const A& field, const BandArgs& b) {
  const ValueBand band = ValueBand::from_bounds(b.ge, b.gt, b.le, b.lt);
  return field.mask(band, b.components);
}
// The same for one zone, read-locked while it is masked; the result in a new handle.
template <class Z>
Handle<Z> mask_zone(const Handle<Z>& zone, const BandArgs& b) {
  const ValueBand band = ValueBand::from_bounds(b.ge, b.gt, b.le, b.lt);
  Z masked = zone.read()->mask(band, b.components);
  return Handle<Z>::make(std::move(masked));
}

}  // namespace pym::py
