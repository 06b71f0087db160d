/*
 * Turns Python arguments of the field classes into C++ values: component names, number operands
 * and comparison bounds.
 */
#include "py/field_common.hpp"

#include "py/binding/convert.hpp"

namespace pym::py {

namespace {
constexpr const char* kComponentsExpected = "components: expected a str or a list of str";
}  // namespace

std::vector<std::string> extract_components(PyObject* obj) {
  if (auto names = to_names(obj)) return std::move(*names);
  type_error(kComponentsExpected);
}

std::optional<double> number(PyObject* o) {
  if (PyUnicode_Check(o)) return std::nullopt;
  return attempt([&] { return to_float(o); });
}

ValueBand comparison_band(int op, double v) {
  switch (op) {
    case Py_LT: return ValueBand::below(v);
    case Py_LE: return ValueBand::at_most(v);
    case Py_GT: return ValueBand::above(v);
    // Reached by Py_GE. Py_EQ and Py_NE would land here too, so a caller must answer them first,
    // as compare_slot does.
    default: return ValueBand::at_least(v);
  }
}

}  // namespace pym::py
