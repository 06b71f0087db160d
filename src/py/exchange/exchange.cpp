/*
 * Turns named meshes into a Python dict and fetches numbered entries of tuples, lists or other
 * subscriptable objects for the import and export functions.
 */
#include "py/exchange/exchange.hpp"

#include "py/binding/convert.hpp"
#include "py/classes.hpp"

namespace pym::py {

PyObject* mesh_groups_to_dict(std::vector<std::pair<std::string, Mesh>> groups) {
  Ref dict = own(PyDict_New());
  for (auto& [name, mesh] : groups) {
    Ref value = own(new_instance(std::move(mesh)));
    Ref key = own(from_text(name));
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw_python_error();
  }
  return dict.release();
}

Ref get_entry_by_int_key(PyObject* object, std::uint64_t index, const std::string& name) {
  Ref key = own(PyLong_FromUnsignedLongLong(index));
  PyObject* entry = PyObject_GetItem(object, key.get());
  if (!entry) {
    // Whatever the lookup raised, IndexError, KeyError or another exception, is dropped in favour
    // of the ValueError.
    PyErr_Clear();
    value_error(name + ": missing entry " + std::to_string(index));
  }
  return Ref(entry);
}

}  // namespace pym::py
