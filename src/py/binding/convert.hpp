// Conversions of single arguments and of results.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "py/binding/errors.hpp"

namespace pym::py {

// Python -> C++
std::string to_text(PyObject* o);
double to_float(PyObject* o);
std::int64_t to_int64(PyObject* o);
std::uint64_t to_uint64(PyObject* o);
std::uint32_t to_uint32(PyObject* o);
std::uint8_t to_uint8(PyObject* o);
long to_long_in(PyObject* o, long lo, long hi);
bool to_bool(PyObject* o);

// Reads any sequence (not a str) item by item, the first `limit` items at most; returns the
// length the object reports. Each item is held only for its own step.
template <class F>
std::size_t for_each_item(PyObject* o, F&& f, std::size_t limit = SIZE_MAX);
std::size_t sequence_length(PyObject* o);  // also checks that o is a sequence
Ref sequence_item(PyObject* o, std::size_t i);

// Lists grow as items arrive: the length an object reports bounds the loop, never a buffer.
std::vector<double> to_float_list(PyObject* o);
std::vector<std::string> to_text_list(PyObject* o);
// Node ids: integers from 0 to 2^32 - 1.
std::vector<std::uint32_t> to_id_list(PyObject* o);

// The first items of a list, at most `limit` of them, and the length the object reports: a
// caller needing exactly `limit` items refuses a longer list without reading past the limit.
template <class T>
struct ListPrefix {
  std::vector<T> items;
  std::size_t length = 0;
  bool cut() const { return length > items.size(); }
};
ListPrefix<double> to_float_prefix(PyObject* o, std::size_t limit);
ListPrefix<std::uint32_t> to_id_prefix(PyObject* o, std::size_t limit);

// An array of 8-byte items: borrowed in place from a fitting buffer, else copied from a list.
template <class T>
class ArrayArg {
 public:
  ArrayArg() = default;
  ArrayArg(const ArrayArg&) = delete;
  ArrayArg(ArrayArg&& o) noexcept;
  ~ArrayArg();
  std::span<const T> values() const { return view_ ? std::span<const T>(data_, size_) : std::span<const T>(copy_); }
  std::size_t size() const { return values().size(); }
  bool in_place() const { return view_; }

 private:
  template <class U>
  friend ArrayArg<U> to_array(PyObject* o);
  bool view_ = false;
  Py_buffer buffer_{};
  const T* data_ = nullptr;
  std::size_t size_ = 0;
  std::vector<T> copy_;
};
template <class T>
ArrayArg<T> to_array(PyObject* o);  // T: double, int64_t or uint64_t

// A tuple of exactly n items.
void check_tuple(PyObject* o, std::size_t n);
std::optional<std::array<double, 3>> extract_float_triple(PyObject* o);
std::array<std::uint8_t, 3> extract_rgb(PyObject* o);

// C++ -> Python (new references)
PyObject* from_text(std::string_view s);
PyObject* from_float(double x);
PyObject* from_int(std::int64_t v);
PyObject* from_uint(std::uint64_t v);
PyObject* from_bool(bool b);
PyObject* none();
template <class T, class F>
PyObject* list_of(const std::vector<T>& v, F&& f) {
  Ref l = own(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), check(f(v[i])));
  return l.release();
}

template <class F>
std::size_t for_each_item(PyObject* o, F&& f, std::size_t limit) {
  const std::size_t n = sequence_length(o);
  for (std::size_t i = 0; i < n && i < limit; ++i) {
    Ref item = sequence_item(o, i);
    f(item.get(), i);
  }
  return n;
}

}  // namespace pym::py
