/*
 * Collects what is known of each Python class in a record and turns it into a type object on first
 * request. declare_class sets the layout, constructor and docstring, ClassBlock appends members,
 * and either may come first because class_record creates the record when needed. type_object then
 * builds the type from the record and keeps it there. Members must be gathered before that first
 * request, since build_type copies the lists and later additions would not reach the finished
 * type.
 */
#include "py/binding/types.hpp"

#include <deque>
#include <memory>

namespace pym::py {

namespace {

// A deque keeps references to its elements valid when emplace_back adds another, which callers of
// class_record rely on. The function-local static exists on first use, whatever order static
// declarations in different files run in.
std::deque<ClassRecord>& records() {
  static std::deque<ClassRecord> r;
  return r;
}

ClassRecord* find_record(std::string_view name) {
  for (ClassRecord& r : records())
    if (r.name && name == r.name) return &r;
  return nullptr;
}

// Storage that the type objects keep pointers into, alive for the process.
struct TypeStorage {
  std::string qualified;
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> properties;
  std::vector<PyType_Slot> slots;
};

PyObject* build_type(ClassRecord& r) {
  auto* s = new TypeStorage;  // never freed: type objects live for the process
  s->qualified = std::string("builtins.") + r.name;
  s->methods = r.methods;
  // Python finds the end of the method and property tables by an all-null entry.
  s->methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  s->properties = r.properties;
  s->properties.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
  s->slots = r.slots;
  s->slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(r.dealloc)});
  if (r.doc) s->slots.push_back({Py_tp_doc, const_cast<char*>(r.doc)});
  // A size of 1 means only the end entry is present, so the slot is left out. The data pointers
  // are taken after the last push_back, because growth would move the arrays.
  if (s->methods.size() > 1) s->slots.push_back({Py_tp_methods, s->methods.data()});
  if (s->properties.size() > 1) s->slots.push_back({Py_tp_getset, s->properties.data()});
  unsigned flags = Py_TPFLAGS_DEFAULT;
  if (r.constructor) {
    s->slots.push_back({Py_tp_new, reinterpret_cast<void*>(r.constructor)});
  } else {
    // Without a constructor, calling the class from Python raises TypeError.
    flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  }
  s->slots.push_back({0, nullptr});
  PyType_Spec spec{s->qualified.c_str(), r.basicsize, 0, flags, s->slots.data()};
  return PyType_FromSpecWithBases(&spec, nullptr);
}

}  // namespace

ClassRecord& class_record(const char* name) {
  if (ClassRecord* r = find_record(name)) return *r;
  records().emplace_back();
  records().back().name = name;  // a static string
  return records().back();
}

void declare_class(const char* name, const char* doc, int basicsize, destructor dealloc, const Constructor* c) {
  ClassRecord& r = class_record(name);
  r.basicsize = basicsize;
  r.dealloc = dealloc;
  r.constructor = c ? c->entry : nullptr;
  r.doc = c ? signed_doc(c->signature, doc) : doc;
}

std::vector<std::string_view> declared_class_names() {
  std::vector<std::string_view> v;
  // A record whose size is still 0 was created by a member block alone and does not count as
  // declared.
  for (const ClassRecord& r : records())
    if (r.basicsize > 0) v.emplace_back(r.name);
  return v;
}

bool class_declared(std::string_view name) {
  const ClassRecord* r = find_record(name);
  return r && r->basicsize > 0;
}

ClassBlock::ClassBlock(const char* class_name, std::vector<PyMethodDef> methods, std::vector<PyGetSetDef> properties,
                       std::vector<PyType_Slot> slots) {
  ClassRecord* r = &class_record(class_name);
  r->methods.insert(r->methods.end(), methods.begin(), methods.end());
  r->properties.insert(r->properties.end(), properties.begin(), properties.end());
  r->slots.insert(r->slots.end(), slots.begin(), slots.end());
}

PyTypeObject* type_object(std::string_view name) {
  ClassRecord* r = find_record(name);
  if (!r || r->basicsize == 0) throw Panic("class " + std::string(name) + " is not declared");
  if (!r->type) {
    // Built under the interpreter lock with no C++ once-guard: building can run Python
    // code and switch threads; a concurrent builder's result wins if it lands first.
    PyObject* t = build_type(*r);
    if (!t) {
      // The original error is normalised and becomes the cause of a RuntimeError naming the class,
      // so a Python traceback shows both.
      PyObject *et, *ev, *etb;
      PyErr_Fetch(&et, &ev, &etb);
      PyErr_NormalizeException(&et, &ev, &etb);
      std::string msg = std::string("An error occurred while initializing class ") + r->name;
      PyErr_SetString(PyExc_RuntimeError, msg.c_str());
      PyObject *nt, *nv, *ntb;
      PyErr_Fetch(&nt, &nv, &ntb);
      PyErr_NormalizeException(&nt, &nv, &ntb);
      if (ev) PyException_SetCause(nv, ev); /* steals ev */
      Py_XDECREF(et);
      Py_XDECREF(etb);
      PyErr_Restore(nt, nv, ntb);
      throw AlreadySet{};
    }
    // Building may have let another thread finish first. The duplicate is then dropped, so all
    // callers get one type object.
    if (r->type) Py_DECREF(t); else r->type = t;
  }
  return reinterpret_cast<PyTypeObject*>(r->type);
}

namespace {

PyObject* get_property(PyObject* self, void* closure) { return static_cast<const PropertyBodies*>(closure)->get(self); }

int set_property(PyObject* self, PyObject* value, void* closure) {
  const auto* b = static_cast<const PropertyBodies*>(closure);
  // Python calls a setter with a null value for `del obj.attr`, so this test must come before the
  // value is used.
  if (!value) raise(PyExc_AttributeError, "property has no deleter");
  if (!b->set) raise(PyExc_AttributeError, "property has no setter");
  b->set(self, value);
  return 0;
}

}  // namespace

std::vector<PyType_Slot> slot_list(std::initializer_list<std::vector<PyType_Slot>> parts) {
  std::vector<PyType_Slot> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// The address of bodies is stored as the closure and read on each access, so it must outlive the
// type; callers pass objects with static storage. A null set leaves the setter entry null, which
// makes the attribute read-only.
PyGetSetDef property(const char* name, const char* doc, const PropertyBodies& bodies) {
  return PyGetSetDef{name, &Entry<&get_property>::call, bodies.set ? &Entry<&set_property>::call : nullptr, doc,
                     const_cast<PropertyBodies*>(&bodies)};
}

}  // namespace pym::py
