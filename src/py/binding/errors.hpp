// How failures get out: C++ exceptions thrown by bodies become Python exceptions.
//
//  - PyError      a Python exception of a standard kind with a text, made when raised;
//  - AlreadySet   the interpreter already holds the exception;
//  - pym::Overflow  a value past the largest double (base/overflow.hpp): OverflowError;
//  - pym::Error   a core failure: KeyboardInterrupt for Interrupted, RuntimeError otherwise;
//  - BorrowConflict  an object's borrow refused: RuntimeError naming the callable, with the note
//                 naming the argument, once the readers know them; a container lock refused to a
//                 signal handler's call (LockRefused, base/handle.hpp) is one;
//  - IntOutOfRange  an int outside the range of the integer expected (a negative one where an
//                 unsigned one is, one past 64 bits): OverflowError naming the argument and the
//                 callable, which the argument readers fill in;
//  - std::bad_alloc and std::length_error become MemoryError, with a message;
//  - anything else is an internal failure: PanicException, derived from BaseException.
#pragma once
#include <string>
#include <utility>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "base/handle.hpp"
#include "py/binding/python.hpp"

namespace pym::py {

struct PyError {
  PyObject* kind;  // a standard exception class, borrowed
  std::string text;
  bool has_text = true;
};

struct AlreadySet {};

struct IntOutOfRange {
  std::string value;      // the int as Python writes it
  std::string rule;       // "must be zero or positive", "must be at most 4294967295", …
  std::string parameter;  // empty until an argument reader names it
  std::string callable;   // "name()" or "Class.name()", likewise
  bool item = false;      // the int is an item of the argument, not the argument
  std::string message() const;
};

// An object's borrow refused (see types.hpp): RuntimeError "Already borrowed" when a change meets a
// call reading the object, "Already mutably borrowed" when a read meets a call changing it, each
// saying so in full.
struct BorrowConflict {
  std::string class_name;  // the object's class as Python names it
  bool change = false;     // the refused borrow was for a change
  std::string callable;    // "Class.name()" when the refused call is known, empty otherwise
  std::string parameter;   // the argument being read, filled in by the argument readers
  std::string message() const;
};

[[noreturn]] void raise(PyObject* kind, std::string text);
[[noreturn]] inline void type_error(std::string text) { raise(PyExc_TypeError, std::move(text)); }
[[noreturn]] inline void value_error(std::string text) { raise(PyExc_ValueError, std::move(text)); }
[[noreturn]] inline void index_error(std::string text) { raise(PyExc_IndexError, std::move(text)); }
// Throws AlreadySet when the interpreter reports a failure, resuming a panic that came back.
[[noreturn]] void throw_python_error();
inline PyObject* check(PyObject* p) {
  if (!p) throw_python_error();
  return p;
}
inline Ref own(PyObject* p) { return Ref(check(p)); }

// "'list' object is not an instance of 'tuple'" ("'None' is not an instance of 'str'" for None).
[[noreturn]] void not_an_instance(PyObject* obj, const char* expected);
std::string type_name(PyObject* obj);

// The class of internal failures, made once per process.
PyObject* panic_exception_type();

// Sets the exception in flight (from a catch block) as the interpreter's current exception.
void set_current_exception() noexcept;
// Adds a note to the interpreter's current exception; a failing add_note is ignored.
void add_note_to_current(const std::string& note) noexcept;

// When the current exception is a TypeError: replaces it with a new TypeError
// "argument '<param>': <its message>" whose cause is the first one. Others stay as they are.
void rename_type_error(const std::string& param) noexcept;

// Runs the interpreter's signal handlers (PyErr_CheckSignals): -1 when one raised. Locks the
// handlers take while this thread holds container locks are refused rather than waited for.
int check_signals();
// Runs the interpreter's signal handlers: Interrupted when a handler raised KeyboardInterrupt.
// Another exception raised by a handler (a user's TimeoutError from SIGALRM) propagates as is.
void cancel_check();
// cancel_check as the cancellation check a long core operation calls between its stages.
CancelCheck interpreter_cancel_check();

// A guarded call: nothing unwinds into the interpreter. On failure the exception is set and
// `failure` is returned. Bodies reach it through Entry (dispatch.hpp).
template <class R, class F>
R guarded(F&& f, R failure) noexcept {
  try {
    return f();
  } catch (...) {
    set_current_exception();
    return failure;
  }
}

}  // namespace pym::py
