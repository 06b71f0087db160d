// A probe function taking its positional arguments as they come, through the guarded entry.
#pragma once
#include "py/binding/dispatch.hpp"

namespace pym::py {

using RawBody = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
template <RawBody B>
PyMethodDef raw_def(const char* name, const char* doc) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Entry<B>::call)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}

}  // namespace pym::py
