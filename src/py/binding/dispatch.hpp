// How a call gets in: parameter descriptions, argument parsing, trampolines and
// the registry of module functions.
#pragma once
#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "py/binding/errors.hpp"

namespace pym::py {

struct KeywordOnly {
  const char* name;
  bool required;
};

struct ParameterDescription {
  const char* function;
  const char* class_name;  // null for a module function
  std::span<const char* const> positional;
  std::size_t required;
  std::span<const KeywordOnly> keyword_only = {};

  std::size_t size() const { return positional.size() + keyword_only.size(); }
  std::string display_name() const;
};

// Argument slots: borrowed references, null where the argument was not passed.
template <std::size_t N>
struct Slots {
  std::array<PyObject*, N> v{};
  PyObject* operator[](std::size_t i) const { return v[i]; }
  bool has(std::size_t i) const { return v[i] != nullptr && v[i] != Py_None; }
  bool passed(std::size_t i) const { return v[i] != nullptr; }
};

// Fills slots (size d.size()) from a vectorcall; raises TypeError with the interpreter's wording.
void parse_arguments(const ParameterDescription& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** slots);
// The same from a tuple and a dict (constructors).
void parse_arguments(const ParameterDescription& d, PyObject* args, PyObject* kwargs, PyObject** slots);

template <std::size_t N>
Slots<N> parse(const ParameterDescription& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots<N> s;
  if (d.size() != N) throw Panic("parameter description and slots disagree");
  parse_arguments(d, args, nargs, kwnames, s.v.data());
  return s;
}
template <std::size_t N>
Slots<N> parse(const ParameterDescription& d, PyObject* args, PyObject* kwargs) {
  Slots<N> s;
  if (d.size() != N) throw Panic("parameter description and slots disagree");
  parse_arguments(d, args, kwargs, s.v.data());
  return s;
}

// Converts one argument; a failure keeps its exception and gains the note
// "while processing '<name>'".
template <class F>
auto arg(const char* name, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    set_current_exception();
    add_note_to_current(std::string("while processing '") + name + "'");
    throw AlreadySet{};
  }
}

using FastBody = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
using NoArgBody = PyObject* (*)(PyObject* self);

template <FastBody B>
PyObject* fast_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] { return B(self, args, nargs, kwnames); });
}
template <NoArgBody B>
PyObject* noarg_trampoline(PyObject* self, PyObject*) {
  return guard([&] { return B(self); });
}

using NewBody = PyObject* (*)(PyTypeObject* type, PyObject* args, PyObject* kwargs);
template <NewBody B>
PyObject* new_trampoline(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] { return B(type, args, kwargs); });
}

template <FastBody B>
PyMethodDef fast_def(const char* name, const char* doc, int extra_flags = 0) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_trampoline<B>)),
                     METH_FASTCALL | METH_KEYWORDS | extra_flags, doc};
}
template <NoArgBody B>
PyMethodDef noarg_def(const char* name, const char* doc, int extra_flags = 0) {
  return PyMethodDef{name, &noarg_trampoline<B>, METH_NOARGS | extra_flags, doc};
}

// Module functions, registered by the files that hold their bodies.
void register_function(PyMethodDef def);
const PyMethodDef* find_function(std::string_view name);

struct FunctionRegistrar {
  explicit FunctionRegistrar(PyMethodDef def) { register_function(def); }
};

}  // namespace pym::py
