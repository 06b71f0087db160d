#include "py/binding/dispatch.hpp"

#include <cstring>
#include <deque>
#include <string_view>
#include <vector>

namespace pym::py {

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

std::string_view utf8(PyObject* s) {
  Py_ssize_t n = 0;
  const char* c = PyUnicode_AsUTF8AndSize(s, &n);
  if (!c) throw_python_error();
  return {c, static_cast<std::size_t>(n)};
}

void fill_keyword(const ParameterDescription& d, std::string_view name, PyObject* value, PyObject** slots) {
  const std::size_t P = d.positional.size();
  std::size_t slot = SIZE_MAX;
  const char* canonical = nullptr;
  for (std::size_t k = 0; k < d.keyword_only.size() && slot == SIZE_MAX; ++k) {
    if (name == d.keyword_only[k].name) {
      slot = P + k;
      canonical = d.keyword_only[k].name;
    }
  }
  for (std::size_t k = 0; k < P && slot == SIZE_MAX; ++k) {
    if (name == d.positional[k]) {
      slot = k;
      canonical = d.positional[k];
    }
  }
  if (slot == SIZE_MAX)
    type_error(d.display_name() + " got an unexpected keyword argument '" + std::string(name) + "'");
  if (slots[slot]) type_error(d.display_name() + " got multiple values for argument '" + canonical + "'");
  slots[slot] = value;
}

void finish(const ParameterDescription& d, std::size_t nargs, PyObject** slots) {
  if (nargs < d.required) {
    std::vector<const char*> missing;
    for (std::size_t k = 0; k < d.required; ++k)
      if (!slots[k]) missing.push_back(d.positional[k]);
    if (!missing.empty())
      type_error(d.display_name() + " missing " + std::to_string(missing.size()) + " required positional " +
                 (missing.size() == 1 ? "argument" : "arguments") + ": " + quoted_list(missing));
  }
  std::vector<const char*> missing;
  for (std::size_t k = 0; k < d.keyword_only.size(); ++k)
    if (d.keyword_only[k].required && !slots[d.positional.size() + k]) missing.push_back(d.keyword_only[k].name);
  if (!missing.empty())
    type_error(d.display_name() + " missing " + std::to_string(missing.size()) + " required keyword " +
               (missing.size() == 1 ? "argument" : "arguments") + ": " + quoted_list(missing));
}

void check_positional_count(const ParameterDescription& d, std::size_t nargs) {
  const std::size_t P = d.positional.size();
  if (nargs <= P) return;
  std::string m = d.display_name();
  if (d.required == P) {
    m += " takes " + std::to_string(P);
  } else {
    m += " takes from " + std::to_string(d.required) + " to " + std::to_string(P);
  }
  m += " positional arguments but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given";
  type_error(m);
}

}  // namespace

void parse_arguments(const ParameterDescription& d, PyObject* const* args, Py_ssize_t nargs_in, PyObject* kwnames,
                     PyObject** slots) {
  const auto nargs = static_cast<std::size_t>(nargs_in);
  for (std::size_t i = 0; i < d.size(); ++i) slots[i] = nullptr;
  check_positional_count(d, nargs);
  for (std::size_t i = 0; i < nargs; ++i) slots[i] = args[i];
  if (kwnames) {
    const Py_ssize_t nk = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nk; ++k)
      fill_keyword(d, utf8(PyTuple_GetItem(kwnames, k)), args[nargs_in + k], slots);
  }
  finish(d, nargs, slots);
}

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
std::deque<PyMethodDef>& function_table() {
  static std::deque<PyMethodDef> t;  // stable addresses: the interpreter keeps pointers to them
  return t;
}
}  // namespace

void register_function(PyMethodDef def) { function_table().push_back(def); }

const PyMethodDef* find_function(std::string_view name) {
  for (const PyMethodDef& d : function_table())
    if (name == d.ml_name) return &d;
  return nullptr;
}

}  // namespace pym::py
