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

// Functions applied to every stored value by the math methods and module functions.
namespace kernel {
inline double abs(double v) { return std::fabs(v); }
inline double sqrt(double v) { return std::sqrt(v); }
inline double exp(double v) { return std::exp(v); }
inline double log(double v) { return std::log(v); }
inline double log10(double v) { return std::log10(v); }
inline double cos(double v) { return std::cos(v); }
inline double sin(double v) { return std::sin(v); }
inline double tan(double v) { return std::tan(v); }
inline double cosh(double v) { return std::cosh(v); }
inline double sinh(double v) { return std::sinh(v); }
inline double tanh(double v) { return std::tanh(v); }

// The field's value v on the left, the operand s on the right.
inline double add(double v, double s) { return v + s; }
inline double sub(double v, double s) { return v - s; }
inline double mul(double v, double s) { return v * s; }
inline double div(double v, double s) { return v / s; }
inline double pow(double v, double s) { return std::pow(v, s); }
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

template <PyObject* (*Map)(PyObject*, RealFn), RealFn F>
PyObject* math_body(PyObject* self) {
  return Map(self, F);
}

// The eleven math methods of a field class whose body is Map(self, f).
template <PyObject* (*Map)(PyObject*, RealFn)>
std::vector<PyMethodDef> field_math_methods() {
#define PYM_MATH_DEF(name, doc) noarg_def<&math_body<Map, &kernel::name>>(#name, #name "($self)\n--\n\n" doc),
  return {PYM_FIELD_MATH(PYM_MATH_DEF)};
#undef PYM_MATH_DEF
}

inline constexpr const char* kModuloRefused = "field ** exponent does not support a modulo argument";

// The arithmetic slots of a field class T: Binary(left, right operand, op) gives the result
// value (a new object's value), or raises for an unsupported right operand. Forward only: a
// left operand of another class gets NotImplemented.
template <class T, auto Binary, BinaryOp Op>
PyObject* arith_slot(PyObject* a, PyObject* b) {
  return guard([&] {
    const auto l = operand<T>(a);
    if (!l) return not_implemented();
    return new_instance(Binary(**l, b, Op));
  });
}

template <class T, auto Binary>
PyObject* power_slot(PyObject* a, PyObject* b, PyObject* modulo) {
  return guard([&] {
    const auto l = operand<T>(a);
    if (!l) return not_implemented();
    if (modulo != Py_None) type_error(kModuloRefused);
    return new_instance(Binary(**l, b, &kernel::pow));
  });
}

template <class T, auto Binary>
std::vector<PyType_Slot> arith_slots() {
  return {
      {Py_nb_add, reinterpret_cast<void*>(&arith_slot<T, Binary, &kernel::add>)},
      {Py_nb_subtract, reinterpret_cast<void*>(&arith_slot<T, Binary, &kernel::sub>)},
      {Py_nb_multiply, reinterpret_cast<void*>(&arith_slot<T, Binary, &kernel::mul>)},
      {Py_nb_true_divide, reinterpret_cast<void*>(&arith_slot<T, Binary, &kernel::div>)},
      {Py_nb_power, reinterpret_cast<void*>(&power_slot<T, Binary>)},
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

template <class T, auto Apply, MapOp Op>
PyObject* component_update(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"component", "scalar"};
  static constexpr ParameterDescription d{component_op_name(Op), ClassName<T>::value, pos, 2};
  auto s = parse<2>(d, args, n, kw);
  Shared<T> v(self);
  const std::string name = arg("component", [&] { return to_text(s[0]); });
  const double x = arg("scalar", [&] { return to_float(s[1]); });
  Apply(*v, name, Op, x);
  return none();
}

template <class T, auto Apply>
std::vector<PyMethodDef> component_update_methods() {
  return {
      fast_def<&component_update<T, Apply, MapOp::Add>>(
          "add_to_component",
          "add_to_component($self, component, scalar)\n--\n\nAdd `scalar` to every value of `component` (in place)."),
      fast_def<&component_update<T, Apply, MapOp::Subtract>>(
          "sub_to_component",
          "sub_to_component($self, component, scalar)\n--\n\nSubtract `scalar` from every value of `component` (in "
          "place)."),
      fast_def<&component_update<T, Apply, MapOp::Multiply>>(
          "mul_to_component",
          "mul_to_component($self, component, scalar)\n--\n\nMultiply every value of `component` by `scalar` (in "
          "place)."),
      fast_def<&component_update<T, Apply, MapOp::Divide>>(
          "div_to_component",
          "div_to_component($self, component, scalar)\n--\n\nDivide every value of `component` by `scalar` (in "
          "place)."),
  };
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

// Runs f; a Python exception of the Exception family (or a refused conversion) gives none.
template <class F>
auto attempt(F&& f) -> std::optional<decltype(f())> {
  try {
    return f();
  } catch (const PyError&) {
    return std::nullopt;
  } catch (const AlreadySet&) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    PyErr_Clear();
    return std::nullopt;
  }
}

// A number operand: anything the interpreter reads as a float, a str excepted; none otherwise
// (the conversion's ordinary failure is dropped).
std::optional<double> number(PyObject* o);

// The band of a comparison slot: < and <= bound above, > and >= below.
ValueBand comparison_band(int op, double v);

// The comparison slot of a field class T: Mask(value, band) gives the 0/1 field. ==, != and
// an operand that is no number answer NotImplemented, so == stays identity.
template <class T, auto Mask>
PyObject* compare_slot(PyObject* self, PyObject* other, int op) {
  return guard([&] {
    Shared<T> v(self);
    if (op == Py_EQ || op == Py_NE) return not_implemented();
    const auto x = number(other);
    if (!x) return not_implemented();
    return new_instance(Mask(*v, comparison_band(op, *x)));
  });
}

// The bounds and the tested components of a mask or a selection.
struct BandArgs {
  std::optional<double> ge, gt, le, lt;
  ComponentSelection components;
};
// Read from five slots in the order ge, gt, le, lt, components; a bare str is refused as
// components.
BandArgs read_band_args(PyObject* const* slots);
// The arguments of a mask or select method: (ge=None, gt=None, le=None, lt=None, components=None).
BandArgs band_args(const char* fn, const char* cls, PyObject* const* args, Py_ssize_t n, PyObject* kw);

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
