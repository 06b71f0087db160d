/*
 * Turns the optional arguments of a dump call into DumpOptions and hands finished text to whatever
 * builtins.print is at that moment.
 */
#include "py/text.hpp"

#include "py/binding/convert.hpp"

namespace pym::py {

DumpOptions read_dump_options(const Slots<3>& s) {
  DumpOptions o;
  if (s.passed(0)) {
    o.precision = s.read(0, [](PyObject* x) {
      const std::uint64_t p = to_uint64(x);
      // Inclusive bound: 65535 passes, 65536 raises.
      if (p > 65535) value_error("precision must be at most 65535, got " + std::to_string(p));
      return static_cast<std::size_t>(p);
    });
  }
  if (s.passed(1)) o.max_rows = s.as<std::uint64_t>(1);
  if (s.passed(2)) o.max_cols = s.as<std::uint64_t>(2);
  return o;
}

void py_print(const std::string& text) {
  Ref builtins = own(PyImport_ImportModule("builtins"));
  Ref print = own(PyObject_GetAttrString(builtins.get(), "print"));
  Ref s = own(from_text(text));
  // The nullptr marks the end of the argument list.
  Ref r = own(PyObject_CallFunctionObjArgs(print.get(), s.get(), nullptr));
}

}  // namespace pym::py
