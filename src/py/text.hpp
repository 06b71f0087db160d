// Text views at the Python boundary: dump options, printing through Python's print,
// and the repr/str slot entries.
#pragma once
#include <string>

#include "dump/table.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/types.hpp"

namespace pym::py {

// Reads dump(precision=3, max_rows=20, max_cols=12).
DumpOptions parse_dump_options(const char* class_name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Prints through builtins.print, so a replaced print or a capture sees it.
void py_print(const std::string& text);

// dump(...) method body for class T with text function Text.
template <class T, std::string (*Text)(const T&, const DumpOptions&)>
PyObject* dump_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const DumpOptions opt = parse_dump_options(ClassName<T>::value, args, nargs, kwnames);
  std::string text;
  {
    Shared<T> v(self);
    text = Text(*v, opt);
  }
  py_print(text);
  return none();
}

// repr/str slot for class T with text function Text.
template <class T, std::string (*Text)(const T&)>
PyObject* text_slot(PyObject* self) {
  return guard([&] {
    Shared<T> v(self);
    const std::string s = Text(*v);
    return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
  });
}

inline constexpr const char* kDumpDoc =
    "dump($self, precision=3, max_rows=20, max_cols=12)\n--\n\n"
    "Print the full content as text tables (reals with `precision` digits; tables cut to `max_rows` rows and "
    "`max_cols` columns).";

template <class T, std::string (*Text)(const T&, const DumpOptions&)>
PyMethodDef dump_def() {
  return fast_def<&dump_method<T, Text>>("dump", kDumpDoc);
}

}  // namespace pym::py
