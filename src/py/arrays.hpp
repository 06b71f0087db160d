// Array: a read-only one-dimensional buffer of 64-bit floats or integers lent to Python.
#pragma once
#include <cstdint>
#include <vector>

#include "py/binding/types.hpp"

namespace pym::py {

struct ArrayData {
  enum class Kind : std::uint8_t { Float = 0, Int = 1 };
  Kind kind = Kind::Float;
  std::vector<std::uint64_t> storage;  // 8-byte items, bit patterns of double or int64
  Py_ssize_t length = 0;

  static ArrayData floats(std::vector<double> v);
  static ArrayData ints(std::vector<std::int64_t> v);
  const char* format() const;
};

PyObject* new_array(ArrayData data);

}  // namespace pym::py

PYM_CLASS_NAME(pym::py::ArrayData, "Array");
