// The registration order of the module's functions and classes.
#pragma once
#include <array>
#include <string_view>

namespace pym::py {

extern const std::array<std::string_view, 134> kFunctionOrder;
extern const std::array<std::string_view, 19> kClassOrder;

// Fills a module: __version__, __features__, the registered functions, then the classes,
// each name appended to __all__.
int exec_module(PyObject* module);

}  // namespace pym::py
