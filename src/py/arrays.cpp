/*
 * Hands a C++ vector of doubles or 64-bit integers to Python as a read-only array object.
 * ArrayData::floats and ArrayData::ints take over a vector and note its length, and new_array
 * moves the result into a Python instance. Indexing, tolist and the buffer protocol then read that
 * one storage, with `kind` choosing the vector and the format code. A buffer view points straight
 * into the vector and at the length field, so neither may change while a view is out.
 */
#include "py/arrays.hpp"

#include <cstring>

#include "py/binding/convert.hpp"

namespace pym::py {

namespace {

// The int64 code of this platform: "l" where a C long is 64-bit, "q" elsewhere.
constexpr const char* kIntFormat = sizeof(long) == 8 ? "l" : "q";
// The stride of every view: static, so a copied view struct never points at moved memory.
const Py_ssize_t kItemStride = 8;

Instance<ArrayData>* self_of(PyObject* o) { return instance<ArrayData>(o); }

// Does no range check: the caller must pass 0 <= i < length. The result is a new reference.
PyObject* item_object(const ArrayData& a, Py_ssize_t i) {
  const auto k = static_cast<std::size_t>(i);
  if (a.kind == ArrayData::Kind::Float) return from_float(a.float_values[k]);
  return from_int(a.int_values[k]);
}

PyObject* array_item(const ArrayData& a, PyObject* key) {
  Py_ssize_t i = static_cast<Py_ssize_t>(arg("i", [&] { return to_int64(key); }));
  // Negative indices count from the end. With length 5, -1 becomes 4, while -6 becomes -1 and is
  // refused below; in an empty array every index is refused.
  if (i < 0) i += a.length;
  if (i < 0 || i >= a.length) index_error("Array index out of range");
  return item_object(a, i);
}

// Iteration asks for items 0, 1, 2, ... until the first IndexError.
PyObject* subscript(PyObject* self, PyObject* key) { return array_item(self_of(self)->value, key); }

Py_ssize_t mp_length(PyObject* self) { return self_of(self)->value.length; }

PyObject* array_repr(PyObject* self) {
  const ArrayData& a = self_of(self)->value;
  return from_text("Array(len=" + std::to_string(a.length) + ", format='" + a.format() + "')");
}

int getbuffer(PyObject* self, Py_buffer* view, int flags) {
  if (!view) raise(PyExc_BufferError, "View is null");
  if (flags & PyBUF_WRITABLE) raise(PyExc_BufferError, "pymavlor arrays are read-only");
  auto* inst = self_of(self);
  ArrayData& a = inst->value;
  view->buf = a.data();
  // This reference keeps the array, and so the vector behind view->buf, alive until the consumer
  // calls PyBuffer_Release, which drops it.
  view->obj = Py_NewRef(self);
  // A length in bytes, not items: 3 items give 24.
  view->len = a.length * 8;
  view->itemsize = 8;
  view->readonly = 1;
  view->ndim = 1;
  view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(a.format()) : nullptr;
  // The whole mask is compared because PyBUF_STRIDES contains the PyBUF_ND bit. A plain non-zero
  // test on the next line would hand strides to a consumer that asked for the shape alone.
  view->shape = (flags & PyBUF_ND) == PyBUF_ND ? &a.length : nullptr;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? const_cast<Py_ssize_t*>(&kItemStride) : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

PyObject* tolist(PyObject* self) {
  const ArrayData& a = self_of(self)->value;
  Ref l = own(PyList_New(a.length));
  // item_object returns a new reference and PyList_SetItem takes it over.
  for (Py_ssize_t i = 0; i < a.length; ++i) PyList_SetItem(l.get(), i, item_object(a, i));
  return l.release();
}

PyObject* format_getter(PyObject* self) { return from_text(self_of(self)->value.format()); }

const PropertyBodies kFormat{&format_getter, nullptr};

const ClassDeclaration<ArrayData> declaration(
    "A read-only one-dimensional array handed out by pymavlor (node tags, coordinates, connectivities, field "
    "values).\n\nIt owns the buffer the export built and lends it without a copy through the buffer protocol, so "
    "numpy.asarray(a) and memoryview(a) see the same memory. list(a) and a.tolist() copy the values into Python "
    "numbers.");

const ClassBlock members(
    "Array", {noarg_def<&tolist>("tolist", "A copy as a Python list.")},
    {property("format",
              "The item format of the buffer: `\"d\"` (float64), or the int64 code of the platform (`\"l\"` where a "
              "C `long` is 64-bit, `\"q\"` elsewhere).",
              kFormat)},
    slot_list({item_slots<&subscript>(),
               {slot<Py_mp_length, &mp_length>(), slot<Py_tp_repr, &array_repr>(),
                slot<Py_bf_getbuffer, &getbuffer>()}}));

}  // namespace

ArrayData ArrayData::floats(std::vector<double> v) {
  ArrayData a;
  a.kind = Kind::Float;
  // The length has to be read before the move below, which leaves v in an unspecified state.
  a.length = static_cast<Py_ssize_t>(v.size());
  a.float_values = std::move(v);
  return a;
}

ArrayData ArrayData::ints(std::vector<std::int64_t> v) {
  ArrayData a;
  a.kind = Kind::Int;
  a.length = static_cast<Py_ssize_t>(v.size());
  a.int_values = std::move(v);
  return a;
}

// Returns string literals, so the pointer stored in a buffer view never dangles.
const char* ArrayData::format() const { return kind == Kind::Float ? "d" : kIntFormat; }

PyObject* new_array(ArrayData data) { return new_instance(std::move(data)); }

}  // namespace pym::py
