// Array: a read-only one-dimensional buffer of 64-bit floats or integers lent to Python.
#pragma once
#include <cstdint>
#include <vector>

#include "py/binding/types.hpp"

namespace pym::py {

struct ArrayData {
  enum class Kind : std::uint8_t { Float = 0, Int = 1 };
  Kind kind = Kind::Float;
  // The vector the array took over, moved in without a copy: one of the two is used.
  std::vector<double> float_values;
  std::vector<std::int64_t> int_values;
  Py_ssize_t length = 0;

  static ArrayData floats(std::vector<double> v);
  static ArrayData ints(std::vector<std::int64_t> v);
  const char* format() const;
  void* data() {
    return kind == Kind::Float ? static_cast<void*>(float_values.data()) : static_cast<void*>(int_values.data());
  }
};

PyObject* new_array(ArrayData data);

}  // namespace pym::py

PYM_CLASS_NAME(pym::py::ArrayData, "Array");
