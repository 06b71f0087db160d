// How a call gets in: parameter descriptions, argument parsing, the guarded entry every
// function, method, property and slot body goes through, and the registry of module functions.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "py/binding/errors.hpp"

namespace pym::py {

// One parameter: positional unless keyword-only; an optional one shows `default_text` in the
// signature ("None" when unset).
struct Parameter {
  const char* name = nullptr;
  bool optional = false;
  bool keyword_only = false;
  const char* default_text = nullptr;
  constexpr Parameter(const char* n) : name(n) {}  // NOLINT: a required positional parameter
  constexpr Parameter(const char* n, bool opt, bool kw, const char* def)
      : name(n), optional(opt), keyword_only(kw), default_text(def) {}
};
constexpr Parameter opt(const char* name, const char* default_text = "None") {
  return Parameter(name, true, false, default_text);
}
constexpr Parameter kw(const char* name, const char* default_text = "None") {
  return Parameter(name, true, true, default_text);
}
constexpr Parameter kw_required(const char* name) { return Parameter(name, false, true, nullptr); }

// The parameters of one callable; positional ones first, required before optional.
struct ParameterDescription {
  const char* function;
  const char* class_name;  // null for a module function or a constructor
  std::span<const Parameter> parameters;

  std::size_t size() const { return parameters.size(); }
  std::size_t positional() const;
  std::size_t required() const;
  std::string display_name() const;
  // "name(receiver, a, b=None, *, c=None)"; receiver may be null.
  std::string signature(const char* name, const char* receiver) const;
};

template <std::size_t N>
struct Parameters {
  static constexpr std::size_t count = N;
  const char* function;
  const char* class_name;
  std::array<Parameter, N> list;
  constexpr ParameterDescription view() const { return {function, class_name, std::span<const Parameter>(list)}; }
};

template <class... P>
constexpr Parameters<sizeof...(P)> describe(const char* function, const char* class_name, P... p) {
  return {function, class_name, {Parameter(p)...}};
}

// Converters of single arguments, specialised next to the conversions they use.
template <class T>
struct From;

// Argument slots: borrowed references, null where the argument was not passed.
template <std::size_t N>
struct Slots {
  ParameterDescription d{};
  std::array<PyObject*, N> v{};
  PyObject* operator[](std::size_t i) const { return v[i]; }
  bool has(std::size_t i) const { return v[i] != nullptr && v[i] != Py_None; }
  bool passed(std::size_t i) const { return v[i] != nullptr; }
  const char* name(std::size_t i) const { return d.parameters[i].name; }

  // Converts argument i with f(object); a failure gains the note naming the parameter.
  template <class F>
  auto read(std::size_t i, F&& f) const;
  // The module-function form of read (framed_arg).
  template <class F>
  auto framed(std::size_t i, F&& f) const;
  template <class T>
  T as(std::size_t i) const {
    return read(i, [](PyObject* o) { return From<T>::convert(o); });
  }
  // None when the argument is absent or None.
  template <class T>
  std::optional<T> optional(std::size_t i) const {
    if (!has(i)) return std::nullopt;
    return as<T>(i);
  }
};

// Fills slots (size d.size()) from a vectorcall; raises TypeError with the interpreter's wording.
void parse_arguments(const ParameterDescription& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** slots);
// The same from a tuple and a dict (constructors).
void parse_arguments(const ParameterDescription& d, PyObject* args, PyObject* kwargs, PyObject** slots);

template <std::size_t N>
Slots<N> parse(const Parameters<N>& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots<N> s{p.view()};
  parse_arguments(s.d, args, nargs, kwnames, s.v.data());
  return s;
}
template <std::size_t N>
Slots<N> parse(const Parameters<N>& p, PyObject* args, PyObject* kwargs) {
  Slots<N> s{p.view()};
  parse_arguments(s.d, args, kwargs, s.v.data());
  return s;
}

// Converts one argument; a failure keeps its exception and gains the note
// "while processing '<name>'".
template <class F>
auto arg(const char* name, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (IntOutOfRange& e) {
    if (e.parameter.empty()) e.parameter = name;
    throw;  // named in full, with its note, once the callable is known
  } catch (BorrowConflict& e) {
    if (e.parameter.empty()) e.parameter = name;
    throw;  // likewise
  } catch (...) {
    set_current_exception();
    add_note_to_current(std::string("while processing '") + name + "'");
    throw AlreadySet{};
  }
}

// The same for module functions: a TypeError is replaced by a new one naming the parameter,
// caused by the first (then the note is added); other exceptions keep their type and text.
template <class F>
auto framed_arg(const char* name, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (IntOutOfRange& e) {
    if (e.parameter.empty()) e.parameter = name;
    throw;  // named in full, with its note, once the callable is known
  } catch (BorrowConflict& e) {
    if (e.parameter.empty()) e.parameter = name;
    throw;  // likewise
  } catch (...) {
    set_current_exception();
    rename_type_error(name);
    add_note_to_current(std::string("while processing '") + name + "'");
    throw AlreadySet{};
  }
}

// Names the callable in an IntOutOfRange that argument `o` (null: unknown) raised, and in a
// refused borrow (a lock refused to a re-entrant call is one).
template <class F>
auto naming_callable(const ParameterDescription& d, PyObject* o, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (IntOutOfRange& e) {
    if (e.callable.empty()) {
      e.callable = d.display_name();
      e.item = e.item || (o != nullptr && !PyIndex_Check(o));
    }
    throw;
  } catch (BorrowConflict& e) {
    if (e.callable.empty()) e.callable = d.display_name();
    throw;
  } catch (const LockRefused& e) {
    throw BorrowConflict{e.container, e.change, d.display_name(), {}};
  }
}

template <std::size_t N>
template <class F>
auto Slots<N>::framed(std::size_t i, F&& f) const {
  return framed_arg(name(i), [&] { return naming_callable(d, v[i], [&] { return f(v[i]); }); });
}

template <std::size_t N>
template <class F>
auto Slots<N>::read(std::size_t i, F&& f) const {
  return arg(name(i), [&] { return naming_callable(d, v[i], [&] { return f(v[i]); }); });
}

// The guarded entry of a body: the interpreter calls Entry<Body>::call, which runs the body and
// turns any C++ exception into the interpreter's exception and the slot's failure value.
template <class R>
constexpr R failure_value() {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-1);
  }
}

template <auto Body>
struct Entry;
template <class R, class... A, R (*Body)(A...)>
struct Entry<Body> {
  static R call(A... a) noexcept { return guarded<R>([&]() -> R { return Body(a...); }, failure_value<R>()); }
};

// A type slot entered through the guarded entry.
template <int Id, auto Body>
PyType_Slot slot() {
  return PyType_Slot{Id, reinterpret_cast<void*>(&Entry<Body>::call)};
}

// Method and function bodies: Body(self, slots) for a parameter description, Body(self) without.
template <auto Body, const auto& P>
PyObject* parsed_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return naming_callable(P.view(), nullptr, [&] { return Body(self, parse(P, args, nargs, kwnames)); });
}
// The name a body without arguments was registered under (noarg_def, noarg_function_def), so a
// refused borrow names it: "Class.name()" for a method, of the receiver's class, "name()" for a
// module function.
template <auto Body>
inline const char* noarg_name = nullptr;
template <auto Body>
inline bool noarg_method = true;
template <auto Body>
PyObject* noarg_call(PyObject* self, PyObject*) {
  const auto callable = [self] {
    const std::string name = std::string(noarg_name<Body> ? noarg_name<Body> : "?") + "()";
    return noarg_method<Body> ? type_name(self) + "." + name : name;
  };
  try {
    return Body(self);
  } catch (BorrowConflict& e) {
    if (e.callable.empty()) e.callable = callable();
    throw;
  } catch (const LockRefused& e) {
    throw BorrowConflict{e.container, e.change, callable(), {}};
  }
}
template <auto Body, const auto& P>
PyObject* constructor_call(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return naming_callable(P.view(), nullptr, [&] { return Body(type, parse(P, args, kwargs)); });
}

// The docstring with the signature line the interpreter reads as __text_signature__; kept for the process.
const char* signed_doc(const std::string& signature, const char* doc);

template <auto Body, const auto& P>
PyMethodDef method_def(const char* doc, int extra_flags = 0) {
  const char* receiver = (extra_flags & METH_CLASS) ? "$cls" : "$self";
  return PyMethodDef{P.function,
                     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Entry<&parsed_call<Body, P>>::call)),
                     METH_FASTCALL | METH_KEYWORDS | extra_flags,
                     signed_doc(P.view().signature(P.function, receiver), doc)};
}
template <auto Body, const auto& P>
PyMethodDef function_def(const char* doc) {
  return PyMethodDef{P.function,
                     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Entry<&parsed_call<Body, P>>::call)),
                     METH_FASTCALL | METH_KEYWORDS, signed_doc(P.view().signature(P.function, nullptr), doc)};
}
template <auto Body>
PyMethodDef noarg_def(const char* name, const char* doc, int extra_flags = 0) {
  noarg_name<Body> = name;
  noarg_method<Body> = (extra_flags & METH_CLASS) == 0;
  const char* receiver = (extra_flags & METH_CLASS) ? "$cls" : "$self";
  return PyMethodDef{name, &Entry<&noarg_call<Body>>::call, METH_NOARGS | extra_flags,
                     signed_doc(std::string(name) + "(" + receiver + ")", doc)};
}
template <auto Body>
PyMethodDef noarg_function_def(const char* name, const char* doc) {
  noarg_name<Body> = name;
  noarg_method<Body> = false;
  return PyMethodDef{name, &Entry<&noarg_call<Body>>::call, METH_NOARGS, signed_doc(std::string(name) + "()", doc)};
}

// A constructor: the tp_new entry and the signature the class's docstring starts with.
struct Constructor {
  newfunc entry;
  std::string signature;
};
template <auto Body, const auto& P>
Constructor constructor() {
  return Constructor{&Entry<&constructor_call<Body, P>>::call, P.view().signature(P.function, nullptr)};
}

// Module functions, registered by the files that hold their bodies, each under its subject: the
// namespace of the package that groups it (a literal, "mesh" for pymavlor.mesh).
void register_function(PyMethodDef def, std::string_view subject);
const PyMethodDef* find_function(std::string_view name);
// The subject a function was registered under; empty when no function has that name.
std::string_view function_subject(std::string_view name);
// The names of every registered function, in registration order.
std::vector<std::string_view> registered_function_names();

struct FunctionRegistrar {
  FunctionRegistrar(PyMethodDef def, std::string_view subject) { register_function(def, subject); }
};

}  // namespace pym::py
