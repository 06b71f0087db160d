// What the module _pymavlor holds: its version, features and the order of its functions and classes.
#pragma once
#include "py/binding/registry.hpp"

namespace pym::py {

const ModuleContents& module_contents();

}  // namespace pym::py
