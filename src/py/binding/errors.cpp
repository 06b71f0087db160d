#include "py/binding/errors.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "base/files.hpp"
#include "base/handle.hpp"
#include "base/overflow.hpp"
#include "base/warning.hpp"

namespace pym::py {

void raise(PyObject* kind, std::string text) { throw PyError{kind, std::move(text)}; }

std::string IntOutOfRange::message() const {
  std::string out = callable.empty() ? "" : callable + ": ";
  if (parameter.empty()) return out + value + " " + rule;
  if (item) return out + "an item of " + parameter + " is " + value + "; it " + rule;
  return out + parameter + " = " + value + " " + rule;
}

std::string BorrowConflict::message() const {
  const std::string& c = class_name;
  if (change) {
    const std::string refused = callable.empty() ? "this " + c + " cannot be changed" : callable + " cannot change this " + c;
    return "Already borrowed: " + refused + " while a call in progress reads it (the " + c +
           " was changed while that call read it, for instance by an argument's __getitem__, __index__ or "
           "__float__, a signal handler, or from another thread)";
  }
  const std::string refused = callable.empty() ? "this " + c + " cannot be read" : callable + " cannot read this " + c;
  return "Already mutably borrowed: " + refused + " while a call in progress changes it (the " + c +
         " was read while that call changed it, for instance as an argument of that same call)";
}

std::string type_name(PyObject* obj) {
  PyObject* n = PyType_GetName(Py_TYPE(obj));
  if (!n) {
    PyErr_Clear();
    return "?";
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(n, &len);
  std::string out = s ? std::string(s, static_cast<std::size_t>(len)) : "?";
  if (!s) PyErr_Clear();
  Py_DECREF(n);
  return out;
}

void not_an_instance(PyObject* obj, const char* expected) {
  if (obj == Py_None) type_error(std::string("'None' is not an instance of '") + expected + "'");
  type_error("'" + type_name(obj) + "' object is not an instance of '" + expected + "'");
}

PyObject* panic_exception_type() {
  static PyObject* type = nullptr;  // made under the interpreter lock, kept for the process
  if (!type) {
    PyObject* t = PyErr_NewExceptionWithDoc(
        "pymavlor_runtime.PanicException",
        "An internal failure of pymavlor (a broken invariant). It derives from BaseException so that "
        "'except Exception' does not swallow it.",
        PyExc_BaseException, nullptr);
    if (!t) return nullptr;
    if (type) Py_DECREF(t); else type = t;
  }
  return type;
}

namespace {

// A message as Python shows it: a NUL it holds (a name given with one) written as \0, as the
// quoted name lists write it, not ending the text.
std::string escaped_nul(std::string text) {
  for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 2))
    text.replace(at, 1, "\\0");
  return text;
}

void set_text(PyObject* kind, const std::string& text) { PyErr_SetString(kind, escaped_nul(text).c_str()); }

void set_panic(const char* text) noexcept {
  PyObject* t = panic_exception_type();
  if (!t) return;  // the failure to make the class is now the current exception
  PyErr_SetString(t, text);
}

bool current_is_panic() {
  PyObject* t = panic_exception_type();
  return t && PyErr_ExceptionMatches(t);
}

}  // namespace

void throw_python_error() {
  if (!PyErr_Occurred()) throw Panic("a Python call failed without setting an exception");
  if (current_is_panic()) {
    // A panic that went through Python code comes back as a panic.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    std::string text = "internal failure";
    if (v) {
      if (PyObject* s = PyObject_Str(v)) {
        if (const char* c = PyUnicode_AsUTF8AndSize(s, nullptr)) text = c;
        Py_DECREF(s);
      }
    }
    PyErr_Clear();
    std::fputs("pymavlor: an internal failure came back through Python code:\n", stderr);
    PyErr_Restore(t, v, tb);
    PyErr_Print();
    throw Panic(text);
  }
  throw AlreadySet{};
}

void set_current_exception() noexcept {
  try {
    throw;
  } catch (const AlreadySet&) {
    if (!PyErr_Occurred()) set_panic("an exception was reported but none is set");
  } catch (const PyError& e) {
    if (e.has_text) {
      set_text(e.kind, e.text);
    } else {
      PyErr_SetNone(e.kind);
    }
  } catch (const Overflow& e) {
    set_text(PyExc_OverflowError, e.text());
  } catch (const Error& e) {
    const std::string text = e.display();
    set_text(e.kind() == Error::Kind::Interrupted ? PyExc_KeyboardInterrupt : PyExc_RuntimeError, text);
  } catch (const BorrowConflict& e) {
    set_text(PyExc_RuntimeError, e.message());
    if (!e.parameter.empty()) add_note_to_current("while processing '" + e.parameter + "'");
  } catch (const LockRefused& e) {
    set_text(PyExc_RuntimeError, BorrowConflict{e.container, e.change, {}, {}}.message());
  } catch (const IntOutOfRange& e) {
    set_text(PyExc_OverflowError, e.message());
    if (!e.parameter.empty()) add_note_to_current("while processing '" + e.parameter + "'");
  } catch (const PathRefused& e) {
    errno = e.err;  // the OSError subclass of that number, as open() raises it
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.path.c_str());
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, "out of memory");
  } catch (const std::length_error& e) {
    // A size past what a container can hold: a request no memory can meet.
    PyErr_SetString(PyExc_MemoryError, (std::string("out of memory: ") + e.what()).c_str());
  } catch (const std::exception& e) {
    set_panic(e.what());
  } catch (...) {
    set_panic("internal failure of unknown kind");
  }
}

void add_note_to_current(const std::string& note) noexcept {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (v) {
    if (tb) PyException_SetTraceback(v, tb);
    PyObject* r = PyObject_CallMethod(v, "add_note", "s", escaped_nul(note).c_str());
    if (r) Py_DECREF(r); else PyErr_Clear();
  }
  PyErr_Restore(t, v, tb);
}

void rename_type_error(const std::string& param) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb && v) PyException_SetTraceback(v, tb);
  std::string text;
  if (PyObject* s = v ? PyObject_Str(v) : nullptr) {
    Py_ssize_t n = 0;
    if (const char* c = PyUnicode_AsUTF8AndSize(s, &n)) text.assign(c, static_cast<std::size_t>(n));
    Py_DECREF(s);
  }
  PyErr_Clear();
  const std::string message = "argument '" + param + "': " + text;
  set_text(PyExc_TypeError, message);
  PyObject *nt, *nv, *ntb;
  PyErr_Fetch(&nt, &nv, &ntb);
  PyErr_NormalizeException(&nt, &nv, &ntb);
  if (nv && v) {
    Py_INCREF(v);
    PyException_SetContext(nv, v);  // steals
    PyException_SetCause(nv, v);    // steals
  } else {
    Py_XDECREF(v);
  }
  Py_XDECREF(t);
  Py_XDECREF(tb);
  PyErr_Restore(nt, nv, ntb);
}

namespace {

// The pending exception: Interrupted for a KeyboardInterrupt, the exception itself otherwise.
[[noreturn]] void throw_pending() {
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
    PyErr_Clear();
    throw Error::interrupted();
  }
  throw_python_error();
}

// Whether the main thread still runs: once it has ended, the interpreter is exiting and waits
// for this thread. Without the threading module (never imported: importing it here would make
// this thread its main thread) the interpreter waits for no thread.
bool main_thread_running() {
  const Ref name = Ref(PyUnicode_FromString("threading"));
  if (!name) throw_pending();
  const Ref threading = Ref(PyImport_GetModule(name.get()));
  if (!threading) {
    if (PyErr_Occurred()) throw_pending();
    return true;
  }
  const Ref main = Ref(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  if (!main) throw_pending();
  const Ref alive = Ref(PyObject_CallMethod(main.get(), "is_alive", nullptr));
  const int r = alive ? PyObject_IsTrue(alive.get()) : -1;
  if (r < 0) throw_pending();
  return r == 1;
}

// A thread the interpreter has left behind: it must not touch Python again, and the process,
// which is exiting, ends it.
[[noreturn]] void park() {
  for (;;) ::pause();
}

// A warning's try without the interpreter lock, so other threads run while it blocks (the main
// thread among them, which alone sees signals); waiting ends once the main thread has ended.
// The interpreter may have begun to exit meanwhile without waiting for this thread (a thread whose
// join was interrupted counts as ended): it then ends a thread that asks for the lock back by
// unwinding its stack, which no C++ frame may stop, so this thread stays parked instead.
bool released_wait(void (*step)(void*), void* arg) {
  PyThreadState* state = PyEval_SaveThread();
  step(arg);
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    park();
  }
  return main_thread_running();
}

// Whether `stream` writes to file descriptor 2 itself (the interpreter's own stderr): such a
// stream is written on the descriptor, through released_wait, so no full pipe is waited for while
// holding the interpreter lock. Streams without a descriptor (a StringIO, a capture) say no.
bool on_descriptor_2(PyObject* stream) {
  const Ref fd(PyObject_CallMethod(stream, "fileno", nullptr));
  if (!fd) {
    PyErr_Clear();
    return false;
  }
  const long n = PyLong_Check(fd.get()) ? PyLong_AsLong(fd.get()) : -1;
  if (n == -1) PyErr_Clear();
  return n == 2;
}

// A warning written through sys.stderr as Python sees it (replaced by a notebook, a capture, a
// StringIO), flushed. Left to file descriptor 2 when there is no such stream (None, missing),
// when it is descriptor 2 itself, and while this thread holds container locks (the stream's
// write is Python code). A Ctrl-C during the write stops the call; another failure drops the
// warning, as a failed write on the descriptor does.
bool write_to_sys_stderr(std::string_view text, const CancelCheck&) {
  if (reentry::thread_locks.held != 0) return false;
  PyObject* current = PySys_GetObject("stderr");  // borrowed
  if (!current || current == Py_None) return false;
  const Ref stream = Ref::borrow(current);
  if (on_descriptor_2(stream.get())) return false;
  const Ref str(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  bool written = false;
  if (str) {
    const Ref r(PyObject_CallMethod(stream.get(), "write", "O", str.get()));
    written = static_cast<bool>(r);
  }
  if (written) {
    const Ref flushed(PyObject_CallMethod(stream.get(), "flush", nullptr));
    written = static_cast<bool>(flushed);
  }
  if (!written) {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw_pending();
    PyErr_Clear();
  }
  return true;
}

// Set when the module is loaded: every warning is written from a body, holding the lock.
const bool warning_wait_set = (set_warning_wait(&released_wait), set_warning_writer(&write_to_sys_stderr), true);

}  // namespace

int check_signals() {
  // A handler may call the module back while this thread holds container locks (a poll inside
  // an assembly): its locks are then tried, and refused as borrows, rather than waited for.
  const TryingLocks trying;
  return PyErr_CheckSignals();
}

void cancel_check() {
  if (check_signals() == 0) return;
  throw_pending();
}

CancelCheck interpreter_cancel_check() {
  return CancelCheck([](void*) { cancel_check(); }, nullptr);
}

}  // namespace pym::py
