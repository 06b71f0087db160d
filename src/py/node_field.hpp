// Python classes NodeField and SubNodeField.
#pragma once
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "containers/node_field.hpp"
#include "py/binding/convert.hpp"
#include "py/classes.hpp"

PYM_CLASS_NAME(pym::SubNodeFieldHandle, "SubNodeField");
PYM_CLASS_NAME(pym::NodeField, "NodeField");

namespace pym::py::node_fields {

// A str gives one name, a sequence of str its names in order; anything else none.
std::optional<std::vector<std::string>> component_names(PyObject* o);
// The same, anything else refused with TypeError "components: expected a str or a list of str".
std::vector<std::string> extract_component_list(PyObject* o);

// The id of a node of `coords`; "mismatched Coords" for a node of another Coords.
std::uint32_t node_id_on(const Node& node, const CoordsHandle& coords);
// The Coords of a zone's support.
CoordsHandle zone_coords(const SubNodeFieldHandle& zone);

// Operator functions of the arithmetic slots.
inline double add(double a, double b) { return a + b; }
inline double subtract(double a, double b) { return a - b; }
inline double multiply(double a, double b) { return a * b; }
inline double divide(double a, double b) { return a / b; }
inline double power(double a, double b) { return std::pow(a, b); }

inline constexpr const char* kModuloRefused = "field ** exponent does not support a modulo argument";

// Element-wise functions of the math methods.
inline double abs_of(double v) { return std::fabs(v); }
inline double sqrt_of(double v) { return std::sqrt(v); }
inline double exp_of(double v) { return std::exp(v); }
inline double log_of(double v) { return std::log(v); }
inline double log10_of(double v) { return std::log10(v); }
inline double sin_of(double v) { return std::sin(v); }
inline double cos_of(double v) { return std::cos(v); }
inline double tan_of(double v) { return std::tan(v); }
inline double sinh_of(double v) { return std::sinh(v); }
inline double cosh_of(double v) { return std::cosh(v); }
inline double tanh_of(double v) { return std::tanh(v); }

template <PyObject* (*Map)(PyObject*, RealFn), RealFn F>
PyObject* math_body(PyObject* self) {
  return Map(self, F);
}

// The eleven math methods of a field class whose body is Map(self, f).
template <PyObject* (*Map)(PyObject*, RealFn)>
std::vector<PyMethodDef> math_methods() {
  return {
      noarg_def<&math_body<Map, &abs_of>>("abs", "abs($self)\n--\n\nElement-wise absolute value of a field."),
      noarg_def<&math_body<Map, &sqrt_of>>("sqrt",
                                           "sqrt($self)\n--\n\nElement-wise square root of a field (`nan` for "
                                           "negatives)."),
      noarg_def<&math_body<Map, &exp_of>>("exp", "exp($self)\n--\n\nElement-wise exponential `eˣ` of a field."),
      noarg_def<&math_body<Map, &log_of>>("log",
                                          "log($self)\n--\n\nElement-wise natural logarithm of a field (`-inf`/`nan` "
                                          "for ≤ 0)."),
      noarg_def<&math_body<Map, &log10_of>>("log10", "log10($self)\n--\n\nElement-wise base-10 logarithm of a field."),
      noarg_def<&math_body<Map, &sin_of>>("sin", "sin($self)\n--\n\nElement-wise sine of a field (radians)."),
      noarg_def<&math_body<Map, &cos_of>>("cos", "cos($self)\n--\n\nElement-wise cosine of a field (radians)."),
      noarg_def<&math_body<Map, &tan_of>>("tan", "tan($self)\n--\n\nElement-wise tangent of a field (radians)."),
      noarg_def<&math_body<Map, &sinh_of>>("sinh", "sinh($self)\n--\n\nElement-wise hyperbolic sine of a field."),
      noarg_def<&math_body<Map, &cosh_of>>("cosh", "cosh($self)\n--\n\nElement-wise hyperbolic cosine of a field."),
      noarg_def<&math_body<Map, &tanh_of>>("tanh", "tanh($self)\n--\n\nElement-wise hyperbolic tangent of a field."),
  };
}

}  // namespace pym::py::node_fields
