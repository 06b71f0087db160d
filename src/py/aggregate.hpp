// Members shared by the aggregate classes (an ordered list of zone handles): unit(),
// add_sub(sub), add_subs(other), len() and the `|` slot.
#pragma once
#include <type_traits>
#include <vector>

#include "containers/aggregate.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/types.hpp"

namespace pym::py {

// Agg: the aggregate value (size(), subs(), add_sub(handle)); Sub: the zone handle type.
template <class Agg, class Sub>
PyObject* aggregate_unit(PyObject* self) {
  Shared<Agg> a(self);
  return new_instance(Sub(unit(*a)));
}

template <class Agg>
constexpr auto kAddSub = describe("add_sub", ClassName<Agg>::value, "sub");
template <class Agg>
constexpr auto kAddSubs = describe("add_subs", ClassName<Agg>::value, "other");

// Appends one zone, or every zone of another aggregate in order, repeats included; the zones
// appended before a refused one stay.
template <class Agg, class Arg>
PyObject* aggregate_append(PyObject* self, const Slots<1>& s) {
  Exclusive<Agg> a(self);
  const auto x = s.as<Shared<Arg>>(0);
  if constexpr (std::is_same_v<Arg, Agg>) {
    for (const auto& h : x->subs()) a->add_sub(h);
  } else {
    a->add_sub(*x);
  }
  return none();
}

template <class Agg>
Py_ssize_t aggregate_len(PyObject* self) {
  return static_cast<Py_ssize_t>(Shared<Agg>(self)->size());
}

template <class Agg, class Sub>
std::vector<PyMethodDef> aggregate_methods(const char* unit_doc = "The only zone of a one-zone aggregate.",
                                           const char* add_sub_doc = "Append a zone in place.",
                                           const char* add_subs_doc = "Append every zone of `other` in place.") {
  return {
      noarg_def<&aggregate_unit<Agg, Sub>>("unit", unit_doc),
      method_def<&aggregate_append<Agg, Sub>, kAddSub<Agg>>(add_sub_doc),
      method_def<&aggregate_append<Agg, Agg>, kAddSubs<Agg>>(add_subs_doc),
  };
}

// The `|` slot of an aggregate and of its zones (one entry for both classes): zone | zone gives
// Pair(a, b), aggregate | aggregate Both(a, b), aggregate | zone WithSub(a, b) and
// zone | aggregate SubWith(a, b); anything else NotImplemented.
template <class Agg, class Sub, auto Pair, auto Both, auto WithSub, auto SubWith>
PyObject* compose(PyObject* a, PyObject* b) {
  if (auto l = operand<Sub>(a)) {
    if (auto r = operand<Sub>(b)) return new_instance(Pair(**l, **r));
    if (auto r = operand<Agg>(b)) return new_instance(SubWith(**l, **r));
  } else if (auto l = operand<Agg>(a)) {
    if (auto r = operand<Agg>(b)) return new_instance(Both(**l, **r));
    if (auto r = operand<Sub>(b)) return new_instance(WithSub(**l, **r));
  }
  return not_implemented();
}

}  // namespace pym::py
