/*
 * Sorts the arguments of a Python call into one slot per parameter, and keeps the table of
 * functions offered to Python. Both forms of parse_arguments clear the slots, check the positional
 * count, place the positional arguments, match keywords by name and finally report what is
 * missing. A slot holds a borrowed pointer, or null for an argument not given, so slots are valid
 * only as long as the caller's arguments. The counts assume that keyword-only parameters come last
 * and that optional positional ones follow the required ones.
 */
#include "py/binding/dispatch.hpp"

#include <cstring>
#include <deque>
#include <string_view>
#include <vector>

namespace pym::py {

// Counts up to the first keyword-only parameter. For f(a, b=None, *, c) this gives 2, and
// required() gives 1.
std::size_t ParameterDescription::positional() const {
  std::size_t p = 0;
  while (p < parameters.size() && !parameters[p].keyword_only) ++p;
  return p;
}

std::size_t ParameterDescription::required() const {
  std::size_t r = 0;
  while (r < parameters.size() && !parameters[r].keyword_only && !parameters[r].optional) ++r;
  return r;
}

// Builds text such as "f(a, b=None, *, c)". The star goes in just before the first keyword-only
// parameter; without one, P equals the parameter count and the loop never writes it.
std::string ParameterDescription::signature(const char* name, const char* receiver) const {
  std::string s = std::string(name) + "(";
  bool first = true;
  const auto put = [&](std::string_view text) {
    if (!first) s += ", ";
    s += text;
    first = false;
  };
  if (receiver) put(receiver);
  const std::size_t P = positional();
  for (std::size_t k = 0; k < parameters.size(); ++k) {
    const Parameter& p = parameters[k];
    if (k == P) put("*");
    std::string text = p.name;
    if (p.optional) text += std::string("=") + (p.default_text ? p.default_text : "None");
    put(text);
  }
  return s + ")";
}

std::string ParameterDescription::display_name() const {
  std::string s;
  if (class_name) {
    s += class_name;
    s += '.';
  }
  s += function;
  s += "()";
  return s;
}

namespace {

// Gives 'a', then 'a' and 'b', then 'a', 'b', and 'c' for one, two and three names.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    s += '\'';
    s += names[i];
    s += '\'';
  }
  return s;
}

// The view points into the UTF-8 text cached in the str object, so it must not outlive s.
std::string_view utf8(PyObject* s) {
  Py_ssize_t n = 0;
  const char* c = PyUnicode_AsUTF8AndSize(s, &n);
  if (!c) throw_python_error();
  return {c, static_cast<std::size_t>(n)};
}

void fill_keyword(const ParameterDescription& d, std::string_view name, PyObject* value, PyObject** slots) {
  if (d.size() == 0) type_error(d.display_name() + " takes no keyword arguments");
  const std::size_t P = d.positional();
  // SIZE_MAX stands for "not found" and also ends both searches as soon as a name matches.
  std::size_t slot = SIZE_MAX;
  for (std::size_t k = P; k < d.size() && slot == SIZE_MAX; ++k)
    if (name == d.parameters[k].name) slot = k;
  for (std::size_t k = 0; k < P && slot == SIZE_MAX; ++k)
    if (name == d.parameters[k].name) slot = k;
  if (slot == SIZE_MAX)
    type_error(d.display_name() + " got an unexpected keyword argument '" + std::string(name) + "'");
  // Catches a parameter given both by position and by name, as in f(1, a=2). It relies on the
  // positional arguments having been placed first.
  if (slots[slot])
    type_error(d.display_name() + " got multiple values for argument '" + d.parameters[slot].name + "'");
  slots[slot] = value;
}

void finish(const ParameterDescription& d, std::size_t nargs, PyObject** slots) {
  const std::size_t required = d.required();
  // When the positional arguments already cover the required ones, nothing can be missing there
  // and the scan is skipped.
  if (nargs < required) {
    std::vector<const char*> missing;
    for (std::size_t k = 0; k < required; ++k)
      if (!slots[k]) missing.push_back(d.parameters[k].name);
    if (!missing.empty())
      type_error(d.display_name() + " missing " + std::to_string(missing.size()) + " required positional " +
                 (missing.size() == 1 ? "argument" : "arguments") + ": " + quoted_list(missing));
  }
  // Keyword-only parameters are reported separately, and only once no required positional one is
  // missing, since type_error above does not return.
  std::vector<const char*> missing;
  for (std::size_t k = d.positional(); k < d.size(); ++k)
    if (!d.parameters[k].optional && !slots[k]) missing.push_back(d.parameters[k].name);
  if (!missing.empty())
    type_error(d.display_name() + " missing " + std::to_string(missing.size()) + " required keyword " +
               (missing.size() == 1 ? "argument" : "arguments") + ": " + quoted_list(missing));
}

// With one required and two positional parameters, three arguments give "takes from 1 to 2
// positional arguments but 3 were given".
void check_positional_count(const ParameterDescription& d, std::size_t nargs) {
  const std::size_t P = d.positional();
  if (nargs <= P) return;
  const std::size_t required = d.required();
  std::string m = d.display_name();
  if (required == P) {
    m += " takes " + std::to_string(P);
  } else {
    m += " takes from " + std::to_string(required) + " to " + std::to_string(P);
  }
  m += " positional arguments but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given";
  type_error(m);
}

}  // namespace

// The vectorcall form: `args` holds the positional values followed by the keyword values, and
// kwnames[k] names args[nargs_in + k].
void parse_arguments(const ParameterDescription& d, PyObject* const* args, Py_ssize_t nargs_in, PyObject* kwnames,
                     PyObject** slots) {
  const auto nargs = static_cast<std::size_t>(nargs_in);
  for (std::size_t i = 0; i < d.size(); ++i) slots[i] = nullptr;
  // Must come before the copy below: the slots have room for d.size() pointers, and surplus
  // arguments would be written past them.
  check_positional_count(d, nargs);
  for (std::size_t i = 0; i < nargs; ++i) slots[i] = args[i];
  if (kwnames) {
    const Py_ssize_t nk = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nk; ++k)
      fill_keyword(d, utf8(PyTuple_GetItem(kwnames, k)), args[nargs_in + k], slots);
  }
  finish(d, nargs, slots);
}

// The tuple and dict form of the same binding; either may be null, which counts as empty.
void parse_arguments(const ParameterDescription& d, PyObject* args, PyObject* kwargs, PyObject** slots) {
  for (std::size_t i = 0; i < d.size(); ++i) slots[i] = nullptr;
  const Py_ssize_t n = args ? PyTuple_Size(args) : 0;
  check_positional_count(d, static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) slots[i] = PyTuple_GetItem(args, i);
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) fill_keyword(d, utf8(key), value, slots);
  }
  finish(d, static_cast<std::size_t>(n), slots);
}

namespace {
struct RegisteredFunction {
  PyMethodDef def;
  std::string_view subject;
};
// A local static is built on first use, so registrations made while other files initialise their
// globals find the table ready.
std::deque<RegisteredFunction>& function_table() {
  static std::deque<RegisteredFunction> t;  // stable addresses: the interpreter keeps pointers to them
  return t;
}
// Compares the text of the names in registration order, so the first of two equal names wins.
const RegisteredFunction* find_registered(std::string_view name) {
  for (const RegisteredFunction& f : function_table())
    if (name == f.def.ml_name) return &f;
  return nullptr;
}
}  // namespace

void register_function(PyMethodDef def, std::string_view subject) { function_table().push_back({def, subject}); }

std::vector<std::string_view> registered_function_names() {
  std::vector<std::string_view> v;
  for (const RegisteredFunction& f : function_table()) v.emplace_back(f.def.ml_name);
  return v;
}

// The "--" line after the signature is the form in which CPython splits a docstring into
// __text_signature__ and __doc__. Each call stores another text that is kept until the process
// ends.
const char* signed_doc(const std::string& signature, const char* doc) {
  static std::deque<std::string> texts;  // stable addresses: the interpreter keeps pointers to them
  texts.push_back(signature + "\n--\n\n" + (doc ? doc : ""));
  return texts.back().c_str();
}

// Returns null for an unknown name; otherwise a pointer into the table, which stays valid as more
// functions are added.
const PyMethodDef* find_function(std::string_view name) {
  const RegisteredFunction* f = find_registered(name);
  return f ? &f->def : nullptr;
}

// An unknown name gives an empty view, the same answer as a function registered with an empty
// subject.
std::string_view function_subject(std::string_view name) {
  const RegisteredFunction* f = find_registered(name);
  return f ? f->subject : std::string_view();
}

}  // namespace pym::py
