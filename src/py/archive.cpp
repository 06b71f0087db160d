// save(path, objects) and load(path): Python values to archive roots and back.
#include "archive/archive.hpp"

#include "py/binding/convert.hpp"
#include "py/binding/dispatch.hpp"
#include "py/binding/errors.hpp"
#include "py/classes.hpp"
#include "py/element_field.hpp"
#include "py/evolution.hpp"
#include "py/matrix.hpp"
#include "py/model.hpp"
#include "py/node_field.hpp"

namespace pym::py {

namespace {

using archive::Root;
using archive::Value;

// The message names the dict key, so the user can tell which entry of `objects` held the integer.
[[noreturn]] void too_large(const std::string& key) {
  type_error("\"" + key +
             "\": integer too large for the archive, which stores 64 bits (|value| < 2^63). Save it as a str if you "
             "need it exact.");
}

// PyLong_AsLongLong returns -1 both for the int -1 and for a failure, so only -1 with a pending
// exception is an error. An int such as 2^63 raises OverflowError, which is replaced by the
// message naming the key; another exception is passed on as it is.
std::int64_t read_int(const std::string& key, PyObject* o) {
  const long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_python_error();
    // Dropped first, so that no OverflowError stays pending beside the refusal raised next.
    PyErr_Clear();
    too_large(key);
  }
  return v;
}

// The kinds a list may hold, tested in this order.
enum class ItemKind { Bool, Int, Float, Text, Other };

// Bool has to come before Int: Python's bool is a subclass of int, so PyLong_Check(True) also
// succeeds and flags would be archived as 1 and 0.
ItemKind item_kind(PyObject* o) {
  if (PyBool_Check(o)) return ItemKind::Bool;
  if (PyLong_Check(o)) return ItemKind::Int;
  if (PyFloat_Check(o)) return ItemKind::Float;
  if (PyUnicode_Check(o)) return ItemKind::Text;
  return ItemKind::Other;
}

// Works in two passes: the first checks that all items have the kind of item 0, the second
// converts them. [1, 2.0] is refused at item 1, and so is [True, 1], since Bool and Int are
// different kinds here.
Value read_list(const std::string& key, PyObject* list) {
  const Py_ssize_t n = PyList_Size(list);
  // An empty list has no item to give a kind, so it is stored as an empty list of strings;
  // to_python turns that back into an empty Python list.
  if (n == 0) return std::vector<std::string>{};
  PyObject* first = PyList_GetItem(list, 0);
  const ItemKind kind = item_kind(first);
  if (kind == ItemKind::Other) {
    type_error("\"" + key + "\": a list may hold bool, int, float or str — not " + type_name(first) +
               ". Nested lists and dicts are not archived.");
  }
  for (Py_ssize_t i = 1; i < n; ++i) {
    PyObject* item = PyList_GetItem(list, i);
    if (item_kind(item) != kind) {
      type_error("\"" + key + "\": a list must be homogeneous; item 0 is " + type_name(first) + " and item " +
                 std::to_string(i) + " is " + type_name(item));
    }
  }
  // Items are read by their own references: nothing here runs Python code that could change the list.
  switch (kind) {
    // Flags are a type of their own, not a list of ints, so that loading gives True and False
    // back. Comparing with Py_True is enough because Python has just the two bool objects.
    case ItemKind::Bool: {
      archive::Flags f;
      for (Py_ssize_t i = 0; i < n; ++i) f.values.push_back(PyList_GetItem(list, i) == Py_True);
      return f;
    }
    case ItemKind::Int: {
      std::vector<std::int64_t> v;
      // An item that does not fit is reported under the key of the whole list, without its index.
      for (Py_ssize_t i = 0; i < n; ++i) v.push_back(read_int(key, PyList_GetItem(list, i)));
      return v;
    }
    case ItemKind::Float: {
      std::vector<double> v;
      for (Py_ssize_t i = 0; i < n; ++i) v.push_back(PyFloat_AsDouble(PyList_GetItem(list, i)));
      return v;
    }
    // Only Text gets here, because Other was refused before the loop.
    default: {
      std::vector<std::string> v;
      for (Py_ssize_t i = 0; i < n; ++i) v.push_back(to_text(PyList_GetItem(list, i)));
      return v;
    }
  }
}

// A module object's value, copied under a shared borrow.
template <class T>
std::optional<Root> as_root(PyObject* o) {
  // An empty result means "not a T", which lets classify go on to the next type.
  if (!is_instance<T>(o)) return std::nullopt;
  return Root(*extract<T>(o));
}

// Tries the module's own types first, then the scalars, then lists, and takes the first match. A
// type missing from this chain ends in the type error at the bottom, so a new archivable class
// needs a line here; to_python must handle it too if it cannot be passed straight to new_instance.
Root classify(const std::string& key, PyObject* v) {
  if (auto r = as_root<CoordsHandle>(v)) return *r;
  if (auto r = as_root<Mesh>(v)) return *r;
  if (auto r = as_root<SubMeshHandle>(v)) return *r;
  if (auto r = as_root<FiniteElementSpace>(v)) return *r;
  if (auto r = as_root<SubSpaceHandle>(v)) return *r;
  if (auto r = as_root<NodeField>(v)) return *r;
  if (auto r = as_root<SubNodeFieldHandle>(v)) return *r;
  if (auto r = as_root<ElementField>(v)) return *r;
  if (auto r = as_root<SubElementFieldHandle>(v)) return *r;
  if (auto r = as_root<Evolution>(v)) return *r;
  if (auto r = as_root<SubEvolutionHandle>(v)) return *r;
  if (auto r = as_root<SubModelHandle>(v)) return *r;
  if (auto r = as_root<SubMatrixHandle>(v)) return *r;
  // A Model and a Matrix are not stored as such but as ModelRoot and MatrixRoot, which to_python
  // turns back into objects with make().
  if (is_instance<Model>(v)) return archive::ModelRoot{extract<Model>(v)->subs()};
  if (is_instance<Matrix>(v)) return archive::MatrixRoot::of(*extract<Matrix>(v));
  switch (item_kind(v)) {
    case ItemKind::Bool: return Value(v == Py_True);
    case ItemKind::Int: return Value(read_int(key, v));
    case ItemKind::Float: return Value(PyFloat_AsDouble(v));
    case ItemKind::Text: return Value(to_text(v));
    default: break;
  }
  if (PyList_Check(v)) return read_list(key, v);
  type_error("\"" + key + "\": " + type_name(v) +
             " cannot be archived. Save a pymavlor object, a bool, an int, a float, a str, or a homogeneous list of "
             "those.");
}

// The order of the names fixes the slot numbers: `path` is slot 0 and `objects` is slot 1 in the
// body below, and Slots<2> has to match their count.
constexpr auto kSave = describe("save", nullptr, "path", "objects");
PyObject* save(PyObject*, const Slots<2>& s) {
  const std::string path = s.as<std::string>(0);
  PyObject* objects = s.read(1, [](PyObject* o) {
    if (!PyDict_Check(o)) not_an_instance(o, "dict");
    return o;
  });
  // Every entry is converted into `roots` before archive::save is called, so one bad key or value
  // stops the call before anything is handed over for writing.
  archive::Roots roots;
  Py_ssize_t at = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(objects, &at, &key, &value)) {
    // PyDict_Next hands out borrowed references, so key and value are held through a Ref while the
    // entry is converted.
    const Ref k = Ref::borrow(key);
    const Ref v = Ref::borrow(value);
    if (!PyUnicode_Check(k.get())) type_error("archive keys must be strings");
    const std::optional<std::string> name = attempt([&] { return to_text(k.get()); });
    if (!name) {
      // PyObject_ASCII escapes everything outside ASCII, so to_text cannot fail on its result the
      // way it did on the key itself.
      const Ref shown = own(PyObject_ASCII(k.get()));
      value_error("archive key " + to_text(shown.get()) +
                  " cannot be encoded as UTF-8 (a lone surrogate): archive keys are stored as UTF-8 text");
    }
    roots.emplace_back(*name, classify(*name, v.get()));
  }
  archive::save(path, roots, interpreter_cancel_check());
  return none();
}

// Picks the Python type from the stored alternative at compile time and returns a new reference.
// The last branch takes the list of strings, and with it the lists that were empty when saved.
PyObject* to_python(const Value& v) {
  return std::visit(
      [](const auto& x) -> PyObject* {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return from_bool(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return from_int(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return from_float(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return from_text(x);
        } else if constexpr (std::is_same_v<T, archive::Flags>) {
          Ref l = own(PyList_New(static_cast<Py_ssize_t>(x.values.size())));
          for (std::size_t i = 0; i < x.values.size(); ++i) {
            // PyList_SetItem takes over the reference made by from_bool, so nothing is left to
            // release here.
            PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), from_bool(x.values[i]));
          }
          return l.release();
        } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
          return list_of(x, [](std::int64_t i) { return from_int(i); });
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          return list_of(x, [](double f) { return from_float(f); });
        } else {
          return list_of(x, [](const std::string& t) { return from_text(t); });
        }
      },
      v);
}

// Takes the root by value so that the object inside can be moved into its Python instance instead
// of copied. Plain values go to the overload above.
PyObject* to_python(Root root) {
  return std::visit(
      [](auto&& x) -> PyObject* {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Value>) {
          return to_python(x);
        } else if constexpr (std::is_same_v<T, archive::ModelRoot> || std::is_same_v<T, archive::MatrixRoot>) {
          return new_instance(x.make());
        } else {
          return new_instance(std::move(x));
        }
      },
      std::move(root));
}

constexpr auto kLoad = describe("load", nullptr, "path");
PyObject* load(PyObject*, const Slots<1>& s) {
  const std::string path = s.as<std::string>(0);
  archive::Roots roots = archive::load(path, interpreter_cancel_check());
  // Held in a Ref until the end: if a later entry throws, the partly filled dictionary is released
  // with it.
  Ref out = own(PyDict_New());
  for (auto& [name, root] : roots) {
    Ref k = own(from_text(name));
    Ref v = own(to_python(std::move(root)));
    // Unlike PyList_SetItem, PyDict_SetItem takes its own references, so k and v still release
    // theirs at the end of each turn.
    if (PyDict_SetItem(out.get(), k.get(), v.get()) < 0) throw_python_error();
  }
  return out.release();
}

const FunctionRegistrar save_registration(function_def<&save, kSave>(
    "Write `objects` and everything they need to `path`.\n\n"
    "The keys are yours — a space, an accent, a unit are all fine. Values may be\n"
    "any pymavlor object, or a `bool` / `int` / `float` / `str` / homogeneous\n"
    "list of those.\n\n"
    "Objects shared by several entries are written **once**: two fields on one\n"
    "support come back on one support, not on two copies of it. Saving the same\n"
    "objects twice produces the same bytes.\n\n"
    "Caches are never written — the assembled matrix, the factorization, the\n"
    "colourings — because they can be rebuilt. Reference counts are not written\n"
    "either: they are recounted at load, from the objects the file holds. A\n"
    "`Node` you are holding is *not* archived."), "export");

const FunctionRegistrar load_registration(function_def<&load, kLoad>(
    "Read back what [`save`] wrote, as a dictionary.\n\n"
    "The objects are **new**: nothing already alive in your session is touched,\n"
    "they are simply added alongside."), "export");

}  // namespace

}  // namespace pym::py
