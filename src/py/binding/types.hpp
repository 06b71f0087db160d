// Classes: instance layout, receiver borrows, property entries, type objects.
#pragma once
#include <atomic>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py/binding/dispatch.hpp"

namespace pym::py {

// Instance of a module class: the object header, the class's value, the borrow state
// (0 free, n > 0 shared by n holders, -1 held exclusively).
template <class T>
struct Instance {
  PyObject ob_base;
  T value;
  std::atomic<int> borrow;
};

// Each class declares its Python name with a specialisation of ClassName.
template <class T>
struct ClassName;

// Members gathered for one class; blocks may come from several files.
struct ClassRecord {
  const char* name = nullptr;
  const char* doc = nullptr;
  int basicsize = 0;
  destructor dealloc = nullptr;
  newfunc constructor = nullptr;  // null: not constructible from Python
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> properties;
  std::vector<PyType_Slot> slots;
  PyObject* type = nullptr;  // built on first request, kept for the process
};

ClassRecord& class_record(const char* name);
bool class_declared(std::string_view name);
// The names of every declared class, in declaration order.
std::vector<std::string_view> declared_class_names();
// The class's type object, built on first request. Borrowed reference.
PyTypeObject* type_object(std::string_view name);

struct PropertyBodies {
  PyObject* (*get)(PyObject* self);
  void (*set)(PyObject* self, PyObject* value);  // null: read-only
};
// A property whose bodies are entered through the guarded entry.
PyGetSetDef property(const char* name, const char* doc, const PropertyBodies& bodies);

template <class T>
void instance_dealloc(PyObject* o) {
  PyTypeObject* tp = Py_TYPE(o);
  reinterpret_cast<Instance<T>*>(o)->value.~T();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(o);
  Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

void declare_class(const char* name, const char* doc, int basicsize, destructor dealloc, const Constructor* c);

// Declares class T: its name, docstring, instance layout and constructor (the docstring then
// starts with the constructor's signature). Members come in blocks.
template <class T>
struct ClassDeclaration {
  explicit ClassDeclaration(const char* doc) {
    declare_class(ClassName<T>::value, doc, static_cast<int>(sizeof(Instance<T>)), &instance_dealloc<T>, nullptr);
  }
  ClassDeclaration(const Constructor& c, const char* doc) {
    declare_class(ClassName<T>::value, doc, static_cast<int>(sizeof(Instance<T>)), &instance_dealloc<T>, &c);
  }
};

// A block of members of one class.
struct ClassBlock {
  ClassBlock(const char* class_name, std::vector<PyMethodDef> methods, std::vector<PyGetSetDef> properties = {},
             std::vector<PyType_Slot> slots = {});
};

// The class's type object, looked up by name once: it lives for the process. Built and read under
// the interpreter lock, so the cached pointer needs no once-guard.
template <class T>
PyTypeObject* type_of() {
  static PyTypeObject* cached = nullptr;
  if (!cached) cached = type_object(ClassName<T>::value);
  return cached;
}

template <class T>
bool is_instance(PyObject* o) {
  return PyObject_TypeCheck(o, type_of<T>());
}

template <class T>
Instance<T>* instance(PyObject* o) {
  return reinterpret_cast<Instance<T>*>(o);
}

// A new instance of class T, or of a subclass `tp` of it, holding the value; the value is
// dropped if allocation fails.
template <class T>
PyObject* new_instance_of(PyTypeObject* tp, T value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* o = alloc(tp, 0);
  if (!o) throw_python_error();
  auto* inst = instance<T>(o);
  new (&inst->value) T(std::move(value));
  new (&inst->borrow) std::atomic<int>(0);
  return o;
}
template <class T>
PyObject* new_instance(T value) {
  return new_instance_of(type_of<T>(), std::move(value));
}

// Receiver and argument borrows, released on every path. A borrow holds its own reference to
// the object, so the value stays put even when the caller's reference (a sequence item read in
// a loop) is gone.
template <class T>
class Shared {
 public:
  explicit Shared(PyObject* o) : inst_(instance<T>(o)) {
    int b = inst_->borrow.load();
    do {
      if (b < 0) throw BorrowConflict{type_name(o), false, {}, {}};
    } while (!inst_->borrow.compare_exchange_weak(b, b + 1));
    Py_INCREF(o);
  }
  Shared(const Shared&) = delete;
  Shared(Shared&& o) noexcept : inst_(std::exchange(o.inst_, nullptr)) {}
  ~Shared() {
    if (!inst_) return;
    inst_->borrow.fetch_sub(1);
    Py_DECREF(reinterpret_cast<PyObject*>(inst_));
  }
  const T& operator*() const { return inst_->value; }
  const T* operator->() const { return &inst_->value; }
  PyObject* object() const { return reinterpret_cast<PyObject*>(inst_); }

 private:
  Instance<T>* inst_;
};

template <class T>
class Exclusive {
 public:
  explicit Exclusive(PyObject* o) : inst_(instance<T>(o)) {
    int expected = 0;
    if (!inst_->borrow.compare_exchange_strong(expected, -1)) throw BorrowConflict{type_name(o), true, {}, {}};
  }
  Exclusive(const Exclusive&) = delete;
  ~Exclusive() { inst_->borrow.store(0); }
  T& operator*() const { return inst_->value; }
  T* operator->() const { return &inst_->value; }

 private:
  Instance<T>* inst_;
};

// An argument of one of the module's classes, borrowed shared.
template <class T>
Shared<T> extract(PyObject* o) {
  if (!o || !is_instance<T>(o)) not_an_instance(o ? o : Py_None, ClassName<T>::value);
  return Shared<T>(o);
}

template <class T>
struct From<Shared<T>> {
  static Shared<T> convert(PyObject* o) { return extract<T>(o); }
};

// An operand of a binary slot: borrowed when it is an instance, none otherwise (the slot then
// answers NotImplemented). An instance a call in progress changes is refused as a borrow: no other
// class's slot could take it, so NotImplemented would only hide why.
template <class T>
std::optional<Shared<T>> operand(PyObject* o) {
  if (!is_instance<T>(o)) return std::nullopt;
  return Shared<T>(o);
}

inline PyObject* not_implemented() { return Py_NewRef(Py_NotImplemented); }

// A list of new instances, one per value.
template <class T>
PyObject* instance_list(std::vector<T> v) {
  Ref l = own(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i)
    PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), new_instance(std::move(v[i])));
  return l.release();
}

// Slot bodies that ask the item bodies by position (iteration, assignment by position).
template <PyObject* (*Item)(PyObject*, PyObject*)>
PyObject* item_at(PyObject* self, Py_ssize_t i) {
  const Ref k = own(PyLong_FromSsize_t(i));
  return Item(self, k.get());
}
template <int (*Assign)(PyObject*, PyObject*, PyObject*)>
int assign_at(PyObject* self, Py_ssize_t i, PyObject* value) {
  const Ref k = own(PyLong_FromSsize_t(i));
  return Assign(self, k.get(), value);
}
// The subscript and iteration slots of an item body.
template <PyObject* (*Item)(PyObject*, PyObject*)>
std::vector<PyType_Slot> item_slots() {
  return {slot<Py_mp_subscript, Item>(), slot<Py_sq_item, &item_at<Item>>()};
}
template <int (*Assign)(PyObject*, PyObject*, PyObject*)>
std::vector<PyType_Slot> assign_slots() {
  return {slot<Py_mp_ass_subscript, Assign>(), slot<Py_sq_ass_item, &assign_at<Assign>>()};
}

// Slot lists joined in order.
std::vector<PyType_Slot> slot_list(std::initializer_list<std::vector<PyType_Slot>> parts);

}  // namespace pym::py

#define PYM_CLASS_NAME(T, NAME)                   \
  template <>                                     \
  struct pym::py::ClassName<T> {                  \
    static constexpr const char* value = NAME;    \
  }
