// Members shared by the aggregate classes (an ordered list of zone handles): unit(),
// add_sub(sub), add_subs(other) and len().
#pragma once
#include <string>

#include "py/binding/convert.hpp"
#include "py/binding/types.hpp"

namespace pym::py {

// Agg: the aggregate value (size(), subs(), add_sub(handle)); Sub: the zone handle type.
template <class Agg, class Sub, const char* UnitWord>
PyObject* aggregate_unit(PyObject* self) {
  Shared<Agg> a(self);
  if (a->size() != 1)
    fail(std::string("expected a unitary ") + ClassName<Agg>::value + " (exactly one " + UnitWord + "), found " +
         std::to_string(a->size()));
  return new_instance(Sub(a->subs()[0]));
}

template <class Agg, class Sub>
PyObject* aggregate_add_sub(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"sub"};
  static constexpr ParameterDescription d{"add_sub", ClassName<Agg>::value, pos, 1};
  auto s = parse<1>(d, args, n, kw);
  Exclusive<Agg> a(self);
  auto sub = arg("sub", [&] { return extract<Sub>(s[0]); });
  a->add_sub(*sub);
  return none();
}

// Appends every zone of `other` in order, repeats included; the zones appended before a
// refused one stay.
template <class Agg, class Sub>
PyObject* aggregate_add_subs(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  static constexpr const char* pos[] = {"other"};
  static constexpr ParameterDescription d{"add_subs", ClassName<Agg>::value, pos, 1};
  auto s = parse<1>(d, args, n, kw);
  Exclusive<Agg> a(self);
  auto other = arg("other", [&] { return extract<Agg>(s[0]); });
  for (const Sub& h : other->subs()) a->add_sub(h);
  return none();
}

template <class Agg>
Py_ssize_t aggregate_len(PyObject* self) {
  return guard_size([&] { return static_cast<Py_ssize_t>(Shared<Agg>(self)->size()); });
}

template <class Agg, class Sub, const char* UnitWord>
std::vector<PyMethodDef> aggregate_methods() {
  return {
      noarg_def<&aggregate_unit<Agg, Sub, UnitWord>>("unit", "unit($self)\n--\n\nThe only zone of a one-zone aggregate."),
      fast_def<&aggregate_add_sub<Agg, Sub>>("add_sub", "add_sub($self, sub)\n--\n\nAppend a zone in place."),
      fast_def<&aggregate_add_subs<Agg, Sub>>("add_subs",
                                              "add_subs($self, other)\n--\n\nAppend every zone of `other` in place."),
  };
}

}  // namespace pym::py
