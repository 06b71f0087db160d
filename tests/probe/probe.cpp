// A test-only extension that exposes the binding runtime's mechanisms to pytest.
// Never installed: the real module registers only real functions.
#include <csignal>
#include <cstring>
#include <string>

#include "py/arrays.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/dispatch.hpp"
#include "py/module_contents.hpp"
#include "py/options.hpp"

namespace pym::py {

// Defines the _pymavlor_probe extension module. A described signature is paired at compile time
// with a body that receives its bound arguments in Slots, and the body either echoes what it got,
// converts it to C++ and back, or throws on request, so that tests see how the runtime binds,
// converts and reports. On import, exec_probe registers these functions, then the geometry and
// window probes, then the Array type and the panic exception. One further registration happens
// earlier, while the library's static objects are constructed.
void add_geometry_probes(PyObject* module);  // geometry.cpp
// No header declares the two functions, so their parameters have to be kept in step with the
// definitions by hand; a mismatch shows up when linking.
void add_window_probes(PyObject* module);    // window.cpp

namespace {

// Shows the bound slots as they arrived. PyTuple_SetItem takes over a reference while the slots
// are only borrowed, so each one gets a new reference first. An empty slot appears as None, which
// makes an omitted argument look the same as an explicit None.
PyObject* slots_tuple(PyObject* const* slots, std::size_t n) {
  Ref t = own(PyTuple_New(static_cast<Py_ssize_t>(n)));
  for (std::size_t i = 0; i < n; ++i) PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), Py_NewRef(slots[i] ? slots[i] : Py_None));
  return t.release();
}

// positions(mesh, components=None): the first argument is read as text.
constexpr auto kPositions = describe("positions", nullptr, "mesh", opt("components"));
PyObject* positions(PyObject*, const Slots<2>& s) {
  std::string m = s.as<std::string>(0);
  return slots_tuple(s.v.data(), 2);
}

// The defaults here are signature text. The value used when method is omitted is set separately in
// solve, so the two have to be changed together.
constexpr auto kSolve = describe("solve", nullptr, "matrix", "rhs", opt("method", "\"lu\""), opt("cache", "True"),
                                 opt("verbosity", "\"silent\""));
PyObject* solve(PyObject*, const Slots<5>& s) {
  SolveMethod m = SolveMethod::Lu;
  // Slot indices count the described parameters from zero: matrix 0, rhs 1, method 2. The other
  // slots are bound but not looked at, and the enumerator's number is returned.
  if (s.passed(2)) m = s.read(2, &parse_solver_method);
  return from_int(static_cast<int>(m));
}

constexpr auto kFromArrays = describe("from_arrays", nullptr, "coords", "node_tags", "node_coords", "blocks",
                                      kw("node_fields"), kw("cell_fields"), kw("order", "\"pymavlor\""));
PyObject* from_arrays(PyObject*, const Slots<7>& s) { return slots_tuple(s.v.data(), 7); }

// "Mesh" stands where the other descriptions pass nullptr and takes no slot: the four names after
// it fill Slots<4>.
constexpr auto kMergeNodes = describe("merge_nodes", "Mesh", "tolerance", "a", "b", "c");
PyObject* merge_nodes(PyObject*, const Slots<4>& s) { return slots_tuple(s.v.data(), 4); }

// convert(target, value): one of the common conversions, by target name.
constexpr auto kConvert = describe("convert", nullptr, "target", "value");
// Sends the value from Python to C++ and back, so a test sees what the C++ side received,
// including range and type refusals.
PyObject* convert(PyObject*, const Slots<2>& s) {
  const std::string t = to_text(s[0]);
  PyObject* v = s[1];
  return arg("value", [&]() -> PyObject* {
    if (t == "text") return from_text(to_text(v));
    if (t == "float") return from_float(to_float(v));
    if (t == "int64") return from_int(to_int64(v));
    if (t == "uint64") return from_uint(to_uint64(v));
    if (t == "uint32") return from_uint(to_uint32(v));
    if (t == "uint8") return from_uint(to_uint8(v));
    if (t == "bool") return from_bool(to_bool(v));
    if (t == "floats") return list_of(to_float_list(v), [](double x) { return from_float(x); });
    if (t == "triple") {
      auto tr = extract_float_triple(v);
      // An empty result is reported as None, which keeps it apart from a conversion that raises.
      if (!tr) return none();
      return list_of(std::vector<double>(tr->begin(), tr->end()), [](double x) { return from_float(x); });
    }
    if (t == "rgb") {
      auto c = extract_rgb(v);
      return list_of(std::vector<int>(c.begin(), c.end()), [](int x) { return from_int(x); });
    }
    if (t == "array_d" || t == "array_q" || t == "array_Q") {
      // Returns a pair: whether the array was used in place, and its values. The element type is
      // deduced from the array, and the constexpr branches choose the matching Python constructor
      // for it.
      auto out = [&](auto a) {
        Ref l = own(list_of(std::vector(a.values().begin(), a.values().end()), [](auto x) {
          if constexpr (std::is_same_v<decltype(x), double>) return from_float(x);
          else if constexpr (std::is_same_v<decltype(x), std::int64_t>) return from_int(x);
          else return from_uint(x);
        }));
        // "O" adds a reference to the shared True or False, while "N" takes over the new list;
        // that is why the list is released from its Ref here.
        return Py_BuildValue("(ON)", a.in_place() ? Py_True : Py_False, l.release());
      };
      if (t == "array_d") return check(out(to_array<double>(v)));
      if (t == "array_q") return check(out(to_array<std::int64_t>(v)));
      return check(out(to_array<std::uint64_t>(v)));
    }
    value_error("unknown target " + t);
  });
}

// option(kind, word) -> the enumeration value
constexpr auto kOption = describe("option", nullptr, "kind", "word");
// Returns the enumerators as plain numbers, so reordering one of these enumerations changes what
// the tests see.
PyObject* option(PyObject*, const Slots<2>& s) {
  const std::string k = to_text(s[0]);
  PyObject* w = s[1];
  return arg("word", [&]() -> PyObject* {
    if (k == "element_type") return from_int(static_cast<int>(parse_element_type(w)));
    if (k == "interpolation") return from_int(static_cast<int>(parse_interpolation(w)));
    if (k == "quadrature") return from_int(static_cast<int>(parse_quadrature(w)));
    if (k == "kinematics") return from_int(static_cast<int>(parse_kinematics(w)));
    if (k == "symmetry") return from_int(static_cast<int>(parse_symmetry(w)));
    if (k == "method") return from_int(static_cast<int>(parse_solver_method(w)));
    if (k == "verbosity") return from_int(static_cast<int>(parse_verbosity(w)));
    if (k == "relax") return from_int(static_cast<int>(parse_relax(w)));
    // Unlike the parsers above, this one takes text and not the Python object, so the conversion
    // is done here.
    if (k == "node_order") return from_int(static_cast<int>(parse_node_order(to_text(w))));
    value_error("unknown option kind " + k);
  });
}

// fail(kind, text): raises through each path of the guarded call.
constexpr auto kFail = describe("fail", nullptr, "kind", opt("text"));
PyObject* fail(PyObject*, const Slots<2>& s) {
  const std::string k = to_text(s[0]);
  const std::string text = s.has(1) ? to_text(s[1]) : "";
  if (k == "io") throw Error::io(text);
  if (k == "serialization") throw Error::serialization(text);
  if (k == "interrupted") throw Error::interrupted();
  if (k == "sealed") throw Error::submesh_sealed();
  if (k == "message") throw Error::message(text);
  if (k == "panic") throw Panic(text);
  if (k == "std") throw std::out_of_range(text);
  // An int is not derived from std::exception, so a handler for that base does not catch it; it
  // has to be caught as something else.
  if (k == "unknown") throw 42;
  if (k == "bad_alloc") throw std::bad_alloc();
  if (k == "length") throw std::length_error("vector::reserve");
  // An unrecognised kind returns None without raising, so a misspelt kind shows up in a test as a
  // missing exception.
  return none();
}

// cancel(signum=0): raises the signal from C (so no bytecode runs in between), then checks.
constexpr auto kCancel = describe("cancel", nullptr, opt("signum"));
PyObject* cancel(PyObject*, const Slots<1>& s) {
  // When raise returns, CPython's own C handler has merely marked the signal as pending; the
  // Python-level handler runs at a later check. Without signum just the check is made.
  if (s.has(0)) std::raise(static_cast<int>(to_int64(s[0])));
  cancel_check();
  return none();
}

// signal_then_call(signum, fn, args): raises the signal from C and calls fn(*args) at once, so
// the interrupt is still pending when fn starts.
constexpr auto kSignalThenCall = describe("signal_then_call", nullptr, "signum", "fn", "args");
PyObject* signal_then_call(PyObject*, const Slots<3>& s) {
  std::raise(static_cast<int>(to_int64(s[0])));
  // PyObject_Call needs args to be a tuple. On null the Python exception is already set, so
  // AlreadySet carries no message of its own.
  PyObject* r = PyObject_Call(s[1], s[2], nullptr);
  if (!r) throw AlreadySet{};
  return r;
}

// make_array(kind, values): "d" or "q"
constexpr auto kMakeArray = describe("make_array", nullptr, "kind", "values");
PyObject* make_array(PyObject*, const Slots<2>& s) {
  // Any kind other than "d" takes the integer path.
  if (to_text(s[0]) == "d") return new_array(ArrayData::floats(to_float_list(s[1])));
  std::vector<std::int64_t> v;
  for_each_item(s[1], [&](PyObject* o, std::size_t) { v.push_back(to_int64(o)); });
  return new_array(ArrayData::ints(std::move(v)));
}

// buffer_info(array, flags): what a raw buffer request with these flags reports.
constexpr auto kBufferInfo = describe("buffer_info", nullptr, "obj", "flags");
// Fields that the flags did not ask for come back null and are reported as None; PyBUF_SIMPLE, for
// example, leaves out format, shape and strides. Of shape and strides, just the first entry is
// shown.
PyObject* buffer_info(PyObject*, const Slots<2>& s) {
  const int flags = static_cast<int>(to_int64(s[1]));
  Py_buffer b;
  if (PyObject_GetBuffer(s[0], &b, flags) < 0) throw_python_error();
  PyObject* r = Py_BuildValue("{s:n,s:n,s:i,s:i,s:O,s:O,s:O}", "len", b.len, "itemsize", b.itemsize, "readonly",
                              b.readonly, "ndim", b.ndim, "format", b.format ? PyUnicode_FromString(b.format) : Py_NewRef(Py_None),
                              "shape", b.shape ? PyLong_FromSsize_t(b.shape[0]) : Py_NewRef(Py_None), "strides",
                              b.strides ? PyLong_FromSsize_t(b.strides[0]) : Py_NewRef(Py_None));
  // The fields of b must be read before the release. Releasing before the check means the buffer
  // is given back even when building the dict failed.
  PyBuffer_Release(&b);
  return check(r);
}

// exec_into(module): the module initialiser run on another module, with the probe's own
// registrations (which include a function missing from the order table).
constexpr auto kExecInto = describe("exec_into", nullptr, "module");
PyObject* exec_into(PyObject*, const Slots<1>& s) {
  exec_module(s[0], module_contents());
  return none();
}

PyObject* stray(PyObject*) { return none(); }
// Constructed when the extension is loaded, so it is in place before exec_into can be called.
const FunctionRegistrar stray_registration(noarg_function_def<&stray>("stray", nullptr), "probe");

// function_subject(name): the subject a module function is registered under, None when no
// function has that name (scripts/make_stub.py writes the namespaces from it).
constexpr auto kFunctionSubject = describe("function_subject", nullptr, "name");
PyObject* function_subject(PyObject*, const Slots<1>& s) {
  // The qualifier selects the library function; the unqualified name would find this probe itself.
  const std::string_view subject = py::function_subject(s.as<std::string>(0));
  return subject.empty() ? none() : from_text(subject);
}

// Bodies and descriptions are template arguments, which is why the descriptions are constexpr.
PyMethodDef methods[] = {
    function_def<&positions, kPositions>(nullptr),
    function_def<&solve, kSolve>(nullptr),
    function_def<&from_arrays, kFromArrays>(nullptr),
    function_def<&merge_nodes, kMergeNodes>(nullptr),
    function_def<&convert, kConvert>(nullptr),
    function_def<&option, kOption>(nullptr),
    function_def<&fail, kFail>(nullptr),
    function_def<&cancel, kCancel>(nullptr),
    function_def<&signal_then_call, kSignalThenCall>(nullptr),
    function_def<&make_array, kMakeArray>(nullptr),
    function_def<&buffer_info, kBufferInfo>(nullptr),
    function_def<&exec_into, kExecInto>(nullptr),
    function_def<&function_subject, kFunctionSubject>(nullptr),
    {nullptr, nullptr, 0, nullptr}};

int exec_probe(PyObject* m) {
  if (PyModule_AddFunctions(m, methods) < 0) throw_python_error();
  add_geometry_probes(m);
  add_window_probes(m);
  PyObject* t = reinterpret_cast<PyObject*>(type_object("Array"));
  if (PyModule_AddObjectRef(m, "Array", t) < 0) throw_python_error();
  PyObject* p = panic_exception_type();
  // The null test comes first, so a failed lookup is raised instead of being added to the module.
  if (!p || PyModule_AddObjectRef(m, "PanicException", p) < 0) throw_python_error();
  return 0;
}

// The exec slot goes through Entry, so that what exec_probe throws does not escape into the
// interpreter's C code.
PyModuleDef_Slot probe_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&Entry<&exec_probe>::call)}, {0, nullptr}};
PyModuleDef probe_def = {PyModuleDef_HEAD_INIT, "_pymavlor_probe", "Test probes.", 0, nullptr, probe_slots,
                         nullptr, nullptr, nullptr};

}  // namespace
}  // namespace pym::py

// The import system looks for PyInit_ followed by the module name, so this name and the one in
// probe_def must change together. Returning the definition leaves creating the module and running
// its exec slot to the interpreter.
PyMODINIT_FUNC PyInit__pymavlor_probe(void) { return PyModuleDef_Init(&pym::py::probe_def); }
