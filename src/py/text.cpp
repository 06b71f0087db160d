#include "py/text.hpp"

#include "py/binding/convert.hpp"

namespace pym::py {

DumpOptions parse_dump_options(const char* class_name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* pos[] = {"precision", "max_rows", "max_cols"};
  const ParameterDescription d{"dump", class_name, pos, 0};
  auto s = parse<3>(d, args, nargs, kwnames);
  DumpOptions o;
  if (s.passed(0)) {
    o.precision = arg("precision", [&] {
      const std::uint64_t p = to_uint64(s[0]);
      if (p > 65535) value_error("precision must be at most 65535, got " + std::to_string(p));
      return static_cast<std::size_t>(p);
    });
  }
  if (s.passed(1)) o.max_rows = arg("max_rows", [&] { return static_cast<std::size_t>(to_uint64(s[1])); });
  if (s.passed(2)) o.max_cols = arg("max_cols", [&] { return static_cast<std::size_t>(to_uint64(s[2])); });
  return o;
}

void py_print(const std::string& text) {
  Ref builtins = own(PyImport_ImportModule("builtins"));
  Ref print = own(PyObject_GetAttrString(builtins.get(), "print"));
  Ref s = own(from_text(text));
  Ref r = own(PyObject_CallFunctionObjArgs(print.get(), s.get(), nullptr));
}

}  // namespace pym::py
