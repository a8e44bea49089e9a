#pragma once
// PyError: the error value of every operation in the binding. Code below the
// entry points never leaves a Python exception pending; it returns a PyError
// instead, and only the entry point (entry.hpp) hands it to the interpreter.
//
// Two forms:
// - an exception that already exists: the C API raised it and fetch() took it
//   out of the thread state (the "error already set" case);
// - an exception still to be made: a type source and a message. The exception
//   object is created only when the interpreter needs it, so an error value can
//   be built, inspected and dropped without touching Python state.
#include <string>
#include <string_view>
#include <variant>

#include "core/base/result.hpp"
#include "py/binding/owned_ref.hpp"

namespace tamzel::py {

// Yields the exception type (a borrowed reference), or nullptr with a Python
// exception set when the type cannot be made.
using TypeSource = PyObject* (*)();

// A Python exception that was raised by the C API and taken out of the thread
// state; restoring it re-raises the very same object.
struct ErrorAlreadySet {
  OwnedRef exception;
};

class PyError {
 public:
  // Takes the pending Python exception out of the thread state. Must only be
  // called when the C API reported failure; a missing exception becomes a
  // SystemError rather than a silent success.
  static PyError fetch();

  static PyError type_error(std::string message);
  static PyError value_error(std::string message);
  static PyError runtime_error(std::string message);
  static PyError overflow_error(std::string message);
  static PyError attribute_error(std::string message);
  static PyError system_error(std::string message);
  static PyError of_type(TypeSource type, std::string message);

  PyError(ErrorAlreadySet captured) : v_(std::move(captured)) {}

  // True when this error is (or will become) an instance of `type` (a borrowed
  // exception class); for a deferred error the type is resolved first.
  bool matches(PyObject* type) const;

  // Whether this error must leave our call as itself: an exception that is
  // not an Exception (KeyboardInterrupt, SystemExit, GeneratorExit, ...),
  // raised by Python code we called (a body, a value's decoding or encoding,
  // a callback, a signal handler), because the user or the program wants
  // out; or any exception marked with leave_as_itself(). Such an error is
  // never wrapped in one of ours, never recorded as a task's failure or as
  // stored data gone bad, and never dropped. Every place that turns a Python
  // failure into something else asks this first.
  bool passes_through() const;

  // Marks an exception that says nothing about what the call was given,
  // though it is an Exception: one a signal handler or a hook raised while
  // the value codec ran Python code (see codec.hpp).
  PyError leave_as_itself() && {
    leaves_as_itself_ = true;
    return std::move(*this);
  }

  // Undoes leave_as_itself(), where nobody waits for the exception and no
  // signal handler runs (a worker's body thread): what went wrong there is
  // the failure of what the thread was doing, whatever it says about the
  // value. An exception that is not an Exception still passes through.
  PyError as_failure() && {
    leaves_as_itself_ = false;
    return std::move(*this);
  }

  // The exception object of an error the C API raised (borrowed), or
  // nullptr for one of ours not yet made.
  PyObject* raised() const;

  // The message of a deferred error, or str() of a captured exception.
  std::string message() const;

  // Raises the error in the interpreter: afterwards a Python exception is set.
  void restore() &&;

 private:
  struct Deferred {
    TypeSource type;
    std::string message;
  };
  explicit PyError(Deferred d) : v_(std::move(d)) {}

  std::variant<ErrorAlreadySet, Deferred> v_;
  bool leaves_as_itself_ = false;
};

template <class T>
using PyResult = tamzel::Result<T, PyError>;

// Wraps a C API result that is a new reference or nullptr on failure.
PyResult<OwnedRef> checked(PyObject* new_ref);
// Wraps a C API status (0 success, -1 failure).
PyResult<void> checked_status(int status);
// Wraps a C API answer (1 yes, 0 no, -1 failure).
PyResult<bool> checked_flag(int answer);

// `error` itself when it passes through, else what `wrap` makes of it (one
// of our errors, with the Python failure as its cause).
template <class Wrap>
PyError wrapped_unless_passing(PyError error, Wrap&& wrap) {
  if (error.passes_through()) return error;
  return wrap(std::move(error));
}

// After a C API call whose failure the caller may do without (a lookup
// that counts as "not found" when it fails): drops the pending exception,
// unless it passes through, which is then the answer.
PyResult<void> drop_failure();

// str() of any object as UTF-8 (lone surrogates escaped), for messages; a
// failing __str__ gives its exception.
PyResult<std::string> str_of(PyObject* obj);

}  // namespace tamzel::py
