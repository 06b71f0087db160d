// Helpers shared by the exchange functions (gmsh, flat arrays, VTK).
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "containers/mesh.hpp"
#include "py/binding/errors.hpp"

namespace pym::py {

// A dict from group name to a new Mesh object, keys inserted in list order (a repeated name
// keeps its first place and takes the later mesh).
PyObject* mesh_groups_to_dict(std::vector<std::pair<std::string, Mesh>> groups);

// object[index]; a failed lookup becomes ValueError "<name>: missing entry <index>".
Ref get_entry_by_int_key(PyObject* object, std::uint64_t index, const std::string& name);

// Runs f with the interpreter lock released; f must touch no Python object.
template <class F>
auto without_interpreter_lock(F&& f) -> decltype(f()) {
  PyThreadState* state = PyEval_SaveThread();
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      PyEval_RestoreThread(state);
    } else {
      auto r = f();
      PyEval_RestoreThread(state);
      return r;
    }
  } catch (...) {
    PyEval_RestoreThread(state);
    throw;
  }
}

}  // namespace pym::py
