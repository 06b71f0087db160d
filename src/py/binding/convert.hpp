// Conversions of single arguments and of results.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "py/binding/dispatch.hpp"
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
// length the object reports. Each item is held only for its own step; a long run checks for
// Ctrl-C as it goes.
template <class F>
std::size_t for_each_item(PyObject* o, F&& f, std::size_t limit = SIZE_MAX);
std::size_t sequence_length(PyObject* o);  // also checks that o is a sequence
Ref sequence_item(PyObject* o, std::size_t i);

// A list read item by item with From<T>, grown as items arrive: the length an object reports
// bounds the loop, never a buffer.
template <class T>
std::vector<T> to_list(PyObject* o);
std::vector<double> to_float_list(PyObject* o);
std::vector<std::string> to_text_list(PyObject* o);
// A name or a list of names: a str gives one name, a sequence of str its names in order;
// anything else (or a conversion failing with an ordinary exception) gives none.
std::optional<std::vector<std::string>> to_names(PyObject* o);
// Ids: integers from 0 to 2^32 - 1.
std::vector<std::uint32_t> to_id_list(PyObject* o);

// A fixed-length numeric argument (a point, a vector) or any list of bounded length: the length
// the object reports is checked before any item is read, and a list reporting more than `limit`
// items is left unread (`cut`), for the caller to refuse with its own message for that length.
template <class T>
struct ListPrefix {
  std::vector<T> items;
  std::size_t length = 0;
  bool cut() const { return length > items.size(); }
};
template <class T>
ListPrefix<T> to_prefix(PyObject* o, std::size_t limit);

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

// Runs f, which reads the items of argument `parameter` outside its argument reader (an array
// inside a list of blocks): an int out of range is named as an item of that argument.
template <class F>
auto items_of(const char* parameter, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (IntOutOfRange& e) {
    if (e.parameter.empty()) {
      e.parameter = parameter;
      e.item = true;
    }
    throw;
  }
}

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
PyObject* list_of(std::span<const T> v, F&& f) {
  Ref l = own(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), check(f(v[i])));
  return l.release();
}
template <class T, class F>
PyObject* list_of(const std::vector<T>& v, F&& f) {
  return list_of(std::span<const T>(v), std::forward<F>(f));
}
PyObject* from_float_list(std::span<const double> v);
PyObject* from_text_list(std::span<const std::string> v);

// Runs f; a Python exception of the Exception family (or a refused conversion) gives none.
template <class F>
auto attempt(F&& f) -> std::optional<decltype(f())> {
  try {
    return f();
  } catch (const PyError&) {
    return std::nullopt;
  } catch (const IntOutOfRange&) {
    return std::nullopt;
  } catch (const AlreadySet&) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    PyErr_Clear();
    return std::nullopt;
  }
}

#define PYM_FROM(T, CONVERT)                                      \
  template <>                                                     \
  struct From<T> {                                                \
    static T convert(PyObject* o) { return CONVERT(o); }          \
  }
PYM_FROM(double, to_float);
PYM_FROM(std::string, to_text);
PYM_FROM(std::int64_t, to_int64);
PYM_FROM(std::uint64_t, to_uint64);
PYM_FROM(std::uint32_t, to_uint32);
PYM_FROM(std::uint8_t, to_uint8);
PYM_FROM(bool, to_bool);
#undef PYM_FROM
template <class T>
struct From<std::vector<T>> {
  static std::vector<T> convert(PyObject* o) { return to_list<T>(o); }
};

template <class T>
std::vector<T> to_list(PyObject* o) {
  std::vector<T> v;
  for_each_item(o, [&](PyObject* item, std::size_t) { v.push_back(From<T>::convert(item)); });
  return v;
}

template <class T>
ListPrefix<T> to_prefix(PyObject* o, std::size_t limit) {
  ListPrefix<T> p;
  p.length = sequence_length(o);
  if (p.length > limit) return p;
  for_each_item(o, [&](PyObject* item, std::size_t) { p.items.push_back(From<T>::convert(item)); }, p.length);
  return p;
}

void check_signals_every(std::size_t i);  // Ctrl-C seen every 4096 items

template <class F>
std::size_t for_each_item(PyObject* o, F&& f, std::size_t limit) {
  const std::size_t n = sequence_length(o);
  for (std::size_t i = 0; i < n && i < limit; ++i) {
    check_signals_every(i);
    Ref item = sequence_item(o, i);
    f(item.get(), i);
  }
  return n;
}

}  // namespace pym::py
