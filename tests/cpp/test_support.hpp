// Helpers shared by the C++ tests.
#pragma once
#include <string>

#include "base/error.hpp"

namespace pym::testing {

// Runs f and returns the text of the Error it throws ("" when it does not throw).
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const pym::Error& e) {
    return e.display();
  }
  return "";
}

}  // namespace pym::testing
