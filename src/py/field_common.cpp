#include "py/field_common.hpp"

#include "py/binding/convert.hpp"

namespace pym::py {

namespace {
constexpr const char* kComponentsExpected = "components: expected a str or a list of str";
}  // namespace

std::vector<std::string> extract_components(PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    if (auto name = attempt([&] { return to_text(obj); })) return {std::move(*name)};
    type_error(kComponentsExpected);
  }
  if (auto names = attempt([&] { return to_text_list(obj); })) return std::move(*names);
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
    default: return ValueBand::at_least(v);
  }
}

BandArgs read_band_args(PyObject* const* slots) {
  static constexpr const char* names[] = {"ge", "gt", "le", "lt"};
  BandArgs b;
  std::optional<double>* const bounds[] = {&b.ge, &b.gt, &b.le, &b.lt};
  for (std::size_t i = 0; i < 4; ++i) {
    PyObject* o = slots[i];
    if (o && o != Py_None) *bounds[i] = arg(names[i], [&] { return to_float(o); });
  }
  if (slots[4] && slots[4] != Py_None) b.components = arg("components", [&] { return to_text_list(slots[4]); });
  return b;
}

BandArgs band_args(const char* fn, const char* cls, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"ge", "gt", "le", "lt", "components"};
  const ParameterDescription d{fn, cls, pos, 0};
  auto s = parse<5>(d, args, n, kw);
  return read_band_args(s.v.data());
}

}  // namespace pym::py
