// The module initialiser of _pymavlor.
#include "py/binding/dispatch.hpp"
#include "py/module_contents.hpp"

namespace {

// Registers the extension module: the init function returns a static definition, whose exec slot
// fills the new module.
int exec_step(PyObject* module) {
  pym::py::exec_module(module, pym::py::module_contents());
  return 0;
}

// The zero entry ends the list.
PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&pym::py::Entry<&exec_step>::call)}, {0, nullptr}};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "_pymavlor",
    "The private extension module _pymavlor, built with the extension-module feature.\n\n"
    "The public package pymavlor re-exports it with `from ._pymavlor import *` and adds a pure-Python "
    "high-level layer.",
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Multi-phase initialisation: the interpreter creates the module from this definition and runs
// exec_step afterwards.
PyMODINIT_FUNC PyInit__pymavlor(void) { return PyModuleDef_Init(&definition); }
