/*
 * Converts Python arguments to C++ values and C++ results to new Python references. Integers first
 * become an exact int and are then checked against a range; a value outside it throws
 * IntOutOfRange, with the parameter name left for a caller to fill in. Lists are read one item at
 * a time, whereas to_array borrows the memory of a fitting buffer and copies items only when it
 * cannot. Failures of the Python API leave as C++ exceptions, which attempt can turn into an empty
 * result.
 */
#include "py/binding/convert.hpp"

#include <bit>
#include <climits>
#include <cstring>

namespace pym::py {

std::string to_text(PyObject* o) {
  if (!PyUnicode_Check(o)) not_an_instance(o, "str");
  Py_ssize_t n = 0;
  // The UTF-8 bytes belong to the str object, so they are copied on return. The explicit length
  // keeps any NUL characters inside the text. A lone surrogate makes this call fail.
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) throw_python_error();
  return std::string(s, static_cast<std::size_t>(n));
}

double to_float(PyObject* o) {
  double x = PyFloat_AsDouble(o);
  // -1.0 is also a valid value, so it counts as a failure only with an exception pending.
  if (x == -1.0 && PyErr_Occurred()) throw_python_error();
  return x;
}

namespace {

// The int as Python writes it; one too long for str() (past the interpreter's digit limit) by
// its size.
std::string int_text(PyObject* i) {
  if (PyObject* t = PyObject_Str(i)) {
    const Ref text(t);
    return to_text(text.get());
  }
  // str() refuses an int with too many digits; that error is dropped and the size is given
  // instead. With the usual limit of 4300 digits, 10**5000 reads "an int of 16610 bits".
  PyErr_Clear();
  const Ref bits(PyObject_CallMethod(i, "bit_length", nullptr));
  const long long n = bits ? PyLong_AsLongLong(bits.get()) : -1;
  if (n < 0) PyErr_Clear();
  const bool negative = PyObject_RichCompareBool(i, own(PyLong_FromLong(0)).get(), Py_LT) == 1;
  return std::string(negative ? "a negative" : "an") + " int of " + (n < 0 ? "many" : std::to_string(n)) + " bits";
}

// The parameter name stays empty here because a conversion does not know which argument it serves;
// items_of, for one, fills it in only when it is empty.
[[noreturn]] void out_of_range(PyObject* i, std::string rule) {
  throw IntOutOfRange{int_text(i), std::move(rule), {}, {}, false};
}

std::string at_least(long long lo) {
  return lo == 0 ? "must be zero or positive" : "must be at least " + std::to_string(lo);
}

// The int `i` (an exact int) within [lo, hi]; refused as IntOutOfRange outside.
long long int_in(PyObject* i, long long lo, long long hi) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(i, &overflow);
  if (v == -1 && overflow == 0 && PyErr_Occurred()) throw_python_error();
  if (overflow < 0 || (overflow == 0 && v < lo)) out_of_range(i, at_least(lo));
  if (overflow > 0 || v > hi) out_of_range(i, "must be at most " + std::to_string(hi));
  return v;
}

// The int `i` (an exact int) as a 64-bit unsigned one; refused as IntOutOfRange outside.
std::uint64_t uint_in(PyObject* i) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(i, &overflow);
  if (v == -1 && overflow == 0 && PyErr_Occurred()) throw_python_error();
  if (overflow < 0 || (overflow == 0 && v < 0)) out_of_range(i, at_least(0));
  if (overflow == 0) return static_cast<std::uint64_t>(v);
  const unsigned long long u = PyLong_AsUnsignedLongLong(i);
  // The largest 64-bit value doubles as the error mark, so 2^64 - 1 is valid unless an exception
  // is pending.
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_python_error();
    PyErr_Clear();
    out_of_range(i, "must be at most " + std::to_string(UINT64_MAX));
  }
  return u;
}

// The object as an exact int (through __index__).
Ref as_int(PyObject* o) { return PyLong_CheckExact(o) ? Ref(Py_NewRef(o)) : own(PyNumber_Index(o)); }

}  // namespace

// The temporary Ref lives to the end of the full expression, so the int stays alive while int_in
// reads it.
std::int64_t to_int64(PyObject* o) { return int_in(as_int(o).get(), INT64_MIN, INT64_MAX); }

std::uint64_t to_uint64(PyObject* o) { return uint_in(as_int(o).get()); }

long to_long_in(PyObject* o, long lo, long hi) { return static_cast<long>(int_in(as_int(o).get(), lo, hi)); }

std::uint32_t to_uint32(PyObject* o) { return static_cast<std::uint32_t>(int_in(as_int(o).get(), 0, UINT32_MAX)); }

std::uint8_t to_uint8(PyObject* o) { return static_cast<std::uint8_t>(to_long_in(o, 0, 255)); }

// Deliberately narrow: 0, 1 and None are refused, although Python would give each a truth value.
bool to_bool(PyObject* o) {
  if (PyBool_Check(o)) return o == Py_True;
  // NumPy's boolean scalar, read through its truth value.
  PyObject* tp = reinterpret_cast<PyObject*>(Py_TYPE(o));
  // Going by module and type name recognises the scalar without importing NumPy. A type without a
  // readable __module__ is simply not a match.
  Ref mod(PyObject_GetAttrString(tp, "__module__"));
  if (!mod) PyErr_Clear();
  if (mod && PyUnicode_Check(mod.get()) && PyUnicode_CompareWithASCIIString(mod.get(), "numpy") == 0) {
    const std::string n = type_name(o);
    if (n == "bool" || n == "bool_") {
      int t = PyObject_IsTrue(o);
      if (t < 0) throw_python_error();
      return t == 1;
    }
  }
  not_an_instance(o, "bool");
}

namespace {

// The class is looked up once and its reference kept for the life of the process.
bool is_abc_sequence(PyObject* o) {
  static PyObject* abc_sequence = nullptr;
  if (!abc_sequence) {
    Ref mod = own(PyImport_ImportModule("collections.abc"));
    abc_sequence = check(PyObject_GetAttrString(mod.get(), "Sequence"));
  }
  int r = PyObject_IsInstance(o, abc_sequence);
  if (r < 0) throw_python_error();
  return r == 1;
}

}  // namespace

std::size_t sequence_length(PyObject* o) {
  // A str passes PySequence_Check, so without this test "abc" would be read as three one-letter
  // items.
  if (PyUnicode_Check(o)) type_error("'str' object cannot be read as a sequence of items");
  if (!PySequence_Check(o) && !is_abc_sequence(o)) not_an_instance(o, "Sequence");
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) throw_python_error();
  return static_cast<std::size_t>(n);
}

void check_signals_every(std::size_t i) {
  // The first check comes at index 4095, so a shorter list never pays for one.
  if (i % 4096 == 4095 && check_signals() < 0) throw_python_error();
}

Ref sequence_item(PyObject* o, std::size_t i) { return own(PySequence_GetItem(o, static_cast<Py_ssize_t>(i))); }

std::vector<double> to_float_list(PyObject* o) { return to_list<double>(o); }
std::vector<std::uint32_t> to_id_list(PyObject* o) { return to_list<std::uint32_t>(o); }
std::vector<std::string> to_text_list(PyObject* o) { return to_list<std::string>(o); }

std::optional<std::vector<std::string>> to_names(PyObject* o) {
  // A str needs its own branch because to_text_list refuses it as a sequence.
  if (PyUnicode_Check(o)) {
    auto name = attempt([&] { return to_text(o); });
    if (!name) return std::nullopt;
    return std::vector<std::string>{std::move(*name)};
  }
  return attempt([&] { return to_text_list(o); });
}

template <class T>
ArrayArg<T>::ArrayArg(ArrayArg&& o) noexcept
    : view_(o.view_), buffer_(o.buffer_), data_(o.data_), size_(o.size_), copy_(std::move(o.copy_)) {
  // The duty to release the view moves with the copied Py_buffer. If the flag stayed set, both
  // destructors would release the same view.
  o.view_ = false;
}

template <class T>
ArrayArg<T>::~ArrayArg() {
  if (view_) PyBuffer_Release(&buffer_);
}

namespace {

template <class T>
constexpr char item_codes[] = "";
template <>
constexpr char item_codes<double>[] = "d";
template <>
constexpr char item_codes<std::int64_t>[] = "qln";  // 8-byte signed codes on this platform
template <>
constexpr char item_codes<std::uint64_t>[] = "QLN";

// Accepts exactly one type code, with an optional byte-order character before it. On a
// little-endian machine "<d" fits double and ">d" does not.
template <class T>
bool format_fits(const char* fmt) {
  if (!fmt) return false;
  // A byte-order character is accepted only when it names the native order.
  char c = fmt[0];
  if (c == '@' || c == '=') {
    ++fmt;
  } else if (c == '<' || c == '>' || c == '!') {
    const bool little = std::endian::native == std::endian::little;
    if ((c == '<') != little) return false;
    ++fmt;
  }
  // The empty case must be caught here, because strchr also finds the terminating NUL and would
  // report a match.
  if (fmt[0] == '\0' || fmt[1] != '\0') return false;
  // 'l' is 8 bytes only where long is: the caller checks the item size too.
  return std::strchr(item_codes<T>, fmt[0]) != nullptr;
}

}  // namespace

template <class T>
ArrayArg<T> to_array(PyObject* o) {
  ArrayArg<T> a;
  if (!PyUnicode_Check(o) && PyObject_CheckBuffer(o)) {
    if (PyObject_GetBuffer(o, &a.buffer_, PyBUF_FORMAT | PyBUF_STRIDES) == 0) {
      const Py_buffer& b = a.buffer_;
      // A buffer is used in place only if it is one-dimensional, aligned and contiguous with the
      // right item type. A reversed view has stride -8 and a float32 array has 4-byte items, so
      // both are copied below. With at most one item the stride does not matter.
      bool ok = b.ndim == 1 && b.itemsize == static_cast<Py_ssize_t>(sizeof(T)) && format_fits<T>(b.format) &&
                (reinterpret_cast<std::uintptr_t>(b.buf) % 8 == 0) &&
                (b.strides == nullptr || b.strides[0] == static_cast<Py_ssize_t>(sizeof(T)) || b.shape[0] <= 1);
      if (ok) {
        // From here on the destructor releases the buffer. Until this flag is set it does not,
        // hence the explicit release for a rejected buffer.
        a.view_ = true;
        a.data_ = static_cast<const T*>(b.buf);
        a.size_ = static_cast<std::size_t>(b.shape[0]);
        return a;
      }
      PyBuffer_Release(&a.buffer_);
    } else {
      // Failing to lend a buffer is not an error for the caller: the object may still be readable
      // as a sequence.
      PyErr_Clear();
    }
  }
  for_each_item(o, [&](PyObject* it, std::size_t) {
    if constexpr (std::is_same_v<T, double>) {
      a.copy_.push_back(to_float(it));
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      a.copy_.push_back(to_int64(it));
    } else {
      a.copy_.push_back(to_uint64(it));
    }
  });
  return a;
}

// The template bodies are defined in this .cpp, so other files can link only against the types
// instantiated here.
template class ArrayArg<double>;
template class ArrayArg<std::int64_t>;
template class ArrayArg<std::uint64_t>;
template ArrayArg<double> to_array<double>(PyObject*);
template ArrayArg<std::int64_t> to_array<std::int64_t>(PyObject*);
template ArrayArg<std::uint64_t> to_array<std::uint64_t>(PyObject*);

void check_tuple(PyObject* o, std::size_t n) {
  if (!PyTuple_Check(o)) not_an_instance(o, "tuple");
  const auto len = static_cast<std::size_t>(PyTuple_Size(o));
  if (len != n)
    value_error("expected tuple of length " + std::to_string(n) + ", but got tuple of length " + std::to_string(len));
}

// None gives an empty result; anything else must be a tuple of exactly three numbers, and a list
// is refused.
std::optional<std::array<double, 3>> extract_float_triple(PyObject* o) {
  if (o == Py_None) return std::nullopt;
  check_tuple(o, 3);
  std::array<double, 3> v{};
  for (int i = 0; i < 3; ++i) v[i] = to_float(PyTuple_GetItem(o, i));
  return v;
}

std::array<std::uint8_t, 3> extract_rgb(PyObject* o) {
  check_tuple(o, 3);
  std::array<std::uint8_t, 3> v{};
  for (int i = 0; i < 3; ++i) v[i] = to_uint8(PyTuple_GetItem(o, i));
  return v;
}

// The length is passed along, so the view needs no terminating NUL. Bytes that are not valid UTF-8
// make the call fail.
PyObject* from_text(std::string_view s) {
  return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
PyObject* from_float(double x) { return check(PyFloat_FromDouble(x)); }
PyObject* from_int(std::int64_t v) { return check(PyLong_FromLongLong(v)); }
PyObject* from_uint(std::uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
PyObject* from_bool(bool b) { return check(PyBool_FromLong(b ? 1 : 0)); }
PyObject* none() { Py_RETURN_NONE; }

PyObject* from_float_list(std::span<const double> v) { return list_of(v, &from_float); }
PyObject* from_text_list(std::span<const std::string> v) {
  return list_of(v, [](const std::string& s) { return from_text(s); });
}

}  // namespace pym::py
