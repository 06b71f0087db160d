/*
 * Fills a Python module from a ModuleContents description. exec_module first checks that the order
 * tables cover everything registered, then adds the version, the features, the functions and the
 * classes. Each goes through add_attribute, which records the name in __all__ and sets the
 * attribute. A failure throws part way, and attributes added before it stay on the module.
 */
#include "py/binding/python.hpp"
#include "py/binding/registry.hpp"

#include <algorithm>

#include "py/binding/convert.hpp"
#include "py/binding/dispatch.hpp"
#include "py/binding/types.hpp"

namespace pym::py {

namespace {

void add_attribute(PyObject* module, const char* name, PyObject* value_new_ref) {
  // Ownership is taken before anything can fail, so a throw below still releases the value.
  Ref value(value_new_ref);
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing __all__ is replaced by a new list; another error raised by the lookup is
    // passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
    PyErr_Clear();
    all = own(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw_python_error();
  } else if (!PyList_Check(all.get())) {
    not_an_instance(all.get(), "list");
  }
  Ref n = own(PyUnicode_FromString(name));
  if (PyList_Append(all.get(), n.get()) < 0) {
    PyErr_Clear();
    throw Panic("could not append __name__ to __all__");
  }
  if (PyObject_SetAttrString(module, name, value.get()) < 0) throw_python_error();
}

// Every registered function and declared class must stand in the order tables: one missing
// would otherwise never reach the module.
void check_order(const ModuleContents& m, const std::vector<std::string_view>& functions,
                 const std::vector<std::string_view>& classes) {
  // Both tables are searched linearly by name. The check runs one way: a table entry with nothing
  // registered behind it is accepted and skipped later.
  const auto listed = [](auto const& order, std::string_view name) {
    return std::find(order.begin(), order.end(), name) != order.end();
  };
  for (std::string_view f : functions)
    if (!listed(m.function_order, f))
      throw Panic("module function '" + std::string(f) + "' is registered but missing from the function order");
  for (std::string_view c : classes)
    if (!listed(m.class_order, c))
      throw Panic("class '" + std::string(c) + "' is declared but missing from the class order");
}

}  // namespace

void exec_module(PyObject* module, const ModuleContents& m) {
  if (!PyModule_Check(module)) not_an_instance(module, "module");
  check_order(m, registered_function_names(), declared_class_names());
  add_attribute(module, "__version__", from_text(m.version));
  {
    Ref t(PyTuple_New(static_cast<Py_ssize_t>(m.features.size())));
    if (!t) {
      PyErr_Clear();
      throw Panic("could not allocate the __features__ tuple");
    }
    // PyTuple_SetItem takes over the reference from from_text, so nothing is released here.
    for (std::size_t i = 0; i < m.features.size(); ++i)
      PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), from_text(m.features[i]));
    add_attribute(module, "__features__", t.release());
  }
  Ref modname = own(PyObject_GetAttrString(module, "__name__"));
  for (std::string_view name : m.function_order) {
    const PyMethodDef* def = find_function(name);
    if (!def) continue;  // registered once its body exists
    // The module is bound as the function's self, and its name becomes the function's __module__.
    Ref f = own(PyCFunction_NewEx(const_cast<PyMethodDef*>(def), module, modname.get()));
    Ref fname = own(PyObject_GetAttrString(f.get(), "__name__"));
    const std::string n = to_text(fname.get());
    add_attribute(module, n.c_str(), f.release());
  }
  for (std::string_view name : m.class_order) {
    if (!class_declared(name)) continue;
    PyTypeObject* t = type_object(name);
    // type_object builds the class if needed and returns a borrowed reference, while add_attribute
    // consumes one, hence the Py_NewRef.
    add_attribute(module, class_record(std::string(name).c_str()).name, Py_NewRef(reinterpret_cast<PyObject*>(t)));
  }
}

}  // namespace pym::py
