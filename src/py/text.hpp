// Text views at the Python boundary: dump options, printing through Python's print,
// and the repr/str slot entries.
#pragma once
#include <string>

#include "dump/table.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/types.hpp"

namespace pym::py {

// Reads dump(precision=3, max_rows=20, max_cols=12).
DumpOptions read_dump_options(const Slots<3>& s);
template <class T>
constexpr auto kDumpParameters =
    describe("dump", ClassName<T>::value, opt("precision", "3"), opt("max_rows", "20"), opt("max_cols", "12"));
// Prints through builtins.print, so a replaced print or a capture sees it.
void py_print(const std::string& text);

// dump(...) method body for class T with text function Text.
template <class T, std::string (*Text)(const T&, const DumpOptions&)>
PyObject* dump_method(PyObject* self, const Slots<3>& s) {
  const DumpOptions opt = read_dump_options(s);
  std::string text;
  {
    Shared<T> v(self);
    text = Text(*v, opt);
  }
  py_print(text);
  return none();
}

// repr/str slot body for class T with text function Text.
template <class T, std::string (*Text)(const T&)>
PyObject* text_slot(PyObject* self) {
  std::string s;
  {
    Shared<T> v(self);
    s = Text(*v);
  }
  return from_text(s);
}

// The repr and str slots of class T.
template <class T, std::string (*Repr)(const T&), std::string (*Str)(const T&)>
std::vector<PyType_Slot> text_slots() {
  return {slot<Py_tp_repr, &text_slot<T, Repr>>(), slot<Py_tp_str, &text_slot<T, Str>>()};
}

inline constexpr const char* kDumpDoc =
    "Print the full content as text tables (reals with `precision` digits; tables cut to `max_rows` rows and "
    "`max_cols` columns).";

// The dump text of the views of one zone, space or element.
inline constexpr const char* kViewDumpDoc =
    "Print the full content (third display level) to stdout: values /\n"
    "topology, beyond `repr`'s bounded structure. Returns nothing.";

template <class T, std::string (*Text)(const T&, const DumpOptions&)>
PyMethodDef dump_def(const char* doc = kDumpDoc) {
  return method_def<&dump_method<T, Text>, kDumpParameters<T>>(doc);
}

}  // namespace pym::py
