// Index and slice keys of the item slots.
#include "py/binding/convert.hpp"
#include "py/classes.hpp"

namespace pym::py {

// Turns Python keys into positions in a sequence of n items. The integer and the slice route both
// end in std::size_t values inside that sequence, and a key that has no such position becomes a
// Python error.
std::int64_t read_index(PyObject* key) {
  return arg("idx", [&] { return to_int64(key); });
}

// With n = 5, -2 becomes 3, while 5 and -6 (still -1 after the shift) give nullopt.
std::optional<std::size_t> resolve_index(std::int64_t i, std::size_t n) {
  const auto sn = static_cast<std::int64_t>(n);
  if (i < 0) i += sn;
  if (i < 0 || i >= sn) return std::nullopt;
  return static_cast<std::size_t>(i);
}

std::vector<std::size_t> slice_positions(PyObject* slice, std::size_t n) {
  Py_ssize_t start, stop, step;
  if (PySlice_Unpack(slice, &start, &stop, &step) < 0) throw_python_error();
  // Clamps the bounds to n and returns the count. The loop runs on that count, so negative steps
  // work too: n = 5 with [::-1] gives 4 down to 0.
  const Py_ssize_t len = PySlice_AdjustIndices(static_cast<Py_ssize_t>(n), &start, &stop, step);
  std::vector<std::size_t> v;
  v.reserve(static_cast<std::size_t>(len));
  for (Py_ssize_t k = 0, i = start; k < len; ++k, i += step) v.push_back(static_cast<std::size_t>(i));
  return v;
}

std::size_t aggregate_index(PyObject* key, const char* class_name, std::size_t n) {
  PyObject* idx = PyNumber_Index(key);
  std::int64_t v = -1;
  if (idx) {
    v = PyLong_AsLongLong(idx);
    Py_DECREF(idx);
  }
  if (!idx) {
    PyErr_Clear();
    type_error(std::string(class_name) + " indices must be integers or slices");
  }
  // -1 is also a valid index, so the pending error tells the two cases apart.
  if (v == -1 && PyErr_Occurred()) {  // an integer beyond 64 bits: out of range whatever the length
    PyErr_Clear();
    const Ref shown = own(PyObject_Str(key));
    index_error(std::string(class_name) + " index " + to_text(shown.get()) + " out of range (len=" +
                std::to_string(n) + ")");
  }
  auto k = resolve_index(v, n);
  if (!k)
    index_error(std::string(class_name) + " index " + std::to_string(v) + " out of range (len=" + std::to_string(n) +
                ")");
  return *k;
}

}  // namespace pym::py
