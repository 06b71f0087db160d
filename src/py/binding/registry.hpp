// Module initialisation: what a module holds and in which order.
#pragma once
#include <span>
#include <string_view>

#include "py/binding/python.hpp"

namespace pym::py {

struct ModuleContents {
  std::string_view version;
  std::span<const std::string_view> features;
  std::span<const std::string_view> function_order;  // every registered function must stand here
  std::span<const std::string_view> class_order;     // every declared class must stand here
};

// Fills a module: __version__, __features__, the registered functions, then the classes, in
// the orders given, each name appended to __all__. A registered function or declared class
// missing from its order is an internal failure.
void exec_module(PyObject* module, const ModuleContents& contents);

}  // namespace pym::py
