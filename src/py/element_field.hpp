// Python classes ElementField and SubElementField, and the pieces the module functions on
// fields share with them: the value kernels, the components argument and the mask bodies.
#pragma once
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "containers/element_field.hpp"
#include "py/classes.hpp"

PYM_CLASS_NAME(pym::SubElementFieldHandle, "SubElementField");
PYM_CLASS_NAME(pym::ElementField, "ElementField");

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

// A `components` argument: a str is one name, a sequence of str the names in order; anything
// else is a TypeError "components: expected a str or a list of str".
std::vector<std::string> extract_components(PyObject* obj);

// The band of ge/gt/le/lt (its refusal raised as RuntimeError), then the mask of every zone
// into new handles.
ElementField mask_element_field_impl(const ElementField& field, std::optional<double> ge, std::optional<double> gt,
                                     std::optional<double> le, std::optional<double> lt,
                                     const ComponentSelection& components);
// The same for one zone, read-locked while it is masked; the result in a new handle.
SubElementFieldHandle mask_sub_element_field_impl(const SubElementFieldHandle& zone, std::optional<double> ge,
                                                  std::optional<double> gt, std::optional<double> le,
                                                  std::optional<double> lt, const ComponentSelection& components);

}  // namespace pym::py
